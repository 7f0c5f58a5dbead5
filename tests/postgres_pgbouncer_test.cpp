// The store behind PgBouncer (tests/support/pgbouncer.sh) in front of a
// server of the test's own (tests/support/postgres_server.sh):
//
// - session mode: sessions' whole roads from several threads, then again
//   after the library has connected anew, on server connections that
//   other clients left (PgBouncer resets them with DISCARD ALL);
// - transaction mode with unnamed statements (any version), and with
//   PgBouncer 1.21 or later and max_prepared_statements: the same;
// - transaction mode on any version: whatever a request answers, its
//   session is there whole when it answered 0 and absent when it did not.
//   Before 1.21 PgBouncer hands one server connection to several clients
//   with the statements that another client prepared on it, and the
//   library's prepares fail there;
// - a refused startup parameter (`options`) named as the open's cause.
//
// The store is read back at the end on a direct connection to the server.
// The tests run where KESTRILO_POSTGRES names a server (the PostgreSQL pass
// of scripts/test) and skip, saying why, where PgBouncer is not installed.
#if defined(KESTRILO_POSTGRES_SUPPORT)

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_handler.h"
#include "platform/os/host_os.h"
#include "platform/postgres/postgres.h"
#include "tests/support/own_pgbouncer.h"
#include "tests/support/own_postgres_server.h"
#include "tests/support/set_state_support.h"

namespace kestrilo::testing::set {
namespace {

// A server of the test's own, removed with the object.
class OwnServer {
 public:
  OwnServer() : s_(start_postgres_server()) {}
  ~OwnServer() {
    if (!s_.dir.empty()) postgres_server("remove " + s_.dir);
  }
  OwnServer(const OwnServer&) = delete;
  OwnServer& operator=(const OwnServer&) = delete;
  bool started() const { return !s_.conninfo.empty(); }
  const std::string& conninfo() const { return s_.conninfo; }
  std::string port() const {
    const auto at = s_.conninfo.find("port=") + 5;
    return s_.conninfo.substr(at, s_.conninfo.find(' ', at) - at);
  }

 private:
  StartedServer s_;
};

// The store's settings for the test's scope: the given connection string,
// the default schema (PgBouncer passes no `options` on), a pool of 4.
// Setting them makes every thread connect anew at its next open.
// With `unnamed`, every statement goes out unnamed with its SQL.
class SettingsScope {
 public:
  explicit SettingsScope(const std::string& conninfo, bool unnamed = false)
      : previous_(postgres::hooks::set_settings(settings(conninfo, unnamed))) {}
  ~SettingsScope() { postgres::hooks::set_settings(previous_); }
  static void connect_anew(const std::string& conninfo, bool unnamed = false) {
    postgres::hooks::set_settings(settings(conninfo, unnamed));
  }
  static postgres::Settings settings(const std::string& conninfo, bool unnamed, const std::string& options = "") {
    postgres::Settings s{conninfo, options};
    s.connect_timeout_s = 3;
    s.statement_timeout_ms = 3000;
    s.pool_size = 4;
    s.unnamed_statements = unnamed;
    return s;
  }

