// getkazstd: hands the current session's two state blocks to the caller in
// newly allocated global memory and records their addresses in the
// session's link record, so that setvortandata can later read the blocks
// back through the link data. The blocks belong to the caller from the
// moment their handles are in the parameter record; nothing here frees one.
#include <cstring>
#include <string>
#include <string_view>

#include "entry/thread_storage.h"
#include "entry/trace.h"
#include "platform/os/host_os.h"
#include "platform/runtime/runtime.h"
#include "state/link_data.h"
#include "state/state_file.h"
#include "state/state_operations.h"
#include "state/state_record.h"

namespace kestrilo::state {

namespace {

// Moveable and zero-initialised.
constexpr std::uint32_t kBlockFlags = os::kGmemMoveable | os::kGmemZeroInit;
constexpr std::string_view kTraceMarker = "brixol";
constexpr std::string_view kAllocFailedText = "Unable to allocate m";

const char* current_session(const ThreadStorage& ts) { return ts.current_session.data(); }

std::string with_session(std::string_view text, const ThreadStorage& ts) {
  std::string line(text);
  line.append(current_session(ts), ts.current_session.size());
  return line;
}

std::string with_key(std::string_view text, ThreadStorage& ts) {
  std::string line(text);
  line.append(key_detail(ts));
  return line;
}

std::string with_address(std::string_view text, std::uint32_t address) {
  const auto digits = nine_digits(address);
  std::string line(text);
  line.append(digits.data(), digits.size());
  return line;
}

void set_error(param::ParameterRecord& pr, std::int32_t error) {
  pr.set_number(param::kErrorNumber, static_cast<std::uint32_t>(error));
  pr.set_return_code(error);
}

// One block: allocated, locked once, filled with the record's STATE-DATA.
// The handle goes to the caller whatever happens next; the address is 0
// when the block could not be made addressable.
std::uint32_t hand_out_block(ThreadStorage& ts, param::ParameterRecord& pr, bytes::Field handle_field,
                             bytes::Field address_field) {
  const std::uint32_t handle = runtime::global_alloc(kBlockFlags, kBlockLength);
  pr.set_number(handle_field, handle);
  const std::uint32_t address = handle == 0 ? 0 : runtime::global_lock(handle);
  pr.set_number(address_field, address);
  if (address != 0) std::memcpy(os::address_pointer(address), record(ts) + rec::kData.offset, kBlockLength);
  return address;
}

void fail_allocation(ThreadStorage& ts, param::ParameterRecord& pr, std::string_view trace_text) {
  set_error(pr, kErrSecondBlockAlloc);
  bytes::put_text(pr.data(), param::kStatusText, kAllocFailedText);
  trace_message(ts, trace_text);
}

void fail_read(ThreadStorage& ts, param::ParameterRecord& pr) {
  pr.set_number(param::kFirstBlockAddress, 0);
  pr.set_number(param::kErrorNumber, static_cast<std::uint32_t>(kErrRead));
  set_status_text(ts);
  copy_status_text(ts, pr);
  pr.set_return_code(kErrRead);
  std::string line = "read  : " + status_chars(ts) + " Failed on state read: ";
  line.append(link_message(ts, 167));
  trace_message(ts, line, key_detail(ts));
}

// The first block's record, by the session lookup. False when the caller
// must report a failed read.
bool find_first_block(ThreadStorage& ts) {
  trace_message(ts, with_session("read1 : 'KAZSTD' looking for current session id: ", ts));
  switch (lookup(ts, current_session(ts), rec::kKindKazstd)) {
    case LookupResult::kNoKey:
    case LookupResult::kReadFailed:
      return false;
    case LookupResult::kOtherSession:
      trace_message(ts, with_session("read1 : session-id not found: ", ts));
      return false;
    case LookupResult::kOtherKind:
      trace_message(ts, with_session("read1 : 'KAZSTD' not found: ", ts));
      return false;
    case LookupResult::kFound:
      break;
  }
  trace_message(ts, with_key("read1 : 'KAZSTD'. Read ok. Key: ", ts));
  return true;
}

// The session's record of `kind`, with the header bytes of the record read
// before it.
bool read_sibling(ThreadStorage& ts, std::string_view kind) {
  set_kind(ts, kind);
  std::memcpy(record(ts) + rec::kSessionId.offset, current_session(ts), rec::kSessionId.length);
  return read_keyed(ts, rec::kPrimeKey).ok();
}

void switch_trace_on_when_marked(ThreadStorage& ts) {
  if (ts.trace.trace_switch != 0) return;
  if (bytes::text(ts.link_copy.data(), link::kTraceMarker) != kTraceMarker) return;
  ts.trace.trace_switch = 1;
  trace_message(ts, "Kestrilo.dll detected 'brixol' - logging enabled...  ");
}

// The link record, read into the record area, gets the two addresses and
// the saved mark; the thread's link-data copy becomes its link data.
void save_addresses(ThreadStorage& ts, param::ParameterRecord& pr) {
  auto* link = ts.link_copy.data();
  std::memcpy(link, record(ts) + rec::kData.offset, link::kLength);
  bytes::put_le32(link, link::kKazstdAddress.offset, pr.number(param::kFirstBlockAddress));
  bytes::put_le32(link, link::kKazst2Address.offset, pr.number(param::kSecondBlockAddress));
  link[link::kBlocksSaved.offset] = 'Y';
  auto* data = record(ts) + rec::kData.offset;
  std::memcpy(data, link, link::kLength);
  std::memset(data + link::kLength, ' ', kBlockLength - link::kLength);
}

void rewrite_link_record(ThreadStorage& ts, param::ParameterRecord& pr) {
  auto* r = record(ts);
  runtime::local_date_time(reinterpret_cast<char*>(r + rec::kUpdatedDate.offset),
                           reinterpret_cast<char*>(r + rec::kUpdatedTime.offset));
  if (rewrite_record(ts).ok()) return;
  set_error(pr, kErrWrite);
  set_status_text(ts);
  copy_status_text(ts, pr);
  trace_message(ts, status_chars(ts) + " 'LINK  ' failed rewrite - allocated memory NOT saved in state file!!!",
                key_detail(ts));
}

// Everything between the open and the close.
void hand_out_blocks(ThreadStorage& ts, param::ParameterRecord& pr) {
  if (!find_first_block(ts)) return fail_read(ts, pr);

  const std::uint32_t first =
      hand_out_block(ts, pr, param::kFirstBlockHandle, param::kFirstBlockAddress);
  if (first == 0) return fail_allocation(ts, pr, "read1 : unable to allocate memory for 'KAZSTD'!!!");
  trace_message(ts, with_address("kazstd: Alloc: ", first));

  if (!read_sibling(ts, rec::kKindKazst2)) return fail_read(ts, pr);
  trace_message(ts, with_key("read2 : 'KAZST2'. Read ok. Key: ", ts));
  const std::uint32_t second =
      hand_out_block(ts, pr, param::kSecondBlockHandle, param::kSecondBlockAddress);
  if (second == 0) return fail_allocation(ts, pr, "read2 : unable to allocate memory for 'KAZST2'!!!");
  trace_message(ts, with_address("kazst2: Alloc: ", second));

  if (!read_sibling(ts, rec::kKindLink)) return fail_read(ts, pr);
  trace_message(ts, with_key("read3 : 'LINK  '. Read ok. Key: ", ts));
  save_addresses(ts, pr);
  switch_trace_on_when_marked(ts);
  rewrite_link_record(ts, pr);
}

}  // namespace

void get_state_blocks(ThreadStorage& ts, param::ParameterRecord& pr) {
  trace_message(ts, "Entry : GET-KAZSTD   ");
  std::memcpy(ts.current_session.data(), pr.at(param::kSessionId), ts.current_session.size());
  first_zero_to_space(ts.current_session.data());
  pr.set_number(param::kFirstBlockAddress, 0);

  open_state_file(ts);
  trace_open(ts);
  if (ts.state.status.ok()) {
    hand_out_blocks(ts, pr);
  } else {
    pr.set_number(param::kErrorNumber, static_cast<std::uint32_t>(kErrOpen));
    set_status_text(ts);
    trace_message(ts, "Failed on open file  ", link_message(ts, trace::kFieldLength));
    pr.set_return_code(kErrOpen);
  }
  close_state_file(ts);
  trace_message(ts, "Exit  : GET-KAZSTD   ");
}

}  // namespace kestrilo::state
