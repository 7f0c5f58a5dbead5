#include "entry/thread_storage.h"

#include "platform/os/host_os.h"

namespace kestrilo {

namespace {

// The storage hangs on the operating system layer's per-thread value, which
// releases it when the thread ends.
void release_storage(void* value) { delete static_cast<ThreadStorage*>(value); }

}  // namespace

ThreadStorage::~ThreadStorage() { close_open_files(); }

void ThreadStorage::close_open_files() {
  state.file.close_if_open();
  ini.close_if_open();
}

void ThreadStorage::prepare() {
  state.file.prepare();
  ini.prepare();
  prepared = true;
}

ThreadStorage& thread_storage() {
  auto* ts = static_cast<ThreadStorage*>(os::thread_value());
  if (ts == nullptr) {
    ts = new ThreadStorage;
    os::set_thread_value(ts, release_storage);
  }
  return *ts;
}

ThreadStorage* existing_thread_storage() { return static_cast<ThreadStorage*>(os::thread_value()); }

}  // namespace kestrilo
