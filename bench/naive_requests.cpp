// The naive requests peer: see naive_requests.h. Its records have the
// state file's layout and keys, so that it moves the same bytes as the
// library's store.
#include "bench/naive_requests.h"

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrilo::bench {

namespace {

using Clock = std::chrono::steady_clock;

// The record: key 0 (session id 36, kind 6, class 1, owner 20, owner type
// 1, owner digit 1), created date and time, updated date and time, data.
constexpr std::size_t kRecordLength = 25123;
// The data starts at 97 and ends at 25097, so the last 26 of the record's 25123 bytes are never
// written and stay spaces.
constexpr std::size_t kBlock = 25000;
constexpr std::size_t kLinkData = 20300;
// Offsets count from 0 and each follows from the field before it: 36 + 6 = 42, 42 + 1 = 43, 43 +
// 20 = 63. The first 65 bytes are key 0 itself, so kKind serves both for a record and for a k0
// value.
constexpr std::size_t kKind = 36, kClass = 42, kOwner = 43, kOwnerType = 63, kOwnerDigit = 64;
constexpr std::size_t kCreated = 65, kUpdated = 81, kData = 97;
// Six characters each, padded, since they are compared and copied at full width. Index 0 is the
// link record; index k above 0 belongs to blocks_[k - 1] and got_[k - 1].
constexpr std::string_view kKinds[3] = {"LINK  ", "KAZSTD", "KAZST2"};
constexpr char kClassLetter = 'O';

std::atomic<std::uint64_t> g_round_trips{0};
// Written by make_naive_requests_table and read without a lock in ready(), so the table has to be
// made before client threads start.
NaiveSettings g_settings;

std::string table_of(const NaiveSettings& s) { return s.table + "_requests"; }

// Local date YYYYMMDD and time HHMMSShh, 16 characters.
std::string stamp() {
  // strftime fills 14 characters and the hundredths follow: 987654321 ns / 10000000 gives "98".
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm lt{};
  localtime_r(&ts.tv_sec, &lt);
  char buf[20];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &lt);
  std::snprintf(buf + 14, 6, "%02d", static_cast<int>(ts.tv_nsec / 10000000));
  return std::string(buf, 16);
}

// Key 2 begins with the update date, and a bare date sorts before every longer key that starts
// with it. So "k2 < cutoff" spares records updated on the cutoff day itself.
std::string cutoff_date() {
  const std::time_t t = std::time(nullptr) - 7 * 86400;
  tm lt{};
  localtime_r(&t, &lt);
  char buf[12];
  std::strftime(buf, sizeof buf, "%Y%m%d", &lt);
  return std::string(buf, 8);
}

// The record's keys as the state file composes them.
std::string key0(const std::string& r) { return r.substr(0, 65); }
// The owner and kind come before the id, so that one owner's records of one kind lie side by side
// and can be counted as a range.
std::string key1(const std::string& r) {
  return r.substr(kClass, 1) + r.substr(kOwner, 20) + r.substr(kKind, 6) + r.substr(0, 36);
}
// The only key that holds an update date. Whoever changes the stamp must therefore set k2 too,
// while k0, k1 and k3 stay valid.
std::string key2(const std::string& r) { return r.substr(kUpdated, 8) + r.substr(0, 36) + r.substr(kKind, 6); }
std::string key3(const std::string& r) {
  return r.substr(kClass, 1) + r.substr(kOwner, 20) + r.substr(kOwnerType, 1) + r.substr(kOwnerDigit, 1) +
         r.substr(kKind, 6) + r.substr(0, 36);
}

class Connection {
 public:
  ~Connection() { end(); }
  void end() {
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = nullptr;
  }
  // Reuses the thread's connection while libpq still holds it for good; PQstatus asks nothing of
  // the server. A new connection costs nine exchanges: the connect and eight prepares.
  bool ready(std::string& fault) {
    if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) return true;
    end();
    const char* keys[] = {"dbname", "options", nullptr};
    const char* values[] = {g_settings.conninfo.c_str(), g_settings.server_options.c_str(), nullptr};
    g_round_trips.fetch_add(1, std::memory_order_relaxed);
    // The last argument, 1, lets "dbname" carry a whole connection string, which libpq then
    // expands.
    conn_ = PQconnectdbParams(keys, values, 1);
    if (PQstatus(conn_) != CONNECTION_OK) {
      fault = "no connection";
      // libpq hands back an object even for a failed connect, and it has to be finished all the
      // same.
      end();
      return false;
    }
    const std::string t = table_of(g_settings);
    // A parameter cannot stand for a table name, so the name is built into the text. In "stamp",
    // SQL counts bytes from 1, hence offset 81 becomes position 82, and overlay replaces just as
    // many bytes as $3 has.
    const std::pair<const char*, std::string> statements[] = {
        {"purge", "DELETE FROM " + t + " WHERE k2 < $1"},
        {"insert", "INSERT INTO " + t + " (k0, k1, k2, k3, record) VALUES ($1, $2, $3, $4, $5)"},
        {"owners", "SELECT count(*) FROM " + t + " WHERE k1 >= $1 AND k1 < $2"},
        {"session", "SELECT k0, record FROM " + t + " WHERE k0 >= $1 AND k0 < $2 ORDER BY k0"},
        {"update", "UPDATE " + t + " SET k2 = $2, record = $3 WHERE k0 = $1"},
        {"stamp", "UPDATE " + t + " SET k2 = $2, record = overlay(record placing $3 from " +
                      std::to_string(kUpdated + 1) + ") WHERE k0 = $1"},
        {"read", "SELECT record FROM " + t + " WHERE k0 = $1"},
        {"cancel", "DELETE FROM " + t + " WHERE k0 >= $1 AND k0 < $2"},
    };
    // Prepared statements belong to their connection, so each new connection prepares them again.
    // With no parameter types given, the server infers them from the columns.
    for (const auto& [name, sql] : statements) {
      g_round_trips.fetch_add(1, std::memory_order_relaxed);
      PGresult* r = PQprepare(conn_, name, sql.c_str(), 0, nullptr);
      const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
      if (!ok) {
        // The message belongs to the connection, so it is copied before end() frees it.
        fault = std::string("prepare ") + name + ": " + PQerrorMessage(conn_);
        end();
        return false;
      }
    }
    return true;
  }
  // One prepared statement with bytea parameters; the result in binary, or nullptr after a failure.
  PGresult* run(const char* name, std::initializer_list<std::string_view> values, std::string& fault) {
    std::vector<const char*> v;
    // Format 1 is binary: the server goes by the lengths, so values may hold NUL bytes, as the
    // bounds of session_range do.
    std::vector<int> lengths, formats(values.size(), 1);
    for (auto s : values) {
      v.push_back(s.data());
      lengths.push_back(static_cast<int>(s.size()));
    }
    g_round_trips.fetch_add(1, std::memory_order_relaxed);
    PGresult* r = PQexecPrepared(conn_, name, static_cast<int>(values.size()), v.data(), lengths.data(),
                                 formats.data(), 1);
    const ExecStatusType s = PQresultStatus(r);
    if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) {
      fault = std::string(name) + ": " + PQresultErrorMessage(r);
      PQclear(r);
      return nullptr;
    }
    // The caller owns the result and must PQclear it.
    return r;
  }

 private:
  PGconn* conn_ = nullptr;
};

