// getkazstd: hands the current session's two state blocks to the caller in
// newly allocated global memory and records their addresses in the
// session's link record, so that setvortandata can later read the blocks
// back through the link data. The blocks belong to the caller from the
// moment their handles are in the parameter record; nothing here frees one.
#include <cstring>
#include <string>
#include <string_view>

#include "platform/os/host_os.h"
#include "platform/runtime/runtime.h"
#include "request/link_data.h"
#include "request/trace.h"
#include "state/state_operations.h"
#include "state/state_record.h"
#include "state/state_request.h"

namespace kestrilo::state {

namespace {

// Moveable and zero-initialised.
constexpr std::uint32_t kBlockFlags = os::kGmemMoveable | os::kGmemZeroInit;
constexpr std::string_view kTraceMarker = "brixol";
constexpr std::string_view kAllocFailedText = "Unable to allocate m";

const char* current_session(const Request& q) { return q.ts.current_session.data(); }

std::string with_session(std::string_view text, const Request& q) {
  std::string line(text);
  line.append(current_session(q), q.ts.current_session.size());
  return line;
}

std::string with_key(std::string_view text, const Request& q) {
  std::string line(text);
  line.append(q.file.key_detail());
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
std::uint32_t hand_out_block(const Request& q, bytes::Field handle_field,
                             bytes::Field address_field) {
  const std::uint32_t handle = runtime::global_alloc(kBlockFlags, kBlockLength);
  q.pr.set_number(handle_field, handle);
  const std::uint32_t address = handle == 0 ? 0 : runtime::global_lock(handle);
  q.pr.set_number(address_field, address);
  if (address != 0) std::memcpy(os::address_pointer(address), q.file.record() + rec::kData.offset, kBlockLength);
  return address;
}

void fail_allocation(const Request& q, std::string_view trace_text) {
  set_error(q.pr, kErrSecondBlockAlloc);
  bytes::put_text(q.pr.data(), param::kStatusText, kAllocFailedText);
  trace_message(q.ts, trace_text);
}

void fail_read(const Request& q) {
  q.pr.set_number(param::kFirstBlockAddress, 0);
  q.pr.set_number(param::kErrorNumber, static_cast<std::uint32_t>(kErrRead));
  set_status_text(q);
  copy_status_text(q);
  q.pr.set_return_code(kErrRead);
  std::string line = "read  : " + q.file.status_chars() + " Failed on state read: ";
  line.append(link_message(q, 167));
  trace_message(q.ts, line, q.file.key_detail());
}

// The first block's record, by the session lookup. False when the caller
// must report a failed read.
bool find_first_block(const Request& q) {
  trace_message(q.ts, with_session("read1 : 'KAZSTD' looking for current session id: ", q));
  switch (q.file.lookup(current_session(q), rec::kKindKazstd)) {
    case LookupResult::kNoKey:
    case LookupResult::kReadFailed:
      return false;
    case LookupResult::kOtherSession:
      trace_message(q.ts, with_session("read1 : session-id not found: ", q));
      return false;
    case LookupResult::kOtherKind:
      trace_message(q.ts, with_session("read1 : 'KAZSTD' not found: ", q));
      return false;
    case LookupResult::kFound:
      break;
  }
  trace_message(q.ts, with_key("read1 : 'KAZSTD'. Read ok. Key: ", q));
  return true;
}

// The session's record of `kind`, with the header bytes of the record read
// before it.
bool read_sibling(const Request& q, std::string_view kind) {
  q.file.set_kind(kind);
  std::memcpy(q.file.record() + rec::kSessionId.offset, current_session(q), rec::kSessionId.length);
  return q.file.read_keyed(rec::kPrimeKey).ok();
}

void switch_trace_on_when_marked(const Request& q) {
  if (q.ts.trace.trace_switch != 0) return;
  if (bytes::text(q.ts.link_copy.data(), link::kTraceMarker) != kTraceMarker) return;
  q.ts.trace.trace_switch = 1;
  trace_message(q.ts, "Kestrilo.dll detected 'brixol' - logging enabled...  ");
}

// The link record, read into the record area, gets the two addresses and
// the saved mark; the thread's link-data copy becomes its link data.
// The record keeps the copy's bytes where they came from: both get the
// same three fields, so the copy need not go back over the record.
void save_addresses(const Request& q) {
  auto* data = q.file.record() + rec::kData.offset;
  auto* link = q.ts.link_copy.data();
  std::memcpy(link, data, link::kLength);
  for (std::uint8_t* l : {link, data}) {
    bytes::put_le32(l, link::kKazstdAddress.offset, q.pr.number(param::kFirstBlockAddress));
    bytes::put_le32(l, link::kKazst2Address.offset, q.pr.number(param::kSecondBlockAddress));
    l[link::kBlocksSaved.offset] = 'Y';
  }
  std::memset(data + link::kLength, ' ', kBlockLength - link::kLength);
}

void rewrite_link_record(const Request& q) {
  auto* r = q.file.record();
  runtime::local_date_time(reinterpret_cast<char*>(r + rec::kUpdatedDate.offset),
                           reinterpret_cast<char*>(r + rec::kUpdatedTime.offset));
  if (q.file.rewrite().ok()) return;
  set_error(q.pr, kErrWrite);
  set_status_text(q);
  copy_status_text(q);
  trace_message(q.ts, q.file.status_chars() + " 'LINK  ' failed rewrite - allocated memory NOT saved in state file!!!",
                q.file.key_detail());
}

// Everything between the open and the close.
void hand_out_blocks(const Request& q) {
  if (!find_first_block(q)) return fail_read(q);

  const std::uint32_t first =
      hand_out_block(q, param::kFirstBlockHandle, param::kFirstBlockAddress);
  if (first == 0) return fail_allocation(q, "read1 : unable to allocate memory for 'KAZSTD'!!!");
  trace_message(q.ts, with_address("kazstd: Alloc: ", first));

  if (!read_sibling(q, rec::kKindKazst2)) return fail_read(q);
  trace_message(q.ts, with_key("read2 : 'KAZST2'. Read ok. Key: ", q));
  const std::uint32_t second =
      hand_out_block(q, param::kSecondBlockHandle, param::kSecondBlockAddress);
  if (second == 0) return fail_allocation(q, "read2 : unable to allocate memory for 'KAZST2'!!!");
  trace_message(q.ts, with_address("kazst2: Alloc: ", second));

  if (!read_sibling(q, rec::kKindLink)) return fail_read(q);
  trace_message(q.ts, with_key("read3 : 'LINK  '. Read ok. Key: ", q));
  save_addresses(q);
  switch_trace_on_when_marked(q);
  rewrite_link_record(q);
}

}  // namespace

void get_state_blocks(StateStore& store, request::ThreadContext& ts, param::ParameterRecord& pr) {
  const Request q{ts, store.file, store.work, pr};
  trace_message(q.ts, "Entry : GET-KAZSTD   ");
  std::memcpy(q.ts.current_session.data(), q.pr.at(param::kSessionId), q.ts.current_session.size());
  first_zero_to_space(q.ts.current_session.data());
  q.pr.set_number(param::kFirstBlockAddress, 0);

  q.file.open(q.ts.directory);
  trace_open(q);
  if (q.file.status().ok()) {
    hand_out_blocks(q);
  } else {
    q.pr.set_number(param::kErrorNumber, static_cast<std::uint32_t>(kErrOpen));
    set_status_text(q);
    trace_message(q.ts, "Failed on open file  ", link_message(q, trace::kFieldLength));
    q.pr.set_return_code(kErrOpen);
  }
  if (close_lost_changes(q)) {
    // The block addresses were not saved after all: as a failed rewrite.
    set_error(q.pr, kErrWrite);
    copy_status_text(q);
  }
  trace_message(q.ts, "Exit  : GET-KAZSTD   ");
}

}  // namespace kestrilo::state