 private:
  std::optional<postgres::Settings> previous_;
};

constexpr int kThreads = 4;
constexpr int kRoadsPerThread = 4;

// A thread's two caller blocks, filled with a pattern of its own.
struct Blocks {
  explicit Blocks(int w)
      : kazstd(kBlock, static_cast<std::uint8_t>('a' + w)), kazst2(kBlock, static_cast<std::uint8_t>('A' + w)) {}
  CallerBlock kazstd, kazst2;
};

std::string owner_of(int w) { return "BOUNCER-" + std::to_string(w); }

// Stores the session from the caller's blocks, as a new one when `create`.
std::int32_t store(const std::string& id, int w, const Blocks& b, bool create) {
  LinkArea link = LinkArea().owner(owner_of(w)).limit("000000099");
  if (create) link.new_session();
  link.kazstd(b.kazstd.address(), kBlock).kazst2(b.kazst2.address());
  Param p("setvortandata", id);
  std::memcpy(p.data() + param::kDataArea.offset, link.bytes().data(), kBlock);
  p.call();
  return p.rc();
}

// The return code of a request on the session.
std::int32_t answer(std::string_view function, const std::string& id) {
  Param p(function, id);
  p.call();
  return p.rc();
}

// A session's road; what went wrong, or "" when every answer was right.
// The session stays when `cancel` is false.
std::string road(unsigned n, int w, const Blocks& b, bool cancel) {
  const std::string id = session_id(n);
  auto failed = [&](const std::string& step, std::int32_t rc) {
    return "session " + std::to_string(n) + ": " + step + " answered " + std::to_string(rc);
  };
  if (std::int32_t rc = store(id, w, b, true); rc != 0) return failed("setvortandata (new)", rc);
  Param g("getkazstd", id);
  g.call();
  if (g.rc() != 0) return failed("getkazstd", g.rc());
  const std::uint32_t a1 = g.number(param::kFirstBlockAddress), a2 = g.number(param::kSecondBlockAddress);
  const bool same = a1 != 0 && a2 != 0 && std::memcmp(os::address_pointer(a1), b.kazstd.data(), kBlock) == 0 &&
                    std::memcmp(os::address_pointer(a2), b.kazst2.data(), kBlock) == 0;
  os::global_free(g.number(param::kFirstBlockHandle));
  os::global_free(g.number(param::kSecondBlockHandle));
  if (!same) return "session " + std::to_string(n) + ": getkazstd gave other blocks";
  if (std::int32_t rc = store(id, w, b, false); rc != 0) return failed("setvortandata (store)", rc);
  if (std::int32_t rc = answer("setvortandataLast", id); rc != 0) return failed("setvortandataLast", rc);
  Param l("getlinkdata", id);
  l.call();
  if (l.rc() != 0) return failed("getlinkdata", l.rc());
  if (l.link_text(link::kOwner).rfind(owner_of(w), 0) != 0) return "session " + std::to_string(n) + ": other link data";
  if (cancel)
    if (std::int32_t rc = answer("cancelsession", id); rc != 0) return failed("cancelsession", rc);
  return {};
}

unsigned session_number(int round, int w, int i) {
  return static_cast<unsigned>(round * 1000 + w * 100 + i);
}

// kThreads threads walk their roads, twice, the library connecting anew
// in between; each thread's last road of each round keeps its session.
std::vector<std::string> walk_twice(const std::string& conninfo, const std::vector<std::unique_ptr<Blocks>>& blocks,
                                    bool unnamed = false) {
  std::mutex mu;
  std::vector<std::string> faults;
  for (int round = 0; round < 2; ++round) {
    if (round == 1) SettingsScope::connect_anew(conninfo, unnamed);
    std::vector<std::thread> threads;
    for (int w = 0; w < kThreads; ++w)
      threads.emplace_back([&, w, round] {
        for (int i = 0; i < kRoadsPerThread; ++i) {
          const std::string fault = road(session_number(round, w, i), w, *blocks[static_cast<std::size_t>(w)],
                                         i + 1 < kRoadsPerThread);
          if (!fault.empty()) {
            std::lock_guard lock(mu);
            faults.push_back(fault);
            return;
          }
        }
      });
    for (auto& t : threads) t.join();
  }
  return faults;
}

// The kept sessions, read on the direct connection: each whole, with the blocks of its thread.
void expect_kept_sessions(const StateDir& dir, const std::string& direct,
                          const std::vector<std::unique_ptr<Blocks>>& blocks) {
  SettingsScope::connect_anew(direct);
  const StateFileContents c = read_state_file(dir.data_file());
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.records.size(), static_cast<std::size_t>(2 * kThreads * 3));
  for (int round = 0; round < 2; ++round)
    for (int w = 0; w < kThreads; ++w) {
      const std::string id = session_id(session_number(round, w, kRoadsPerThread - 1));
      const StoredRecord* kazstd = c.find(id, "KAZSTD");
      ASSERT_NE(kazstd, nullptr) << id;
      EXPECT_NE(c.find(id, "LINK  "), nullptr) << id;
      EXPECT_NE(c.find(id, "KAZST2"), nullptr) << id;
      const std::vector<std::uint8_t> data = data_of(*kazstd);
      EXPECT_EQ(0, std::memcmp(data.data(), blocks[static_cast<std::size_t>(w)]->kazstd.data(), kBlock)) << id;
    }
}

// The server, PgBouncer in front of it in `mode`, and the blocks; skips the test when one is missing.
struct Bounced {
  std::string version = pgbouncer_version();
  OwnServer server;
  std::unique_ptr<OwnPgBouncer> bouncer;
  std::vector<std::unique_ptr<Blocks>> blocks;
  Bounced(const std::string& mode, int pool) {
    if (!server.started()) return;
    bouncer = std::make_unique<OwnPgBouncer>(server.port(), mode, pool);
    for (int w = 0; w < kThreads; ++w) blocks.push_back(std::make_unique<Blocks>(w));
  }
};

#define KESTRILO_NEED_PGBOUNCER()                                                                           \
  if (!postgres::chosen()) GTEST_SKIP() << "KESTRILO_POSTGRES names no server";                              \
  if (pgbouncer_version().empty()) GTEST_SKIP() << "PgBouncer is not installed (Debian: apt-get install pgbouncer)"

TEST(PostgresBehindPgBouncer, InSessionModeRoadsOfSeveralThreadsGiveRightAnswersAlsoOnServerConnectionsOthersLeft) {
  KESTRILO_NEED_PGBOUNCER();
  StateDir dir;
  // As many server connections as the library's pool: in session mode each
  // of its connections holds one for as long as it lives.
  Bounced s("session", 4);
  ASSERT_TRUE(s.server.started()) << "the test's server did not start";
  ASSERT_TRUE(s.bouncer->started()) << "PgBouncer did not start";
  SettingsScope scope(s.bouncer->conninfo());
  const std::vector<std::string> faults = walk_twice(s.bouncer->conninfo(), s.blocks);
  EXPECT_TRUE(faults.empty()) << faults.front();
  expect_kept_sessions(dir, s.server.conninfo(), s.blocks);
}

// Before 1.21 PgBouncer hands a server connection to other clients with the
// statements one prepared on it; 1.21 and later keep them apart
// (max_prepared_statements). Unnamed statements leave nothing behind on a
// server connection, on any version.
class InTransactionMode : public ::testing::TestWithParam<bool> {};

TEST_P(InTransactionMode, RoadsOfSeveralThreadsGiveRightAnswersWithUnnamedStatementsOrTrackedPreparedOnes) {
  KESTRILO_NEED_PGBOUNCER();
  const bool unnamed = GetParam();
  if (!unnamed && !pgbouncer_at_least(pgbouncer_version(), 1, 21))
    GTEST_SKIP() << "PgBouncer " << pgbouncer_version()
                 << " keeps no client's prepared statements apart in transaction mode (1.21 and later do)";
  StateDir dir;
  Bounced s("transaction", 2);  // fewer server connections than the library's pool
  ASSERT_TRUE(s.server.started()) << "the test's server did not start";
  ASSERT_TRUE(s.bouncer->started()) << "PgBouncer did not start";
  SettingsScope scope(s.bouncer->conninfo(), unnamed);
  const std::vector<std::string> faults = walk_twice(s.bouncer->conninfo(), s.blocks, unnamed);
  EXPECT_TRUE(faults.empty()) << faults.front();
  expect_kept_sessions(dir, s.server.conninfo(), s.blocks);
  RecordProperty("pgbouncer", s.version);
}

INSTANTIATE_TEST_SUITE_P(PostgresBehindPgBouncer, InTransactionMode, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "Unnamed" : "Prepared");
                         });