// A libpq connection must not be used by two threads at once. This one closes by itself when its
// thread ends.
thread_local Connection t_connection;

// A statement whose result is not looked at beyond its success.
bool step(const char* name, std::initializer_list<std::string_view> values, std::string& fault,
          int changed = -1) {
  PGresult* r = t_connection.run(name, values, fault);
  if (r == nullptr) return false;
  // A negative `changed` accepts any number of rows, as the purge needs; otherwise the count must
  // match exactly.
  const bool ok = changed < 0 || std::atoi(PQcmdTuples(r)) == changed;
  PQclear(r);
  if (!ok) fault = std::string(name) + ": not " + std::to_string(changed) + " rows";
  return ok;
}

std::string record(const std::string& id, std::string_view kind, const std::string& owner, const std::string& now,
                   const std::uint8_t* data) {
  // Fields not set below, such as the owner type, keep these spaces.
  std::string r(kRecordLength, ' ');
  // `id` must have 36 characters: a shorter one would shrink the record and shift every later
  // field.
  r.replace(0, 36, id.substr(0, 36));
  r.replace(kKind, 6, kind);
  r[kClass] = kClassLetter;
  // Replaces only as many characters as the owner has, so the length holds: an owner of 11 leaves
  // nine spaces.
  r.replace(kOwner, std::min<std::size_t>(owner.size(), 20), owner.substr(0, 20));
  r[kOwnerDigit] = '0';
  r.replace(kCreated, 16, now);
  r.replace(kUpdated, 16, now);
  std::memcpy(r.data() + kData, data, kBlock);
  return r;
}

