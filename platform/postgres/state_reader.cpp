/*
 * Reads, deletes and checks rows of the state table over one connection that the Impl holds.
 * open() comes first: it connects and loads the record length and key layout that key_of(),
 * updated_before() and check() work from. Queries go through Impl::rows(), which turns a failed
 * statement into false and keeps the server's message, and the values are copied out of the result
 * before it is freed. Finding nothing is not a failure: the call returns true with an empty list
 * or `found` false.
 */
#include "platform/postgres/state_reader.h"

#include <charconv>
#include <cstring>

#include "platform/postgres/connection.h"
#include "platform/postgres/state_table.h"

namespace kestrilo::postgres {

namespace {

// "offset+length" per part, parts joined by ",", keys by ";".
bool parse_layout(std::string_view text, std::vector<platform::KeyDefinition>& keys) {
  // "0+65;81+8,0+36,36+6" gives a prime key of 65 bytes and a second key of 8 + 36 + 6 = 50. Empty
  // text gives false, since a table has at least its prime key.
  keys.clear();
  while (!text.empty()) {
    const std::string_view key = text.substr(0, text.find(';'));
    // Drops the key and its ';'. The last key has no separator after it, so the count is held to
    // what is left: for "0+65" it is 4, not 5.
    text.remove_prefix(std::min(text.size(), key.size() + 1));
    platform::KeyDefinition def;
    // The first key in the text is the prime one; `keys` is empty for that one alone.
    def.prime = keys.empty();
    std::string_view parts = key;
    while (!parts.empty()) {
      const std::string_view part = parts.substr(0, parts.find(','));
      parts.remove_prefix(std::min(parts.size(), part.size() + 1));
      const auto plus = part.find('+');
      if (plus == std::string_view::npos) return false;
      platform::KeyComponent c{};
      const auto a = std::from_chars(part.data(), part.data() + plus, c.offset);
      const auto b = std::from_chars(part.data() + plus + 1, part.data() + part.size(), c.length);
      // A missing number, as in "5+", or one too large for its field sets an error code; a part of
      // no bytes is refused as well.
      if (a.ec != std::errc{} || b.ec != std::errc{} || c.length == 0) return false;
      def.components.push_back(c);
    }
    // Two separators in a row, as in "0+65;;81+8", leave a key without parts.
    if (def.components.empty()) return false;
    keys.push_back(std::move(def));
  }
  return !keys.empty();
}

// Integers arrive as four bytes, high byte first: 00 00 62 23 is 25123. Going through unsigned
// char keeps bytes above 127 from turning negative. The caller must have checked that four bytes
// are there.
std::uint32_t be32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

// Writes at most `n` bytes and stops early at the end of a shorter value.
std::string hex(const std::vector<std::uint8_t>& b, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < std::min(n, b.size()); ++i) {
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

}  // namespace

struct StateReader::Impl {
  Settings settings;
  Connection connection;
  TableLayout layout;
  std::string error;
  // Set when the attributes were read but not understood, as opposed to a failed connection or
  // query; open() clears it at the start.
  bool foreign = false;

