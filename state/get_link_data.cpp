// getlinkdata: hands back the stored link data of the thread's current
// session (the one its last getkazstd named), with the error number, the
// message and the block addresses cleared. The block addresses in the link
// record are meaningful only to the process that allocated the blocks, so
// they never come back from here.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "request/link_data.h"
#include "request/trace.h"
#include "state/state_operations.h"
#include "state/state_record.h"
#include "state/state_request.h"

namespace kestrilo::state {

namespace {

constexpr std::string_view kNotFoundStatus = "23";

void set_link_error(const Request& q, std::int32_t error) {
  bytes::put_le32(q.ts.link_copy.data(), link::kError.offset, static_cast<std::uint32_t>(error));
}

void clear_addresses(const Request& q) {
  bytes::put_le32(q.ts.link_copy.data(), link::kKazstdAddress.offset, 0);
  bytes::put_le32(q.ts.link_copy.data(), link::kKazst2Address.offset, 0);
}

std::string with_session(std::string_view text, const Request& q) {
  std::string line(text);
  line.append(q.ts.current_session.data(), q.ts.current_session.size());
  return line;
}

// The session has no link record. The copy handed back is the thread's
// previous one, which may hold another session's link data: it is marked
// as a failed read of a missing record so that no caller takes it for
// this session's.
void report_not_found(const Request& q) {
  set_link_error(q, kErrRead);
  bytes::put_text(q.ts.link_copy.data(), link::kMessage, kNotFoundStatus);
  hand_back_link_data(q);
}

void report_read_failure(const Request& q) {
  std::string line = "link  : " + q.file.status_chars() + " failed. Key: ";
  line.append(q.file.key_detail());
  trace_message(q.ts, line);
  set_link_error(q, kErrRead);
  set_status_text(q);
  hand_back_link_data(q);
}

// A read reported as locked by another user counts as a read, provided it
// delivered the record. When the record area still holds the lookup key
// (class and owner zero bytes, which no stored record carries), nothing was
// read, and the data behind the key is what an earlier request of the
// thread left there: possibly another session's link data.
bool locked_read_delivered_nothing(const Request& q) {
  if (q.file.status() != platform::st::kLocked) return false;
  const auto* r = q.file.record();
  const auto zero = [](std::uint8_t b) { return b == 0x00; };
  return std::all_of(r + rec::kClass.offset, r + rec::kOwner.end(), zero) && q.file.kind_is(rec::kKindLink) &&
         q.file.session_is(q.ts.current_session.data());
}

void hand_back_stored(const Request& q) {
  std::memcpy(q.ts.link_copy.data(), q.file.record() + rec::kData.offset, link::kLength);
  set_link_error(q, 0);
  bytes::fill(q.ts.link_copy.data(), link::kMessage, ' ');
  clear_addresses(q);
  hand_back_link_data(q);
}

// Everything between the open and the close.
void find_link_record(const Request& q) {
  clear_addresses(q);
  hand_back_link_data(q);
  trace_message(q.ts, "link  : about to read 'LINK'");
  const LookupResult found = q.file.lookup(q.ts.current_session.data(), rec::kKindLink, /*locked_is_success=*/true);
  if (locked_read_delivered_nothing(q)) return report_read_failure(q);
  switch (found) {
    case LookupResult::kNoKey:
      trace_message(q.ts, "link  : Invalid key");
      return report_not_found(q);
    case LookupResult::kReadFailed:
      if (q.file.status().first != '1') return report_read_failure(q);
      trace_message(q.ts, "link  : stat-at-end");
      return report_not_found(q);
    case LookupResult::kOtherSession:
      trace_message(q.ts, with_session("link  : session-id not found: ", q));
      return report_not_found(q);
    case LookupResult::kOtherKind:
      trace_message(q.ts, with_session("link  : 'LINK  ' not found: ", q));
      return report_not_found(q);
    case LookupResult::kFound:
      return hand_back_stored(q);
  }
}

}  // namespace

void get_link_data(StateStore& store, request::ThreadContext& ts, param::ParameterRecord& pr) {
  const Request q{ts, store.file, store.work, pr};
  trace_message(q.ts, "Entry : GET-LINK-DATA");
  first_zero_to_space(q.ts.current_session.data());

  q.file.open(q.ts.directory);
  trace_open(q);
  if (q.file.status().ok()) {
    find_link_record(q);
  } else {
    set_link_error(q, kErrOpen);
    set_status_text(q);
    hand_back_link_data(q);
    trace_message(q.ts, "Failed on open   ", link_message(q, trace::kFieldLength));
  }
  q.file.close();
  trace_message(q.ts, "Exit  : GET-LINK-DATA");
}

}  // namespace kestrilo::state
