#include "entry/thread_storage.h"

#include <cstdlib>
#include <cstring>

#include "platform/os/host_os.h"

namespace kestrilo {

namespace {

// The storage hangs on the operating system layer's per-thread value, which
// releases it when the thread ends.
void release_storage(void* value) { delete static_cast<ThreadStorage*>(value); }

// KESTRILO_TRACE=1 switches tracing on for every thread from its first
// call, so that a failure before any getkazstd (8009, 8012) can be traced.
bool tracing_from_the_start() {
  const char* v = std::getenv(kTraceVariable);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace

ThreadStorage::~ThreadStorage() { close_open_files(); }

void ThreadStorage::close_open_files() {
  state.file.close_if_open();
  ini.close_if_open();
}

void ThreadStorage::prepare() {
  state.file.prepare(*this);
  ini.prepare();
  prepared = true;
}

ThreadStorage& thread_storage() {
  auto* ts = static_cast<ThreadStorage*>(os::thread_value());
  if (ts == nullptr) {
    ts = new ThreadStorage;
    if (tracing_from_the_start()) ts->trace.trace_switch = 1;
    os::set_thread_value(ts, release_storage);
  }
  return *ts;
}

ThreadStorage* existing_thread_storage() { return static_cast<ThreadStorage*>(os::thread_value()); }

}  // namespace kestrilo
