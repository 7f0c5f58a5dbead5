#include "state/state_file.h"

#include <algorithm>
#include <cstring>

#include "entry/thread_storage.h"
#include "entry/trace.h"
#include "platform/file_handler.h"
#include "platform/key_definition.h"
#include "state/link_data.h"
#include "state/state_operations.h"
#include "state/state_record.h"

namespace kestrilo::state {

using platform::FileStatus;
using platform::OpCode;

namespace {

FileStatus call(ThreadStorage& ts, OpCode op) {
  platform::call_file_handler(op, ts.state_fcd);
  ts.state.status = ts.state_fcd.file_status();
  return ts.state.status;
}

void set_key_of_reference(ThreadStorage& ts, int key_number, std::uint16_t key_length) {
  ts.state_fcd.set_be16(platform::fcd::kKeyNumber, static_cast<std::uint16_t>(key_number));
  ts.state_fcd.set_be16(platform::fcd::kKeyLength, key_length);
}

std::size_t name_position(const ThreadStorage& ts) {
  std::size_t p = 0;
  for (char c : ts.name_position) p = p * 10 + static_cast<std::size_t>(c - '0');
  return std::max<std::size_t>(p, 1);
}

}  // namespace

void build_state_key_block(ThreadStorage& ts) {
  using platform::KeyComponent;
  using platform::KeyDefinition;
  const KeyDefinition keys[] = {
      {{{0, 65}}, true},
      {{{42, 1}, {43, 20}, {36, 6}, {0, 36}}},
      {{{81, 8}, {0, 36}, {36, 6}}},
      {{{42, 1}, {43, 20}, {63, 1}, {64, 1}, {36, 6}, {0, 36}}},
  };
  const auto block = platform::build_key_definition_block(keys);
  std::copy(block.begin(), block.end(), ts.state_key_block.begin());
}

void build_state_name(ThreadStorage& ts, std::string_view file) {
  auto& name = ts.state_name;
  std::memcpy(name.data(), ts.data_directory.data(), ts.data_directory.size());
  name[name.size() - 1] = ' ';
  const std::size_t from = name_position(ts) - 1;
  for (std::size_t i = from; i < name.size(); ++i) {
    const std::size_t j = i - from;
    name[i] = j < file.size() ? file[j] : ' ';
  }
}

FileStatus open_state_file(ThreadStorage& ts) {
  build_state_name(ts);
  ts.state_fcd.set_byte(platform::fcd::kLockMode, 0x84);
  ts.state_fcd.set_byte(platform::fcd::kOpenControl, 0);
  if (ts.directory_too_long) {
    // A name cut short could name another file: the pair is never opened.
    ts.state.status = kStatusNameTooLong;
    ts.state_fcd.set_status(kStatusNameTooLong);
    return ts.state.status;
  }
  return call(ts, platform::op::kOpenInputOutput);
}

FileStatus close_state_file(ThreadStorage& ts) { return call(ts, platform::op::kClose); }

FileStatus read_keyed(ThreadStorage& ts, int key_number) {
  set_key_of_reference(ts, key_number, 0);
  return call(ts, platform::op::kReadKeyed);
}

FileStatus read_next(ThreadStorage& ts) { return call(ts, platform::op::kReadNext); }
FileStatus read_previous(ThreadStorage& ts) { return call(ts, platform::op::kReadPrevious); }
FileStatus write_record(ThreadStorage& ts) { return call(ts, platform::op::kWrite); }
FileStatus rewrite_record(ThreadStorage& ts) { return call(ts, platform::op::kRewrite); }
FileStatus delete_record(ThreadStorage& ts) { return call(ts, platform::op::kDelete); }

FileStatus start_not_less(ThreadStorage& ts, int key_number, std::uint16_t key_length) {
  set_key_of_reference(ts, key_number, key_length);
  return call(ts, platform::op::kStartNotLess);
}

FileStatus start_less(ThreadStorage& ts, int key_number, std::uint16_t key_length) {
  set_key_of_reference(ts, key_number, key_length);
  return call(ts, platform::op::kStartLess);
}

std::uint8_t* record(ThreadStorage& ts) { return ts.state_record.data(); }

void prepare_record(ThreadStorage& ts) {
  auto* r = record(ts);
  std::memset(r, ' ', rec::kLength);
  r[rec::kOwnerDigit.offset] = '0';
  bytes::fill(r, rec::kStamps, '0');
}

void apply_record_header(ThreadStorage& ts) {
  auto* r = record(ts);
  const auto* l = ts.link_copy.data();
  r[rec::kClass.offset] = bytes::text_equals(l, link::kClassOverride, "T") ? 'T' : l[link::kClass.offset];
  if (l[link::kBIndicator.offset] == 'B' && l[link::kGIndicator.offset] == 'G') r[rec::kClass.offset] = 'G';
  if (l[link::kTSession.offset] == 'Y') r[rec::kClass.offset] = 'T';
  bytes::copy_field(r, rec::kOwner, l, link::kOwner);
  // A one-digit numeric move keeps the digit's low four bits, with the
  // zone of a digit: any other byte becomes the digit of its low nibble.
  const std::uint8_t d = l[link::kOwnerDigit.offset];
  r[rec::kOwnerDigit.offset] = (d >= '0' && d <= '9') ? d : static_cast<std::uint8_t>('0' + (d & 0x0F) % 10);
  r[rec::kOwnerType.offset] = l[link::kOwnerType.offset];
  const std::uint8_t type = l[link::kOwnerType.offset];
  if (type == '1' || type == '2') bytes::copy_field(r, rec::kOwner, l, link::kAltOwner);
}

void set_kind(ThreadStorage& ts, std::string_view kind) { bytes::put_text(record(ts), rec::kKind, kind); }

bool record_kind_is(ThreadStorage& ts, std::string_view kind) {
  return bytes::text(record(ts), rec::kKind) == kind;
}

bool record_session_is(ThreadStorage& ts, const char* session36) {
  return std::memcmp(record(ts) + rec::kSessionId.offset, session36, rec::kSessionId.length) == 0;
}

LookupResult lookup(ThreadStorage& ts, const char* session36, std::string_view kind, bool locked_is_success) {
  auto* r = record(ts);
  std::memcpy(r + rec::kSessionId.offset, session36, rec::kSessionId.length);
  set_kind(ts, kind);
  bytes::fill(r, rec::kClass, 0x00);
  bytes::fill(r, rec::kOwner, 0x00);
  r[rec::kOwnerType.offset] = ' ';
  r[rec::kOwnerDigit.offset] = '0';
  if (start_not_less(ts, rec::kPrimeKey, rec::kKey.length).first == '2') return LookupResult::kNoKey;
  const FileStatus s = read_next(ts);
  if (!s.ok() && !(locked_is_success && s == platform::st::kLocked)) return LookupResult::kReadFailed;
  if (!record_session_is(ts, session36)) return LookupResult::kOtherSession;
  if (!record_kind_is(ts, kind)) return LookupResult::kOtherKind;
  return LookupResult::kFound;
}

void set_status_text(ThreadStorage& ts) {
  const FileStatus s = ts.state.status;
  auto* l = ts.link_copy.data();
  if (s == platform::st::kSuccess) return;
  if (s.first >= '0' && s.first <= '8') {
    char text[2] = {static_cast<char>(s.first), static_cast<char>(s.second)};
    bytes::put_text(l, link::kMessage, std::string_view(text, 2));
    return;
  }
  std::string text(1, static_cast<char>(s.first));
  text += '-';
  text += bytes::digits(s.second, 3);
  bytes::put_text(l, link::kMessage, text);
}

void copy_status_text(ThreadStorage& ts, param::ParameterRecord& pr) {
  std::memcpy(pr.at(param::kStatusText), ts.link_copy.data() + link::kMessage.offset, param::kStatusText.length);
}

void hand_back_link_data(ThreadStorage& ts, param::ParameterRecord& pr) {
  std::memcpy(pr.at(param::kLinkData), ts.link_copy.data(), link::kLength);
  bytes::fill(pr.data(), param::kDataAreaTail, ' ');
}

void first_zero_to_space(char* session36) {
  for (std::size_t i = 0; i < rec::kSessionId.length; ++i) {
    if (session36[i] == '\0') {
      session36[i] = ' ';
      return;
    }
  }
}

std::string status_chars(const ThreadStorage& ts) {
  return {static_cast<char>(ts.state.status.first), static_cast<char>(ts.state.status.second)};
}

void trace_open(ThreadStorage& ts) {
  std::string line = "open  : " + status_chars(ts) + ' ';
  line.append(ts.state_name.data(), 189);
  trace_message(ts, line);
}

std::string_view file_name_detail(ThreadStorage& ts) { return {ts.state_name.data(), trace::kFieldLength}; }

std::string_view key_detail(ThreadStorage& ts) {
  return {reinterpret_cast<const char*>(record(ts)), rec::kKey.length};
}

std::string_view link_message(ThreadStorage& ts, std::size_t n) {
  return {reinterpret_cast<const char*>(ts.link_copy.data() + link::kMessage.offset), n};
}

}  // namespace kestrilo::state
