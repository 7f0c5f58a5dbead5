// Windows keeps the byte-range locks of the indexed engine: no shared pages.
#include "platform/os/shared_page.h"

namespace kestrilo::os {

IoResult SharedPage::open(const char*, bool& created) {
  created = false;
  return IoResult::kError;
}
void SharedPage::close() {}
IoResult SharedPage::identity(FileIdentity&) const { return IoResult::kError; }
IoResult SharedPage::lock_setup() const { return IoResult::kError; }
void SharedPage::unlock_setup() const {}

IoResult init_shared_mutex(void*) { return IoResult::kError; }
LockResult lock_shared_mutex(void*) { return LockResult::kError; }
void mark_shared_mutex_consistent(void*) {}
void unlock_shared_mutex(void*) {}
void spin_pause() {}

}  // namespace kestrilo::os
