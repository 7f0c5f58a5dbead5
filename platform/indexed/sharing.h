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
#pragma once

#include <cstdint>

#include "platform/os/file_io.h"

namespace kestrilo::indexed::sharing {

inline constexpr std::uint64_t kOperationLock = 0x4000000000000000ull;
inline constexpr std::uint64_t kUsersLock = kOperationLock + 1;
inline constexpr std::uint64_t kWritersLock = kOperationLock + 2;

inline bool lock_operation(const os::File& idx, bool exclusive) {
  return idx.lock(kOperationLock, 1, exclusive ? os::LockKind::kExclusive : os::LockKind::kShared, true) ==
         os::IoResult::kOk;
}
inline void unlock_operation(const os::File& idx) { idx.unlock(kOperationLock, 1); }

// Tries to hold the users' lock alone (converting a shared hold in place).
inline bool users_alone(const os::File& idx) {
  return idx.lock(kUsersLock, 1, os::LockKind::kExclusive, false) == os::IoResult::kOk;
}
// Joins (or, after users_alone, goes back to) the shared users' lock.
inline bool join_users(const os::File& idx) {
  return idx.lock(kUsersLock, 1, os::LockKind::kShared, true) == os::IoResult::kOk;
}
inline void leave_users(const os::File& idx) { idx.unlock(kUsersLock, 1); }

}  // namespace kestrilo::indexed::sharing
