// A session's road and its six operations through KESTRILO32, beside the
// same record work done by three peers in one run:
//
//   SQLite    one kept connection, WAL, synchronous=OFF, prepared statements;
//             the record as a blob, the four keys as the primary key and
//             three unique indexes; one transaction per operation
//   GnuCOBOL  a COBOL program's indexed file with the same record and keys
//             (bench/peer_indexed.cob), kept open, called through libcob
//   GnuCOBOL o/c  the same program, opening and closing its file around
//             each operation as KESTRILO does (its own copy of the program,
//             so that it has a file of its own)
//   raw       pread/pwrite of the same record slots in one kept file, with
//             no index at all: the floor of the byte work
//
// The record work per operation:
//   new session    purge walk on the age key (nothing stale), LINK write,
//                  owner scan on the owner key, KAZSTD and KAZST2 writes
//   getkazstd      lookup of KAZSTD (start + read next), read of KAZST2,
//                  read and rewrite of LINK
//   store          read and rewrite of LINK, KAZSTD and KAZST2
//   last           the same three with new update stamps only
//   getlinkdata    lookup and read of LINK
//   cancelsession  lookup and delete of the three
//
// Each sample is one road of a new session on a file that already holds
// --sessions sessions; the road ends cancelled, so the file keeps its size.
// A second table runs the same roads in a child with KESTRILO_DURABLE=1
// (every change on the disk before its answer) beside SQLite with WAL and
// synchronous=FULL, on stores of their own.
// It prints the medians and the ratios to each peer, the system calls per
// road (under strace, when present), the throughput of getkazstd and
// getlinkdata from 1, 2, 4 and 8 threads and from 1, 2 and 4 processes on
// one state directory, and whole roads per second from 1, 2, 4 and 8
// processes on one pair. Timings never fail the program; a failed request does.
//
// The library is called only through its exported entry points, as a host
// calls it: KESTRILO32, KESTRILO_GLOBALALLOC and KESTRILO_GLOBALFREE.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kestrilo.h"

extern "C" {
// libcob: the run-time must be set up once before a COBOL program is called.
void cob_init(int argc, char** argv);
// bench/peer_indexed.cob, compiled by cobc, and its copy under another name.
int peer_indexed(void* op, void* record, void* block1, void* block2, void* stamp, void* cutoff, void* path,
                 void* status);
int peer_indexed_reopen(void* op, void* record, void* block1, void* block2, void* stamp, void* cutoff, void* path,
                        void* status);
}

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// --- the host's view of the records -------------------------------------------------

struct Field {
  std::size_t offset, length;
};

namespace param {
constexpr std::size_t kSize = KESTRILO_PARAMETER_RECORD_SIZE;
constexpr Field kFunction{0, 30};
constexpr Field kSessionId{30, 36};
constexpr std::size_t kReturnCode = 66;
constexpr Field kData{70, 25000};
constexpr std::size_t kFirstAddress = 25070;
constexpr std::size_t kFirstHandle = 25074;
constexpr std::size_t kSecondAddress = 25078;
constexpr std::size_t kSecondHandle = 25082;
constexpr std::size_t kErrorNumber = 25086;
}  // namespace param

// Offsets within the link data, the first 20300 bytes of the data area.
namespace link {
constexpr Field kMessage{10, 1000};
constexpr Field kAltOwner{4600, 20};
constexpr std::size_t kOwnerDigit = 5388;
constexpr std::size_t kOwnerType = 5389;
constexpr std::size_t kTSession = 7448;
constexpr std::size_t kError = 7487;
constexpr std::size_t kKazstdAddress = 7498;
constexpr std::size_t kKazstdLength = 7506;
constexpr Field kTraceMarker{7642, 6};
constexpr std::size_t kKazst2Address = 7656;
constexpr std::size_t kBIndicator = 7699;
constexpr std::size_t kClass = 7700;
constexpr Field kOwner{7701, 20};
constexpr Field kSessionLimit{7727, 9};
constexpr Field kIdleMinutes{7736, 6};
constexpr Field kClassOverride{7742, 3};
constexpr std::size_t kGIndicator = 7793;
constexpr std::size_t kRejectNew = 7794;
}  // namespace link

// The state record as the peers store it, byte for byte as the state file has it.
namespace rec {
constexpr std::size_t kLength = 25123;
constexpr std::size_t kSlot = 25128;  // a record slot of the state file: header, record, padding
constexpr Field kSessionId{0, 36};
constexpr Field kKind{36, 6};
constexpr std::size_t kClass = 42;
constexpr Field kOwner{43, 20};
constexpr std::size_t kOwnerType = 63;
constexpr std::size_t kOwnerDigit = 64;
constexpr Field kKey{0, 65};
constexpr Field kCreatedDate{65, 8};
constexpr Field kCreatedTime{73, 8};
constexpr Field kUpdatedDate{81, 8};
constexpr Field kUpdatedTime{89, 8};
constexpr Field kData{97, 25000};
}  // namespace rec

constexpr std::size_t kBlock = 25000;
constexpr std::array<std::string_view, 3> kKinds = {"LINK  ", "KAZSTD", "KAZST2"};

using Bytes = std::vector<std::uint8_t>;

void put_text(std::uint8_t* at, Field f, std::string_view text) {
  std::memset(at + f.offset, ' ', f.length);
  std::memcpy(at + f.offset, text.data(), std::min(text.size(), f.length));
}
std::string_view text(const std::uint8_t* at, Field f) {
  return {reinterpret_cast<const char*>(at + f.offset), f.length};
}
void put_le32(std::uint8_t* at, std::size_t offset, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t le32(const std::uint8_t* at, std::size_t offset) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | at[offset + i];
  return v;
}

// --- sessions ------------------------------------------------------------------------

// A session of its own owner, so that the owner rules of a new session
// meet no other session. `slot` places its records in the raw peer's file.
struct Session {
  std::string id;  // 32 hex digits and four spaces
  std::string owner;
  std::size_t slot = 0;
};

std::string hex_id(char lead, std::uint64_t n) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string id(32, '0');
  id[0] = lead;
  for (std::size_t i = 32; i > 20; --i, n >>= 4) id[i - 1] = kHex[n & 0xF];
  return id + "    ";
}

// The stored sessions 0..n-1 and, for the roads, new ones that reuse a few
// raw slots behind them (each road ends cancelled).
Session stored_session(std::size_t i) { return {hex_id('B', i), "OWNER-" + std::to_string(i), i}; }
constexpr std::size_t kRoadSlots = 16;
Session road_session(char lead, std::size_t road, std::size_t stored) {
  return {hex_id(lead, road), std::string(1, lead) + "ROAD-" + std::to_string(road), stored + road % kRoadSlots};
}

// The 65-byte prime key of a session's record of one kind, as the record
// header rule makes it of the link data below: class 'A', the owner, no
// owner type, digit 0.
void put_key(std::uint8_t* r, const Session& s, std::string_view kind) {
  put_text(r, rec::kSessionId, s.id);
  put_text(r, rec::kKind, kind);
  r[rec::kClass] = 'A';
  put_text(r, rec::kOwner, s.owner);
  r[rec::kOwnerType] = ' ';
  r[rec::kOwnerDigit] = '0';
}

