// The state file in PostgreSQL: the table read through the reader for
// tools, a connection of the tool's own, one statement per page. Every
// statement sees the table as it is then, so a listing taken while programs
// run is the records as each page found them, as on the file pair.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "platform/fcd/bytes.h"
#include "platform/postgres/postgres.h"
#include "state/state_file.h"
#include "state/state_record.h"
#include "tools/kestrilo/tool.h"

#if defined(KESTRILO_POSTGRES_SUPPORT)
#include "platform/postgres/state_reader.h"
#endif

namespace kestrilo::tool {

namespace rec = state::rec;

bool on_table() { return postgres::chosen(); }

#if defined(KESTRILO_POSTGRES_SUPPORT)

namespace {

constexpr std::size_t kPage = 200;
using Bytes = std::vector<std::uint8_t>;

std::string hex_of(const Bytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t x : b) {
    out += kHex[x >> 4];
    out += kHex[x & 15];
  }
  return out;
}

// The keys' parts as the table records them, for a message.
std::string layout_text(const std::vector<platform::KeyDefinition>& keys) {
  std::string out;
  for (const platform::KeyDefinition& k : keys) {
    if (!out.empty()) out += ";";
    for (std::size_t i = 0; i < k.components.size(); ++i)
      out += (i > 0 ? "," : "") + std::to_string(k.components[i].offset) + "+" + std::to_string(k.components[i].length);
  }
  return out;
}

bool same_keys(const std::vector<platform::KeyDefinition>& a, const std::vector<platform::KeyDefinition>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (a[k].components != b[k].components) return false;
  return true;
}

// The server's message without the lines that point into the statement.
std::string first_line(const std::string& message) {
  std::string line = message.substr(0, message.find('\n'));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
  return line;
}

}  // namespace

struct Table::Impl {
  std::optional<postgres::StateReader> reader;
  std::string error;

  // A record of another length cannot be read as a state record.
  bool usable(const Bytes& record) {
    if (record.size() == rec::kLength) return true;
    error = "the row of prime key " + hex_of(Bytes(record.begin(), record.begin() + std::min<std::size_t>(record.size(), 65))) +
            " holds a record of " + std::to_string(record.size()) + " bytes, not " + std::to_string(rec::kLength);
    return false;
  }
  bool failed() {
    error = first_line(reader->error());
    return false;
  }
};

Table::Table() : impl_(std::make_unique<Impl>()) {}
Table::~Table() = default;
const std::string& Table::error() const { return impl_->error; }

Table::Opened Table::open() {
  Impl& m = *impl_;
  const std::optional<postgres::Settings> settings = postgres::hooks::settings();
  if (!settings) {
    m.error = "KESTRILO_POSTGRES is not set";
    return Opened::kCannotOpen;
  }
  m.reader.emplace(*settings);
  if (!m.reader->open()) {
    m.error = first_line(m.reader->error());
    return m.reader->foreign() ? Opened::kForeign : Opened::kCannotOpen;
  }
  const std::vector<platform::KeyDefinition> want = state::state_file_keys();
  if (m.reader->record_length() != rec::kLength || !same_keys(m.reader->keys(), want)) {
    m.error = "the table's attributes are not the state file's: records of " + std::to_string(m.reader->record_length()) +
              " bytes and keys " + layout_text(m.reader->keys()) + ", where the state file has records of " +
              std::to_string(rec::kLength) + " bytes and keys " + layout_text(want);
    return Opened::kForeign;
  }
  return Opened::kOpened;
}

bool Table::read_heads(std::vector<Head>& heads, std::size_t* skipped) {
  Impl& m = *impl_;
  Bytes after;
  std::vector<Bytes> primes, page;
  do {
    if (!m.reader->rows_after(after, kPage, primes, page)) return m.failed();
    for (const Bytes& r : page) {
      if (r.size() != rec::kLength && skipped != nullptr) {
        ++*skipped;
        continue;
      }
      if (!m.usable(r)) return false;
      heads.emplace_back(r.begin(), r.begin() + kHeadLength);
    }
    // The next page starts after this one's last prime key, read from its
    // key column: the record may be too short to hold it.
    if (!primes.empty()) after = primes.back();
  } while (page.size() == kPage);
  return true;
}

bool Table::read_session(const std::string& session36, std::vector<std::vector<std::uint8_t>>& records) {
  Impl& m = *impl_;
  // Every prime key of the session begins with its id and is longer: all
  // of them sort after the id alone.
  Bytes after(session36.begin(), session36.end());
  std::vector<Bytes> page;
  for (;;) {
    if (!m.reader->records_after(after, 4, page)) return m.failed();
    for (Bytes& r : page) {
      if (r.size() < session36.size() || std::memcmp(r.data(), session36.data(), session36.size()) != 0) return true;
      if (!m.usable(r)) return false;
      records.push_back(std::move(r));
    }
    if (page.size() < 4) return true;
    after.assign(records.back().begin(), records.back().begin() + rec::kKey.length);
  }
}

bool Table::stale_records(const std::array<char, 8>& cutoff, std::vector<Head>& out) {
  Impl& m = *impl_;
  // Below the cutoff date followed by the lowest bytes: every key 2 of an
  // earlier date, newest first as the purge walks them.
  Bytes below(cutoff.begin(), cutoff.end());
  below.resize(m.reader->keys().size() > std::size_t{rec::kAgeKey} ? m.reader->keys()[rec::kAgeKey].length() : below.size(), 0);
  std::vector<Bytes> page;
  do {
    if (!m.reader->key2_below(below, kPage, page)) return m.failed();
    for (const Bytes& r : page) {
      if (!m.usable(r)) return false;
      out.emplace_back(r.begin(), r.begin() + kHeadLength);
    }
    if (!page.empty()) below = m.reader->key_of(rec::kAgeKey, page.back());
  } while (page.size() == kPage);
  return true;
}

bool Table::has(const std::string& key, bool& found) {
  Impl& m = *impl_;
  Bytes record;
  if (!m.reader->record(Bytes(key.begin(), key.end()), found, record)) return m.failed();
  return true;
}

bool Table::check_rows(std::vector<std::string>& problems) {
  Impl& m = *impl_;
  if (!m.reader->check(problems)) return m.failed();
  return true;
}

#else  // a build without PostgreSQL support never chooses the table

struct Table::Impl {
  std::string error = "built without PostgreSQL support";
};
Table::Table() : impl_(std::make_unique<Impl>()) {}
Table::~Table() = default;
const std::string& Table::error() const { return impl_->error; }
Table::Opened Table::open() { return Opened::kCannotOpen; }
bool Table::read_heads(std::vector<Head>&, std::size_t*) { return false; }
bool Table::read_session(const std::string&, std::vector<std::vector<std::uint8_t>>&) { return false; }
bool Table::stale_records(const std::array<char, 8>&, std::vector<Head>&) { return false; }
bool Table::has(const std::string&, bool&) { return false; }
bool Table::check_rows(std::vector<std::string>&) { return false; }

#endif

}  // namespace kestrilo::tool
