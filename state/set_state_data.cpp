// setvortandata: saves a session's state. The data area becomes the LINK
// record, the two state blocks read from the caller's memory at the
// addresses in the link data become the KAZSTD and KAZST2 records; existing
// records are rewritten, missing block records written. A missing LINK
// record is written only on a new-session request ("L " at the start of
// LINK-MESSAGE), which also runs the stale-record purge before and the
// session rules after that write.
//
// The three records of a session share their key bytes except the kind:
// the block records are looked up and written with the LINK record's key
// exactly as it was read or written, whatever the session rules did in the
// record area meanwhile.
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/fcd/bytes.h"
#include "platform/os/host_os.h"
#include "platform/runtime/runtime.h"
#include "request/link_data.h"
#include "request/trace.h"
#include "state/record_steps.h"
#include "state/session_rules.h"
#include "state/stale_purge.h"
#include "state/state_operations.h"
#include "state/state_record.h"
#include "state/state_request.h"

namespace kestrilo::state {

namespace {

using Image = std::array<std::uint8_t, kBlockLength>;

enum class Stored { kRewritten, kWritten, kFailed };

// How a request ends: whether the status text field receives the first
// characters of LINK-MESSAGE, and whether the state file was opened.
struct Ending {
  bool copy_status_text = true;
  bool close_file = true;
};

// --- the caller's memory ----------------------------------------------------------

// Which of the two blocks could be read from the caller's memory.
struct CallerBlocks {
  bool kazstd = false;
  bool kazst2 = false;
};

// Both blocks in one read of the caller's memory (a KAZSTD length of 0
// reads nothing of it). The read goes through the system, so that an
// address of no block makes the request fail instead of the host.
CallerBlocks read_caller_blocks(const Request& q) {
  const auto* l = q.ts.link_copy.data();
  const std::uint32_t kazstd_address = bytes::get_le32(l, link::kKazstdAddress.offset);
  const std::size_t kazstd_length =
      std::min<std::size_t>(bytes::get_le32(l, link::kKazstdLength.offset), kBlockLength);
  const std::uint32_t kazst2_address = bytes::get_le32(l, link::kKazst2Address.offset);
  auto at = [](std::uint32_t address) { return reinterpret_cast<std::uintptr_t>(os::address_pointer(address)); };
  const os::OwnMemoryRead reads[2] = {
      {kazstd_address == 0 || kazstd_length == 0 ? 0 : at(kazstd_address), q.work.kazstd_image.data(), kazstd_length},
      {kazst2_address == 0 ? 0 : at(kazst2_address), q.work.kazst2_image.data(), kBlockLength},
  };
  CallerBlocks got;
  got.kazstd = kazstd_length == 0 || kazstd_address != 0;
  if (!got.kazstd) return got;
  const std::size_t whole = os::read_own_memory(reads, kazst2_address == 0 ? 1 : 2);
  got.kazstd = whole >= 1;
  got.kazst2 = kazst2_address != 0 && whole == 2;
  return got;
}

// A block that cannot be read ends the request before the file is opened,
// with the block's name leading the text in LINK-MESSAGE.
void report_unreadable(const Request& q, std::string_view block,
                       std::uint32_t address, std::uint32_t length) {
  std::string text(block);
  // Ten digits: a 32-bit address (and length) in full, so that the text
  // names the very bytes the caller passed.
  text += " not readable: address ";
  text += bytes::digits(address, 10);
  text += " length ";
  text += bytes::digits(length, 10);
  bytes::put_text(q.ts.link_copy.data(), link::kMessage, text);
  q.pr.set_return_code(kErrCallerMemory);
  std::string line = "Unable to read ";
  line += block;
  line += " mem: ";
  line.append(link_message(q, trace::kFieldLength));
  trace_message(q.ts, line);
}

// A length of 0 stores spaces without reading; a longer block is cut.
bool take_kazstd(const Request& q, const CallerBlocks& got) {
  Image& image = q.work.kazstd_image;
  const std::uint32_t address = bytes::get_le32(q.ts.link_copy.data(), link::kKazstdAddress.offset);
  const std::uint32_t length = bytes::get_le32(q.ts.link_copy.data(), link::kKazstdLength.offset);
  const std::size_t taken = std::min<std::size_t>(length, kBlockLength);
  trace_message(q.ts, "kazstd: Move KAZSTD mem - prior");
  if (!got.kazstd) {
    report_unreadable(q, "KAZSTD", address, length);
    return false;
  }
  std::memset(image.data() + taken, ' ', kBlockLength - taken);
  trace_message(q.ts, "kazstd: Move KAZSTD mem - done ");
  return true;
}

bool take_kazst2(const Request& q, const CallerBlocks& got) {
  const std::uint32_t address = bytes::get_le32(q.ts.link_copy.data(), link::kKazst2Address.offset);
  trace_message(q.ts, "kazst2: Move KAZST2 mem - prior");
  if (!got.kazst2) {
    report_unreadable(q, "KAZST2", address, static_cast<std::uint32_t>(kBlockLength));
    return false;
  }
  trace_message(q.ts, "kazst2: Move KAZST2 mem - done ");
  return true;
}

void trace_addresses(const Request& q) {
  const auto* l = q.ts.link_copy.data();
  std::string line = "kazstd: ";
  line.append(nine_digits(bytes::get_le32(l, link::kKazstdAddress.offset)).data(), 9);
  trace_message(q.ts, line);
  line = "kazst2: ";
  line.append(nine_digits(bytes::get_le32(l, link::kKazst2Address.offset)).data(), 9);
  trace_message(q.ts, line);
}

// --- the open ----------------------------------------------------------------------

bool attributes_differ(platform::FileStatus s) {
  return s == platform::st::kAttributes || s == platform::st::kRecordLength;
}

void fail_open(const Request& q, std::string_view text) {
  q.pr.set_return_code(kErrOpen);
  set_status_text(q);
  trace_message(q.ts, text, q.file.name_detail());
}

// A pair written with another record or key structure is deleted and
// created anew by one more open; nothing else is retried. The deletions'
// results are not examined: the second open tells.
bool reopen_after_delete(const Request& q) {
  q.pr.set_return_code(runtime::delete_file(q.file.name_field().data()));
  trace_message(q.ts, "Deleted KESTRILO.DAT ", q.file.name_detail());
  q.file.build_name(q.ts.directory, kIndexFileName);
  q.pr.set_return_code(runtime::delete_file(q.file.name_field().data()));
  trace_message(q.ts, "Delete KESTRILO.IDX  ", q.file.name_detail());
  q.pr.set_return_code(0);
  if (q.file.open(q.ts.directory).ok()) return true;
  fail_open(q, "Unable to open after delete  ");
  return false;
}

bool open_for_request(const Request& q) {
  q.file.open(q.ts.directory);
  trace_open(q);
  if (q.file.status().ok()) return true;
  if (attributes_differ(q.file.status())) return reopen_after_delete(q);
  fail_open(q, "Unable to open   ");
  return false;
}

// --- one record --------------------------------------------------------------------

void put_request_stamps(const Request& q, bool first_write) {
  auto* r = q.file.record();
  const StateWork& w = q.work;
  if (first_write) {
    std::memcpy(r + rec::kCreatedDate.offset, w.request_date.data(), rec::kCreatedDate.length);
    std::memcpy(r + rec::kCreatedTime.offset, w.request_time.data(), rec::kCreatedTime.length);
  }
  std::memcpy(r + rec::kUpdatedDate.offset, w.request_date.data(), rec::kUpdatedDate.length);
  std::memcpy(r + rec::kUpdatedTime.offset, w.request_time.data(), rec::kUpdatedTime.length);
}

Stored fail_record(const Request& q, std::int32_t error, std::string_view text,
                   bool debug_break) {
  q.pr.set_return_code(error);
  set_status_text(q);
  if (debug_break) runtime::debug_break();
  std::string line(text);
  line.append(link_message(q, trace::kFieldLength));
  trace_message(q.ts, line, q.file.key_detail());
  return Stored::kFailed;
}

// Reads the step's record by the key bytes in the record area and rewrites
// it with the 25000 bytes at `image`, or writes it when it is missing and
// `may_write`.
Stored store_record(const Request& q, const RecordStep& step, const std::uint8_t* image,
                    bool may_write) {
  q.file.set_kind(step.kind);
  q.file.read_keyed(rec::kPrimeKey);
  trace_message(q.ts, read_trace_line(step, q.file));
  auto* r = q.file.record();
  if (q.file.status().ok()) {
    put_request_stamps(q, false);
    std::memcpy(r + rec::kData.offset, image, kBlockLength);
    if (q.file.rewrite().ok()) return Stored::kRewritten;
    return fail_record(q, step.rewrite_error, step.rewrite_failed, false);
  }
  if (q.file.status() != platform::st::kNotFound) return fail_record(q, kErrRead, step.read_failed, false);
  if (!may_write) return fail_record(q, kErrWrite, step.write_failed, true);
  put_request_stamps(q, true);
  std::memcpy(r + rec::kData.offset, image, kBlockLength);
  if (q.file.write().ok()) return Stored::kWritten;
  return fail_record(q, kErrWrite, step.write_failed, true);
}

// --- the session-rule step ----------------------------------------------------------

bool refused(const param::ParameterRecord& pr) {
  const std::int32_t rc = pr.return_code();
  return rc >= 1 && rc <= 3;
}

// The rules work in the record area; the new session's key is the LINK
// record's key as just written, and it comes back afterwards with the
// record's date and time fields.
bool session_rules_admit(const Request& q) {
  StateWork& w = q.work;
  auto* r = q.file.record();
  std::memcpy(w.new_session_key.data(), r, kKeyLength);
  std::memcpy(w.kept_stamps.data(), r + rec::kStamps.offset, rec::kStamps.length);
  run_session_rules(q);
  if (refused(q.pr)) return false;
  std::memcpy(r, w.new_session_key.data(), kKeyLength);
  std::memcpy(r + rec::kStamps.offset, w.kept_stamps.data(), rec::kStamps.length);
  return true;
}

// --- the request ----------------------------------------------------------------------

// Clears a new-session request in the caller's data area and notes it.
void take_new_session_request(const Request& q) {
  StateWork& w = q.work;
  w.new_session = false;
  w.purge_pending = false;
  std::uint8_t* request = q.pr.at(param::kLinkData) + link::kNewSessionRequest.offset;
  if (request[0] == 'L' && request[1] == ' ') {
    request[0] = ' ';
    request[1] = ' ';
    w.new_session = true;
    w.purge_pending = true;
  }
}

void prepare_link_record(const Request& q) {
  StateWork& w = q.work;
  q.file.prepare_record();
  std::memcpy(q.file.record() + rec::kSessionId.offset, w.request_session.data(), rec::kSessionId.length);
  q.file.set_kind(rec::kKindLink);
  q.file.apply_record_header(q.ts.link_copy.data());
  std::memcpy(w.saved_owner.data(), q.ts.link_copy.data() + link::kOwner.offset, link::kOwner.length);
}

// The LINK image is the data area itself: nothing writes the data area
// between the request's start (which cleared "L ") and its hand-back, so
// its bytes go straight into the record, without a copy of their own.
const std::uint8_t* link_image(const Request& q) { return q.pr.at(param::kDataArea); }

// Everything between the open and the close.
Ending store_session(const Request& q) {
  StateWork& w = q.work;
  if (w.purge_pending) {
    stale_purge(q);
    w.purge_pending = false;
  }
  prepare_link_record(q);
  const Stored link_record = store_record(q, kLinkStep, link_image(q), w.new_session);
  if (link_record == Stored::kFailed) return {};
  if (link_record == Stored::kWritten && !session_rules_admit(q)) return {.copy_status_text = false};
  if (store_record(q, kKazstdStep, w.kazstd_image.data(), true) == Stored::kFailed) return {};
  if (store_record(q, kKazst2Step, w.kazst2_image.data(), true) == Stored::kRewritten)
    return {.copy_status_text = false};
  return {};
}

Ending run_request_steps(const Request& q) {
  StateWork& w = q.work;
  trace_addresses(q);
  const CallerBlocks got = read_caller_blocks(q);
  if (!take_kazstd(q, got)) return {.close_file = false};
  q.file.build_name(q.ts.directory);
  q.pr.set_return_code(0);
  if (!take_kazst2(q, got)) return {.close_file = false};
  // One reading of the clock: a time and a date read on either side of
  // midnight would date the records nearly a day ahead.
  runtime::local_date_time(w.request_date.data(), w.request_time.data());
  if (!open_for_request(q)) return {};
  return store_session(q);
}

}  // namespace

void set_state_data(StateStore& store, request::ThreadContext& ts, param::ParameterRecord& pr) {
  const Request q{ts, store.file, store.work, pr};
  StateWork& w = q.work;
  q.pr.set_return_code(0);
  take_new_session_request(q);
  std::memcpy(q.ts.link_copy.data(), q.pr.at(param::kLinkData), link::kLength);
  std::memcpy(w.request_session.data(), q.pr.at(param::kSessionId), rec::kSessionId.length);
  first_zero_to_space(w.request_session.data());

  const Ending ending = run_request_steps(q);
  if (ending.copy_status_text) copy_status_text(q);
  if (ending.close_file && close_lost_changes(q)) {
    // The request's records were not stored after all: the error of its
    // last change.
    const bool wrote = q.file.last_change() == platform::op::kWrite;
    q.pr.set_return_code(wrote ? kErrWrite : q.file.last_change_count() == 1 ? kErrLinkRewrite : kErrBlockRewrite);
    copy_status_text(q);
  }
  w.new_session = false;
  // The copy came from the data area at the start; the request has written
  // only its LINK-MESSAGE since.
  hand_back_link_message(q);
  trace_message(q.ts, "Exit  : SET-VORTAN-DATA  ");
}

}  // namespace kestrilo::state