// [lo, hi) of a session's prime keys.
std::pair<std::string, std::string> session_range(const std::string& id) {
  // 36 + 29 = 65, the length of key 0. NULs sort lowest, so no key of this id lies below `lo`;
  // raising position 35 from ' ' to '!' puts `hi` above them all.
  std::string lo = id.substr(0, 36) + std::string(29, '\0');
  std::string hi = lo;
  hi[35] = static_cast<char>(hi[35] + 1);  // the id's last character is a space
  return {lo, hi};
}

}  // namespace

// Only the pointers are kept, so both blocks must outlive the client.
NaiveRequestsClient::NaiveRequestsClient(std::string owner, const std::uint8_t* kazstd, const std::uint8_t* kazst2)
    : owner_(std::move(owner)), blocks_{kazstd, kazst2} {
  got_[0].resize(kBlock);
  got_[1].resize(kBlock);
}

// The requests run in order and the first failure stops the road with 0 and a fault. Each
// statement has committed by then, so rows already inserted stay in the table.
double NaiveRequestsClient::road(const std::string& id, std::string& fault) {
  fault.clear();
  // Connecting comes before the timed part, so a thread's first road does not carry its cost.
  if (!t_connection.ready(fault)) return 0;
  // The link data the host passes: the owner, spaces elsewhere.
  std::vector<std::uint8_t> link(kBlock, ' ');
  // getlinkdata looks for the owner at this same offset. It lies below kLinkData, so the blanking
  // in getkazstd does not reach it.
  std::memcpy(link.data() + 7701, owner_.data(), std::min<std::size_t>(owner_.size(), 20));
  double micros = 0;
  auto timed = [&micros](auto&& request) {
    const auto t0 = Clock::now();
    const bool ok = request();
    micros += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    return ok;
  };
  const auto [lo, hi] = session_range(id);
  std::string records[3];
  const bool ok =
      timed([&] {  // setvortandata, a new session
        const std::string now = stamp();
        if (!step("purge", {cutoff_date()}, fault)) return false;
        records[0] = record(id, kKinds[0], owner_, now, link.data());
        const std::string& l = records[0];
        if (!step("insert", {key0(l), key1(l), key2(l), key3(l), l}, fault)) return false;
        // The first 27 bytes of key 1. Raising the last byte in `to`, "LINK  " to "LINK !", bounds
        // the range over all ids of this owner.
        std::string from = std::string(1, kClassLetter) + l.substr(kOwner, 20) + std::string(kKinds[0]);
        std::string to = from;
        to.back() = static_cast<char>(to.back() + 1);
        if (!step("owners", {from, to}, fault)) return false;
        for (int k = 1; k < 3; ++k) {
          records[k] = record(id, kKinds[k], owner_, now, blocks_[k - 1]);
          const std::string& r = records[k];
          if (!step("insert", {key0(r), key1(r), key2(r), key3(r), r}, fault)) return false;
        }
        return true;
      }) &&
      timed([&] {  // getkazstd
        // Rows come in key order, KAZST2, KAZSTD, LINK, which is not the order of kKinds; hence
        // each is told by its kind.
        PGresult* r = t_connection.run("session", {lo, hi}, fault);
        if (r == nullptr) return false;
        const bool three = PQntuples(r) == 3;
        if (three)
          for (int i = 0; i < 3; ++i) {
            const std::string_view kind(PQgetvalue(r, i, 0) + kKind, 6);
            const char* rec = PQgetvalue(r, i, 1);
            if (kind == kKinds[1]) std::memcpy(got_[0].data(), rec + kData, kBlock);
            if (kind == kKinds[2]) std::memcpy(got_[1].data(), rec + kData, kBlock);
            if (kind == kKinds[0]) records[0].assign(rec, kRecordLength);
          }
        // Frees the memory that `rec` pointed into; what is needed later has been copied out
        // above.
        PQclear(r);
        if (!three) {
          fault = "getkazstd: not three records";
          return false;
        }
        std::string& l = records[0];
        // The stamp goes in before key2(l) is taken, or k2 and the record would disagree.
        l.replace(kUpdated, 16, stamp());
        // Blanks the last 4700 bytes of the data, from 20300 to 25000.
        std::memset(l.data() + kData + kLinkData, ' ', kBlock - kLinkData);
        return step("update", {key0(l), key2(l), l}, fault, 1);
      }) &&
      timed([&] {  // setvortandata, storing the blocks back
        const std::string now = stamp();
        for (int k = 0; k < 3; ++k) {
          std::string& r = records[k];
          r.replace(kUpdated, 16, now);
          // The blocks sent back are those getkazstd returned, not the caller's originals.
          std::memcpy(r.data() + kData, k == 0 ? link.data() : got_[k - 1].data(), kBlock);
          if (!step("update", {key0(r), key2(r), r}, fault, 1)) return false;
        }
        return true;
      }) &&
      timed([&] {  // setvortandataLast
        const std::string now = stamp();
        for (int k = 0; k < 3; ++k) {
          std::string& r = records[k];
          r.replace(kUpdated, 16, now);
          // Sends 16 bytes of the record instead of all 25123; the local copy is stamped as well
          // because key2 reads from it.
          if (!step("stamp", {key0(r), key2(r), std::string_view(r).substr(kUpdated, 16)}, fault, 1)) return false;
        }
        return true;
      }) &&
      timed([&] {  // getlinkdata
        PGresult* r = t_connection.run("read", {key0(records[0])}, fault);
        if (r == nullptr) return false;
        // The row count is tested first, as there is no value to compare without a row.
        const bool found = PQntuples(r) == 1 && std::memcmp(PQgetvalue(r, 0, 0) + kData + 7701, owner_.data(),
                                                            std::min<std::size_t>(owner_.size(), 20)) == 0;
        PQclear(r);
        if (!found) fault = "getlinkdata: no link record of the owner";
        return found;
      }) &&
      timed([&] { return step("cancel", {lo, hi}, fault, 3); });  // cancelsession
  if (!ok) return 0;
  // Compared after the last request, outside the timing.
  for (int k = 0; k < 2; ++k)
    if (std::memcmp(got_[k].data(), blocks_[k], kBlock) != 0) {
      fault = "getkazstd gave back other blocks than were stored";
      return 0;
    }
  return micros;
}

