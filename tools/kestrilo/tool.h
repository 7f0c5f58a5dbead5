// kestrilo: the operator's tool. It reads the state file pair that the
// library keeps (sessions, records, the engine's verifier, statistics),
// copies it while programs run, rebuilds its index, purges stale records,
// cancels sessions through the library's entry point, reads the trace
// output and answers the first-day questions of a new installation. With
// KESTRILO_POSTGRES set, its listings, check and purge read the table that
// holds the state file instead (the Table below).
//
// Every command writes its listing or report to `out` (JSON with --json)
// and its messages to `err`, and returns the exit code: 0 done, 1 found a
// problem, 2 bad usage or cannot open; a dry run that ran exits 0, whatever
// it would change.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fcd/file_status.h"
#include "platform/indexed/file/indexed_file.h"
#include "request/thread_context.h"

namespace kestrilo::tool {

inline constexpr int kDone = 0;
inline constexpr int kProblem = 1;
inline constexpr int kUsage = 2;

struct Context {
  Context(std::ostream& o, std::ostream& e) : out(o), err(e) {}
  std::ostream& out;
  std::ostream& err;
  bool out_terminal = false;  // colour only on a terminal
  bool err_terminal = false;  // progress bars only on a terminal
  bool json = false;
  std::optional<std::string> dir;  // --dir
};

// --- where the state file pair lives ------------------------------------------------

// One line of the work configuration file, as the library's reading sees it.
struct ConfigLine {
  unsigned number = 0;
  std::string text;  // without its line end and trailing spaces
  enum class Kind { kSkipped, kDirectory, kEndsReading, kNotRead } kind = Kind::kSkipped;
  bool suspicious = false;  // looks like a mistyped directory setting
};

struct ConfigReading {
  std::string file;    // the name the library opens: KAZWRK.INI or KESTRILO_WORK_CONFIG
  bool from_environment = false;
  bool opened = false;
  platform::FileStatus open_status;
  std::vector<ConfigLine> lines;
  unsigned directory_line = 0;  // the line that set the directory (the last one read), 0 for none
};

// Reads the work configuration file line by line through the library's own
// line-sequential reader and line rules.
ConfigReading read_config_lines();

struct Location {
  bool found = false;
  std::string source;       // which: "--dir", or the configuration file and the line
  request::DataDirectory directory;
  std::string data_path;    // KESTRILO.DAT as the library names it
  std::string index_path;
  std::string error;        // why no directory could be had
  bool table = false;       // the state file is the PostgreSQL table, not the pair
};

// --dir, else the work configuration exactly as the library reads it.
Location locate(const std::optional<std::string>& dir);

// --- the pair -------------------------------------------------------------------------

indexed::FileSpec state_file_spec();
platform::FileStatus open_pair(const std::string& data_path, indexed::OpenMode mode,
                               std::unique_ptr<indexed::IndexedFile>& out);
// "00", "35", "9/041".
std::string status_text(platform::FileStatus s);
// When this user lacks a right that opening the pair needs (read and write
// on KESTRILO.DAT and KESTRILO.IDX): a line saying which and what each
// command needs; "" otherwise.
std::string rights_note(const std::string& data_path, const std::string& index_path);
// What a file status means, for the operator.
std::string status_meaning(const std::string& status);
// Why the pair at `data_path` did not open (status `s`, just returned by an
// open): which of its files is missing, or the status, its meaning and the
// engine's reason (the system's own words for an error of the system).
std::string open_failure_text(const std::string& data_path, platform::FileStatus s);
// "status 30 (meaning): reason", the engine's reason of the failure just
// returned for an error of the system or damage.
std::string status_with_reason(platform::FileStatus s);

// The first bytes of a record: its key and the four stamps.
inline constexpr std::size_t kHeadLength = 97;
using Head = std::vector<std::uint8_t>;

// Every record's head in key-0 order; `progress` (may be empty) is called
// with the number read so far.
// With `damaged`, a record whose stored bytes fail their check does not end
// the reading: its head (the key the index holds, zero stamps) goes there.
platform::FileStatus read_heads(indexed::IndexedFile& file, std::vector<Head>& heads,
                                const std::function<void(std::uint64_t)>& progress = {},
                                std::vector<Head>* damaged = nullptr);
// The whole records of one session, in key-0 order; `damaged` as above.
platform::FileStatus read_session(indexed::IndexedFile& file, const std::string& session36,
                                  std::vector<std::vector<std::uint8_t>>& records,
                                  std::vector<Head>* damaged = nullptr);

struct SessionSummary {
  std::string id;
  char cls = ' ';
  std::string owner;
  char owner_type = ' ';
  char owner_digit = ' ';
  bool link = false, kazstd = false, kazst2 = false;
  std::string created;  // date and time, 16 digits, of the session's first record
  std::string updated;  // of its latest update
  std::int64_t idle_minutes = 0;  // from the LINK record's update (else the latest)
  bool complete() const { return link && kazstd && kazst2; }
};

// Groups heads (in key-0 order) into sessions; idle minutes against now.
std::vector<SessionSummary> summarise(const std::vector<Head>& heads, const char now_date[8], const char now_time[8]);

// A session id from the command line: 32 hex digits (any case) padded to 36.
std::optional<std::string> session_argument(const std::string& arg);
// "2024-03-15 10:20:30.40" from YYYYMMDD and HHMMSShh (the raw text when not digits).
std::string stamp_text(const std::string& date8, const std::string& time8);
// Printable text: trailing spaces cut, bytes outside 0x20..0x7E as \xNN.
std::string printable(const std::uint8_t* p, std::size_t n);

// --- the table -------------------------------------------------------------------------
// With KESTRILO_POSTGRES set (read as the library reads it) the state file is
// the table kestrilo_state: sessions, show, check, purge and cancel read it
// through a reader of their own; the commands of the pair's files refuse.

// True when the library keeps the state file in PostgreSQL.
bool on_table();

class Table {
 public:
  enum class Opened { kOpened, kCannotOpen, kForeign };
  Table();
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // Connects and reads the table's attributes: kCannotOpen when the server
  // does not answer or there is no table, kForeign when its attributes are
  // not the state file's (record length, keys).
  Opened open();
  // Why the last call failed: the server's message, never the connection string.
  const std::string& error() const;

