// getlinkdata: hands back the stored link data of the thread's current
// session (the one its last getkazstd named), with the error number, the
// message and the block addresses cleared. The block addresses in the link
// record are meaningful only to the process that allocated the blocks, so
// they never come back from here.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "entry/thread_storage.h"
#include "entry/trace.h"
#include "state/link_data.h"
#include "state/state_file.h"
#include "state/state_operations.h"
#include "state/state_record.h"

namespace kestrilo::state {

namespace {

constexpr std::string_view kNotFoundStatus = "23";

void set_link_error(ThreadStorage& ts, std::int32_t error) {
  bytes::put_le32(ts.link_copy.data(), link::kError.offset, static_cast<std::uint32_t>(error));
}

void clear_addresses(ThreadStorage& ts) {
  bytes::put_le32(ts.link_copy.data(), link::kKazstdAddress.offset, 0);
  bytes::put_le32(ts.link_copy.data(), link::kKazst2Address.offset, 0);
}

std::string with_session(std::string_view text, const ThreadStorage& ts) {
  std::string line(text);
  line.append(ts.current_session.data(), ts.current_session.size());
  return line;
}

// The session has no link record. The copy handed back is the thread's
// previous one, which may hold another session's link data: it is marked
// as a failed read of a missing record so that no caller takes it for
// this session's.
void report_not_found(ThreadStorage& ts, param::ParameterRecord& pr) {
  set_link_error(ts, kErrRead);
  bytes::put_text(ts.link_copy.data(), link::kMessage, kNotFoundStatus);
  hand_back_link_data(ts, pr);
}

void report_read_failure(ThreadStorage& ts, param::ParameterRecord& pr) {
  std::string line = "link  : " + status_chars(ts) + " failed. Key: ";
  line.append(key_detail(ts));
  trace_message(ts, line);
  set_link_error(ts, kErrRead);
  set_status_text(ts);
  hand_back_link_data(ts, pr);
}

// A read reported as locked by another user counts as a read, provided it
// delivered the record. When the record area still holds the lookup key
// (class and owner zero bytes, which no stored record carries), nothing was
// read, and the data behind the key is what an earlier request of the
// thread left there: possibly another session's link data.
bool locked_read_delivered_nothing(ThreadStorage& ts) {
  if (ts.state.status != platform::st::kLocked) return false;
  const auto* r = record(ts);
  const auto zero = [](std::uint8_t b) { return b == 0x00; };
  return std::all_of(r + rec::kClass.offset, r + rec::kOwner.end(), zero) && record_kind_is(ts, rec::kKindLink) &&
         record_session_is(ts, ts.current_session.data());
}

void hand_back_stored(ThreadStorage& ts, param::ParameterRecord& pr) {
  std::memcpy(ts.link_copy.data(), record(ts) + rec::kData.offset, link::kLength);
  set_link_error(ts, 0);
  bytes::fill(ts.link_copy.data(), link::kMessage, ' ');
  clear_addresses(ts);
  hand_back_link_data(ts, pr);
}

// Everything between the open and the close.
void find_link_record(ThreadStorage& ts, param::ParameterRecord& pr) {
  clear_addresses(ts);
  hand_back_link_data(ts, pr);
  trace_message(ts, "link  : about to read 'LINK'");
  const LookupResult found = lookup(ts, ts.current_session.data(), rec::kKindLink, /*locked_is_success=*/true);
  if (locked_read_delivered_nothing(ts)) return report_read_failure(ts, pr);
  switch (found) {
    case LookupResult::kNoKey:
      trace_message(ts, "link  : Invalid key");
      return report_not_found(ts, pr);
    case LookupResult::kReadFailed:
      if (ts.state.status.first != '1') return report_read_failure(ts, pr);
      trace_message(ts, "link  : stat-at-end");
      return report_not_found(ts, pr);
    case LookupResult::kOtherSession:
      trace_message(ts, with_session("link  : session-id not found: ", ts));
      return report_not_found(ts, pr);
    case LookupResult::kOtherKind:
      trace_message(ts, with_session("link  : 'LINK  ' not found: ", ts));
      return report_not_found(ts, pr);
    case LookupResult::kFound:
      return hand_back_stored(ts, pr);
  }
}

}  // namespace

void get_link_data(ThreadStorage& ts, param::ParameterRecord& pr) {
  trace_message(ts, "Entry : GET-LINK-DATA");
  first_zero_to_space(ts.current_session.data());

  open_state_file(ts);
  trace_open(ts);
  if (ts.state.status.ok()) {
    find_link_record(ts, pr);
  } else {
    set_link_error(ts, kErrOpen);
    set_status_text(ts);
    hand_back_link_data(ts, pr);
    trace_message(ts, "Failed on open   ", link_message(ts, trace::kFieldLength));
  }
  close_state_file(ts);
  trace_message(ts, "Exit  : GET-LINK-DATA");
}

}  // namespace kestrilo::state