// A data area whose link data carries the session's owner, a limit of five
// sessions and both caller blocks; the rest is the host's own bytes.
Bytes link_area(const Session& s, std::uint32_t kazstd, std::uint32_t kazst2, bool new_session) {
  Bytes a(kBlock, 'h');
  std::uint8_t* l = a.data();
  put_text(l, link::kMessage, new_session ? "L " : "");
  put_text(l, link::kAltOwner, "");
  l[link::kOwnerDigit] = '0';
  l[link::kOwnerType] = ' ';
  l[link::kTSession] = ' ';
  put_le32(l, link::kError, 0);
  put_le32(l, link::kKazstdAddress, kazstd);
  put_le32(l, link::kKazstdLength, kBlock);
  put_text(l, link::kTraceMarker, "");
  put_le32(l, link::kKazst2Address, kazst2);
  l[link::kBIndicator] = ' ';
  l[link::kClass] = 'A';
  put_text(l, link::kOwner, s.owner);
  put_text(l, link::kSessionLimit, "000000005");
  put_text(l, link::kIdleMinutes, "000060");
  put_text(l, link::kClassOverride, "");
  l[link::kGIndicator] = ' ';
  l[link::kRejectNew] = ' ';
  return a;
}

// Local date YYYYMMDD and time HHMMSShh, as the state file stamps records.
struct Stamp {
  char date[9];
  char time[9];
};
Stamp local_stamp(int days_back = 0) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t t = ts.tv_sec - static_cast<time_t>(days_back) * 86400;
  tm lt{};
  localtime_r(&t, &lt);
  Stamp s{};
  std::strftime(s.date, sizeof s.date, "%Y%m%d", &lt);
  std::strftime(s.time, sizeof s.time, "%H%M%S", &lt);
  const int hundredths = static_cast<int>(ts.tv_nsec / 10000000);
  s.time[6] = static_cast<char>('0' + hundredths / 10);
  s.time[7] = static_cast<char>('0' + hundredths % 10);
  s.time[8] = '\0';
  return s;
}
std::string purge_cutoff() { return local_stamp(7).date; }

// --- the operations and the peers ---------------------------------------------------------

enum class Op { kNew, kGetBlocks, kStore, kRefresh, kGetLink, kCancel };
constexpr std::array<Op, 6> kRoad = {Op::kNew, Op::kGetBlocks, Op::kStore, Op::kRefresh, Op::kGetLink, Op::kCancel};
constexpr std::array<const char*, 6> kOpNames = {"setvortandata(new)", "getkazstd",   "setvortandata(store)",
                                                 "setvortandataLast",  "getlinkdata", "cancelsession"};

class Peer {
 public:
  virtual ~Peer() = default;
  virtual const char* name() const = 0;
  // One operation on one session; false, with why(), when it did not do what it should.
  virtual bool run(Op op, const Session& s) = 0;
  // Host work after an operation that is not the operation's own (freeing blocks); untimed.
  virtual void tidy(Op) {}
  const std::string& why() const { return why_; }

 protected:
  bool fail(std::string why) {
    why_ = std::move(why);
    return false;
  }

 private:
  std::string why_;
};

// The run's stores, removed also when the run fails (they reach gigabytes).
fs::path g_stores_to_remove;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "road_peers: %s\n", what.c_str());
  if (!g_stores_to_remove.empty()) {
    std::error_code ec;
    fs::remove_all(g_stores_to_remove, ec);
  }
  std::exit(1);
}

void run_or_die(Peer& p, Op op, const Session& s) {
  if (!p.run(op, s)) die(std::string(p.name()) + " " + kOpNames[static_cast<int>(op)] + " failed: " + p.why());
  p.tidy(op);
}

// KESTRILO through its entry point, with the host's two blocks in the
// library's low global memory.
class KestriloPeer : public Peer {
 public:
  KestriloPeer() {
    const std::uint32_t size = kBlock;
    if (KESTRILO_GLOBALALLOC(&size, &kazstd_handle_, &kazstd_) != 0 ||
        KESTRILO_GLOBALALLOC(&size, &kazst2_handle_, &kazst2_) != 0)
      die("no global memory for the caller's blocks");
    std::memset(block(kazstd_), 'D', kBlock);
    std::memset(block(kazst2_), 'E', kBlock);
  }
  ~KestriloPeer() override {
    KESTRILO_GLOBALFREE(&kazstd_handle_);
    KESTRILO_GLOBALFREE(&kazst2_handle_);
  }
  const char* name() const override { return "KESTRILO"; }

  bool run(Op op, const Session& s) override {
    switch (op) {
      case Op::kNew:
        return save(s, kazstd_, kazst2_, true);
      case Op::kGetBlocks:
        return get_blocks(s);
      case Op::kStore:
        return save(s, got_kazstd_, got_kazst2_, false);
      case Op::kRefresh:
        return call("setvortandataLast", s);
      case Op::kGetLink:
        return get_link(s);
      case Op::kCancel:
        return call("cancelsession", s);
    }
    return false;
  }
  void tidy(Op op) override {
    if (op == Op::kStore) free_handed_out();
  }

  bool get_blocks(const Session& s) {
    put_le32(pr_.data(), param::kErrorNumber, 0);
    if (!call("getkazstd", s)) return false;
    got_kazstd_handle_ = le32(pr_.data(), param::kFirstHandle);
    got_kazst2_handle_ = le32(pr_.data(), param::kSecondHandle);
    got_kazstd_ = le32(pr_.data(), param::kFirstAddress);
    got_kazst2_ = le32(pr_.data(), param::kSecondAddress);
    if (got_kazstd_ == 0 || got_kazst2_ == 0) return fail("no block addresses");
    if (block(got_kazstd_)[0] != 'D' || block(got_kazst2_)[0] != 'E') return fail("blocks with other contents");
    return true;
  }
  void free_handed_out() {
    KESTRILO_GLOBALFREE(&got_kazstd_handle_);
    KESTRILO_GLOBALFREE(&got_kazst2_handle_);
    got_kazstd_ = got_kazst2_ = 0;
  }

 private:
  static std::uint8_t* block(std::uint32_t address) {
    return reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(address));
  }
  bool save(const Session& s, std::uint32_t kazstd, std::uint32_t kazst2, bool new_session) {
    const Bytes area = link_area(s, kazstd, kazst2, new_session);
    std::memcpy(pr_.data() + param::kData.offset, area.data(), kBlock);
    return call("setvortandata", s);
  }
  bool get_link(const Session& s) {
    if (!call("getlinkdata", s)) return false;
    const std::uint8_t* l = pr_.data() + param::kData.offset;
    if (le32(l, link::kError) != 0) return fail("link error " + std::to_string(le32(l, link::kError)));
    if (text(l, link::kOwner).substr(0, s.owner.size()) != s.owner) return fail("link data of another owner");
    return true;
  }
  bool call(std::string_view function, const Session& s) {
    put_text(pr_.data(), param::kFunction, function);
    put_text(pr_.data(), param::kSessionId, s.id);
    put_le32(pr_.data(), param::kReturnCode, 0);
    KESTRILO32(pr_.data());
    const std::uint32_t rc = le32(pr_.data(), param::kReturnCode);
    if (rc != 0) return fail("return code " + std::to_string(rc));
    return true;
  }

  Bytes pr_ = Bytes(param::kSize, ' ');
  std::uint32_t kazstd_handle_ = 0, kazst2_handle_ = 0, kazstd_ = 0, kazst2_ = 0;
  std::uint32_t got_kazstd_handle_ = 0, got_kazst2_handle_ = 0, got_kazstd_ = 0, got_kazst2_ = 0;
};

