// The byte-range locks by which the opens of one pair share it.
//
// All lie in the index file far past any offset the file can reach (they
// never change the file):
// - the operation lock: in legacy mode shared for the length of one read
//   operation and exclusive for one change; in both modes exclusive for an
//   open or a close (region mode: the operations meet in the region, region.h);
// - the users' lock: held shared by every open for its whole life. An opener
//   or closer that holds the operation lock exclusively and can also take the
//   users' lock exclusively knows that no other open exists, so an integrity
//   count above 0 then means that a user ended without closing;
// - the writers' lock: region mode's, exclusive for one change (region.h).
//   In the index file rather than the region file, so that a region file
//   deleted or replaced while in use never leaves two writers each holding
//   a lock of its own.
//
// Every wait for the operation lock or the users' lock has a limit, as the
// writers' lock's has: a holder is alive while the kernel keeps its lock,
// but one that keeps it far longer than any open, close or operation takes
// is stuck, and the waiter answers "30" rather than hang with it. The
// reason names the file and the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fcd/file_status.h"
#include "platform/indexed/format/fault.h"
#include "platform/os/file_io.h"

namespace kestrilo::indexed::sharing {

inline constexpr std::uint64_t kOperationLock = 0x4000000000000000ull;
inline constexpr std::uint64_t kUsersLock = kOperationLock + 1;
inline constexpr std::uint64_t kWritersLock = kOperationLock + 2;

// How long a user waits for the operation lock or the users' lock.
inline constexpr std::chrono::milliseconds kWaitLimit{30000};

namespace detail {
inline std::atomic<std::int64_t>& wait_limit_ms() {
  static std::atomic<std::int64_t> ms{kWaitLimit.count()};
  return ms;
}
}  // namespace detail

// The limit in force: kWaitLimit, unless a test has set a shorter one.
inline std::chrono::milliseconds wait_limit() {
  return std::chrono::milliseconds(detail::wait_limit_ms().load(std::memory_order_relaxed));
}
// Tests only: the limit for every later wait of this process.
inline void set_wait_limit_for_tests(std::chrono::milliseconds limit) {
  detail::wait_limit_ms().store(limit.count(), std::memory_order_relaxed);
}

// "30 s", or "250 ms" for a limit below a second.
inline std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() >= 1000 && d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// The answer to a lock that could not be had: at the limit, the lock and how
// long it stayed held ("KESTRILO.IDX: the operation lock stayed held by
// another user for 30 s"); otherwise the host's error.
inline FileStatus lock_not_had(std::string_view index_name, const char* which, os::IoResult r,
                               std::chrono::milliseconds limit) {
  if (r == os::IoResult::kWouldBlock)
    return failed(std::string(index_name) + ": the " + which + " stayed held by another user for " +
                      duration_text(limit),
                  platform::st::kIoError);
  return io_failed("lock", index_name);
}

inline FileStatus lock_operation(const os::File& idx, std::string_view index_name, bool exclusive) {
  const std::chrono::milliseconds limit = wait_limit();
  const os::IoResult r = os::lock_within(idx, kOperationLock, 1,
                                         exclusive ? os::LockKind::kExclusive : os::LockKind::kShared, limit);
  return r == os::IoResult::kOk ? platform::st::kSuccess : lock_not_had(index_name, "operation lock", r, limit);
}
inline void unlock_operation(const os::File& idx) { idx.unlock(kOperationLock, 1); }

// Tries to hold the users' lock alone (converting a shared hold in place).
inline bool users_alone(const os::File& idx) {
  return idx.lock(kUsersLock, 1, os::LockKind::kExclusive, false) == os::IoResult::kOk;
}
// Joins (or, after users_alone, goes back to) the shared users' lock. Only a
// user that holds it alone (an opener, a closer or a tool, each for a few
// calls) keeps a joiner waiting.
inline FileStatus join_users(const os::File& idx, std::string_view index_name) {
  const std::chrono::milliseconds limit = wait_limit();
  const os::IoResult r = os::lock_within(idx, kUsersLock, 1, os::LockKind::kShared, limit);
  return r == os::IoResult::kOk ? platform::st::kSuccess : lock_not_had(index_name, "users' lock", r, limit);
}
inline void leave_users(const os::File& idx) { idx.unlock(kUsersLock, 1); }

}  // namespace kestrilo::indexed::sharing
