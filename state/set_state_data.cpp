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

#include "entry/thread_storage.h"
#include "entry/trace.h"
#include "platform/bytes.h"
#include "platform/os/host_os.h"
#include "platform/runtime/runtime.h"
#include "state/link_data.h"
#include "state/session_rules.h"
#include "state/stale_purge.h"
#include "state/state_file.h"
#include "state/state_operations.h"
#include "state/state_record.h"

namespace kestrilo::state {

namespace {

using Image = std::array<std::uint8_t, kBlockLength>;

// The texts and error numbers of one record's read, rewrite and write.
struct RecordStep {
  std::string_view kind;
  std::string_view read_trace;       // followed by the status and the quoted kind
  std::string_view rewrite_failed;   // each failure text is followed by the status text
  std::int32_t rewrite_error;
  std::string_view write_failed;
  std::string_view read_failed;
};

constexpr RecordStep kLinkStep{rec::kKindLink,          "read1 : ", "Unable to rewrite1: ", kErrLinkRewrite,
                               "Unable to write1: ",    "Read1 failed unexpectedly: "};
constexpr RecordStep kKazstdStep{rec::kKindKazstd,      "read2 : ", "Unable to rewrite2: ", kErrBlockRewrite,
                                 "Unable to write2: ",  "Read2 failed unexpectedly: "};
constexpr RecordStep kKazst2Step{rec::kKindKazst2,      "read3 : ", "Unable to rewrite3: ", kErrBlockRewrite,
                                 "Unable to write3: ",  "Read3 failed unexpectedly: "};

enum class Stored { kRewritten, kWritten, kFailed };

// How a request ends: whether the status text field receives the first
// characters of LINK-MESSAGE, and whether the state file was opened.
struct Ending {
  bool copy_status_text = true;
  bool close_file = true;
};

// --- the caller's memory ----------------------------------------------------------

bool read_caller_memory(std::uint32_t address, std::uint8_t* out, std::size_t length) {
  if (address == 0) return false;
  return os::read_own_memory(reinterpret_cast<std::uintptr_t>(os::address_pointer(address)), out, length);
}

// A block that cannot be read ends the request before the file is opened,
// with the block's name leading the text in LINK-MESSAGE.
void report_unreadable(ThreadStorage& ts, param::ParameterRecord& pr, std::string_view block,
                       std::uint32_t address, std::uint32_t length) {
  std::string text(block);
  text += " not readable: address ";
  text.append(nine_digits(address).data(), 9);
  text += " length ";
  text.append(nine_digits(length).data(), 9);
  bytes::put_text(ts.link_copy.data(), link::kMessage, text);
  pr.set_return_code(kErrCallerMemory);
  std::string line = "Unable to read ";
  line += block;
  line += " mem: ";
  line.append(link_message(ts, trace::kFieldLength));
  trace_message(ts, line);
}

// A length of 0 stores spaces without reading; a longer block is cut.
bool take_kazstd(ThreadStorage& ts, param::ParameterRecord& pr) {
  Image& image = ts.state.kazstd_image;
  const std::uint32_t address = bytes::get_le32(ts.link_copy.data(), link::kKazstdAddress.offset);
  const std::uint32_t length = bytes::get_le32(ts.link_copy.data(), link::kKazstdLength.offset);
  const std::size_t taken = std::min<std::size_t>(length, kBlockLength);
  trace_message(ts, "kazstd: Move KAZSTD mem - prior");
  if (taken > 0 && !read_caller_memory(address, image.data(), taken)) {
    report_unreadable(ts, pr, "KAZSTD", address, length);
    return false;
  }
  std::memset(image.data() + taken, ' ', kBlockLength - taken);
  trace_message(ts, "kazstd: Move KAZSTD mem - done ");
  return true;
}

bool take_kazst2(ThreadStorage& ts, param::ParameterRecord& pr) {
  const std::uint32_t address = bytes::get_le32(ts.link_copy.data(), link::kKazst2Address.offset);
  trace_message(ts, "kazst2: Move KAZST2 mem - prior");
  if (!read_caller_memory(address, ts.state.kazst2_image.data(), kBlockLength)) {
    report_unreadable(ts, pr, "KAZST2", address, static_cast<std::uint32_t>(kBlockLength));
    return false;
  }
  trace_message(ts, "kazst2: Move KAZST2 mem - done ");
  return true;
}

void trace_addresses(ThreadStorage& ts) {
  const auto* l = ts.link_copy.data();
  std::string line = "kazstd: ";
  line.append(nine_digits(bytes::get_le32(l, link::kKazstdAddress.offset)).data(), 9);
  trace_message(ts, line);
  line = "kazst2: ";
  line.append(nine_digits(bytes::get_le32(l, link::kKazst2Address.offset)).data(), 9);
  trace_message(ts, line);
}

// --- the open ----------------------------------------------------------------------

bool attributes_differ(platform::FileStatus s) {
  return s == platform::st::kAttributes || s == platform::st::kRecordLength;
}

void fail_open(ThreadStorage& ts, param::ParameterRecord& pr, std::string_view text) {
  pr.set_return_code(kErrOpen);
  set_status_text(ts);
  trace_message(ts, text, file_name_detail(ts));
}

// A pair written with another record or key structure is deleted and
// created anew by one more open; nothing else is retried. The deletions'
// results are not examined: the second open tells.
bool reopen_after_delete(ThreadStorage& ts, param::ParameterRecord& pr) {
  pr.set_return_code(runtime::delete_file(ts.state_name.data()));
  trace_message(ts, "Deleted KESTRILO.DAT ", file_name_detail(ts));
  build_state_name(ts, kIndexFileName);
  pr.set_return_code(runtime::delete_file(ts.state_name.data()));
  trace_message(ts, "Delete KESTRILO.IDX  ", file_name_detail(ts));
  pr.set_return_code(0);
  if (open_state_file(ts).ok()) return true;
  fail_open(ts, pr, "Unable to open after delete  ");
  return false;
}

bool open_for_request(ThreadStorage& ts, param::ParameterRecord& pr) {
  open_state_file(ts);
  trace_open(ts);
  if (ts.state.status.ok()) return true;
  if (attributes_differ(ts.state.status)) return reopen_after_delete(ts, pr);
  fail_open(ts, pr, "Unable to open   ");
  return false;
}

// --- one record --------------------------------------------------------------------

void put_request_stamps(ThreadStorage& ts, bool first_write) {
  auto* r = record(ts);
  const StateWork& w = ts.state;
  if (first_write) {
    std::memcpy(r + rec::kCreatedDate.offset, w.request_date.data(), rec::kCreatedDate.length);
    std::memcpy(r + rec::kCreatedTime.offset, w.request_time.data(), rec::kCreatedTime.length);
  }
  std::memcpy(r + rec::kUpdatedDate.offset, w.request_date.data(), rec::kUpdatedDate.length);
  std::memcpy(r + rec::kUpdatedTime.offset, w.request_time.data(), rec::kUpdatedTime.length);
}

Stored fail_record(ThreadStorage& ts, param::ParameterRecord& pr, std::int32_t error, std::string_view text,
                   bool debug_break) {
  pr.set_return_code(error);
  set_status_text(ts);
  if (debug_break) runtime::debug_break();
  std::string line(text);
  line.append(link_message(ts, trace::kFieldLength));
  trace_message(ts, line, key_detail(ts));
  return Stored::kFailed;
}

std::string read_line(const RecordStep& step, const ThreadStorage& ts) {
  std::string line(step.read_trace);
  line += status_chars(ts);
  line += " '";
  line += step.kind;
  line += '\'';
  return line;
}

// Reads the step's record by the key bytes in the record area and rewrites
// it with `image`, or writes it when it is missing and `may_write`.
Stored store_record(ThreadStorage& ts, param::ParameterRecord& pr, const RecordStep& step, const Image& image,
                    bool may_write) {
  set_kind(ts, step.kind);
  read_keyed(ts, rec::kPrimeKey);
  trace_message(ts, read_line(step, ts));
  auto* r = record(ts);
  if (ts.state.status.ok()) {
    put_request_stamps(ts, false);
    std::memcpy(r + rec::kData.offset, image.data(), kBlockLength);
    if (rewrite_record(ts).ok()) return Stored::kRewritten;
    return fail_record(ts, pr, step.rewrite_error, step.rewrite_failed, false);
  }
  if (ts.state.status != platform::st::kNotFound) return fail_record(ts, pr, kErrRead, step.read_failed, false);
  if (!may_write) return fail_record(ts, pr, kErrWrite, step.write_failed, true);
  put_request_stamps(ts, true);
  std::memcpy(r + rec::kData.offset, image.data(), kBlockLength);
  if (write_record(ts).ok()) return Stored::kWritten;
  return fail_record(ts, pr, kErrWrite, step.write_failed, true);
}

// --- the session-rule step ----------------------------------------------------------

bool refused(const param::ParameterRecord& pr) {
  const std::int32_t rc = pr.return_code();
  return rc >= 1 && rc <= 3;
}

// The rules work in the record area; the new session's key is the LINK
// record's key as just written, and it comes back afterwards with the
// record's date and time fields.
bool session_rules_admit(ThreadStorage& ts, param::ParameterRecord& pr) {
  StateWork& w = ts.state;
  auto* r = record(ts);
  std::memcpy(w.new_session_key.data(), r, kKeyLength);
  std::memcpy(w.kept_stamps.data(), r + rec::kStamps.offset, rec::kStamps.length);
  run_session_rules(ts, pr);
  if (refused(pr)) return false;
  std::memcpy(r, w.new_session_key.data(), kKeyLength);
  std::memcpy(r + rec::kStamps.offset, w.kept_stamps.data(), rec::kStamps.length);
  return true;
}

// --- the request ----------------------------------------------------------------------

// Clears a new-session request in the caller's data area and notes it.
void take_new_session_request(ThreadStorage& ts, param::ParameterRecord& pr) {
  StateWork& w = ts.state;
  w.new_session = false;
  w.purge_pending = false;
  std::uint8_t* request = pr.at(param::kLinkData) + link::kNewSessionRequest.offset;
  if (request[0] == 'L' && request[1] == ' ') {
    request[0] = ' ';
    request[1] = ' ';
    w.new_session = true;
    w.purge_pending = true;
  }
}

void prepare_link_record(ThreadStorage& ts, param::ParameterRecord& pr) {
  StateWork& w = ts.state;
  prepare_record(ts);
  std::memcpy(record(ts) + rec::kSessionId.offset, w.request_session.data(), rec::kSessionId.length);
  set_kind(ts, rec::kKindLink);
  apply_record_header(ts);
  std::memcpy(w.saved_owner.data(), ts.link_copy.data() + link::kOwner.offset, link::kOwner.length);
  std::memcpy(w.link_image.data(), pr.at(param::kDataArea), kBlockLength);
}

// Everything between the open and the close.
Ending store_session(ThreadStorage& ts, param::ParameterRecord& pr) {
  StateWork& w = ts.state;
  if (w.purge_pending) {
    stale_purge(ts);
    w.purge_pending = false;
  }
  prepare_link_record(ts, pr);
  const Stored link_record = store_record(ts, pr, kLinkStep, w.link_image, w.new_session);
  if (link_record == Stored::kFailed) return {};
  if (link_record == Stored::kWritten && !session_rules_admit(ts, pr)) return {.copy_status_text = false};
  if (store_record(ts, pr, kKazstdStep, w.kazstd_image, true) == Stored::kFailed) return {};
  if (store_record(ts, pr, kKazst2Step, w.kazst2_image, true) == Stored::kRewritten)
    return {.copy_status_text = false};
  return {};
}

Ending run_request_steps(ThreadStorage& ts, param::ParameterRecord& pr) {
  StateWork& w = ts.state;
  trace_addresses(ts);
  if (!take_kazstd(ts, pr)) return {.close_file = false};
  build_state_name(ts);
  pr.set_return_code(0);
  if (!take_kazst2(ts, pr)) return {.close_file = false};
  // One reading of the clock: a time and a date read on either side of
  // midnight would date the records nearly a day ahead.
  runtime::local_date_time(w.request_date.data(), w.request_time.data());
  if (!open_for_request(ts, pr)) return {};
  return store_session(ts, pr);
}

}  // namespace

void set_state_data(ThreadStorage& ts, param::ParameterRecord& pr) {
  StateWork& w = ts.state;
  pr.set_return_code(0);
  take_new_session_request(ts, pr);
  std::memcpy(ts.link_copy.data(), pr.at(param::kLinkData), link::kLength);
  std::memcpy(w.request_session.data(), pr.at(param::kSessionId), rec::kSessionId.length);
  first_zero_to_space(w.request_session.data());

  const Ending ending = run_request_steps(ts, pr);
  if (ending.copy_status_text) copy_status_text(ts, pr);
  if (ending.close_file) close_state_file(ts);
  w.new_session = false;
  hand_back_link_data(ts, pr);
  trace_message(ts, "Exit  : SET-VORTAN-DATA  ");
}

}  // namespace kestrilo::state