// The record images every peer stores: LINK holds the data area, the
// blocks their fills, all stamped now.
Bytes record_of(const Session& s, std::string_view kind, const Stamp& now) {
  Bytes r(rec::kLength, ' ');
  put_key(r.data(), s, kind);
  put_text(r.data(), rec::kCreatedDate, now.date);
  put_text(r.data(), rec::kCreatedTime, now.time);
  put_text(r.data(), rec::kUpdatedDate, now.date);
  put_text(r.data(), rec::kUpdatedTime, now.time);
  if (kind == kKinds[0]) {
    const Bytes area = link_area(s, 0, 0, false);
    std::memcpy(r.data() + rec::kData.offset, area.data(), kBlock);
  } else {
    std::memset(r.data() + rec::kData.offset, kind == kKinds[1] ? 'D' : 'E', kBlock);
  }
  return r;
}

void stamp_update(Bytes& r, const Stamp& now) {
  put_text(r.data(), rec::kUpdatedDate, now.date);
  put_text(r.data(), rec::kUpdatedTime, now.time);
}

// --- SQLite -------------------------------------------------------------------------------

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s_, nullptr) != SQLITE_OK)
      die(std::string("sqlite prepare: ") + sqlite3_errmsg(db));
  }
  ~Statement() { sqlite3_finalize(s_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& blob(int i, const void* p, std::size_t n) {
    sqlite3_bind_blob(s_, i, p, static_cast<int>(n), SQLITE_STATIC);
    return *this;
  }
  int step() { return sqlite3_step(s_); }
  void reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  const std::uint8_t* column(int i, std::size_t& n) {
    n = static_cast<std::size_t>(sqlite3_column_bytes(s_, i));
    return static_cast<const std::uint8_t*>(sqlite3_column_blob(s_, i));
  }

 private:
  sqlite3_stmt* s_ = nullptr;
};

// `full`: synchronous=FULL, every commit on disk before it returns (the
// durable mode's peer); else synchronous=OFF.
class SqlitePeer : public Peer {
 public:
  explicit SqlitePeer(const fs::path& file, bool full = false) : full_(full), db_(open(file, full)) {}
  ~SqlitePeer() override {
    statements_.clear();
    sqlite3_close(db_);
  }
  const char* name() const override { return full_ ? "SQLite FULL" : "SQLite"; }

  bool run(Op op, const Session& s) override {
    begin_.step();
    begin_.reset();
    bool ok = false;
    switch (op) {
      case Op::kNew:
        ok = create(s);
        break;
      case Op::kGetBlocks:
        ok = get_blocks(s);
        break;
      case Op::kStore:
        ok = rewrite_all(s, true);
        break;
      case Op::kRefresh:
        ok = rewrite_all(s, false);
        break;
      case Op::kGetLink:
        ok = lookup(s, kKinds[0]);
        break;
      case Op::kCancel:
        ok = cancel(s);
        break;
    }
    if (commit_.step() != SQLITE_DONE) ok = fail(std::string("commit: ") + sqlite3_errmsg(db_));
    commit_.reset();
    return ok;
  }

 private:
  static sqlite3* open(const fs::path& file, bool full) {
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) die("sqlite open " + file.string());
    const std::string setup =
        std::string("PRAGMA journal_mode=WAL; PRAGMA synchronous=") + (full ? "FULL;" : "OFF;") +
        "CREATE TABLE IF NOT EXISTS state(k0 BLOB PRIMARY KEY, k1 BLOB NOT NULL, k2 BLOB NOT NULL,"
        " k3 BLOB NOT NULL, rec BLOB NOT NULL);"
        "CREATE UNIQUE INDEX IF NOT EXISTS state_owner ON state(k1);"
        "CREATE UNIQUE INDEX IF NOT EXISTS state_age ON state(k2);"
        "CREATE UNIQUE INDEX IF NOT EXISTS state_alt_owner ON state(k3);";
    char* err = nullptr;
    if (sqlite3_exec(db, setup.c_str(), nullptr, nullptr, &err) != SQLITE_OK)
      die(std::string("sqlite setup: ") + err);
    sqlite3_busy_timeout(db, 10000);
    return db;
  }

  // The three alternate keys as the state file composes them.
  struct Keys {
    std::uint8_t k1[63], k2[50], k3[65];
  };
  static Keys keys_of(const Bytes& r) {
    Keys k{};
    const std::uint8_t* p = r.data();
    auto cat = [p](std::uint8_t* out, std::initializer_list<Field> parts) {
      for (Field f : parts) {
        std::memcpy(out, p + f.offset, f.length);
        out += f.length;
      }
    };
    cat(k.k1, {{rec::kClass, 1}, rec::kOwner, rec::kKind, rec::kSessionId});
    cat(k.k2, {rec::kUpdatedDate, rec::kSessionId, rec::kKind});
    cat(k.k3, {{rec::kClass, 1}, rec::kOwner, {rec::kOwnerType, 1}, {rec::kOwnerDigit, 1}, rec::kKind,
               rec::kSessionId});
    return k;
  }

  bool insert(const Bytes& r) {
    const Keys k = keys_of(r);
    insert_.blob(1, r.data(), 65).blob(2, k.k1, 63).blob(3, k.k2, 50).blob(4, k.k3, 65).blob(5, r.data(), r.size());
    const int rc = insert_.step();
    insert_.reset();
    return rc == SQLITE_DONE || fail(std::string("insert: ") + sqlite3_errmsg(db_));
  }
  bool update(const Bytes& r) {
    const Keys k = keys_of(r);
    update_.blob(1, r.data(), r.size()).blob(2, k.k2, 50).blob(3, r.data(), 65);
    const int rc = update_.step();
    update_.reset();
    return (rc == SQLITE_DONE && sqlite3_changes(db_) == 1) || fail("update");
  }
  bool erase(const std::uint8_t* key) {
    delete_.blob(1, key, 65);
    const int rc = delete_.step();
    delete_.reset();
    return (rc == SQLITE_DONE && sqlite3_changes(db_) == 1) || fail("delete");
  }
  // Keyed read of one record by its prime key into record_.
  bool read(const std::uint8_t* key) {
    read_.blob(1, key, 65);
    bool ok = read_.step() == SQLITE_ROW;
    if (ok) copy_record(read_, 0);
    read_.reset();
    return ok || fail("read");
  }
  // The session's first record at or after the kind, with the lowest header.
  bool lookup(const Session& s, std::string_view kind) {
    std::uint8_t key[65] = {};
    std::memcpy(key, s.id.data(), 36);
    std::memcpy(key + 36, kind.data(), 6);
    lookup_.blob(1, key, 65);
    bool ok = lookup_.step() == SQLITE_ROW;
    if (ok) copy_record(lookup_, 0);
    lookup_.reset();
    if (!ok) return fail("lookup");
    if (text(record_.data(), rec::kSessionId) != s.id || text(record_.data(), rec::kKind) != kind)
      return fail("lookup found another record");
    return true;
  }
  void copy_record(Statement& st, int column) {
    std::size_t n = 0;
    const std::uint8_t* p = st.column(column, n);
    record_.assign(p, p + n);
  }

  bool create(const Session& s) {
    const Stamp now = local_stamp();
    if (!purge()) return false;
    if (!insert(record_of(s, kKinds[0], now))) return false;
    count_owner_sessions(s);
    return insert(record_of(s, kKinds[1], now)) && insert(record_of(s, kKinds[2], now));
  }
  // Backwards on the age key from the newest record updated before the cutoff.
  bool purge() {
    const std::string cutoff = purge_cutoff();
    std::uint8_t key[50] = {};
    std::memcpy(key, cutoff.data(), 8);
    purge_.blob(1, key, 50);
    std::vector<Bytes> stale;
    while (purge_.step() == SQLITE_ROW) {
      std::size_t n = 0;
      const std::uint8_t* k0 = purge_.column(0, n);
      stale.emplace_back(k0, k0 + n);
    }
    purge_.reset();
    for (const Bytes& k : stale) erase(k.data());
    return true;
  }
  // The owner's LINK records under the session's class, read one by one.
  int count_owner_sessions(const Session& s) {
    std::uint8_t key[63] = {};
    key[0] = 'A';
    put_text(key, {1, 20}, s.owner);
    std::memcpy(key + 21, kKinds[0].data(), 6);
    owners_.blob(1, key, 63);
    int count = 0;
    while (owners_.step() == SQLITE_ROW) {
      copy_record(owners_, 0);
      if (std::memcmp(record_.data() + rec::kOwner.offset, key + 1, 20) != 0) break;
      if (text(record_.data(), rec::kKind) == kKinds[0]) ++count;
    }
    owners_.reset();
    return count;
  }
  bool get_blocks(const Session& s) {
    if (!lookup(s, kKinds[1])) return false;
    std::memcpy(blocks_[0].data(), record_.data() + rec::kData.offset, kBlock);
    std::uint8_t key[65];
    std::memcpy(key, record_.data(), 65);
    std::memcpy(key + 36, kKinds[2].data(), 6);
    if (!read(key)) return false;
    std::memcpy(blocks_[1].data(), record_.data() + rec::kData.offset, kBlock);
    if (blocks_[0][0] != 'D' || blocks_[1][0] != 'E') return fail("blocks with other contents");
    std::memcpy(key + 36, kKinds[0].data(), 6);
    if (!read(key)) return false;
    std::memset(record_.data() + rec::kData.offset + 20300, ' ', 4700);
    stamp_update(record_, local_stamp());
    return update(record_);
  }
  bool rewrite_all(const Session& s, bool new_data) {
    const Stamp now = local_stamp();
    std::uint8_t key[65];
    for (std::size_t k = 0; k < kKinds.size(); ++k) {
      put_key(key, s, kKinds[k]);
      if (!read(key)) return false;
      if (new_data) {
        const Bytes fresh = record_of(s, kKinds[k], now);
        std::memcpy(record_.data() + rec::kData.offset, fresh.data() + rec::kData.offset, kBlock);
      }
      stamp_update(record_, now);
      if (!update(record_)) return false;
    }
    return true;
  }
  bool cancel(const Session& s) {
    for (std::string_view kind : kKinds)
      if (!lookup(s, kind) || !erase(record_.data())) return false;
    return true;
  }

  bool full_;
  sqlite3* db_;
  std::vector<std::unique_ptr<Statement>> statements_;
  Statement& prepare(const char* sql) { return *statements_.emplace_back(std::make_unique<Statement>(db_, sql)); }
  Statement& begin_ = prepare("BEGIN");
  Statement& commit_ = prepare("COMMIT");
  Statement& insert_ = prepare("INSERT INTO state(k0, k1, k2, k3, rec) VALUES(?1, ?2, ?3, ?4, ?5)");
  Statement& update_ = prepare("UPDATE state SET rec = ?1, k2 = ?2 WHERE k0 = ?3");
  Statement& delete_ = prepare("DELETE FROM state WHERE k0 = ?1");
  Statement& read_ = prepare("SELECT rec FROM state WHERE k0 = ?1");
  Statement& lookup_ = prepare("SELECT rec FROM state WHERE k0 >= ?1 ORDER BY k0 LIMIT 1");
  Statement& purge_ = prepare("SELECT k0 FROM state WHERE k2 < ?1 ORDER BY k2 DESC");
  Statement& owners_ = prepare("SELECT rec FROM state WHERE k1 >= ?1 ORDER BY k1");
  Bytes record_;
  std::array<Bytes, 2> blocks_{Bytes(kBlock), Bytes(kBlock)};
};