  // `error` is written on failure and not cleared on success, so it describes the last failure and
  // says nothing about the last call.
  bool rows(const std::string& name, const std::string& sql, const std::vector<Bytes>& params, Result& r) {
    if (connection.run(name, sql, params, r) == Outcome::kOk) return true;
    error = connection.last_error();
    return false;
  }
  bool records(const std::string& name, const std::string& sql, const std::vector<Bytes>& params,
               std::vector<Bytes>& out, int column = 0) {
    out.clear();
    Result r;
    if (!rows(name, sql, params, r)) return false;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(PQgetvalue(r.get(), i, column));
      // The length comes from the result and not from a terminator, because a record may contain
      // zero bytes.
      out.emplace_back(p, p + PQgetlength(r.get(), i, column));
    }
    return true;
  }
};

StateReader::StateReader(Settings settings) : impl_(std::make_unique<Impl>()) { impl_->settings = std::move(settings); }
// Defined here, where Impl is complete; unique_ptr could not delete the type that the header
// merely declares.
StateReader::~StateReader() = default;

bool StateReader::open() {
  Impl& m = *impl_;
  m.foreign = false;
  if (!m.connection.ensure(m.settings, 1)) {
    m.error = m.connection.last_error();
    return false;
  }
  Result r;
  if (!m.rows("reader_attributes", "SELECT schema_version, record_length, key_layout FROM kestrilo_state_attributes",
              {}, r))
    return false;
  // The lengths are tested before be32() reads four bytes from each value. An older schema version
  // passes here and a newer one does not.
  if (PQntuples(r.get()) != 1 || PQgetlength(r.get(), 0, 0) != 4 || PQgetlength(r.get(), 0, 1) != 4 ||
      be32(PQgetvalue(r.get(), 0, 0)) > kSchemaVersion) {
    m.error = "the table's attributes are not of a schema this library knows";
    m.foreign = true;
    return false;
  }
  // The layout is filled in steps, so record_length() and keys() mean something only after open()
  // has returned true.
  m.layout.record_length = be32(PQgetvalue(r.get(), 0, 1));
  if (!parse_layout({PQgetvalue(r.get(), 0, 2), static_cast<std::size_t>(PQgetlength(r.get(), 0, 2))},
                    m.layout.keys)) {
    m.error = "the table's key layout cannot be read";
    m.foreign = true;
    return false;
  }
  return true;
}

std::uint32_t StateReader::record_length() const { return impl_->layout.record_length; }
const std::vector<platform::KeyDefinition>& StateReader::keys() const { return impl_->layout.keys; }
const std::string& StateReader::error() const { return impl_->error; }
bool StateReader::foreign() const { return impl_->foreign; }

// Paging goes by key and not by row number, so rows deleted between two pages do not shift the
// next one. An empty `after` sorts below every stored key. The limit is sent as its decimal
// digits, because parameters are byte strings, and the SQL casts it back to a number.
bool StateReader::records_after(const Bytes& after, std::size_t limit, std::vector<Bytes>& out) {
  const std::string n = std::to_string(limit);
  return impl_->records("reader_after",
                        "SELECT record FROM kestrilo_state WHERE key0 > $1 ORDER BY key0 LIMIT $2::text::bigint",
                        {after, Bytes(n.begin(), n.end())}, out);
}

bool StateReader::rows_after(const Bytes& after, std::size_t limit, std::vector<Bytes>& primes, std::vector<Bytes>& out) {
  const std::string n = std::to_string(limit);
  const std::string sql = "SELECT key0, record FROM kestrilo_state WHERE key0 > $1 ORDER BY key0 LIMIT $2::text::bigint";
  const std::vector<Bytes> params{after, Bytes(n.begin(), n.end())};
  primes.clear();
  out.clear();
  Result r;
  if (!impl_->rows("reader_rows_after", sql, params, r)) return false;
  for (int i = 0; i < PQntuples(r.get()); ++i)
    for (int column : {0, 1}) {
      // Both lists grow by one per row, so primes[i] always belongs to out[i].
      const auto* p = reinterpret_cast<const std::uint8_t*>(PQgetvalue(r.get(), i, column));
      (column == 0 ? primes : out).emplace_back(p, p + PQgetlength(r.get(), i, column));
    }
  return true;
}

bool StateReader::record(const Bytes& prime, bool& found, Bytes& out) {
  std::vector<Bytes> rows;
  if (!impl_->records("reader_record", "SELECT record FROM kestrilo_state WHERE key0 = $1", {prime}, rows)) return false;
  found = !rows.empty();
  // `out` keeps its old content when there is no such row, so the caller must look at `found`
  // first.
  if (found) out = std::move(rows.front());
  return true;
}

bool StateReader::updated_before(std::string_view date8, std::size_t limit, std::vector<Bytes>& out) {
  // Key 2 begins with the updated date: every key below the date padded
  // with zero bytes is a stale one.
  Bytes below(date8.begin(), date8.end());
  // For "20240308" and a key of 50 bytes the bound is the date and 42 zero bytes: keys dated
  // 20240307 lie below it, and none dated 20240308 does. A layout without key 2 leaves the bare
  // date.
  below.resize(impl_->layout.keys.size() > 2 ? impl_->layout.keys[2].length() : below.size(), 0);
  const std::string n = std::to_string(limit);
  return impl_->records("reader_stale",
                        "SELECT record FROM kestrilo_state WHERE key2 < $1 ORDER BY key2 LIMIT $2::text::bigint",
                        {below, Bytes(n.begin(), n.end())}, out);
}

// The caller passes key 2 of the last record as the next bound. The comparison is strict and key 2
// is unique, so no record comes twice and none is passed over.
bool StateReader::key2_below(const Bytes& below, std::size_t limit, std::vector<Bytes>& out) {
  const std::string n = std::to_string(limit);
  return impl_->records("reader_key2_below",
                        "SELECT record FROM kestrilo_state WHERE key2 < $1 ORDER BY key2 DESC LIMIT $2::text::bigint",
                        {below, Bytes(n.begin(), n.end())}, out);
}

StateReader::Bytes StateReader::key_of(std::size_t k, const Bytes& record) const {
  const TableLayout& layout = impl_->layout;
  // The layout's own key_of() does not check bounds, so a record of another length is turned away
  // here, with an empty key as the answer.
  if (k >= layout.keys.size() || record.size() != layout.record_length) return {};
  return layout.key_of(k, record.data());
}

bool StateReader::erase(const Bytes& prime, bool& found) {
  Result r;
  if (!impl_->rows("reader_erase", "DELETE FROM kestrilo_state WHERE key0 = $1", {prime}, r)) return false;
  // The server gives the number of deleted rows as text; "0" means there was no such record.
  found = std::strcmp(PQcmdTuples(r.get()), "0") != 0;
  return true;
}

// True means that the whole table was read, whatever was found; the findings are in `problems`.
// After false it may hold those of the pages already read.
bool StateReader::check(std::vector<std::string>& problems) {
  Impl& m = *impl_;
  problems.clear();
  const std::size_t n = m.layout.keys.size();
  std::string cols;
  // The key columns come first, so key k is column k of the result and the record is column n.
  for (std::size_t k = 0; k < n; ++k) cols += "key" + std::to_string(k) + ", ";
  const std::string sql = "SELECT " + cols + "record FROM kestrilo_state WHERE key0 > $1 ORDER BY key0 LIMIT 500";
  Bytes after;
  for (;;) {
    Result r;
    if (!m.rows("reader_check_" + std::to_string(n), sql, {after}, r)) return false;
    const int rows = PQntuples(r.get());
    for (int i = 0; i < rows; ++i) {
      auto value = [&](std::size_t col) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(PQgetvalue(r.get(), i, static_cast<int>(col)));
        return Bytes(p, p + PQgetlength(r.get(), i, static_cast<int>(col)));
      };
      const Bytes record = value(n);
      const Bytes prime = value(0);
      // Must come before the key comparison, which would read past the end of a record that is too
      // short.
      if (record.size() != m.layout.record_length) {
        problems.push_back("row " + hex(prime, 65) + ": record of " + std::to_string(record.size()) + " bytes");
      } else {
        for (std::size_t k = 0; k < n; ++k)
          if (value(k) != m.layout.key_of(k, record.data()))
            problems.push_back("row " + hex(prime, 65) + ": key" + std::to_string(k) + " is not its record's key");
      }
      // Taken from the key column, not from the record, so a damaged record cannot send the paging
      // to a wrong place.
      if (i == rows - 1) after = prime;
    }
    // A table of exactly 500 rows takes a second query, which returns none and ends the loop.
    if (rows < 500) return true;
  }
}

}  // namespace kestrilo::postgres
