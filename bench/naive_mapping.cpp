// The naive mapping: see naive_mapping.h. Keys compare as unsigned bytes,
// as bytea does, so each key column orders the rows as the file's key does;
// a start on the leading L bytes of a key is a comparison with those L
// bytes alone (a key is not less than an L-byte prefix exactly when its
// own first L bytes are not less).
#include "bench/naive_mapping.h"

#include <libpq-fe.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/file_handler.h"
#include "platform/fcd/key_definition.h"

namespace kestrilo::bench {

namespace {

using platform::Fcd;
using platform::FileStatus;
using platform::KeyDefinition;
using platform::OpCode;
namespace fcd = platform::fcd;
namespace op = platform::op;
namespace st = platform::st;

// Guards g_settings, which one thread may set while another connects. The counter below needs no
// lock.
std::mutex g_settings_mutex;
NaiveSettings g_settings;
std::atomic<std::uint64_t> g_round_trips{0};

// Returns a copy, so a connection keeps the settings it was made with even if they change later.
NaiveSettings current_settings() {
  std::lock_guard lock(g_settings_mutex);
  return g_settings;
}

// The statements, by name; those of one key carry the key's number.
enum class Query { kStartNotLess, kStartLess, kNextFrom, kNextAfter, kPreviousFrom, kPreviousBefore, kKeyed };
// prepare goes through this list; a query missing here would have no prepared statement when it is
// run.
constexpr Query kQueries[] = {Query::kStartNotLess, Query::kStartLess,      Query::kNextFrom, Query::kNextAfter,
                              Query::kPreviousFrom, Query::kPreviousBefore, Query::kKeyed};

// The enum's number and the key's make the name, so kNextAfter on key 1 is "q3_1". Preparing and
// running both call this, which keeps the names equal.
std::string query_name(Query q, std::size_t key) { return "q" + std::to_string(static_cast<int>(q)) + "_" + std::to_string(key); }

// Starts fetch the key alone, reads the key and the record. The order together with LIMIT 1 picks
// the nearest row, so the queries that look downwards sort descending. The table's name is joined
// into the text because a parameter cannot stand for a name.
std::string query_text(Query q, const std::string& table, std::size_t key) {
  const std::string k = "k" + std::to_string(key);
  const std::string from = " FROM " + table + " WHERE " + k;
  switch (q) {
    case Query::kStartNotLess:
      return "SELECT " + k + from + " >= $1 ORDER BY " + k + " LIMIT 1";
    case Query::kStartLess:
      return "SELECT " + k + from + " < $1 ORDER BY " + k + " DESC LIMIT 1";
    case Query::kNextFrom:
      return "SELECT " + k + ", record" + from + " >= $1 ORDER BY " + k + " LIMIT 1";
    case Query::kNextAfter:
      return "SELECT " + k + ", record" + from + " > $1 ORDER BY " + k + " LIMIT 1";
    case Query::kPreviousFrom:
      return "SELECT " + k + ", record" + from + " <= $1 ORDER BY " + k + " DESC LIMIT 1";
    case Query::kPreviousBefore:
      return "SELECT " + k + ", record" + from + " < $1 ORDER BY " + k + " DESC LIMIT 1";
    case Query::kKeyed:
      return "SELECT " + k + ", record" + from + " = $1";
  }
  return {};
}

// A result that frees itself.
class Result {
 public:
  // Owns the result; copying is barred because two owners would clear it twice. Pointers from
  // PQgetvalue are valid only while this object lives, so callers copy the bytes out. libpq
  // reports a null result as a fatal error status, so callers need no null test.
  explicit Result(PGresult* r) : r_(r) {}
  ~Result() { PQclear(r_); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  PGresult* get() const { return r_; }
  ExecStatusType status() const { return PQresultStatus(r_); }
  bool unique_violation() const {
    const char* state = PQresultErrorField(r_, PG_DIAG_SQLSTATE);
    return state != nullptr && std::strcmp(state, "23505") == 0;
  }
  int rows() const { return PQntuples(r_); }
  // PQcmdTuples gives the count as text, and an empty text where there is none, which becomes 0.
  int changed() const { return std::atoi(PQcmdTuples(r_)); }

 private:
  PGresult* r_;
};

// Without a processor of its own, libpq prints the server's notices to stderr.
void ignore_notice(void*, const char*) {}

// The thread's connection, its statements prepared, and the keys of the file it opened.
class Connection {
 public:
  ~Connection() { end(); }