// --- GnuCOBOL -----------------------------------------------------------------------------

class CobolPeer : public Peer {
 public:
  using Program = int (*)(void*, void*, void*, void*, void*, void*, void*, void*);
  // `reopen`: the file is opened and closed around every operation.
  CobolPeer(const fs::path& file, Program program, bool reopen) : program_(program), reopen_(reopen) {
    static const bool ready = [] {
      cob_init(0, nullptr);
      return true;
    }();
    (void)ready;
    std::memset(path_, ' ', sizeof path_);
    const std::string p = file.string();
    if (p.size() > sizeof path_) die("path too long for the COBOL peer: " + p);
    std::memcpy(path_, p.data(), p.size());
    if (!call("OPEN")) die(std::string("GnuCOBOL open: status ") + std::string(status_, 2));
    if (reopen_) call("CLOSE");
  }
  ~CobolPeer() override {
    if (!reopen_) call("CLOSE");
  }
  const char* name() const override { return reopen_ ? "GnuCOBOL o/c" : "GnuCOBOL"; }

  bool run(Op op, const Session& s) override {
    if (!reopen_) return run_open(op, s);
    if (!call("OPEN")) return false;
    const bool ok = run_open(op, s);
    return call("CLOSE") && ok;
  }

 private:
  bool run_open(Op op, const Session& s) {
    put_key(record_.data(), s, kKinds[0]);
    switch (op) {
      case Op::kNew:
      case Op::kStore:
        prepare_data(s);
        return call(op == Op::kNew ? "NEW" : "STORE");
      case Op::kGetBlocks:
        blocks_[0][0] = blocks_[1][0] = ' ';
        if (!call("GETSTD")) return false;
        return (blocks_[0][0] == 'D' && blocks_[1][0] == 'E') || fail("blocks with other contents");
      case Op::kRefresh:
        return call("LAST");
      case Op::kGetLink:
        put_text(record_.data() + rec::kData.offset, link::kOwner, "");
        if (!call("GETLINK")) return false;
        return text(record_.data() + rec::kData.offset, link::kOwner).substr(0, s.owner.size()) == s.owner ||
               fail("link data of another owner");
      case Op::kCancel:
        return call("CANCEL");
    }
    return false;
  }

