// trace: the debug output file of the POSIX build, its fixed-width lines
// trimmed for reading. doctor: the first-day questions in one place.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "entry/work_config.h"
#include "platform/postgres/postgres.h"
#include "tools/kestrilo/output.h"

namespace kestrilo::tool {

namespace fs = std::filesystem;

namespace {

// Shows the debug output file as readable lines and reports on the library's surroundings.
// cmd_trace takes each raw line through parse_line, wanted and print_line, first for what the file
// already holds and then, when following, in a polling loop that runs until o.stop answers true.
// cmd_doctor looks at the work configuration, then the state directory with its pair or the
// PostgreSQL table, then the trace file. It builds text and JSON side by side and prints one of
// them at the end; an entry in findings is what turns its exit code into kProblem.
constexpr const char* kDebugOutputVariable = "KESTRILO_DEBUG_OUTPUT";

// One trace line: thread (8), KESTRILO and four spaces (12), the function
// code (20), the message (200) and the detail (200), one space between.
struct TraceLine {
  // Already trimmed and escaped by cut, so the filters compare with what is shown and not with the
  // raw bytes.
  std::string thread, function, message, detail;
  std::string arrived;  // the local time the tool read it (--follow), else empty
};

// A field of the line, trailing spaces cut, other bytes than printable ones as \xNN.
std::string cut(const std::string& s, std::size_t from, std::size_t length) {
  // substr throws when from lies past the end, so a line shorter than the layout gives empty
  // fields here. A field that is only partly there is shortened by substr itself.
  if (from >= s.size()) return "";
  const std::string part = s.substr(from, length);
  return printable(reinterpret_cast<const std::uint8_t*>(part.data()), part.size());
}

// The offsets follow from the widths and the single spaces: 8 + 1 + 12 + 1 = 22 for the function,
// 22 + 20 + 1 = 43 for the message, 43 + 200 + 1 = 244 for the detail. The fixed KESTRILO column
// is left out.
TraceLine parse_line(const std::string& raw) {
  TraceLine t;
  t.thread = cut(raw, 0, 8);
  t.function = cut(raw, 22, 20);
  t.message = cut(raw, 43, 200);
  t.detail = cut(raw, 244, 200);
  return t;
}

std::string lower(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for a negative char value.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return s;
}

// The filters given must all match; one that is not given lets the line pass.
bool wanted(const TraceLine& t, const TraceOptions& o) {
  if (o.thread) {
    // The file holds eight digits, so a short number is filled with zeros on the left: 42 becomes
    // 00000042. Of a longer text the last eight characters count: 0x00000042 also becomes
    // 00000042.
    const std::string digits = o.thread->size() < 8 ? std::string(8 - o.thread->size(), '0') + *o.thread : *o.thread;
    if (t.thread != digits.substr(digits.size() - 8)) return false;
  }
  // The whole code is compared, not a part of it, and without regard to case.
  if (o.function && lower(t.function) != lower(*o.function)) return false;
  if (o.session) {
    // A copy, because the options are const. Trailing spaces go, since the fields have lost theirs
    // and a padded id at the end of a field would not be found.
    std::string id = *o.session;
    while (!id.empty() && id.back() == ' ') id.pop_back();
    // An id typed in small letters finds a line that shows it in capitals; the line's own text is
    // not changed.
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    // An id that is empty by now is found in any text, so it filters nothing out.
    if (t.message.find(id) == std::string::npos && t.detail.find(id) == std::string::npos) return false;
  }
  return true;
}

std::string now_text() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// Both forms take exactly one output line per trace line, so the output can be read line by line.
void print_line(Context& c, const TraceLine& t) {
  if (c.json) {
    Json j = {{"thread", t.thread}, {"function", t.function}, {"message", t.message}, {"detail", t.detail}};
    // The key is left out when the time is not known, so a reader can tell old lines from new
    // ones.
    if (!t.arrived.empty()) j["arrived"] = t.arrived;
    c.out << dumped(j, -1) << "\n";
    return;
  }
  // setw pads a short function code but does not cut a long one: a code of 19 or 20 characters
  // moves the message to the right.
  c.out << (t.arrived.empty() ? "--:--:--" : t.arrived) << " " << t.thread << " " << std::left << std::setw(18)
        << t.function << " " << t.message;
  if (!t.detail.empty()) c.out << "  | " << t.detail;
  c.out << "\n";
}

}  // namespace

int cmd_trace(Context& c, const TraceOptions& o) {
  std::string path;
  // --file goes before the environment variable, and an empty variable counts as not set.
  if (o.file) {
    path = *o.file;
  } else if (const char* env = std::getenv(kDebugOutputVariable); env != nullptr && *env != '\0') {
    path = env;
  } else {
    c.err << "kestrilo: no trace file: give --file or set " << kDebugOutputVariable << "\n";
    return kUsage;
  }
  std::ifstream in(path, std::ios::binary);
  // When following, a missing file is no error, because the loop below waits for it.
  if (!in && !o.follow) {
    c.err << "kestrilo: cannot open the trace file " << path << "\n";
    return kUsage;
  }
  // Notes go to err, so out holds trace lines and nothing else; with JSON they are left out
  // altogether.
  if (!c.json) {
    c.err << "trace file: " << path;
    if (o.follow) c.err << (in ? " (following; lines before now show no arrival time)" : " (does not exist yet: waiting for it)");
    c.err << "\n";
  }
  std::string raw;
  unsigned shown = 0;
  // Lines already there; their time of arrival is not recorded in the file.
  while (in && std::getline(in, raw)) {
    const TraceLine t = parse_line(raw);
    if (!wanted(t, o)) continue;
    print_line(c, t);
    ++shown;
  }
  if (!o.follow) {
    if (!c.json) c.err << shown << " lines\n";
    return kDone;
  }
  // As tail -F: a file that is not there yet is waited for, and one
  // replaced or cut shorter is read again from its start.
  in.clear();
  std::error_code ec;
  // Device and inode name the file itself and not its path, so a new file renamed to the same path
  // has another identity. No value means that nothing is at the path now.
  auto identity = [&] {
    struct ::stat st {};
    return ::stat(path.c_str(), &st) == 0 ? std::optional<std::pair<dev_t, ino_t>>({st.st_dev, st.st_ino}) : std::nullopt;
  };
  // The identity of the file the stream has open, compared in each round with what stands at the
  // path.
  std::optional<std::pair<dev_t, ino_t>> opened = in.is_open() ? identity() : std::nullopt;
  std::string partial;
  for (;;) {
    // Asked at the start of each round, the first one too, so a stop that is already true ends the
    // call before it looks for new lines.
    if (o.stop && o.stop()) return kDone;
    const auto now_there = identity();
    // A read position beyond the file's size means the file was cut: with 500 bytes read and 120
    // left, 500 > 120 and the file is opened again. tellg gives -1 on failure, which the cast
    // would turn into a huge number, so it is ruled out first.
    const bool shorter = in.is_open() && now_there && in.tellg() >= 0 &&
                         static_cast<std::uintmax_t>(in.tellg()) > fs::file_size(path, ec) && !ec;
    // While nothing stands at the path, a file already open goes on being read, so lines still
    // written to it after it was renamed away are shown until its successor appears.
    if (now_there && (!in.is_open() || now_there != opened || shorter)) {
      in.close();
      // Closing a stream that was not open sets its fail bit; clear takes it off again.
      in.clear();
      in.open(path, std::ios::binary);
      opened = in.is_open() ? now_there : std::nullopt;
      // The unfinished line belonged to the former contents and must not be joined to the first
      // line of the new ones.
      partial.clear();
    }
    std::string chunk;
    while (in.is_open() && std::getline(in, chunk)) {
      // getline succeeds with eof set when it got characters but no line end. If abc is there now
      // and def with the line end comes later, abc waits in partial and abcdef is parsed as one
      // line; parsing abc at once would shift the fields of the rest.
      if (in.eof()) {  // no line end yet: the rest comes later
        partial += chunk;
        break;
      }
      TraceLine t = parse_line(partial + chunk);
      partial.clear();
      // The time of reading, which can be a polling round later than the writing.
      t.arrived = now_text();
      if (wanted(t, o)) print_line(c, t);
    }
    // Flushed in each round, so new lines show at once even when out is a pipe or a file.
    c.out.flush();
    // The end-of-file state sticks to the stream; without this, getline would read nothing that is
    // appended later.
    in.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

namespace {

// The status texts a trace can show: two characters after "status : ",
// after "open  : ", or 9-NNN anywhere.
std::map<std::string, unsigned> statuses_in(const std::string& path) {
  // Kept in order of the status text, so the list comes out the same for the same file. A file
  // that cannot be opened gives an empty map.
  std::map<std::string, unsigned> seen;
  std::ifstream in(path, std::ios::binary);
  // The first group takes two digits and needs a word boundary after them, so 350 is not counted
  // as 35. The second takes the 9-NNN form without any words before it. Static, so the pattern is
  // compiled once.
  static const std::regex kStatus(R"((?:status : |open  : )([0-9][0-9])\b|\b(9-[0-9]{3})\b)");
  std::string raw;
  while (std::getline(in, raw)) {
    const TraceLine t = parse_line(raw);
    // The group that matched gives the key: "open  : 35 /x" counts under 35, "status text 9-041"
    // under 9-041. One field can add several matches.
    for (const std::string* text : {&t.message, &t.detail})
      for (auto it = std::sregex_iterator(text->begin(), text->end(), kStatus); it != std::sregex_iterator(); ++it)
        ++seen[(*it)[1].matched ? (*it)[1].str() : (*it)[2].str()];
  }
  return seen;
}

// A process that holds one of the pair's files: open, or mapped (the
// coordination region).
struct Holder {
  int pid = 0;
  std::string command;  // /proc/PID/comm
  // Resolved paths, each once, even if the process holds a file both open and mapped.
  std::vector<std::string> files;
};

// Empty when the file cannot be read, for example because the process has ended since it was
// listed.
std::string first_line_of(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

// The processes other than this one that hold any of `paths` open or
// mapped, from /proc (Linux); nullopt where /proc cannot be read.
std::optional<std::vector<Holder>> processes_holding(const std::vector<std::string>& paths) {
  std::vector<fs::path> targets;
  for (const std::string& p : paths) {
    std::error_code ec;
    // The links in /proc show resolved paths, so the names are resolved before comparing. A path
    // that does not exist gives an error and drops out, since no name is left to compare.
    const fs::path t = fs::canonical(p, ec);
    if (!ec) targets.push_back(t);
  }
  std::error_code ec;
  if (!fs::is_directory("/proc", ec)) return std::nullopt;
  std::vector<Holder> holders;
  // This process is left out, so that doctor's own open of the pair is not counted.
  const std::string self = std::to_string(::getpid());
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    // The process directories are those whose names are all digits; this also lets std::stoi below
    // convert the name.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit) || name == self) continue;
    std::set<std::string> held;
    std::error_code fd_ec;
    // Where this user may not read a process's descriptors, the error code leaves the loop empty
    // instead of throwing. Such a process is missing from the list, so the count covers what this
    // user can see.
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      const fs::path to = fs::read_symlink(fd.path(), link_ec);
      if (!link_ec && std::find(targets.begin(), targets.end(), to) != targets.end()) held.insert(to.string());
    }
    // A mapping stays after its descriptor is closed, so the descriptors alone would miss it. The
    // path stands at the end of a maps line, hence the comparison with the line's tail.
    std::ifstream maps(proc.path() / "maps");
    for (std::string line; std::getline(maps, line);)
      for (const fs::path& t : targets)
        if (line.size() > t.string().size() && line.compare(line.size() - t.string().size(), std::string::npos, t.string()) == 0)
          held.insert(t.string());
    if (held.empty()) continue;
    holders.push_back({std::stoi(name), first_line_of(proc.path() / "comm"), {held.begin(), held.end()}});
  }
  // The directory is not read in order of pid; sorting gives a stable list.
  std::sort(holders.begin(), holders.end(), [](const Holder& x, const Holder& y) { return x.pid < y.pid; });
  return holders;
}

bool writable_directory(const fs::path& dir) {
  // Creating a real file tests what the library would have to do, beyond what the mode bits tell.
  // The pid in the name keeps two doctors running at once from using the same file, and the inner
  // block closes it before it is removed.
  const fs::path probe = dir / (".kestrilo-doctor-" + std::to_string(::getpid()));
  {
    std::ofstream out(probe);
    if (!out) return false;
  }
  std::error_code ec;
  fs::remove(probe, ec);
  return true;
}

// These words appear in the JSON as each line's kind and in the text about mistyped settings.
const char* kind_text(ConfigLine::Kind k) {
  switch (k) {
    case ConfigLine::Kind::kSkipped: return "skipped";
    case ConfigLine::Kind::kDirectory: return "directory";
    case ConfigLine::Kind::kEndsReading: return "ends the reading";
    case ConfigLine::Kind::kNotRead: return "not read";
  }
  return "";
}

// The state file in PostgreSQL: whether the server answers and what the
// table is. The connection string is not shown.
void doctor_table(std::ostringstream& text, Json& j, std::vector<std::string>& findings) {
  text << "state file: PostgreSQL table kestrilo_state (KESTRILO_POSTGRES is set; the state directory is not used)\n";
  j["state"] = "postgres";
  const std::optional<postgres::Settings> settings = postgres::hooks::settings();
  std::string error;
  // SELECT 1 touches no table, so a server that does not answer is told apart from a table that is
  // missing or wrong. Missing settings count as no answer.
  const bool answers = settings && postgres::run_sql(*settings, "SELECT 1", &error);
  j["server_answers"] = answers;
  if (!answers) {
    text << "  the server does not answer: " << error << "\n";
    j["error"] = error;
    findings.push_back("the PostgreSQL server does not answer");
    // Without a server nothing can be said of the table, so the JSON has no table entry in this
    // case.
    return;
  }
  text << "  the server answers\n";
  Table t;
  switch (t.open()) {
    case Table::Opened::kOpened:
      j["table"] = "present";
      text << "  the table is there, with the state file's record length and keys\n";
      break;
    case Table::Opened::kForeign:
      j["table"] = "foreign";
      j["error"] = t.error();
      text << "  the table is not the state file's: " << t.error() << "\n";
      findings.push_back("the state table is not the state file's");
      break;
    case Table::Opened::kCannotOpen:
      // The server answered: the table is not there yet, or this user may not read it.
      j["error"] = t.error();
      // Both cases arrive as kCannotOpen and only the message tells them apart. An absent table is
      // a normal start and no problem; an unreadable one is.
      if (t.error().find("does not exist") != std::string::npos) {
        j["table"] = "absent";
        text << "  the table is absent (the first new session creates it)\n";
      } else {
        j["table"] = "unreadable";
        text << "  the table cannot be read: " << t.error() << "\n";
        findings.push_back("the state table cannot be read");
      }
      break;
  }
}

}  // namespace

// Returns an empty string when this user may read and write both files. A missing file is passed
// over, since this is about rights alone. The note begins, for example, with "this user may not
// read and write KESTRILO.DAT (readable, not writable) and KESTRILO.IDX (not readable)".
std::string rights_note(const std::string& data_path, const std::string& index_path) {
  std::vector<std::string> lacking;
  for (const std::string& path : {data_path, index_path}) {
    if (::access(path.c_str(), F_OK) != 0) continue;
    const bool read = ::access(path.c_str(), R_OK) == 0, write = ::access(path.c_str(), W_OK) == 0;
    if (!read || !write)
      lacking.push_back(fs::path(path).filename().string() + (read ? " (readable, not writable)" : " (not readable)"));
  }
  if (lacking.empty()) return "";
  std::string text = "this user may not read and write ";
  for (std::size_t i = 0; i < lacking.size(); ++i) text += (i == 0 ? "" : " and ") + lacking[i];
  return text +
         ": sessions, show, check, stats, purge, cancel, compact and rebuild open the pair as the library's users do,"
         " which needs read and write access to KESTRILO.DAT and KESTRILO.IDX (the open takes the pair's operation lock,"
         " which the system grants only on a file open for writing); backup, trace and doctor need read access only";
}

// Text and JSON are filled together whatever form was asked for, so a new answer belongs in both.
// Problems go into findings, which feeds the JSON list, the closing count and the exit code.
int cmd_doctor(Context& c) {
  Json j;
  std::vector<std::string> findings;  // problems
  std::ostringstream text;

  // The work configuration.
  const std::string cwd = fs::current_path().string();
  // The configuration is still read and shown with --dir, because the library goes by it and not
  // by the option.
  if (c.dir) {
    text << "directory given with --dir: " << *c.dir << " (the library itself reads the work configuration)\n";
  }
  const ConfigReading cfg = read_config_lines();
  Json jcfg = {{"file", cfg.file}, {"named_by_environment", cfg.from_environment}, {"current_directory", cwd},
               {"opened", cfg.opened}};
  text << "work configuration: " << cfg.file
       << (cfg.from_environment ? " (named by " + std::string(config::kPathVariable) + ")" : " (in the current directory " + cwd + ")")
       << "\n";
  if (!cfg.opened) {
    const std::string st = status_text(cfg.open_status);
    jcfg["status"] = st;
    text << "  cannot be opened: file status " << st << " (" << status_meaning(st) << "); every call answers 8009\n";
    // With --dir the tool does not depend on the configuration, so one that cannot be opened is
    // shown but not counted as a problem.
    if (!c.dir) findings.push_back("the work configuration file cannot be opened");
  }
  Json jlines = Json::array();
  for (const ConfigLine& line : cfg.lines) {
    jlines.push_back({{"line", line.number}, {"text", line.text}, {"kind", kind_text(line.kind)}, {"suspicious", line.suspicious}});
    // directory_line is 0 when no line set the directory, and then this is true for no line.
    const bool setting = line.number == cfg.directory_line;
    if (setting) text << "  line " << line.number << " sets the directory: " << line.text << "\n";
    if (line.kind == ConfigLine::Kind::kEndsReading)
      text << "  line " << line.number << " is no setting and ends the reading; later lines are not read: " << line.text << "\n";
    // A suspicious line is reported in one of two ways. After OTHER=1, a line KAZWRK=/d is never
    // read, though it is well formed; KAZWRK = /d where the reading still goes on is a mistyped
    // setting.
    if (line.suspicious && line.kind == ConfigLine::Kind::kNotRead) {
      text << "  line " << line.number << " looks like a setting but is never read (an earlier line ended the reading): "
           << line.text << "\n";
      findings.push_back("line " + std::to_string(line.number) + " of the work configuration is never read");
    } else if (line.suspicious) {
      text << "  line " << line.number << " looks like a mistyped setting (" << kind_text(line.kind)
           << "; the setting is KAZWRK=directory at the start of the line, no space before '='): " << line.text << "\n";
      findings.push_back("line " + std::to_string(line.number) + " of the work configuration looks like a mistyped setting");
    }
    // When several lines set the directory, one of them counts; the others are mentioned but are
    // no problem.
    if (line.kind == ConfigLine::Kind::kDirectory && !setting)
      text << "  line " << line.number << " sets a directory that a later line replaces\n";
  }
  if (cfg.opened && cfg.directory_line == 0)
    text << "  no directory line: the state file is looked for in the current directory\n";
  jcfg["lines"] = jlines;
  jcfg["directory_line"] = cfg.directory_line;
  j["work_configuration"] = jcfg;

  // The directory and the pair, or the table.
  const Location l = locate(c.dir);
  // Whichever part does not apply stays null in the JSON: with the table, the state directory has
  // no entries.
  Json jdir, jpair;
  if (on_table()) {
    doctor_table(text, jpair, findings);
  } else if (!l.found) {
    text << "state directory: none (" << l.error << ")\n";
    jdir["error"] = l.error;
    // A configuration that could not be opened is in findings already, so the missing directory
    // that follows from it is not counted a second time.
    if (c.dir || cfg.opened) findings.push_back(l.error);
  } else {
    const fs::path data(l.data_path);
    // A bare file name has no parent path and means the current directory.
    const fs::path dir = data.has_parent_path() ? data.parent_path() : fs::path(".");
    std::error_code ec;
    const bool exists = fs::is_directory(dir, ec);
    // The probe file is tried only where the directory exists.
    const bool writable = exists && writable_directory(dir);
    jdir = {{"path", dir.string()}, {"found_by", l.source}, {"exists", exists}, {"writable", writable}};
    text << "state directory: " << dir.string() << " (from " << l.source << ")\n";
    text << "  " << (exists ? "exists" : "does not exist") << (exists ? (writable ? ", writable by this user" : ", NOT writable by this user") : "")
         << "\n";
    if (!exists) findings.push_back("the state directory does not exist");
    else if (!writable) findings.push_back("the state directory is not writable by this user");

    // Only when both files are missing is the pair absent. One without the other goes on to the
    // open below, whose status then tells what is wrong.
    const bool dat = fs::exists(l.data_path, ec), idx = fs::exists(l.index_path, ec);
    std::string state;
    if (!dat && !idx) {
      state = "absent";
      // What the library will do with no pair: create it, where it can.
      if (writable) {
        text << "state file pair: absent (the first new session creates it)\n";
      } else {
        text << "state file pair: absent, and this user cannot create it ("
             << (exists ? "the directory is not writable" : "the directory does not exist")
             << "): every request of this user answers 8012, a new session too\n";
      }
      // Adds no finding here: a directory that is missing or not writable has been counted above.
      jpair["creatable"] = writable;
    } else {
      std::unique_ptr<indexed::IndexedFile> file;
      const platform::FileStatus s = open_pair(l.data_path, indexed::OpenMode::kInput, file);
      if (!s.ok()) {
        // This word covers any failed open, one for lack of rights too; the status and the rights
        // note tell the cause.
        state = "damaged";
        text << "state file pair: does not open: status " << status_text(s) << " (" << status_meaning(status_text(s)) << ")\n";
        if (const std::string note = rights_note(l.data_path, l.index_path); !note.empty()) {
          text << "  " << note << "\n";
          jpair["rights"] = note;
        }
        jpair["status"] = status_text(s);
        findings.push_back("the state file pair does not open");
      } else {
        // Needs the open pair. doctor gives the number of problems and leaves the list to check.
        const indexed::VerifyReport report = file->verify();
        state = report.ok() ? "sound" : "damaged";
        text << "state file pair: " << state << ", " << report.live_records << " records";
        if (!report.ok()) {
          text << ", " << report.problems.size() << " problems (kestrilo check lists them)";
          findings.push_back("the state file pair is damaged");
        }
        text << "\n";
        jpair["records"] = report.live_records;
        jpair["problems"] = report.problems.size();
      }
    }
    // Asked for a damaged or incomplete pair as well, where it matters who still holds it.
    if (dat || idx) {
      const fs::path region = dir / ".KESTRILO.SHM";
      const auto holders = processes_holding({l.data_path, l.index_path, region.string()});
      // -1 means it could not be found out, while 0 means that no other process was seen. held_by
      // is present only when the processes could be looked at.
      jpair["open_by_processes"] = holders ? static_cast<int>(holders->size()) : -1;
      if (holders) {
        Json jholders = Json::array();
        text << "  open by " << holders->size() << (holders->size() == 1 ? " process" : " processes") << " besides this one"
             << (holders->empty() ? "" : ":") << "\n";
        for (const Holder& h : *holders) {
          text << "    " << h.pid << " " << h.command << ":";
          for (const std::string& f : h.files) text << " " << fs::path(f).filename().string();
          text << "\n";
          jholders.push_back({{"pid", h.pid}, {"command", h.command}, {"files", h.files}});
        }
        jpair["held_by"] = jholders;
      } else {
        text << "  which processes hold it cannot be seen (no /proc)\n";
      }
    }
    jpair["state"] = state;
  }
  j["state_directory"] = jdir;
  j["pair"] = jpair;

  // The trace.
  Json jtrace;
  // An empty variable counts as not set, as in cmd_trace. That is no problem, and the trace entry
  // of the JSON stays null.
  const char* trace = std::getenv(kDebugOutputVariable);
  if (trace == nullptr || *trace == '\0') {
    text << "trace: " << kDebugOutputVariable << " is not set; trace lines are dropped\n";
  } else {
    jtrace["file"] = trace;
    const fs::path trace_path(trace);
    const fs::path trace_dir = trace_path.has_parent_path() ? trace_path.parent_path() : fs::path(".");
    std::error_code ec;
    if (!fs::exists(trace_path, ec)) {
      // The library creates the file at its first line; where it cannot, it drops the lines.
      if (!fs::is_directory(trace_dir, ec)) {
        text << "trace: " << trace << ": the directory " << trace_dir.string()
             << " does not exist, so the library cannot create the file: every trace line is dropped\n";
        jtrace["dropped"] = true;
        findings.push_back("the trace file's directory does not exist: every trace line is dropped");
      } else if (!writable_directory(trace_dir)) {
        text << "trace: " << trace << ": this user cannot create files in " << trace_dir.string()
             << ": every trace line is dropped\n";
        jtrace["dropped"] = true;
        findings.push_back("the trace file cannot be created: every trace line is dropped");
      } else {
        text << "trace: " << trace << " (no line written yet)\n";
        // A file that is not there yet is normal as long as it can be created.
        jtrace["dropped"] = false;
      }
    } else {
      // The statuses below are read even if the library can no longer write the file, since older
      // lines still tell what happened.
      const bool dropped = ::access(trace, W_OK) != 0;
      jtrace["dropped"] = dropped;
      if (dropped) {
        text << "trace: " << trace << ": this user cannot write the file: every trace line is dropped\n";
        findings.push_back("the trace file is not writable: every trace line is dropped");
      } else {
        text << "trace: " << trace << "\n";
      }
      Json jstatus = Json::array();
      // Statuses are shown with their meaning but are not problems: they tell of past calls and
      // not of the present state.
      for (const auto& [status, count] : statuses_in(trace)) {
        text << "  status " << status << " seen " << count << (count == 1 ? " time: " : " times: ") << status_meaning(status) << "\n";
        jstatus.push_back({{"status", status}, {"seen", count}, {"meaning", status_meaning(status)}});
      }
      jtrace["statuses"] = jstatus;
    }
  }
  j["trace"] = jtrace;
  // An empty list is written as an empty array, so a reader can count the problems without
  // checking for the key first.
  j["problems"] = findings;

  if (c.json) {
    emit(c, j);
  } else {
    c.out << text.str();
    c.out << (findings.empty() ? coloured(c, Colour::kGreen, "no problem found")
                               : coloured(c, Colour::kRed, std::to_string(findings.size()) +
                                                                   (findings.size() == 1 ? " problem found" : " problems found")))
          << "\n";
  }
  return findings.empty() ? kDone : kProblem;
}

}  // namespace kestrilo::tool