bool make_naive_requests_table(const NaiveSettings& settings, std::string& error) {
  // Threads already connected keep their connection; ready() reads these settings only when it
  // connects.
  g_settings = settings;
  const char* keys[] = {"dbname", "options", nullptr};
  const char* values[] = {settings.conninfo.c_str(), settings.server_options.c_str(), nullptr};
  // A connection for this call alone, left out of the round trip count.
  PGconn* c = PQconnectdbParams(keys, values, 1);
  bool ok = PQstatus(c) == CONNECTION_OK;
  if (ok) {
    const std::string t = table_of(settings);
    // A table that is already there is left as it is. Four unique indexes mean that every INSERT
    // maintains all four keys.
    PGresult* r = PQexec(c, ("CREATE TABLE IF NOT EXISTS " + t +
                             " (k0 bytea PRIMARY KEY, k1 bytea NOT NULL UNIQUE, k2 bytea NOT NULL UNIQUE,"
                             " k3 bytea NOT NULL UNIQUE, record bytea NOT NULL)")
                                .c_str());
    ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
  }
  if (!ok) error = PQerrorMessage(c);
  PQfinish(c);
  return ok;
}

void end_naive_requests_connection() { t_connection.end(); }

// The total over all threads since the start, so a caller takes the difference of two readings.
std::uint64_t naive_requests_round_trips() { return g_round_trips.load(std::memory_order_relaxed); }

}  // namespace kestrilo::bench