  // Every record's head in prime-key order; false when a row cannot be read
  // or holds a record of another length (counted in `skipped` instead,
  // when given: check_rows names them).
  bool read_heads(std::vector<Head>& heads, std::size_t* skipped = nullptr);
  // The whole records of one session, in prime-key order.
  bool read_session(const std::string& session36, std::vector<std::vector<std::uint8_t>>& records);
  // The heads of the records updated before the cutoff (8 digits), oldest first.
  bool stale_records(const std::array<char, 8>& cutoff, std::vector<Head>& out);
  // Whether a record with this prime key (65 bytes) is there.
  bool has(const std::string& key, bool& found);
  // Every row's length and key columns against its record bytes.
  bool check_rows(std::vector<std::string>& problems);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One session's records from the table or the pair, with where they were
// read; kDone when read, else the exit code (the reason printed on `err`).
// With `damaged` (the pair only), the heads of records whose stored bytes
// fail their check go there and do not make the reading fail.
int load_session(Context& c, Location& l, const std::string& session36, std::vector<std::vector<std::uint8_t>>& records,
                 std::vector<Head>* damaged = nullptr);
// "KAZSTD of session 0123...": a damaged record named by the key the index holds.
std::string damaged_record_name(const Head& h);

// --- commands ---------------------------------------------------------------------------

struct SessionFilter {
  std::optional<std::string> owner;
  std::optional<std::string> cls;
  std::optional<std::int64_t> idle_over;
  bool incomplete = false;
};
int cmd_sessions(Context& c, const SessionFilter& filter);

struct ShowOptions {
  std::string session;
  bool raw = false;
  std::optional<std::string> block;  // kazstd | kazst2
  std::optional<std::string> out_file;
};
int cmd_show(Context& c, const ShowOptions& o);

int cmd_check(Context& c);
int cmd_stats(Context& c);
int cmd_backup(Context& c, const std::string& dest, bool force);
int cmd_rebuild(Context& c, bool dry_run);
int cmd_compact(Context& c);
int cmd_purge(Context& c, bool dry_run);
int cmd_cancel(Context& c, const std::vector<std::string>& sessions);

struct TraceOptions {
  std::optional<std::string> file;
  bool follow = false;
  std::optional<std::string> thread;
  std::optional<std::string> function;
  std::optional<std::string> session;
  // --follow: polled between reads; true ends the following (tests).
  std::function<bool()> stop;
};
int cmd_trace(Context& c, const TraceOptions& o);

int cmd_doctor(Context& c);

// The whole command line (argv[0] included).
int run(int argc, const char* const* argv, Context& c);

}  // namespace kestrilo::tool