  void prepare_data(const Session& s) {
    const Bytes area = link_area(s, 0, 0, false);
    std::memcpy(record_.data() + rec::kData.offset, area.data(), kBlock);
    std::memset(blocks_[0].data(), 'D', kBlock);
    std::memset(blocks_[1].data(), 'E', kBlock);
  }
  bool call(const char* op) {
    char code[8];
    std::memset(code, ' ', sizeof code);
    std::memcpy(code, op, std::strlen(op));
    const Stamp now = local_stamp();
    std::memcpy(stamp_, now.date, 8);
    std::memcpy(stamp_ + 8, now.time, 8);
    std::memcpy(cutoff_, purge_cutoff().data(), 8);
    program_(code, record_.data(), blocks_[0].data(), blocks_[1].data(), stamp_, cutoff_, path_, status_);
    if (status_[0] != '0' || status_[1] != '0') return fail("file status " + std::string(status_, 2));
    return true;
  }

  Program program_;
  bool reopen_;
  Bytes record_ = Bytes(rec::kLength, ' ');
  std::array<Bytes, 2> blocks_{Bytes(kBlock), Bytes(kBlock)};
  char stamp_[16] = {};
  char cutoff_[8] = {};
  char path_[256] = {};
  char status_[2] = {};
};

// --- raw pread/pwrite ---------------------------------------------------------------------

// Every record read is one pread of its slot, every write or rewrite one
// pwrite of it, every delete one pwrite of the slot's 4-byte header.
class RawPeer : public Peer {
 public:
  RawPeer(const fs::path& file, std::size_t sessions, bool fill) : slots_(3 * (sessions + kRoadSlots)) {
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) die("cannot open " + file.string());
    if (fill) {
      std::memset(slot_.data(), 'r', slot_.size());
      for (std::size_t i = 0; i < slots_; ++i) write_slot(i);
    }
  }
  ~RawPeer() override { ::close(fd_); }
  const char* name() const override { return "raw"; }

  bool run(Op op, const Session& s) override {
    const std::size_t first = 3 * s.slot;
    bool ok = true;
    switch (op) {
      case Op::kNew:  // the owner scan reads the new LINK record and the one after it
        ok = read_slot(first) && read_slot(first + 1) && write_slot(first) && write_slot(first + 1) &&
             write_slot(first + 2);
        break;
      case Op::kGetBlocks:
        ok = read_slot(first + 1) && read_slot(first + 2) && read_slot(first) && write_slot(first);
        break;
      case Op::kStore:
      case Op::kRefresh:
        for (std::size_t k = 0; k < 3 && ok; ++k) ok = read_slot(first + k) && write_slot(first + k);
        break;
      case Op::kGetLink:
        ok = read_slot(first);
        break;
      case Op::kCancel:
        for (std::size_t k = 0; k < 3 && ok; ++k) ok = read_slot(first + k) && mark_deleted(first + k);
        break;
    }
    return ok || fail("short read or write");
  }

 private:
  static off_t at(std::size_t slot) { return static_cast<off_t>(128 + slot * rec::kSlot); }
  bool read_slot(std::size_t i) {
    return ::pread(fd_, slot_.data(), slot_.size(), at(i)) == static_cast<ssize_t>(slot_.size());
  }
  bool write_slot(std::size_t i) {
    return ::pwrite(fd_, slot_.data(), slot_.size(), at(i)) == static_cast<ssize_t>(slot_.size());
  }
  bool mark_deleted(std::size_t i) { return ::pwrite(fd_, slot_.data(), 4, at(i)) == 4; }

  int fd_ = -1;
  std::size_t slots_;
  Bytes slot_ = Bytes(rec::kSlot);
};

// --- the run's directory and its peers ----------------------------------------------------

constexpr std::array<const char*, 5> kPeerNames = {"kestrilo", "sqlite", "gnucobol", "gnucobol-oc", "raw"};
constexpr std::size_t kPeers = kPeerNames.size();

struct Stores {
  fs::path root;
  fs::path kestrilo_dir() const { return root / "kestrilo"; }
  fs::path sqlite_file() const { return root / "sqlite" / "state.db"; }
  fs::path sqlite_full_file() const { return root / "sqlite-full" / "state.db"; }
  fs::path cobol_file() const { return root / "gnucobol" / "STATE.DAT"; }
  fs::path cobol_reopen_file() const { return root / "gnucobol-oc" / "STATE.DAT"; }
  fs::path raw_file() const { return root / "raw" / "state.raw"; }

  void make() const {
    for (const char* p : kPeerNames) fs::create_directories(root / p);
    std::ofstream(root / "KAZWRK.INI") << "KAZWRK=" << kestrilo_dir().string() << "\n";
  }
};

std::unique_ptr<Peer> open_peer(std::string_view which, const Stores& st, std::size_t sessions, bool fresh) {
  if (which == "kestrilo") return std::make_unique<KestriloPeer>();
  if (which == "sqlite") return std::make_unique<SqlitePeer>(st.sqlite_file());
  if (which == "sqlite-full") {
    fs::create_directories(st.sqlite_full_file().parent_path());
    return std::make_unique<SqlitePeer>(st.sqlite_full_file(), true);
  }
  if (which == "gnucobol") return std::make_unique<CobolPeer>(st.cobol_file(), peer_indexed, false);
  if (which == "gnucobol-oc") return std::make_unique<CobolPeer>(st.cobol_reopen_file(), peer_indexed_reopen, true);
  if (which == "raw") return std::make_unique<RawPeer>(st.raw_file(), sessions, fresh);
  die("no peer " + std::string(which));
}

// --- measuring ----------------------------------------------------------------------------

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Per peer: the samples of each operation and of the whole road.
struct RoadTimes {
  std::array<std::vector<double>, 6> op;
  std::vector<double> road;
};

void one_road(Peer& p, const Session& s, RoadTimes* times) {
  double total = 0;
  for (std::size_t k = 0; k < kRoad.size(); ++k) {
    const auto t0 = Clock::now();
    if (!p.run(kRoad[k], s))
      die(std::string(p.name()) + " " + kOpNames[k] + " failed for " + s.id + ": " + p.why());
    const double us = micros(Clock::now() - t0);
    p.tidy(kRoad[k]);
    total += us;
    if (times != nullptr) times->op[k].push_back(us);
  }
  if (times != nullptr) times->road.push_back(total);
}

// --- child processes ----------------------------------------------------------------------

std::string self_path() {
  std::array<char, 4096> buf{};
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) die("cannot find the program's own path");
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Runs a shell command and returns its standard output.
std::string output_of(const std::string& command) {
  FILE* f = ::popen(command.c_str(), "r");
  if (f == nullptr) die("cannot run " + command);
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), f)) out.append(buf.data(), n);
  if (::pclose(f) != 0) die("failed: " + command);
  return out;
}

// --- system calls per road ----------------------------------------------------------------

// strace -c: "% time seconds usecs/call calls [errors] syscall" rows
// between two dashed lines.
std::map<std::string, long> strace_counts(const fs::path& file) {
  std::map<std::string, long> calls;
  std::ifstream in(file);
  std::string line;
  int dashes = 0;
  while (std::getline(in, line)) {
    if (line.rfind("------", 0) == 0) {
      ++dashes;
      continue;
    }
    if (dashes != 1) continue;
    std::istringstream row(line);
    std::vector<std::string> cols;
    for (std::string c; row >> c;) cols.push_back(c);
    if (cols.size() < 5) continue;
    calls[cols.back()] += std::stol(cols[3]);
  }
  return calls;
}

struct SyscallCount {
  double per_road = 0;
  std::vector<std::pair<std::string, double>> top;
};

