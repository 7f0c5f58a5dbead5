#include "entry/work_config.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "entry/thread_storage.h"
#include "entry/trace.h"
#include "platform/file_handler.h"
#include "platform/runtime/runtime.h"
#include "state/link_data.h"

namespace kestrilo::config {

namespace {

using platform::FileStatus;

constexpr std::string_view kFileName = "KAZWRK.INI";
constexpr std::string_view kKey = "KAZWRK";
constexpr std::size_t kValueOffset = 7;  // characters 8 to 262 of the line
constexpr std::string_view kUnableToOpen = "Unable to open KAZWRK.INI - file status : ";
constexpr std::string_view kExitUnableToOpen = "Exit  : READ-KAZWRK-INI Unable to open: ";

FileStatus call(ThreadStorage& ts, platform::OpCode op) {
  platform::call_file_handler(op, ts.ini_fcd);
  return ts.ini_fcd.file_status();
}

void clear_directory(ThreadStorage& ts) {
  ts.data_directory.fill(' ');
  ts.name_position = {'0', '0', '1'};
}

bool skipped_line(std::uint8_t first) { return first == '#' || first == ';' || first == '[' || first == ' '; }

// Upper-cases the key characters in place; true for a directory line.
bool directory_line(ThreadStorage& ts) {
  std::uint8_t* line = ts.ini_record.data();
  runtime::to_upper(line, kKey.size());
  return std::memcmp(line, kKey.data(), kKey.size()) == 0 && line[kKey.size()] == '=';
}

// The failure path: the message goes to the caller in the returned link
// data, the call ends with 8009.
void unable_to_open(ThreadStorage& ts, param::ParameterRecord& pr, FileStatus status) {
  std::uint8_t* message = ts.link_copy.data() + state::link::kMessage.offset;
  std::memcpy(message, kUnableToOpen.data(), kUnableToOpen.size());
  message[kUnableToOpen.size()] = status.first;
  message[kUnableToOpen.size() + 1] = status.second;
  pr.set_return_code(kErrNoWorkConfig);
  trace_message(ts, {reinterpret_cast<const char*>(message), trace::kFieldLength});
  std::memcpy(pr.at(param::kLinkData), ts.link_copy.data(), param::kLinkData.length);
  bytes::fill(pr.data(), param::kDataAreaTail, ' ');
  std::string exit_line(kExitUnableToOpen);
  exit_line.append(ts.ini_name.data(), 160);
  trace_message(ts, exit_line);
}

}  // namespace

void set_directory(ThreadStorage& ts, const char* value) {
  std::size_t end = kValueLength;
  while (end > 0 && value[end - 1] == ' ') --end;
  if (end == 0) {  // empty value
    clear_directory(ts);
    ts.directory_too_long = false;
    return;
  }
  const bool quoted = std::find(value, value + end, ' ') != value + end;  // leading and embedded spaces
  const bool add_backslash = value[end - 1] != '\\';
  const std::size_t length = end + (add_backslash ? 1 : 0) + (quoted ? 2 : 0);
  if (length > kMaxDirectoryText) {
    clear_directory(ts);
    ts.directory_too_long = true;
    return;
  }
  auto& dir = ts.data_directory;
  dir.fill(' ');
  std::size_t p = 0;
  if (quoted) dir[p++] = '"';
  std::memcpy(dir.data() + p, value, end);
  p += end;
  if (add_backslash) dir[p++] = '\\';
  if (quoted) dir[p++] = '"';
  bytes::put_digits(ts.name_position.data(), {0, 3}, p + 1);
  ts.directory_too_long = false;
}

bool read_work_config(ThreadStorage& ts, param::ParameterRecord& pr) {
  clear_directory(ts);
  ts.directory_too_long = false;
  bytes::put_text(ts.ini_name.data(), {0, ts.ini_name.size()}, kFileName);

  call(ts, platform::op::kClose);  // normally "not open"; ignored
  ts.ini_fcd.set_byte(platform::fcd::kLockMode, 0);
  ts.ini_fcd.set_byte(platform::fcd::kOpenControl, 0);
  const FileStatus opened = call(ts, platform::op::kOpenInput);
  if (!opened.ok()) {
    unable_to_open(ts, pr, opened);
    return false;
  }
  while (call(ts, platform::op::kReadNext).ok()) {
    if (skipped_line(ts.ini_record[0])) continue;
    if (!directory_line(ts)) break;
    set_directory(ts, reinterpret_cast<const char*>(ts.ini_record.data() + kValueOffset));
  }
  call(ts, platform::op::kClose);  // ignored
  return true;
}

}  // namespace kestrilo::config
