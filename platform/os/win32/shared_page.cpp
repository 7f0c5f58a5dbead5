// Windows keeps the byte-range locks of the indexed engine: no shared pages.
#include "platform/os/shared_page.h"

namespace kestrilo::os {

IoResult SharedPage::open(const char*, const BesideRules&, bool& created, SideFileRefusal& refusal) {
  created = false;
  refusal = SideFileRefusal::kNotRefused;
  return IoResult::kError;
}
void SharedPage::close() {}
IoResult SharedPage::identity(FileIdentity&) const { return IoResult::kError; }
bool SharedPage::covers() const { return false; }
IoResult SharedPage::restore_size() const { return IoResult::kError; }
IoResult SharedPage::lock_setup() const { return IoResult::kError; }
void SharedPage::unlock_setup() const {}
void spin_pause() {}

}  // namespace kestrilo::os
