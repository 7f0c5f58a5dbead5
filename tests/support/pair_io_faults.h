// The file layer's fault seam (os::set_io_faults) aimed at one state file
// pair: counts the reads and writes of the pair's two files, or fails the
// n-th read (or write) with an error number of the host, as a failing disk
// would. Files are told apart by identity, so KAZWRK.INI and any other file
// pass untouched. A log of the library's file handler calls on indexed files
// tells which call of an operation the failed transfer belonged to.
//
// The seam sees where a transfer goes and how long it is, not its bytes. A
// transfer is counted at each call of the host it takes: the planned one
// either fails with an error number of the host (and moves no byte), or is
// cut short: the host moves half of its bytes, and the file layer's call for
// the rest then either completes (nothing of it may show above the file
// layer) or fails with the plan's error, as a disk that fills up half way
// through a write does.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/fcd/fcd.h"
#include "platform/file_handler.h"
#include "platform/os/file_io.h"

namespace kestrilo::testing {

// The host's error number for a full disk, as the file layer's hook takes it.
#if defined(_WIN32)
inline constexpr int kDiskFullError = 112;  // ERROR_DISK_FULL
#else
inline constexpr int kDiskFullError = ENOSPC;
#endif

enum class IoCall { kRead, kWrite };
// How the planned transfer goes wrong.
enum class IoCut {
  kNone,           // it fails with the plan's error
  kThenCompletes,  // cut short; the rest moves with the next call
  kThenFails,      // cut short; the call for the rest fails with the plan's error
};

struct IoFaultPlan {
  IoCall call = IoCall::kRead;
  int nth = 0;         // 1 = the first such transfer after arming; 0 = count only
  int error = 0;       // the host's error number the transfer fails with
  IoCut cut = IoCut::kNone;
};

// Where the injected failure landed.
struct FiredFault {
  bool index_file = false;
  std::uint64_t offset = 0;
  std::size_t length = 0;
  int handler_call = -1;  // index into PairIoFaults::calls(), -1 outside any call
};

namespace detail {
struct PairIoState {
  std::mutex mu;
  bool armed = false;
  IoFaultPlan plan;
  os::FileIdentity data, index;
  int reads = 0, writes = 0;
  std::optional<FiredFault> fired;
  int handler_call = -1;
  std::vector<platform::OpCode> calls;
  bool cut_next = false;              // the cut hook cuts the call the fault hook just let pass
  std::optional<std::uint64_t> rest;  // where the rest of a cut transfer starts
  int rests = 0;                      // calls of the host for the rest of a cut transfer
};
inline PairIoState& pair_io() {
  static PairIoState s;
  return s;
}
// Half of a transfer, at least one byte.
inline std::size_t half_of(std::size_t length) { return length < 2 ? length : length / 2; }
inline int on_transfer(IoCall call, const os::File& file, std::uint64_t offset, std::size_t length) {
  PairIoState& s = pair_io();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.armed) return 0;
  os::FileIdentity id;
  if (file.identity(id) != os::IoResult::kOk || (!(id == s.data) && !(id == s.index))) return 0;
  const int seen = call == IoCall::kRead ? ++s.reads : ++s.writes;
  if (s.rest && *s.rest == offset && call == s.plan.call) {
    s.rest.reset();
    ++s.rests;
    return s.plan.cut == IoCut::kThenFails ? s.plan.error : 0;
  }
  if (s.plan.nth == 0 || call != s.plan.call || seen != s.plan.nth) return 0;
  s.fired = FiredFault{id == s.index, offset, length, s.handler_call};
  if (s.plan.cut == IoCut::kNone) return s.plan.error;
  s.cut_next = true;
  s.rest = offset + half_of(length);
  return 0;
}
inline std::size_t on_cut(const os::File&, std::uint64_t, std::size_t length) {
  PairIoState& s = pair_io();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.cut_next) return length;
  s.cut_next = false;
  if (half_of(length) == length) s.rest.reset();  // one byte moves whole: nothing is left
  return half_of(length);
}
inline int on_read(const os::File& f, std::uint64_t offset, std::size_t length) {
  return on_transfer(IoCall::kRead, f, offset, length);
}
inline int on_write(const os::File& f, std::uint64_t offset, std::size_t length) {
  return on_transfer(IoCall::kWrite, f, offset, length);
}

inline void logging_handler(platform::OpCode op, platform::Fcd& fcd) {
  PairIoState& s = pair_io();
  const bool indexed = fcd.byte(platform::fcd::kOrganisation) == platform::fcd::kIndexed;
  if (indexed) {
    std::lock_guard<std::mutex> lock(s.mu);
    s.handler_call = static_cast<int>(s.calls.size());
    s.calls.push_back(op);
  }
  platform::file_handler(op, fcd);
  if (indexed) {
    std::lock_guard<std::mutex> lock(s.mu);
    s.handler_call = -1;
  }
}
}  // namespace detail

// Installs the seam and the handler log for the object's life. One at a time.
class PairIoFaults {
  template <class Fn>
  static auto locked(Fn fn) {
    std::lock_guard<std::mutex> lock(detail::pair_io().mu);
    return fn(detail::pair_io());
  }

 public:
  PairIoFaults() {
    os::IoFaults faults;
    faults.read = &detail::on_read;
    faults.write = &detail::on_write;
    faults.read_cut = faults.write_cut = &detail::on_cut;
    previous_faults_ = os::set_io_faults(faults);
    previous_handler_ = platform::set_file_handler(&detail::logging_handler);
  }
  ~PairIoFaults() {
    disarm();
    platform::set_file_handler(previous_handler_);
    os::set_io_faults(previous_faults_);
  }
  PairIoFaults(const PairIoFaults&) = delete;
  PairIoFaults& operator=(const PairIoFaults&) = delete;

  // Counts (and, with plan.nth, fails) the transfers of the pair from now
  // on; the pair's files must exist. Clears the counts and the call log.
  bool arm(const std::filesystem::path& data_file, const std::filesystem::path& index_file,
           const IoFaultPlan& plan) {
    detail::PairIoState& s = detail::pair_io();
    os::FileIdentity data, index;
    if (os::identity_of_path(data_file.string().c_str(), data) != os::IoResult::kOk ||
        os::identity_of_path(index_file.string().c_str(), index) != os::IoResult::kOk)
      return false;
    std::lock_guard<std::mutex> lock(s.mu);
    s.data = data;
    s.index = index;
    s.plan = plan;
    s.reads = s.writes = 0;
    s.fired.reset();
    s.cut_next = false;
    s.rest.reset();
    s.rests = 0;
    s.calls.clear();
    s.armed = true;
    return true;
  }
  void disarm() {
    std::lock_guard<std::mutex> lock(detail::pair_io().mu);
    detail::pair_io().armed = false;
  }

  int reads() const { return locked([](auto& s) { return s.reads; }); }
  int writes() const { return locked([](auto& s) { return s.writes; }); }
  std::optional<FiredFault> fired() const { return locked([](auto& s) { return s.fired; }); }
  // How often the file layer called the host again for the rest of a cut transfer.
  int rests() const { return locked([](auto& s) { return s.rests; }); }
  // The library's file handler calls on indexed files since arming.
  std::vector<platform::OpCode> calls() const { return locked([](auto& s) { return s.calls; }); }

 private:
  os::IoFaults previous_faults_;
  platform::FileHandlerFn previous_handler_ = nullptr;
};

}  // namespace kestrilo::testing