// PgBouncer passes no `options` on: the open fails, and its reason says
// that a startup parameter was refused, not that no server answers.
TEST(PostgresBehindPgBouncer, ARefusedStartupParameterIsNamedAsTheCause) {
  KESTRILO_NEED_PGBOUNCER();
  StateDir dir;
  Bounced s("session", 1);
  ASSERT_TRUE(s.server.started()) << "the test's server did not start";
  ASSERT_TRUE(s.bouncer->started()) << "PgBouncer did not start";
  const std::optional<postgres::Settings> previous = postgres::hooks::set_settings(
      SettingsScope::settings(s.bouncer->conninfo(), false, "-csearch_path=kestrilo_bouncer"));
  StatePairFcd pair(dir.data_file());
  const bool opened = pair.call(platform::op::kOpenInputOutput);
  const platform::FileStatus status = pair.fcd().file_status();
  const std::string reason(platform::last_failure_reason());
  postgres::hooks::set_settings(previous);
  EXPECT_FALSE(opened);
  EXPECT_EQ(status, platform::status9(201)) << reason;
  EXPECT_NE(reason.find("startup parameter"), std::string::npos) << reason;
  EXPECT_EQ(reason.find("127.0.0.1"), std::string::npos) << reason;
}

TEST(PostgresBehindPgBouncer, InTransactionModeOnAnyVersionASessionIsThereWholeWhenItsRequestAnsweredZeroAndElseAbsent) {
  KESTRILO_NEED_PGBOUNCER();
  StateDir dir;
  Bounced s("transaction", 1);
  ASSERT_TRUE(s.server.started()) << "the test's server did not start";
  ASSERT_TRUE(s.bouncer->started()) << "PgBouncer did not start";
  SettingsScope scope(s.bouncer->conninfo());
  // New sessions from two threads, the library connecting anew halfway:
  // its new connections meet the server connection its old ones prepared on.
  constexpr int kSessions = 6;
  std::vector<std::int32_t> answers(2 * 2 * kSessions, -1);
  for (int round = 0; round < 2; ++round) {
    if (round == 1) SettingsScope::connect_anew(s.bouncer->conninfo());
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w)
      threads.emplace_back([&, w, round] {
        for (int i = 0; i < kSessions; ++i)
          answers[static_cast<std::size_t>((round * 2 + w) * kSessions + i)] =
              store(session_id(session_number(round, w, i)), w, *s.blocks[static_cast<std::size_t>(w)], true);
      });
    for (auto& t : threads) t.join();
  }
  SettingsScope::connect_anew(s.server.conninfo());
  const StateFileContents c = read_state_file(dir.data_file());
  ASSERT_TRUE(c.ok);
  int zeros = 0;
  for (int round = 0; round < 2; ++round)
    for (int w = 0; w < 2; ++w)
      for (int i = 0; i < kSessions; ++i) {
        const std::string id = session_id(session_number(round, w, i));
        const std::int32_t rc = answers[static_cast<std::size_t>((round * 2 + w) * kSessions + i)];
        const int records = (c.find(id, "LINK  ") != nullptr) + (c.find(id, "KAZSTD") != nullptr) +
                            (c.find(id, "KAZST2") != nullptr);
        EXPECT_EQ(records, rc == 0 ? 3 : 0) << id << " answered " << rc;
        zeros += rc == 0;
      }
  // The first requests, on server connections nobody prepared on, succeed.
  EXPECT_GT(zeros, 0);
  RecordProperty("requests_answered_0", std::to_string(zeros));
  RecordProperty("pgbouncer", s.version);
}

}  // namespace
}  // namespace kestrilo::testing::set

#endif  // KESTRILO_POSTGRES_SUPPORT