// `env`: settings for the traced program ("KESTRILO_DURABLE=1 "), or "".
SyscallCount count_syscalls(const std::string& self, const std::string& peer, const Stores& st,
                            std::size_t sessions, std::size_t roads, const std::string& env = "") {
  auto run = [&](std::size_t n) {
    const fs::path out = st.root / ("strace-" + peer + "-" + std::to_string(n) + ".txt");
    output_of(env + "strace -f -c -o " + quoted(out.string()) + " " + quoted(self) + " --child-roads " + peer +
              " --roads " + std::to_string(n) + " --sessions " + std::to_string(sessions) + " --stores " +
              quoted(st.root.string()));
    return strace_counts(out);
  };
  const auto base = run(0), with = run(roads);
  SyscallCount c;
  for (const auto& [call, n] : with) {
    const auto b = base.find(call);
    const double per = static_cast<double>(n - (b == base.end() ? 0 : b->second)) / static_cast<double>(roads);
    if (per <= 0) continue;
    c.per_road += per;
    c.top.emplace_back(call, per);
  }
  std::sort(c.top.begin(), c.top.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return c;
}

int child_roads(const std::string& peer, const Stores& st, std::size_t sessions, std::size_t roads) {
  fs::current_path(st.root);
  auto p = open_peer(peer, st, sessions, false);
  for (std::size_t r = 0; r < roads; ++r) one_road(*p, road_session('S', r, sessions), nullptr);
  return 0;
}

// --- the durable mode ----------------------------------------------------------------------

// KESTRILO_DURABLE is read once per process: the durable KESTRILO runs in a
// child of its own, on stores of its own, beside SQLite with
// synchronous=FULL (WAL). Prints one line per operation and one for the
// road: the two medians.
int child_durable(const Stores& st, std::size_t sessions, std::size_t samples) {
  const char* durable = std::getenv("KESTRILO_DURABLE");
  if (durable == nullptr || std::string_view(durable) != "1") die("the durable child runs with KESTRILO_DURABLE=1");
  st.make();
  fs::current_path(st.root);
  std::vector<std::unique_ptr<Peer>> peers;
  for (const char* p : {"kestrilo", "sqlite-full"}) peers.push_back(open_peer(p, st, sessions, true));
  for (auto& p : peers)
    for (std::size_t i = 0; i < sessions; ++i) run_or_die(*p, Op::kNew, stored_session(i));
  std::vector<RoadTimes> times(peers.size());
  const std::size_t warmup = std::max<std::size_t>(2, samples / 10);
  for (std::size_t r = 0; r < warmup + samples; ++r)
    for (std::size_t p = 0; p < peers.size(); ++p)
      one_road(*peers[p], road_session('R', r, sessions), r < warmup ? nullptr : &times[p]);
  peers.clear();
  KESTRILO32_TERMINATE();
  for (std::size_t k = 0; k <= kRoad.size(); ++k) {
    auto m = [&](const RoadTimes& t) { return median(k < kRoad.size() ? t.op[k] : t.road); };
    std::printf("%zu %.3f %.3f\n", k, m(times[0]), m(times[1]));
  }
  return 0;
}

// --- thread and process scaling -----------------------------------------------------------

// One process's share: `threads` threads, each on its own sessions (those
// whose number leaves its remainder), running `op` from the start moment
// for `seconds`; prints the operations done. "raw-getkazstd" and
// "raw-getlinkdata" do the raw peer's reads and writes of the operation
// instead: what the machine itself gives the same pattern.
int child_scale(const std::string& op, std::size_t threads, std::size_t part, std::size_t parts,
                std::int64_t start_ns, double seconds, const Stores& st, std::size_t sessions) {
  fs::current_path(st.root);
  const auto start = std::chrono::system_clock::time_point(std::chrono::nanoseconds(start_ns));
  const auto stop = start + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                std::chrono::duration<double>(seconds));
  std::vector<long> done(threads, 0);
  std::atomic<bool> failed{false};
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const std::size_t stride = parts * threads, mine = part * threads + t;
      std::vector<Session> own;
      for (std::size_t i = mine; i < sessions; i += stride) own.push_back(stored_session(i));
      if (own.empty()) own.push_back(stored_session(mine % sessions));
      if (op.rfind("raw-", 0) == 0) {
        RawPeer raw(st.raw_file(), sessions, false);
        // As below: getkazstd goes round the thread's sessions, getlinkdata stays on the first.
        const bool blocks = op == "raw-getkazstd";
        std::this_thread::sleep_until(start);
        long n = 0;
        for (; std::chrono::system_clock::now() < stop; ++n) {
          const Session& s = own[blocks ? static_cast<std::size_t>(n) % own.size() : 0];
          if (!raw.run(blocks ? Op::kGetBlocks : Op::kGetLink, s)) return failed.store(true);
        }
        done[t] = n;
        return;
      }
      KestriloPeer k;
      if (op == "road") {
        // Whole roads of new sessions of the thread's own (the number of
        // the thread among all in the high digits), each ended cancelled.
        std::this_thread::sleep_until(start);
        long n = 0;
        for (; std::chrono::system_clock::now() < stop; ++n) {
          const Session s = road_session('W', (std::uint64_t{mine} << 40) | static_cast<std::uint64_t>(n), sessions);
          for (std::size_t k2 = 0; k2 < kRoad.size(); ++k2) {
            if (!k.run(kRoad[k2], s)) return failed.store(true);
            k.tidy(kRoad[k2]);
          }
        }
        done[t] = n;
        return;
      }
      // getlinkdata works on the session of the thread's last getkazstd.
      if (!k.get_blocks(own[0])) return failed.store(true);
      k.free_handed_out();
      std::this_thread::sleep_until(start);
      long n = 0;
      while (std::chrono::system_clock::now() < stop) {
        if (op == "getkazstd") {
          if (!k.get_blocks(own[static_cast<std::size_t>(n) % own.size()])) return failed.store(true);
          k.free_handed_out();
        } else if (!k.run(Op::kGetLink, own[0])) {
          return failed.store(true);
        }
        ++n;
      }
      done[t] = n;
    });
  }
  for (auto& th : pool) th.join();
  if (failed) die("a " + op + " request failed while scaling");
  long total = 0;
  for (long n : done) total += n;
  std::printf("%ld\n", total);
  return 0;
}

// Operations per second of `procs` processes with `threads` threads each.
double scale_run(const std::string& self, const std::string& op, std::size_t procs, std::size_t threads,
                 double seconds, const Stores& st, std::size_t sessions) {
  const auto start = std::chrono::system_clock::now() + std::chrono::milliseconds(300 + 50 * procs);
  const std::int64_t start_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
  std::vector<FILE*> kids;
  for (std::size_t p = 0; p < procs; ++p) {
    const std::string cmd = quoted(self) + " --child-scale " + op + " --threads " + std::to_string(threads) +
                            " --part " + std::to_string(p) + " --parts " + std::to_string(procs) + " --start " +
                            std::to_string(start_ns) + " --seconds " + std::to_string(seconds) + " --sessions " +
                            std::to_string(sessions) + " --stores " + quoted(st.root.string());
    FILE* f = ::popen(cmd.c_str(), "r");
    if (f == nullptr) die("cannot start " + cmd);
    kids.push_back(f);
  }
  long total = 0;
  bool ok = true;
  for (FILE* f : kids) {
    long n = 0;
    if (std::fscanf(f, "%ld", &n) != 1) ok = false;
    if (::pclose(f) != 0) ok = false;
    total += n;
  }
  if (!ok) die("a scaling process failed (" + op + ")");
  return static_cast<double>(total) / seconds;
}