  // Connects only if there is no connection. A broken one is not noticed here; fail_io drops it,
  // and that makes the next open connect anew.
  bool ready() { return conn_ != nullptr || connect(); }
  void end() {
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = nullptr;
    // Prepared statements end with the server session, so a new connection has to start from zero.
    prepared_keys_ = 0;
  }
  const std::string& table() const { return settings_.table; }

  // Prepares what the file's keys need (once per connection).
  bool prepare(std::size_t keys) {
    // Adds only the keys that are not yet prepared. A first open with four keys sends 28 queries
    // from here and three more statements below, each one a round trip.
    for (std::size_t n = prepared_keys_; n < keys; ++n)
      for (Query q : kQueries)
        if (!prepare_one(query_name(q, n), query_text(q, table(), n), 1)) return false;
    // With two keys the texts are INSERT INTO t (k0, k1, record) VALUES ($1, $2, $3) and UPDATE t
    // SET k1 = $2, record = $3 WHERE k0 = $1. Both number their parameters alike, so store passes
    // one list to either. k0 is not set, as it selects the row.
    if (prepared_keys_ == 0 && keys > 0) {
      std::string cols, params, sets;
      for (std::size_t n = 0; n < keys; ++n) {
        cols += "k" + std::to_string(n) + ", ";
        params += "$" + std::to_string(n + 1) + ", ";
        if (n > 0) sets += "k" + std::to_string(n) + " = $" + std::to_string(n + 1) + ", ";
      }
      const std::string rec = "$" + std::to_string(keys + 1);
      const int count = static_cast<int>(keys + 1);
      if (!prepare_one("insert", "INSERT INTO " + table() + " (" + cols + "record) VALUES (" + params + rec + ")",
                       count) ||
          !prepare_one("update", "UPDATE " + table() + " SET " + sets + "record = " + rec + " WHERE k0 = $1", count) ||
          !prepare_one("delete", "DELETE FROM " + table() + " WHERE k0 = $1", 1))
        return false;
    }
    prepared_keys_ = std::max(prepared_keys_, keys);
    return true;
  }

  // One prepared statement with bytea parameters, its result in binary.
  Result run(const std::string& name, const std::vector<std::string_view>& values) {
    std::vector<const char*> v;
    // Format 1 is binary: keys and records may hold zero bytes, so the lengths count and not a
    // terminator. The pointers lead into the caller's strings, which must live until the call
    // returns; a temporary in the argument list does.
    std::vector<int> lengths, formats(values.size(), 1);
    for (auto s : values) {
      v.push_back(s.data());
      lengths.push_back(static_cast<int>(s.size()));
    }
    // Counted before sending, so a statement that fails counts as well.
    g_round_trips.fetch_add(1, std::memory_order_relaxed);
    return Result(PQexecPrepared(conn_, name.c_str(), static_cast<int>(values.size()), v.data(), lengths.data(),
                                 formats.data(), 1));
  }
  // Plain SQL text.
  Result exec(const std::string& sql) {
    g_round_trips.fetch_add(1, std::memory_order_relaxed);
    return Result(PQexec(conn_, sql.c_str()));
  }
  bool broken() const { return conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK; }

