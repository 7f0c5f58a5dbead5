#include "entry/thread_storage.h"

#include "platform/file_handler.h"
#include "platform/os/host_os.h"
#include "state/state_operations.h"

namespace kestrilo {

namespace {

// The storage hangs on the operating system layer's per-thread value, which
// releases it when the thread ends.
void release_storage(void* value) { delete static_cast<ThreadStorage*>(value); }

struct FcdPreset {
  std::uint8_t organisation;
  std::uint8_t access_mode;
  std::uint8_t lock_mode;
  std::uint16_t record_length;
};

void preset(platform::Fcd& f, const FcdPreset& p) {
  namespace fcd = platform::fcd;
  f.set_byte(fcd::kOrganisation, p.organisation);
  f.set_byte(fcd::kAccessMode, p.access_mode);
  f.set_byte(fcd::kOpenMode, fcd::kClosed);
  f.set_be16(fcd::kNameAreaSize, kNameFieldLength);
  f.set_byte(fcd::kLockMode, p.lock_mode);
  f.set_byte(fcd::kPreset33, 0x80);
  f.set_byte(fcd::kPreset89, 0x01);
  f.set_byte(fcd::kPreset94, 0x10);
  f.set_byte(fcd::kPreset101, 0x28);
  f.set_be16(fcd::kMaxRecordLength, p.record_length);
  f.set_be16(fcd::kMinRecordLength, p.record_length);
}

}  // namespace

ThreadStorage::ThreadStorage() {
  state_record.fill(' ');
  state_name.fill(' ');
  ini_record.fill(' ');
  ini_name.fill(' ');
  data_directory.fill(' ');
  name_position = {'0', '0', '1'};
  link_copy.fill(' ');
  current_session.fill(' ');
  preset(state_fcd, {platform::fcd::kIndexed, 0x88, 0x84, static_cast<std::uint16_t>(kStateRecordLength)});
  preset(ini_fcd, {platform::fcd::kLineSequential, 0x80, 0x00, static_cast<std::uint16_t>(kIniRecordLength)});
}

ThreadStorage::~ThreadStorage() { close_open_files(); }

void ThreadStorage::close_open_files() {
  for (platform::Fcd* f : {&state_fcd, &ini_fcd})
    if (f->is_open()) platform::call_file_handler(platform::op::kClose, *f);  // status ignored
}

void ThreadStorage::prepare() {
  state_fcd.set_record_area(state_record.data());
  state_fcd.set_file_name(state_name.data());
  state_fcd.set_key_block(state_key_block.data());
  ini_fcd.set_record_area(ini_record.data());
  ini_fcd.set_file_name(ini_name.data());
  state::build_state_key_block(*this);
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
