// Reading the state file pair: opened through the engine with the state
// file's own keys, as every state operation declares them. Each engine
// operation is atomic under the pair's locks, so reading while programs
// run is safe; a listing is the records as each read found them.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include "platform/fcd/bytes.h"
#include "platform/indexed/durable_mode.h"
#include "platform/indexed/format/fault.h"
#include "state/session_rules.h"
#include "state/state_file.h"
#include "state/state_record.h"
#include "tools/kestrilo/tool.h"

namespace kestrilo::tool {

namespace rec = state::rec;
using platform::FileStatus;

// Reads the state file pair and turns what it holds into text and summaries for the operator. A
// pair is opened with the attributes the state file declares, then walked in prime-key order by
// read_heads, or from one session's id by read_session. Both walks mark the record area before
// each read, so that a damaged record can be set aside in a list of its own while the walk goes
// on. The heads then go to summarise, which needs them still in key order. The status functions
// turn a two-byte file status into its code, its meaning and the engine's reason.
indexed::FileSpec state_file_spec() {
  indexed::FileSpec file_spec;
  // The same value for the upper and the lower bound makes the records fixed in length.
  file_spec.max_record_length = static_cast<std::uint32_t>(rec::kLength);
  file_spec.min_record_length = static_cast<std::uint32_t>(rec::kLength);
  file_spec.keys = state::state_file_keys();
  return file_spec;
}

FileStatus open_pair(const std::string& data_path, indexed::OpenMode mode, std::unique_ptr<indexed::IndexedFile>& out) {
  // The tool's changes (purge, cancel, repairs) are made as durably as the library's.
  indexed::OpenOptions options;
  options.durable = platform::durable_chosen();
  return indexed::IndexedFile::open(data_path, mode, state_file_spec(), options, out);
}

// For a first byte of '9' the second byte is a binary number, not a character: '9' followed by the
// byte 41 gives "9/041". Other statuses are two characters and are copied as they are, such as
// "23".
std::string status_text(FileStatus s) {
  if (s.first == '9') {
    char buf[8];
    std::snprintf(buf, sizeof buf, "9/%03u", static_cast<unsigned>(s.second));
    return buf;
  }
  return std::string{static_cast<char>(s.first), static_cast<char>(s.second)};
}

// Looks up the form that status_text gives, such as "35" or "9/041"; a code that is not in the map
// gets a fixed sentence, not an error.
std::string status_meaning(const std::string& status) {
  static const std::map<std::string, std::string> kMeanings = {
      {"00", "success"},
      {"02", "success; a duplicate alternate key (never given: no key admits duplicates)"},
      {"04", "a line longer than the record area was cut"},
      {"10", "no next or previous record (end of the file)"},
      {"22", "a write or rewrite would repeat a key"},
      {"23", "no record with that key; a start that nothing satisfies"},
      {"24", "the file would grow past its size limit (4 GiB - 1)"},
      {"30", "an error of the operating system (disk, permissions while working)"},
      {"35", "the file does not exist (an open for input of an absent file)"},
      {"37", "the file exists but cannot be opened: permissions, or a directory of that name"},
      {"39", "the existing pair has other attributes (record length or keys): not this library's state file"},
      {"41", "open of a file already open"},
      {"42", "close of a file that is not open"},
      {"47", "read or start of a file not open for it"},
      {"48", "write of a file not open for it"},
      {"49", "rewrite or delete of a file not open for it"},
      {"9/001", "an operation code the file handler does not know"},
      {"9/002", "a file organisation the file handler does not know"},
      {"9/041", "the pair is damaged, truncated or a foreign file: kestrilo check names the damage and what mends it"},
      {"9/047", "an index tree deeper than 12 levels: the index is damaged"},
      {"9/068", "a record locked by another user (never given by this library)"},
      {"9/077", "a lookup restarted too often"},
      {"9/139", "the pair's attributes differ (record length): the library recreates such a pair"},
      {"9/161", "the configured directory is too long to leave room for the file name"},
      {"9/201", "PostgreSQL: no server answers at the address (refused, unknown host, unreachable)"},
      {"9/202", "PostgreSQL: the server refused the authentication (password, role, pg_hba.conf)"},
      {"9/203", "PostgreSQL: the TLS handshake or the server's certificate failed"},
      {"9/204", "PostgreSQL: the server did not answer within the connect or statement timeout"},
      {"9/205", "PostgreSQL: the server or the role has no connection slot left"},
      {"9/206", "PostgreSQL: no connection of the process's pool came free within the statement timeout"},
      {"9/207", "PostgreSQL: the connection was lost in the middle of the request (its changes were rolled back)"},
      {"9/208", "PostgreSQL: a deadlock or serialization failure that could not be run again (rolled back)"},
      {"9/209", "PostgreSQL: the connection string in KESTRILO_POSTGRES cannot be read"},
  };
  std::string key = status;
  // The status text of the link data writes 9-041 where the handler's status is 9/041.
  if (key.size() == 5 && key[1] == '-') key[1] = '/';
  const auto it = kMeanings.find(key);
  return it == kMeanings.end() ? "not a status this library gives" : it->second;
}

namespace {
// A read in key order that meets a record failing its check answers 9/041
// with the record area zero but for the key that the index holds; the
// stamps are marked before each read, so zero stamps afterwards tell such a
// record from damage that stopped the read elsewhere (in the index).
void mark_stamps(std::vector<std::uint8_t>& record) {
  // With a key of 65 bytes and a head of 97, this fills bytes 65 to 96, the four stamps, and
  // leaves the key alone.
  std::fill(record.begin() + rec::kKey.length, record.begin() + kHeadLength, 0xFF);
}
// Both conditions are needed: the corrupt status alone may also come from the index, and then the
// stamps still hold the 0xFF marks.
bool damaged_record_read(FileStatus s, const std::vector<std::uint8_t>& record) {
  return s == platform::st::kCorruptIndex &&
         std::all_of(record.begin() + rec::kKey.length, record.begin() + kHeadLength, [](std::uint8_t b) { return b == 0; });
}
}  // namespace

// Call it straight after the operation that failed, before another engine call, because the reason
// comes from the engine's last recorded fault and not from the status passed in. Only statuses
// beginning with 3 or 9 get a reason; "23" shows its meaning alone.
std::string status_with_reason(FileStatus s) {
  std::string text = "status " + status_text(s) + " (" + status_meaning(status_text(s)) + ")";
  // The engine records a reason, naming the file and in the system's own
  // words, for every error of the system and every damage it reports.
  if (s.first == '3' || s.first == '9')
    if (const std::string_view why = indexed::last_fault(); !why.empty()) text += ": " + std::string(why);
  return text;
}

std::string open_failure_text(const std::string& data_path, FileStatus s) {
  const std::string index_path = indexed::index_path_for(data_path);
  std::error_code ec;
  // The missing-file status does not say which half of the pair is absent, so the disk is asked,
  // data file first. The difference matters because a lost index can be rebuilt from the data
  // file. If both files are there by now, the general text below is used.
  if (s == platform::st::kFileMissing) {
    if (!std::filesystem::exists(data_path, ec))
      return "cannot open the state file pair: " + data_path + " does not exist";
    if (!std::filesystem::exists(index_path, ec))
      return "cannot open the state file pair: its index " + index_path + " does not exist (kestrilo rebuild makes it from " +
             data_path + ")";
  }
  return "cannot open " + data_path + ": " + status_with_reason(s);
}

FileStatus read_heads(indexed::IndexedFile& file, std::vector<Head>& heads,
                      const std::function<void(std::uint64_t)>& progress, std::vector<Head>* damaged) {
  std::vector<std::uint8_t> record(rec::kLength, 0);
  // A key length of 0 compares no key bytes, so the walk starts at the first record and not-found
  // means an empty file, which counts as success.
  FileStatus s = file.start(rec::kPrimeKey, indexed::StartMode::kNotLess, record, 0);
  if (s == platform::st::kNotFound) return platform::st::kSuccess;  // no records
  if (!s.ok()) return s;
  for (;;) {
    // This has to be done again on each pass: a damaged record leaves zero stamps behind, and a
    // later index failure would otherwise look like one more damaged record and keep the loop
    // running.
    mark_stamps(record);
    s = file.read_next(record);
    // Without a damaged list the same record ends the loop and its status is returned, with the
    // heads read so far left in place.
    if (damaged != nullptr && damaged_record_read(s, record)) {
      damaged->emplace_back(record.begin(), record.begin() + kHeadLength);
      continue;
    }
    if (!s.ok()) break;
    heads.emplace_back(record.begin(), record.begin() + kHeadLength);
    // The number passed on counts good heads only, not damaged ones.
    if (progress) progress(heads.size());
  }
  return s == platform::st::kAtEnd ? platform::st::kSuccess : s;
}

FileStatus read_session(indexed::IndexedFile& file, const std::string& session36,
                        std::vector<std::vector<std::uint8_t>>& records, std::vector<Head>* damaged) {
  std::vector<std::uint8_t> record(rec::kLength, 0);
  // session36 must hold the full padded id, since this many bytes are copied without a check of
  // its length.
  std::memcpy(record.data(), session36.data(), rec::kSessionId.length);
  // Only the id part of the key is compared, so the walk starts at the session's first record or,
  // if it has none, at the next session's.
  FileStatus s = file.start(rec::kPrimeKey, indexed::StartMode::kNotLess, record, rec::kSessionId.length);
  if (s == platform::st::kNotFound) return platform::st::kSuccess;
  if (!s.ok()) return s;
  for (;;) {
    mark_stamps(record);
    s = file.read_next(record);
    const bool bad = damaged != nullptr && damaged_record_read(s, record);
    if (!s.ok() && !bad) break;
    // The id is compared before a damaged record is noted. The index still supplies its key, so
    // damage in the next session ends the walk without being charged to this one.
    if (std::memcmp(record.data(), session36.data(), rec::kSessionId.length) != 0) break;
    if (bad)
      damaged->emplace_back(record.begin(), record.begin() + kHeadLength);
    else
      records.push_back(record);
  }
  // Success covers three ways out: the end of the file, a good record of another session, and a
  // damaged record of another session.
  return s == platform::st::kAtEnd || s.ok() || (damaged != nullptr && damaged_record_read(s, record))
             ? platform::st::kSuccess
             : s;
}

std::vector<SessionSummary> summarise(const std::vector<Head>& heads, const char now_date[8], const char now_time[8]) {
  std::vector<SessionSummary> out;
  std::string link_stamp;
  for (const Head& h : heads) {
    const std::string id(bytes::text(h.data(), rec::kSessionId));
    // Only the last summary is compared, which is why the heads must be in key order; a session
    // split up in the list would appear twice. Class and owner are taken from the session's first
    // head.
    if (out.empty() || out.back().id != id) {
      SessionSummary s;
      s.id = id;
      s.cls = static_cast<char>(h[rec::kClass.offset]);
      s.owner = printable(h.data() + rec::kOwner.offset, rec::kOwner.length);
      s.owner_type = static_cast<char>(h[rec::kOwnerType.offset]);
      s.owner_digit = static_cast<char>(h[rec::kOwnerDigit.offset]);
      out.push_back(std::move(s));
    }
    SessionSummary& s = out.back();
    // Date and time lie side by side, so 16 bytes give one stamp such as 2024031510203040, and
    // comparing such stamps as text orders them by time.
    const std::string created(bytes::text(h.data(), {rec::kCreatedDate.offset, 16}));
    const std::string updated(bytes::text(h.data(), {rec::kUpdatedDate.offset, 16}));
    // An empty string sorts before every stamp, so the earliest needs the test for empty while the
    // latest does not.
    if (s.created.empty() || created < s.created) s.created = created;
    if (updated > s.updated) s.updated = updated;
    if (bytes::text_equals(h.data(), rec::kKind, rec::kKindLink)) {
      s.link = true;
      s.idle_minutes = state::idle_age_minutes(updated.data(), updated.data() + 8, now_date, now_time);
    }
    if (bytes::text_equals(h.data(), rec::kKind, rec::kKindKazstd)) s.kazstd = true;
    if (bytes::text_equals(h.data(), rec::kKind, rec::kKindKazst2)) s.kazst2 = true;
  }
  // This waits until all heads are read, because the latest update of a session without a link
  // record is not known before then.
  for (SessionSummary& s : out)
    if (!s.link) s.idle_minutes = state::idle_age_minutes(s.updated.data(), s.updated.data() + 8, now_date, now_time);
  return out;
}

// Trailing spaces are dropped first, so an id already padded to 36 is accepted as well. A
// hyphenated id is refused, by its length or by the digit check.
std::optional<std::string> session_argument(const std::string& arg) {
  std::string id = arg;
  while (!id.empty() && id.back() == ' ') id.pop_back();
  if (id.size() != 32) return std::nullopt;
  for (char& ch : id) {
    // The cast keeps bytes above 0x7F from becoming negative, which isxdigit does not allow.
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return std::nullopt;
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  // Four spaces bring the 32 digits to the 36 bytes that read_session copies and compares.
  return id + "    ";
}

std::string stamp_text(const std::string& date8, const std::string& time8) {
  const auto digits = [](const std::string& s) {
    return s.size() == 8 && std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  };
  // Only the shape is checked, eight digits each, not whether the date exists. A blank or damaged
  // stamp is shown as it stands.
  if (!digits(date8) || !digits(time8)) return date8 + " " + time8;
  return date8.substr(0, 4) + "-" + date8.substr(4, 2) + "-" + date8.substr(6, 2) + " " + time8.substr(0, 2) + ":" +
         time8.substr(2, 2) + ":" + time8.substr(4, 2) + "." + time8.substr(6, 2);
}

// A field of spaces only becomes an empty string. The byte 0x0A comes out as the four characters
// \x0A, so a stored control byte cannot disturb the terminal or a listing's lines.
std::string printable(const std::uint8_t* p, std::size_t n) {
  while (n > 0 && p[n - 1] == ' ') --n;
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] >= 0x20 && p[i] < 0x7F) {
      out += static_cast<char>(p[i]);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", p[i]);
      out += buf;
    }
  }
  return out;
}

}  // namespace kestrilo::tool