 private:
  bool connect() {
    settings_ = current_settings();
    const char* keys[] = {"dbname", "options", nullptr};
    const char* values[] = {settings_.conninfo.c_str(), settings_.server_options.c_str(), nullptr};
    g_round_trips.fetch_add(1, std::memory_order_relaxed);
    // The last argument lets libpq take the dbname value as a whole connection string. Even a
    // failed attempt usually returns an object that has to be finished, which end does.
    conn_ = PQconnectdbParams(keys, values, 1);
    if (PQstatus(conn_) != CONNECTION_OK) {
      end();
      return false;
    }
    PQsetNoticeProcessor(conn_, ignore_notice, nullptr);
    // open_file asks for the table before it calls prepare, so this statement has to be there as
    // soon as the connection is.
    if (!prepare_one("exists", "SELECT to_regclass($1) IS NOT NULL", 1)) {
      end();
      return false;
    }
    return true;
  }
  bool prepare_one(const std::string& name, const std::string& sql, int params) {
    std::vector<Oid> types(static_cast<std::size_t>(params), 17);  // bytea, except the table's name below
    if (name == "exists") types[0] = 25;                             // text
    g_round_trips.fetch_add(1, std::memory_order_relaxed);
    Result r(PQprepare(conn_, name.c_str(), sql.c_str(), params, types.data()));
    return r.status() == PGRES_COMMAND_OK;
  }