// --- the report ---------------------------------------------------------------------------

std::string machine() {
  std::string cpu = "unknown cpu";
  std::ifstream info("/proc/cpuinfo");
  for (std::string line; std::getline(info, line);)
    if (line.rfind("model name", 0) == 0) {
      cpu = line.substr(line.find(':') + 2);
      break;
    }
  utsname u{};
  ::uname(&u);
  return cpu + ", " + std::to_string(std::thread::hardware_concurrency()) + " cpus, " + u.sysname + " " +
         u.release;
}

std::string utc_now() {
  const std::time_t t = std::time(nullptr);
  std::tm g{};
  gmtime_r(&t, &g);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &g);
  return buf;
}

struct Options {
  std::size_t sessions = 1000;
  std::size_t samples = 300;
  std::size_t roads_traced = 50;
  double scale_seconds = 1.0;
  bool quick = false;
  bool no_strace = false;
  bool keep = false;
  std::string dir;
  std::string stores;  // a child's: the parent's stores
  // child modes
  std::string child_roads, child_scale;
  bool child_durable = false;
  std::size_t roads = 0, threads = 1, part = 0, parts = 1;
  std::int64_t start_ns = 0;
};

int parent(const Options& o) {
  const std::string self = self_path();
  Stores st;
  {
    const fs::path base = o.dir.empty() ? fs::temp_directory_path() : fs::path(o.dir);
    std::string tmpl = (base / "kestrilo-road-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) die("cannot make a directory under " + base.string());
    st.root = tmpl;
  }
  if (!o.keep) g_stores_to_remove = st.root;
  st.make();
  fs::current_path(st.root);

  std::printf("road benchmark: %zu sessions in each store, %zu roads, %s\n", o.sessions, o.samples,
              utc_now().c_str());
  std::printf("machine: %s\n\n", machine().c_str());

  std::vector<std::unique_ptr<Peer>> peers;
  for (const char* p : kPeerNames) peers.push_back(open_peer(p, st, o.sessions, true));
  for (auto& p : peers) {
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < o.sessions; ++i) run_or_die(*p, Op::kNew, stored_session(i));
    std::printf("filled %-13s %zu sessions in %.1f s\n", p->name(), o.sessions, micros(Clock::now() - t0) / 1e6);
  }

  // The peers take turns road by road, so that drift of the machine falls on all alike.
  std::vector<RoadTimes> times(peers.size());
  const std::size_t warmup = std::max<std::size_t>(2, o.samples / 10);
  for (std::size_t r = 0; r < warmup + o.samples; ++r)
    for (std::size_t p = 0; p < peers.size(); ++p)
      one_road(*peers[p], road_session('R', r, o.sessions), r < warmup ? nullptr : &times[p]);
  std::vector<std::string> names;
  for (auto& p : peers) names.emplace_back(p->name());
  peers.clear();  // the files are closed before other processes use them
  KESTRILO32_TERMINATE();  // and the library's opens kept for reuse are ended

  // One markdown table: the medians of each peer, then KESTRILO's ratio to each other peer.
  std::printf("\nmedians in microseconds; x = KESTRILO / peer\n\n");
  std::string head = "| operation            |", rule = "|----------------------|";
  for (const std::string& n : names) {
    char cell[32];
    std::snprintf(cell, sizeof cell, " %14s |", n.c_str());
    head += cell;
    rule += "---------------:|";
  }
  for (std::size_t p = 1; p < kPeers; ++p) {
    char cell[32];
    std::snprintf(cell, sizeof cell, " %14s |", ("x " + names[p]).c_str());
    head += cell;
    rule += "---------------:|";
  }
  std::printf("%s\n%s\n", head.c_str(), rule.c_str());
  std::array<std::array<double, kPeers>, 7> med{};
  auto row = [&](const char* name, const std::array<double, kPeers>& m) {
    std::printf("| %-20s |", name);
    for (double v : m) std::printf(" %14.1f |", v);
    for (std::size_t p = 1; p < kPeers; ++p) std::printf(" %13.2fx |", m[0] / m[p]);
    std::printf("\n");
  };
  for (std::size_t k = 0; k < kRoad.size(); ++k) {
    for (std::size_t p = 0; p < kPeers; ++p) med[k][p] = median(times[p].op[k]);
    row(kOpNames[k], med[k]);
  }
  for (std::size_t p = 0; p < kPeers; ++p) med[6][p] = median(times[p].road);
  row("road (sum)", med[6]);

  // The durable mode, in a child (the variable is read once per process).
  const Stores durable_stores{st.root / "durable"};
  std::printf("\ndurable mode (KESTRILO_DURABLE=1) beside SQLite synchronous=FULL, WAL; medians in microseconds\n\n");
  double durable_road_over_full = -1;
  {
    const std::string out =
        output_of("KESTRILO_DURABLE=1 " + quoted(self) + " --child-durable --sessions " + std::to_string(o.sessions) +
                  " --samples " + std::to_string(o.samples) + " --stores " + quoted(durable_stores.root.string()));
    std::printf("| operation            |       KESTRILO | KESTRILO durable |    SQLite FULL |   x KESTRILO | x SQLite FULL |\n");
    std::printf("|----------------------|---------------:|-----------------:|---------------:|-------------:|--------------:|\n");
    std::istringstream lines(out);
    std::size_t k = 0;
    double durable = 0, full = 0;
    while (lines >> k >> durable >> full && k <= kRoad.size()) {
      const double plain = med[k][0];
      if (k == kRoad.size()) durable_road_over_full = durable / full;
      std::printf("| %-20s | %14.1f | %16.1f | %14.1f | %11.2fx | %12.2fx |\n", k < kRoad.size() ? kOpNames[k] : "road (sum)",
                  plain, durable, full, durable / plain, durable / full);
    }
  }

  double kestrilo_calls = -1, kestrilo_durable_syncs = -1;
  // strace may be absent, or refused by the machine (no ptrace in some containers).
  const bool have_strace = !o.no_strace && std::system("strace -f -c -o /dev/null true >/dev/null 2>&1") == 0;
  if (have_strace) {
    std::printf("\nsystem calls per road (strace -c -f, %zu roads less none)\n\n", o.roads_traced);
    for (const char* p : kPeerNames) {
      const SyscallCount c = count_syscalls(self, p, st, o.sessions, o.roads_traced);
      if (std::string_view(p) == "kestrilo") kestrilo_calls = c.per_road;
      std::string top;
      for (std::size_t i = 0; i < c.top.size() && i < 6; ++i) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s%s %.1f", i ? ", " : "", c.top[i].first.c_str(), c.top[i].second);
        top += buf;
      }
      std::printf("  %-12s %7.1f   %s\n", p, c.per_road, top.c_str());
    }
    // The durable mode: its syncs per road, beside SQLite FULL's.
    for (const char* p : {"kestrilo", "sqlite-full"}) {
      const SyscallCount c =
          count_syscalls(self, p, durable_stores, o.sessions, o.roads_traced, "KESTRILO_DURABLE=1 ");
      double syncs = 0;
      for (const auto& [call, n] : c.top)
        if (call == "fdatasync" || call == "fsync") syncs += n;
      if (std::string_view(p) == "kestrilo") kestrilo_durable_syncs = syncs;
      std::printf("  %-12s %7.1f   of them fdatasync/fsync %.1f (durable mode)\n", p, c.per_road, syncs);
    }
  } else {
    std::printf("\nsystem calls per road: not counted (no strace, or strace cannot trace here)\n");
  }

  std::printf("\nscaling on one state directory, %.2f s per point (operations per second, x = against 1)\n\n",
              o.scale_seconds);
  static constexpr std::array<const char*, 4> kScaled = {"getkazstd", "getlinkdata", "raw-getkazstd",
                                                          "raw-getlinkdata"};
  std::printf("|              |");
  for (const char* op : kScaled) std::printf(" %15s/s |      x |", op);
  std::printf("\n|--------------|");
  for (std::size_t i = 0; i < kScaled.size(); ++i) std::printf("------------------:|-------:|");
  std::printf("\n");
  std::map<std::string, double> one, scale;
  auto point = [&](const std::string& label, std::size_t procs, std::size_t threads) {
    std::printf("| %-12s |", label.c_str());
    for (const char* op : kScaled) {
      const double v = scale_run(self, op, procs, threads, o.scale_seconds, st, o.sessions);
      if (procs * threads == 1) one[op] = v;
      scale[label + op] = v / one[op];
      std::printf(" %17.0f | %5.2fx |", v, v / one[op]);
    }
    std::printf("\n");
    std::fflush(stdout);
  };
  // A first, discarded round: the first point would otherwise also pay for cold caches.
  for (const char* op : kScaled) scale_run(self, op, 1, 1, o.scale_seconds / 4, st, o.sessions);
  for (std::size_t t : {1, 2, 4, 8}) point(std::to_string(t) + (t == 1 ? " thread" : " threads"), 1, t);
  for (std::size_t p : {2, 4}) point(std::to_string(p) + " processes", p, 1);

  // Whole roads (a new session to its cancel) of processes side by side on
  // one pair, each on sessions of its own: a request holds the writers'
  // lock from its first change to its close, so these scale only by what
  // lies outside that lock.
  std::printf("\nwhole roads from several processes on one pair, %.2f s per point\n\n", o.scale_seconds);
  std::printf("| processes |   roads/s |      x |\n|----------:|----------:|-------:|\n");
  double roads_one = 0;
  for (std::size_t p : {1, 2, 4, 8}) {
    const double v = scale_run(self, "road", p, 1, o.scale_seconds, st, o.sessions);
    if (p == 1) roads_one = v;
    scale["road" + std::to_string(p)] = v / roads_one;
    std::printf("| %9zu | %9.0f | %5.2fx |\n", p, v, v / roads_one);
    std::fflush(stdout);
  }

  // The goals set for later work, shown beside what this run measured.
  std::printf("\ngoals (not tested here, only shown)\n");
  auto goal = [](const char* what, double value, const char* limit, bool met) {
    std::printf("  %-44s %8.2f %-8s %s\n", what, value, limit, met ? "met" : "not met");
  };
  goal("road / SQLite road", med[6][0] / med[6][1], "<= 0.35", med[6][0] / med[6][1] <= 0.35);
  goal("road / GnuCOBOL road (kept open)", med[6][0] / med[6][2], "<= 0.5", med[6][0] / med[6][2] <= 0.5);
  goal("road / GnuCOBOL road (o/c)", med[6][0] / med[6][3], "<= 1.0", med[6][0] / med[6][3] <= 1.0);
  goal("road / raw road", med[6][0] / med[6][4], "<= 1.5", med[6][0] / med[6][4] <= 1.5);
  if (durable_road_over_full >= 0)
    goal("durable road / SQLite FULL road", durable_road_over_full, "<= 0.8", durable_road_over_full <= 0.8);
  if (kestrilo_durable_syncs >= 0)
    goal("syncs per durable road", kestrilo_durable_syncs, "<= 5", kestrilo_durable_syncs <= 5);
  if (kestrilo_calls >= 0) goal("system calls per road", kestrilo_calls, "<= 40", kestrilo_calls <= 40);
  goal("4 threads getkazstd / 1 thread", scale["4 threadsgetkazstd"], ">= 3.5", scale["4 threadsgetkazstd"] >= 3.5);
  goal("4 processes getkazstd / 1 process", scale["4 processesgetkazstd"], ">= 3",
       scale["4 processesgetkazstd"] >= 3);
  goal("whole roads, 8 processes / 1 process", scale["road8"], ">= 2.5", scale["road8"] >= 2.5);

  if (!o.keep) {
    std::error_code ec;
    fs::current_path(st.root.parent_path(), ec);
    fs::remove_all(st.root, ec);
  } else {
    std::printf("\nstores kept in %s\n", st.root.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{"The road through KESTRILO32 beside SQLite, a GnuCOBOL indexed file and raw pread/pwrite"};
  app.add_option("--sessions", o.sessions, "sessions in each store (1000; 50000 for growth)")->check(CLI::PositiveNumber);
  app.add_option("--samples", o.samples, "roads measured per peer")->check(CLI::PositiveNumber);
  app.add_option("--traced-roads", o.roads_traced, "roads run under strace per peer")->check(CLI::PositiveNumber);
  app.add_option("--scale-seconds", o.scale_seconds, "seconds per scaling point")->check(CLI::PositiveNumber);
  app.add_flag("--quick", o.quick, "tiny counts: a smoke run that checks every path");
  app.add_flag("--no-strace", o.no_strace, "do not count system calls");
  app.add_flag("--keep", o.keep, "keep the stores after the run");
  app.add_option("--dir", o.dir, "directory for the stores (default: the temporary directory)");
  // The program starts itself for the system-call counts and the scaling.
  auto* child = app.add_option_group("");
  child->add_option("--stores", o.stores);
  child->add_option("--child-roads", o.child_roads);
  child->add_option("--child-scale", o.child_scale);
  child->add_flag("--child-durable", o.child_durable);
  child->add_option("--roads", o.roads);
  child->add_option("--threads", o.threads);
  child->add_option("--part", o.part);
  child->add_option("--parts", o.parts);
  child->add_option("--start", o.start_ns);
  child->add_option("--seconds", o.scale_seconds);
  CLI11_PARSE(app, argc, argv);

  try {
    if (o.child_durable) return child_durable(Stores{o.stores}, o.sessions, o.samples);
    if (!o.child_roads.empty() || !o.child_scale.empty()) {
      const Stores st{o.stores};
      if (!o.child_roads.empty()) return child_roads(o.child_roads, st, o.sessions, o.roads);
      return child_scale(o.child_scale, o.threads, o.part, o.parts, o.start_ns, o.scale_seconds, st, o.sessions);
    }
    if (o.quick) {
      if (app.count("--sessions") == 0) o.sessions = 20;
      if (app.count("--samples") == 0) o.samples = 5;
      if (app.count("--traced-roads") == 0) o.roads_traced = 3;
      if (app.count("--scale-seconds") == 0) o.scale_seconds = 0.05;
    }
    return parent(o);
  } catch (const std::exception& e) {
    die(e.what());
  }
}
