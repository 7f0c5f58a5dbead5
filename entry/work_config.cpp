#include "entry/work_config.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/file_handler.h"
#include "platform/runtime/runtime.h"
#include "request/link_data.h"
#include "request/trace.h"

namespace kestrilo::config {

namespace {

using platform::FileStatus;

constexpr std::string_view kFileName = "KAZWRK.INI";
constexpr std::string_view kKey = "KAZWRK";
constexpr std::string_view kUnableToOpen = "Unable to open KAZWRK.INI - file status : ";
constexpr std::string_view kExitUnableToOpen = "Exit  : READ-KAZWRK-INI Unable to open: ";

FileStatus call(WorkConfigFile& ini, platform::OpCode op) {
  platform::call_file_handler(op, ini.fcd);
  return ini.fcd.file_status();
}

// Editors such as Notepad start a UTF-8 file with a byte-order mark; it is
// no part of the line, which moves over it in place.
void skip_byte_order_mark(std::uint8_t* record) {
  constexpr std::uint8_t kMark[] = {0xEF, 0xBB, 0xBF};
  if (std::memcmp(record, kMark, sizeof kMark) != 0) return;
  std::memmove(record, record + sizeof kMark, kRecordLength - sizeof kMark);
  std::memset(record + kRecordLength - sizeof kMark, ' ', sizeof kMark);
}

// An empty line arrives as a record of spaces, so the space test covers it too.
bool skipped_line(std::uint8_t first) { return first == '#' || first == ';' || first == '[' || first == ' '; }

// The failure path: the message goes to the caller in the returned link
// data, the call ends with 8009.
void unable_to_open(const WorkConfigFile& ini, request::ThreadContext& ts, param::ParameterRecord& pr,
                    FileStatus status) {
  // The 42-character text and the two raw status bytes replace only the first 44 characters of the
  // message; what the thread's copy held after them goes back to the caller as well.
  std::uint8_t* message = ts.link_copy.data() + link::kMessage.offset;
  std::memcpy(message, kUnableToOpen.data(), kUnableToOpen.size());
  message[kUnableToOpen.size()] = status.first;
  message[kUnableToOpen.size() + 1] = status.second;
  pr.set_return_code(kErrNoWorkConfig);
  trace_message(ts, {reinterpret_cast<const char*>(message), trace::kFieldLength});
  std::memcpy(pr.at(param::kLinkData), ts.link_copy.data(), param::kLinkData.length);
  bytes::fill(pr.data(), param::kDataAreaTail, ' ');
  std::string exit_line(kExitUnableToOpen);
  exit_line.append(ini.name.data(), 160);
  trace_message(ts, exit_line);
}

// The file's name: KAZWRK.INI, or the path the environment names. False
// when that path does not fit the name field: it is never opened cut short.
bool set_file_name(WorkConfigFile& ini) {
  // The full length is compared, not what was stored, so a path over 256 characters is noticed.
  const std::string name = work_config_name();
  bytes::put_text(ini.name.data(), {0, ini.name.size()}, name);
  return name.size() <= ini.name.size();
}

}  // namespace

WorkConfigFile::WorkConfigFile() {
  record.fill(' ');
  name.fill(' ');
  platform::preset(fcd, {platform::fcd::kLineSequential, 0x80, 0x00, static_cast<std::uint16_t>(kRecordLength),
                         static_cast<std::uint16_t>(kNameFieldLength)});
}

WorkConfigFile::~WorkConfigFile() { close_if_open(); }

void WorkConfigFile::prepare() {
  fcd.set_record_area(record.data());
  fcd.set_file_name(name.data());
}

void WorkConfigFile::close_if_open() {
  if (fcd.is_open()) platform::call_file_handler(platform::op::kClose, fcd);  // status ignored
}

std::string work_config_name() {
  const char* path = std::getenv(kPathVariable);
  return path != nullptr && *path != '\0' ? std::string(path) : std::string(kFileName);
}

LineKind line_kind(std::uint8_t* record) {
  skip_byte_order_mark(record);
  if (skipped_line(record[0])) return LineKind::kSkipped;
  // Upper-cases the key characters in place.
  runtime::to_upper(record, kKey.size());
  const bool directory = std::memcmp(record, kKey.data(), kKey.size()) == 0 && record[kKey.size()] == '=';
  return directory ? LineKind::kDirectory : LineKind::kEndsReading;
}

void set_directory(request::DataDirectory& dir, const char* value) {
  std::size_t begin = 0;
  std::size_t end = kValueLength;
  while (end > 0 && value[end - 1] == ' ') --end;
  dir.clear();
  if (end == 0) return;  // empty value
  if (std::find(value, value + end, '\0') != value + end) {
    dir.rejected = true;
    return;
  }
  if (end >= 2 && value[0] == '"' && value[end - 1] == '"') {
    ++begin;  // the user's own quotes: the library quotes what needs it
    --end;
    if (begin == end) return;
  }
  const std::size_t n = end - begin;
  const char* text = value + begin;
  // Leading and embedded spaces are quoted; so is a text that begins with
  // a quote and holds another, which the file layer would otherwise take
  // for quotes of its own and remove.
  const bool quoted = std::find(text, text + n, ' ') != text + n ||
                      (text[0] == '"' && std::find(text + 1, text + n, '"') != text + n);
  const bool add_backslash = text[n - 1] != '\\';
  const std::size_t length = n + (add_backslash ? 1 : 0) + (quoted ? 2 : 0);
  if (length > kMaxDirectoryText) {
    dir.rejected = true;
    return;
  }
  std::size_t p = 0;
  if (quoted) dir.text[p++] = '"';
  std::memcpy(dir.text.data() + p, text, n);
  p += n;
  if (add_backslash) dir.text[p++] = '\\';
  if (quoted) dir.text[p++] = '"';
  bytes::put_digits(dir.position.data(), {0, 3}, p + 1);
}

bool read_work_config(WorkConfigFile& ini, request::ThreadContext& ts, param::ParameterRecord& pr) {
  ts.directory.clear();
  const bool name_fits = set_file_name(ini);

  call(ini, platform::op::kClose);  // normally "not open"; ignored
  ini.fcd.set_byte(platform::fcd::kLockMode, 0);
  ini.fcd.set_byte(platform::fcd::kOpenControl, 0);
  // A name that does not fit never reaches the handler and is reported like a missing file.
  const FileStatus opened = name_fits ? call(ini, platform::op::kOpenInput) : platform::st::kFileMissing;
  if (!opened.ok()) {
    unable_to_open(ini, ts, pr, opened);
    return false;
  }
  // End of file and a read error both end the loop, and the directory found so far stands.
  while (call(ini, platform::op::kReadNext).ok()) {
    const LineKind kind = line_kind(ini.record.data());
    if (kind == LineKind::kSkipped) continue;
    if (kind == LineKind::kEndsReading) break;
    set_directory(ts.directory, reinterpret_cast<const char*>(ini.record.data() + kValueOffset));
  }
  call(ini, platform::op::kClose);  // ignored
  return true;
}

}  // namespace kestrilo::config
