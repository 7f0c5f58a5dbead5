#include "state/state_file.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>

#include "platform/file_handler.h"
#include "platform/fcd/key_definition.h"
#include "request/link_data.h"
#include "request/trace.h"
#include "state/state_record.h"

namespace kestrilo::state {

using platform::FileStatus;
using platform::OpCode;

namespace {

constexpr std::uint8_t kAccessMode = 0x88;
constexpr std::uint8_t kLockMode = 0x84;  // records shared with other processes, never locked

}  // namespace

// Each part is an offset and a length in the record, and a key's number is its place in this list,
// so reordering the list changes what callers' key numbers mean. Key 2 joins the date at 81 with
// the session id and the kind, which orders records of the same day by session and then by kind.
std::vector<platform::KeyDefinition> state_file_keys() {
  return {
      {{{0, 65}}, true},
      {{{42, 1}, {43, 20}, {36, 6}, {0, 36}}},
      {{{81, 8}, {0, 36}, {36, 6}}},
      {{{42, 1}, {43, 20}, {63, 1}, {64, 1}, {36, 6}, {0, 36}}},
  };
}

StateFile::StateFile() {
  record_.fill(' ');
  name_.fill(' ');
  platform::preset(fcd_, {platform::fcd::kIndexed, kAccessMode, kLockMode, static_cast<std::uint16_t>(rec::kLength),
                          static_cast<std::uint16_t>(kNameFieldLength)});
}

StateFile::~StateFile() { close_if_open(); }

// The addresses point into this object, so it must stay where it is while the control block is in
// use. trace_to is kept by pointer and must outlive the operations that may trace.
void StateFile::prepare(request::ThreadContext& trace_to) {
  trace_to_ = &trace_to;
  fcd_.set_record_area(record_.data());
  fcd_.set_file_name(name_.data());
  fcd_.set_key_block(key_block_.data());
}

FileStatus StateFile::call(OpCode op) {
  run_taken_ = run_records_ = 0;
  walk_single_reads_ = 0;
  ++file_calls_;
  platform::call_file_handler(op, fcd_);
  status_ = fcd_.file_status();
  if (status_ == platform::fcd::kRunAgain) run_again_asked_ = true;
  trace_failure_reason();
  if (op == platform::op::kOpenInputOutput) {
    last_change_ = {};
    last_change_count_ = writes_ = rewrites_ = deletes_ = 0;
  }
  int* count = op == platform::op::kWrite     ? &writes_
               : op == platform::op::kRewrite ? &rewrites_
               : op == platform::op::kDelete  ? &deletes_
                                              : nullptr;
  if (count != nullptr && status_.ok()) {
    last_change_ = op;
    last_change_count_ = ++*count;
  }
  return status_;
}

// "fault : " and the handler's reason, right after the call it explains;
// the operation's own failure line follows as always.
void StateFile::trace_failure_reason() {
  const std::string_view reason = platform::last_failure_reason();
  if (reason.empty() || trace_to_ == nullptr) return;
  std::string line = "fault : ";
  line += reason;
  trace_message(*trace_to_, line);
}

// read_next() and read_previous() leave these two fields alone, so a start has to choose the key
// before a sequential walk.
void StateFile::set_key_of_reference(int key_number, std::uint16_t key_length) {
  fcd_.set_be16(platform::fcd::kKeyNumber, static_cast<std::uint16_t>(key_number));
  fcd_.set_be16(platform::fcd::kKeyLength, key_length);
}

void StateFile::build_key_block() {
  // The same bytes at every open: made once per process, copied per open.
  static const std::array<std::uint8_t, kKeyBlockLength> kBlock = [] {
    const auto block = platform::build_key_definition_block(state_file_keys());
    assert(block.size() == kKeyBlockLength);
    std::array<std::uint8_t, kKeyBlockLength> out{};
    std::copy(block.begin(), block.end(), out.begin());
    return out;
  }();
  key_block_ = kBlock;
}

void StateFile::build_name(const request::DataDirectory& dir, std::string_view file) {
  std::memcpy(name_.data(), dir.text.data(), dir.text.size());
  name_[name_.size() - 1] = ' ';
  const std::size_t from = std::min(dir.name_position() - 1, name_.size());
  const std::size_t taken = std::min(file.size(), name_.size() - from);
  std::memcpy(name_.data() + from, file.data(), taken);
  std::memset(name_.data() + from + taken, ' ', name_.size() - from - taken);
}

FileStatus StateFile::open(const request::DataDirectory& dir) {
  build_name(dir);
  build_key_block();
  fcd_.set_byte(platform::fcd::kLockMode, kLockMode);
  fcd_.set_byte(platform::fcd::kOpenControl, 0);
  fcd_.set_byte(platform::fcd::kMayRunAgain, may_run_again_ ? 1 : 0);
  if (dir.rejected) {
    // A name cut short could name another file: the pair is never opened.
    status_ = kStatusNameTooLong;
    fcd_.set_status(kStatusNameTooLong);
    return status_;
  }
  return call(platform::op::kOpenInputOutput);
}

FileStatus StateFile::close() { return call(platform::op::kClose); }

// Going round call() leaves status_ at the last real operation and does not touch trace_to_, which
// may be gone when the destructor runs.
void StateFile::close_if_open() {
  if (fcd_.is_open()) platform::call_file_handler(platform::op::kClose, fcd_);  // status ignored
}

FileStatus StateFile::read_keyed(int key_number) {
  set_key_of_reference(key_number, 0);
  return call(platform::op::kReadKeyed);
}

FileStatus StateFile::read_next() { return call(platform::op::kReadNext); }
FileStatus StateFile::read_previous() { return call(platform::op::kReadPrevious); }

FileStatus StateFile::read_next_leading(std::uint16_t leading) {
  fcd_.set_be16(platform::fcd::kReadLeading, leading);
  const FileStatus s = call(platform::op::kReadNext);
  fcd_.set_be16(platform::fcd::kReadLeading, 0);  // every other read takes the whole record
  return s;
}

FileStatus StateFile::read_next_leading_run(std::uint16_t leading, std::uint16_t same_key_bytes) {
  if (run_taken_ < run_records_ && run_leading_ == leading) {
    std::memcpy(record_.data(), run_.data() + run_taken_ * leading, leading);
    ++run_taken_;
    status_ = platform::st::kSuccess;
    return status_;
  }
  // A walk's first records come one per call: most owners hold a few
  // sessions, and a walk that short gains nothing from runs.
  constexpr std::size_t kSingleReadsFirst = 16;
  if (walk_single_reads_ < kSingleReadsFirst) {
    const std::size_t before = walk_single_reads_;
    const FileStatus s = read_next_leading(leading);
    walk_single_reads_ = before + 1;
    return s;
  }
  // A walk of 1 000 sessions in eight calls, in 12 KB per thread.
  constexpr std::uint16_t kRunRecords = 128;
  run_.resize(std::size_t{kRunRecords} * leading);
  fcd_.set_be16(platform::fcd::kReadLeading, leading);
  fcd_.set_be16(platform::fcd::kReadRun, kRunRecords);
  fcd_.set_be16(platform::fcd::kReadRunSameKey, same_key_bytes);
  fcd_.set_be16(platform::fcd::kReadRunDelivered, 0);
  fcd_.set_run_area(run_.data());
  const FileStatus s = call(platform::op::kReadNext);
  walk_single_reads_ = kSingleReadsFirst;
  const std::size_t delivered = s == platform::st::kSuccess ? fcd_.be16(platform::fcd::kReadRunDelivered) : 0;
  // Every other read takes one whole record.
  for (std::size_t field : {platform::fcd::kReadLeading, platform::fcd::kReadRun, platform::fcd::kReadRunSameKey})
    fcd_.set_be16(field, 0);
  fcd_.set_run_area(nullptr);
  if (delivered > 1 && delivered <= kRunRecords) {
    // The record area holds the run's last record: the walk takes its first.
    std::memcpy(record_.data(), run_.data(), leading);
    run_taken_ = 1;
    run_records_ = delivered;
    run_leading_ = leading;
  }
  return s;
}

FileStatus StateFile::write() { return call(platform::op::kWrite); }
FileStatus StateFile::rewrite() { return call(platform::op::kRewrite); }
FileStatus StateFile::erase() { return call(platform::op::kDelete); }

FileStatus StateFile::start_not_less(int key_number, std::uint16_t key_length) {
  set_key_of_reference(key_number, key_length);
  return call(platform::op::kStartNotLess);
}

// The key value is taken from the record area, so its fields must be filled first. stale_purge()
// sets the cutoff date and zero bytes behind it, which keeps records of the cutoff day itself out
// of reach.
FileStatus StateFile::start_less(int key_number, std::uint16_t key_length) {
  set_key_of_reference(key_number, key_length);
  return call(platform::op::kStartLess);
}

void StateFile::prepare_record() {
  std::memset(record_.data(), ' ', rec::kLength);
  record_[rec::kOwnerDigit.offset] = '0';
  bytes::fill(record_.data(), rec::kStamps, '0');
}

// For the class the last matching rule wins: the link's class or the override 'T', then 'G' when
// both indicators are set, then 'T' for a T session. The owner is likewise copied first and then
// replaced by the alternate owner for types 1 and 2.
void StateFile::apply_record_header(const std::uint8_t* l) {
  auto* r = record_.data();
  r[rec::kClass.offset] = bytes::text_equals(l, link::kClassOverride, "T") ? 'T' : l[link::kClass.offset];
  if (l[link::kBIndicator.offset] == 'B' && l[link::kGIndicator.offset] == 'G') r[rec::kClass.offset] = 'G';
  if (l[link::kTSession.offset] == 'Y') r[rec::kClass.offset] = 'T';
  bytes::copy_field(r, rec::kOwner, l, link::kOwner);
  // A one-digit numeric move keeps the digit's low four bits, with the
  // zone of a digit: any other byte becomes the digit of its low nibble.
  const std::uint8_t d = l[link::kOwnerDigit.offset];
  // The remainder keeps the result a digit when the low nibble exceeds 9: 'K' (0x4B) gives 11 and
  // so '1', while a blank (0x20) gives '0'.
  r[rec::kOwnerDigit.offset] = (d >= '0' && d <= '9') ? d : static_cast<std::uint8_t>('0' + (d & 0x0F) % 10);
  r[rec::kOwnerType.offset] = l[link::kOwnerType.offset];
  const std::uint8_t type = l[link::kOwnerType.offset];
  if (type == '1' || type == '2') bytes::copy_field(r, rec::kOwner, l, link::kAltOwner);
}

void StateFile::set_kind(std::string_view kind) { bytes::put_text(record_.data(), rec::kKind, kind); }

void StateFile::set_session(const char* session36) {
  std::memcpy(record_.data() + rec::kSessionId.offset, session36, rec::kSessionId.length);
}

bool StateFile::kind_is(std::string_view kind) const { return bytes::text(record_.data(), rec::kKind) == kind; }

bool StateFile::session_is(const char* session36) const {
  return std::memcmp(record_.data() + rec::kSessionId.offset, session36, rec::kSessionId.length) == 0;
}

// Starts at the lowest key the session and kind can have and checks what the next read brings,
// since that may be a later record. If a session holds only KAZST2, a search for its LINK record
// lands on the next session (kOtherSession) or, at the end of the file, on no key (kNoKey); a
// search for KAZSTD in a session holding only LINK gives kOtherKind.
LookupResult StateFile::lookup(const char* session36, std::string_view kind, bool locked_is_success) {
  auto* r = record_.data();
  set_session(session36);
  set_kind(kind);
  bytes::fill(r, rec::kClass, 0x00);
  bytes::fill(r, rec::kOwner, 0x00);
  r[rec::kOwnerType.offset] = ' ';
  r[rec::kOwnerDigit.offset] = '0';
  const FileStatus started = start_not_less(rec::kPrimeKey, rec::kKey.length);
  if (started.first == '2') return LookupResult::kNoKey;
  // A start that failed otherwise (a damaged index, an I/O error) left no
  // position: reading on would answer from wherever the file stood, and
  // take a stored session for one never stored. Its status is the answer.
  if (!started.ok()) return LookupResult::kReadFailed;
  const FileStatus s = read_next();
  if (!s.ok() && !(locked_is_success && s == platform::st::kLocked)) return LookupResult::kReadFailed;
  if (!session_is(session36)) return LookupResult::kOtherSession;
  if (!kind_is(kind)) return LookupResult::kOtherKind;
  return LookupResult::kFound;
}

std::string StateFile::status_chars() const {
  return {static_cast<char>(status_.first), static_cast<char>(status_.second)};
}

std::string_view StateFile::name_detail() const { return {name_.data(), trace::kFieldLength}; }

// A view of the live record area: the next read or key change alters the text, so use it before
// then.
std::string_view StateFile::key_detail() const {
  return {reinterpret_cast<const char*>(record_.data()), rec::kKey.length};
}

}  // namespace kestrilo::state
