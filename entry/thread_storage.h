// Per-thread working storage: all library data except the process-wide
// external item addresses. Created with its initial values at a thread's
// first call, kept for the thread's life, released when the thread ends
// (closing any file still open).
//
// It is the thread's shared context (directory, trace, link-data copy,
// current session, the call's record), which every layer reads, together
// with the storage each part keeps for itself: the state store's file and
// working values, the work configuration file and the session id fields.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "entry/session_id.h"
#include "entry/work_config.h"
#include "request/thread_context.h"
#include "state/state_request.h"

namespace kestrilo {

// A request that may run again (entry/dispatch.cpp): what it changes
// outside the state file, as it was before its first run, and what its
// first run made that no caller may see unless that run stands.
struct RunAgainCopy {
  std::array<std::uint8_t, param::kSize> param;
  std::array<std::uint8_t, link::kLength> link_copy;
  std::array<char, 36> current_session;
  TraceState trace;
  std::array<std::uint8_t, state::rec::kLength> record;
  // All but the block images: setvortandata takes them from the caller's
  // blocks before its first file operation, so a run again takes the same.
  state::StateValues work_values;
  std::vector<std::string> held_lines;      // the first run's trace lines
  std::vector<std::uint32_t> allocations;   // the first run's global memory
};

struct ThreadStorage : request::ThreadContext {
  ThreadStorage() = default;
  ~ThreadStorage();  // closes any file still open
  ThreadStorage(const ThreadStorage&) = delete;
  ThreadStorage& operator=(const ThreadStorage&) = delete;

  char first_call_flag = 'y';  // FIRST-CALL-FLAG
  bool prepared = false;       // control blocks carry their addresses

  state::StateStore state;
  config::WorkConfigFile ini;  // KAZWRK.INI
  session::SessionIdFields session_id;
  std::unique_ptr<RunAgainCopy> run_again;  // made at the first request that may run again

  // Stores the addresses into the control blocks; marks the storage prepared.
  void prepare();

  // Closes the state file and KAZWRK.INI, each only when its control block
  // shows it open; the close status is ignored.
  void close_open_files();
};

// The environment variable that, set to 1, starts every thread's storage
// with its trace switch on.
inline constexpr const char* kTraceVariable = "KESTRILO_TRACE";

// The calling thread's storage, created at its first use.
ThreadStorage& thread_storage();

// The calling thread's storage when it has one, else nullptr (the
// termination entry creates none just to close nothing).
ThreadStorage* existing_thread_storage();

}  // namespace kestrilo