  PGconn* conn_ = nullptr;
  NaiveSettings settings_;
  std::size_t prepared_keys_ = 0;
};

// One connection per thread, so its use needs no lock; it closes when the thread ends.
thread_local Connection t_connection;

// Where an open file stands: its keys, and the key of reference with the
// position that the last start or read left.
struct Position {
  std::vector<KeyDefinition> keys;
  std::size_t key = 0;
  std::string at;      // the key value found by the start, or the last one read
  bool fresh = false;  // at is a start's: the next read returns that row itself
  bool valid = false;
};
// Found by the address of the Fcd and per thread: the block must not move while its file is open,
// and a file opened on one thread counts as not open on another.
thread_local std::unordered_map<const Fcd*, Position> t_positions;

std::size_t record_length(const Fcd& f) { return f.be16(fcd::kMaxRecordLength); }

// Joins the components in the order of the definition, not of the record: components at 5 with
// length 2 and at 0 with length 3 give bytes 5, 6, 0, 1, 2.
std::string key_bytes(const KeyDefinition& k, const std::uint8_t* record) {
  std::string out;
  out.reserve(k.length());
  for (const auto& c : k.components) out.append(reinterpret_cast<const char*>(record + c.offset), c.length);
  return out;
}

std::string_view record_view(const Fcd& f) {
  return {reinterpret_cast<const char*>(f.record_area()), record_length(f)};
}

// A failure of the server or the connection: the thread connects anew at its next open.
void fail_io(Fcd& f) {
  // An error in a single statement leaves the connection standing; only a lost one is dropped.
  if (t_connection.broken()) t_connection.end();
  f.set_status(st::kIoError);
}

void open_file(OpCode code, Fcd& f) {
  if (f.is_open()) return f.set_status(st::kAlreadyOpen);
  auto keys = platform::parse_key_definition_block(f.key_block());
  if (!keys) return f.set_status(st::kAttributes);
  Connection& c = t_connection;
  if (!c.ready()) return f.set_status(st::kIoError);
  const std::string table = c.table();
  Result r = c.run("exists", {table});
  if (r.status() != PGRES_TUPLES_OK || r.rows() != 1) return fail_io(f);
  if (PQgetvalue(r.get(), 0, 0)[0] == 0) {  // false, in binary
    // A primary key and a second key that allows duplicates give k0 bytea NOT NULL PRIMARY KEY, k1
    // bytea NOT NULL, record bytea NOT NULL. The record column comes last, so each key can end
    // with a comma.
    std::string ddl = "CREATE TABLE " + table + " (";
    for (std::size_t n = 0; n < keys->size(); ++n) {
      ddl += "k" + std::to_string(n) + " bytea NOT NULL";
      if (n == 0) ddl += " PRIMARY KEY";
      else if (!(*keys)[n].duplicates) ddl += " UNIQUE";
      ddl += ", ";
    }
    ddl += "record bytea NOT NULL)";
    // Another thread may make it at the same moment: then its table serves.
    if (Result made = c.exec(ddl); made.status() != PGRES_COMMAND_OK) {
      Result again = c.run("exists", {table});
      if (again.status() != PGRES_TUPLES_OK || again.rows() != 1 || PQgetvalue(again.get(), 0, 0)[0] == 0)
        return fail_io(f);
    }
  }
  // Has to follow the creation, because the server checks a statement against the table when it
  // prepares it.
  if (!c.prepare(keys->size())) return fail_io(f);
  // A new position is not valid, so reading on right after an open returns kNoValidNext until a
  // start or a keyed read succeeds.
  Position fresh_position;
  fresh_position.keys = std::move(*keys);
  t_positions[&f] = std::move(fresh_position);
  f.set_byte(fcd::kOpenMode, code.lo);
  f.set_status(st::kSuccess);
}

void close_file(Fcd& f) {
  if (!f.is_open()) return f.set_status(st::kCloseNotOpen);
  // Only the position goes. The connection and its statements stay for the thread's next open.
  t_positions.erase(&f);
  f.set_byte(fcd::kOpenMode, fcd::kClosed);
  f.set_status(st::kSuccess);
}

// The key of reference's value in the record area, cut to the start's length.
std::string start_key(const Fcd& f, const Position& p) {
  std::string k = key_bytes(p.keys[p.key], f.record_area());
  const std::size_t length = f.be16(fcd::kKeyLength);
  // A length of 0, or one not below the key's own, means the whole key; 21 on a 63-byte key keeps
  // its first 21 bytes.
  if (length != 0 && length < k.size()) k.resize(length);
  return k;
}

void start(Fcd& f, Position& p, bool not_less) {
  const std::size_t key = f.be16(fcd::kKeyNumber);
  if (key >= p.keys.size()) return f.set_status(st::kNotFound);
  p.key = key;
  // Cleared before the query, so a start that finds nothing or fails leaves no older position to
  // read on from.
  p.valid = false;
  Result r = t_connection.run(query_name(not_less ? Query::kStartNotLess : Query::kStartLess, key), {start_key(f, p)});
  if (r.status() != PGRES_TUPLES_OK) return fail_io(f);
  if (r.rows() == 0) return f.set_status(st::kNotFound);
  p.at.assign(PQgetvalue(r.get(), 0, 0), static_cast<std::size_t>(PQgetlength(r.get(), 0, 0)));
  p.fresh = true;
  p.valid = true;
  f.set_status(st::kSuccess);
}

// A row (key, record) of a read into the record area.
void take_row(Fcd& f, Position& p, const Result& r) {
  p.at.assign(PQgetvalue(r.get(), 0, 0), static_cast<std::size_t>(PQgetlength(r.get(), 0, 0)));
  p.fresh = false;
  p.valid = true;
  // The smaller length keeps the copy inside the record area; bytes of the area beyond a shorter
  // record stay as they were.
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(PQgetlength(r.get(), 0, 1)), record_length(f));
  std::memcpy(f.record_area(), PQgetvalue(r.get(), 0, 1), n);
  f.set_be16(fcd::kCurRecordLength, static_cast<std::uint16_t>(n));
  f.set_status(st::kSuccess);
}

// Steps by key value, with no cursor on the server. With rows A, B and C, a start at B leaves it
// fresh, so the next reads return B, then C, then kAtEnd. The position stays at C, and a read
// backwards then returns B.
void read_on(Fcd& f, Position& p, bool next) {
  if (!p.valid) return f.set_status(st::kNoValidNext);
  const Query q = next ? (p.fresh ? Query::kNextFrom : Query::kNextAfter)
                       : (p.fresh ? Query::kPreviousFrom : Query::kPreviousBefore);
  Result r = t_connection.run(query_name(q, p.key), {p.at});
  if (r.status() != PGRES_TUPLES_OK) return fail_io(f);
  if (r.rows() == 0) return f.set_status(st::kAtEnd);
  take_row(f, p, r);
}

void read_keyed(Fcd& f, Position& p) {
  const std::size_t key = f.be16(fcd::kKeyNumber);
  if (key >= p.keys.size()) return f.set_status(st::kNotFound);
  // The key becomes the key of reference, so later reads go on in its order from the row found
  // here.
  p.key = key;
  Result r = t_connection.run(query_name(Query::kKeyed, key), {key_bytes(p.keys[key], f.record_area())});
  if (r.status() != PGRES_TUPLES_OK) return fail_io(f);
  if (r.rows() == 0) {
    p.valid = false;
    return f.set_status(st::kNotFound);
  }
  take_row(f, p, r);
}

// Write and rewrite: every key's value and the record.
void store(Fcd& f, const Position& p, bool insert) {
  std::vector<std::string> keys;
  for (const auto& k : p.keys) keys.push_back(key_bytes(k, f.record_area()));
  // The views are taken once the list of keys is complete; while it still grows, its strings may
  // move and leave views dangling.
  std::vector<std::string_view> values(keys.begin(), keys.end());
  values.push_back(record_view(f));
  Result r = t_connection.run(insert ? "insert" : "update", values);
  if (r.status() == PGRES_COMMAND_OK)
    return f.set_status(insert || r.changed() == 1 ? st::kSuccess : st::kNotFound);
  // Tested before fail_io, because a duplicate key is an answer about the data and not a failure
  // of the server.
  if (r.unique_violation()) return f.set_status(st::kDuplicateKey);
  fail_io(f);
}

// Key 0 in the record area chooses the row, whatever the key of reference is. The position stays,
// and reading on still works from a deleted key, since the queries only compare with its value.
void erase(Fcd& f, const Position& p) {
  Result r = t_connection.run("delete", {key_bytes(p.keys[0], f.record_area())});
  if (r.status() != PGRES_COMMAND_OK) return fail_io(f);
  f.set_status(r.changed() == 1 ? st::kSuccess : st::kNotFound);
}

void indexed(OpCode code, Fcd& f) {
  if (code == op::kOpenInputOutput || code == op::kOpenInput) return open_file(code, f);
  if (code == op::kClose) return close_file(f);
  auto found = t_positions.find(&f);
  // Open and close are dealt with above because they need no position. After a lost connection the
  // thread's files answer as not open until one of its opens connects again.
  if (!f.is_open() || found == t_positions.end() || t_connection.broken()) return f.set_status(st::kReadNotOpen);
  Position& p = found->second;
  if (code == op::kStartNotLess) return start(f, p, true);
  if (code == op::kStartLess) return start(f, p, false);
  if (code == op::kReadNext) return read_on(f, p, true);
  if (code == op::kReadPrevious) return read_on(f, p, false);
  if (code == op::kReadKeyed) return read_keyed(f, p);
  if (code == op::kWrite) return store(f, p, true);
  if (code == op::kRewrite) return store(f, p, false);
  if (code == op::kDelete) return erase(f, p);
  f.set_status(st::kBadOperation);
}

}  // namespace

// Takes effect when a thread next connects; a thread that has a connection keeps its old settings
// until that one ends.
void set_naive_settings(const NaiveSettings& settings) {
  std::lock_guard lock(g_settings_mutex);
  g_settings = settings;
}

void naive_handler(OpCode code, Fcd& f) {
  // Files of other organisations go to the real file handler, so a caller can use this function
  // for all its files.
  if (f.byte(fcd::kOrganisation) != fcd::kIndexed) return platform::file_handler(code, f);
  indexed(code, f);
}

// Ends the calling thread's connection only.
void end_naive_connection() { t_connection.end(); }

// The sum over all threads since the program began, with connecting and preparing included; the
// cost of one step is the difference of two readings.
std::uint64_t naive_round_trips() { return g_round_trips.load(std::memory_order_relaxed); }

}  // namespace kestrilo::bench
