// Where the state file pair lives: --dir, else the work configuration file,
// read by the library's own reader (config::read_work_config) so that the
// tool finds exactly the directory the library would.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "entry/work_config.h"
#include "platform/fcd/bytes.h"
#include "platform/file_handler.h"
#include "platform/fcd/file_name.h"
#include "request/parameter_record.h"
#include "state/state_file.h"
#include "tools/kestrilo/tool.h"

namespace kestrilo::tool {

namespace {

// Only trailing spaces go, so a leading space in a configuration line stays visible in its text. A
// field of nothing but spaces gives the empty string.
std::string trimmed(const std::uint8_t* p, std::size_t n) {
  while (n > 0 && p[n - 1] == ' ') --n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

// A key that is nearly KAZWRK, or KAZWRK written with spaces around it or
// another separator: the reading does not take it as the directory line.
bool looks_like_setting(const std::string& line) {
  // The key ends at the first = or :, whichever comes first. A line with neither is not taken for
  // a setting.
  const std::size_t sep = line.find_first_of("=:");
  if (sep == std::string::npos) return false;
  // The key is compared in capitals and without blanks or tabs, so " kaz wrk = x" is reduced to
  // KAZWRK.
  std::string key;
  for (char ch : line.substr(0, sep))
    if (ch != ' ' && ch != '\t') key += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (key == "KAZWRK") return true;
  // One letter off, swapped, missing or extra.
  const std::string want = "KAZWRK";
  // An edit distance table: d[i][j] is the least number of edits that turns the first i letters of
  // key into the first j letters of want. The first row and column are the pure insertions and
  // deletions, so an empty key has distance 6.
  const std::size_t a = key.size(), b = want.size();
  std::vector<std::vector<std::size_t>> d(a + 1, std::vector<std::size_t>(b + 1));
  for (std::size_t i = 0; i <= a; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b; ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a; ++i)
    for (std::size_t j = 1; j <= b; ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (key[i - 1] == want[j - 1] ? 0 : 1)});
      // Two neighbouring letters in the wrong order count as one edit: KAZWKR is at distance 1,
      // where two replacements would make it 2.
      if (i > 1 && j > 1 && key[i - 1] == want[j - 2] && key[i - 2] == want[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  // Up to two edits count as near: KAZRK is 1 away and KAZWORKS is 2 away (an extra O and an extra
  // S), while PATH is 5 away.
  return d[a][b] <= 2;
}

// The StateFile is used only to compose the name from the directory; it is not opened here.
std::string data_path_of(const request::DataDirectory& dir) {
  state::StateFile file;
  file.build_name(dir);
  return platform::host_path(file.name(), state::kNameFieldLength);
}

}  // namespace

// Reads the configuration file again for display, with each line sorted by config::line_kind.
// Lines after the one that ends the reading are still collected, marked kNotRead, so that a
// setting placed too late can be pointed out.
ConfigReading read_config_lines() {
  ConfigReading r;
  r.file = config::work_config_name();
  const char* env = std::getenv(config::kPathVariable);
  // A variable that is set but empty counts as not set.
  r.from_environment = env != nullptr && *env != '\0';
  config::WorkConfigFile ini;
  ini.prepare();
  bytes::put_text(ini.name.data(), {0, ini.name.size()}, r.file);
  ini.fcd.set_byte(platform::fcd::kLockMode, 0);
  ini.fcd.set_byte(platform::fcd::kOpenControl, 0);
  // A name longer than the fixed name field cannot be handed over whole, so it is answered as a
  // missing file without trying to open it.
  if (r.file.size() > ini.name.size()) {
    r.open_status = platform::st::kFileMissing;
    return r;
  }
  platform::call_file_handler(platform::op::kOpenInput, ini.fcd);
  r.open_status = ini.fcd.file_status();
  r.opened = r.open_status.ok();
  if (!r.opened) return r;
  bool reading = true;
  for (unsigned number = 1;; ++number) {
    platform::call_file_handler(platform::op::kReadNext, ini.fcd);
    // Any status that is not ok ends the list, the end of the file included.
    if (!ini.fcd.file_status().ok()) break;
    ConfigLine line;
    line.number = number;
    line.text = trimmed(ini.record.data(), ini.record.size());
    if (!reading) {
      line.kind = ConfigLine::Kind::kNotRead;
    } else {
      switch (config::line_kind(ini.record.data())) {
        case config::LineKind::kSkipped: line.kind = ConfigLine::Kind::kSkipped; break;
        case config::LineKind::kDirectory:
          line.kind = ConfigLine::Kind::kDirectory;
          // A later directory line overwrites the number of an earlier one, so the last one read
          // is reported.
          r.directory_line = number;
          break;
        case config::LineKind::kEndsReading:
          line.kind = ConfigLine::Kind::kEndsReading;
          reading = false;
          break;
      }
    }
    // A comment or section header says what it means; a line skipped for
    // its leading space, or one that ends the reading, may be a setting typed wrong.
    const bool comment = !line.text.empty() && (line.text[0] == '#' || line.text[0] == ';' || line.text[0] == '[');
    line.suspicious = line.kind != ConfigLine::Kind::kDirectory && !comment && looks_like_setting(line.text);
    r.lines.push_back(std::move(line));
  }
  platform::call_file_handler(platform::op::kClose, ini.fcd);
  return r;
}

// Both ways of finding the directory fill l.directory and l.source and then share the checks and
// path building at the end. Each early return leaves a text in l.error, and l.found is set only
// after the last check has passed.
Location locate(const std::optional<std::string>& dir) {
  Location l;
  if (dir) {
    // The value is padded with spaces to its fixed length before set_directory gets it. The length
    // test comes first because replace() would otherwise make the string longer than that.
    std::string value(config::kValueLength, ' ');
    if (dir->size() > value.size()) {
      l.error = "the directory given with --dir is too long for the state file's name";
      return l;
    }
    value.replace(0, dir->size(), *dir);
    config::set_directory(l.directory, value.c_str());
    l.source = "--dir";
  } else {
    config::WorkConfigFile ini;
    ini.prepare();
    request::ThreadContext ts;  // its trace switch is off: nothing is traced
    std::vector<std::uint8_t> record(param::kSize, ' ');
    param::ParameterRecord pr(record.data());
    ts.param = record.data();
    if (!config::read_work_config(ini, ts, pr)) {
      // The two status characters are cut out of the message in the link copy, 42 bytes into it,
      // so this offset must move with the layout of that message.
      const std::uint8_t* status = ts.link_copy.data() + link::kMessage.offset + 42;
      l.error = "cannot open the work configuration file " + config::work_config_name() + ": file status " +
                std::string(reinterpret_cast<const char*>(status), 2);
      return l;
    }
    l.directory = ts.directory;
    // The directory already comes from the library's reader; this second pass serves only to say
    // which file and line it came from.
    const ConfigReading lines = read_config_lines();
    l.source = lines.file + (lines.from_environment ? " (named by " + std::string(config::kPathVariable) + ")" : "");
    l.source += lines.directory_line > 0 ? ", line " + std::to_string(lines.directory_line)
                                         : ", no directory line: the current directory";
  }
  // Tested after both branches, since a directory from either source may be too long.
  if (l.directory.rejected) {
    l.error = "the directory is too long to leave room for the state file's name (the library answers 8012, 9-161)";
    return l;
  }
  l.found = true;
  l.data_path = data_path_of(l.directory);
  l.index_path = indexed::index_path_for(l.data_path);
  return l;
}

}  // namespace kestrilo::tool
