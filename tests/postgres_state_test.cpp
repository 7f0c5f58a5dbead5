// The state store on PostgreSQL, where the table behaves otherwise than the
// file pair or where sharing it is the point: a table of other attributes,
// what the purge and the session rules read, and two machines (groups of
// processes with configurations of their own) sharing sessions. They run
// when KESTRILO_POSTGRES names a server (scripts/test starts one).
// Built only with PostgreSQL support (never in the Windows runner).
#if defined(KESTRILO_POSTGRES_SUPPORT)

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/postgres/postgres.h"
#include "tests/support/set_state_support.h"

namespace kestrilo::testing::set {
namespace {

namespace fs = std::filesystem;

class PostgresState : public SetStateTest {
 protected:
  void SetUp() override {
    if (!dir_.on_postgres()) GTEST_SKIP() << "KESTRILO_POSTGRES names no server";
  }
  // SQL on the test's schema.
  bool sql(const std::string& text, std::string* error = nullptr) {
    return postgres::run_sql(*postgres::hooks::settings(), text, error);
  }
};

TEST_F(PostgresState, ATableOfOtherAttributesIsKeptAndTheRequestFailsItsOpen) {
  std::string error;
  ASSERT_TRUE(sql("CREATE TABLE kestrilo_state_attributes (schema_version integer, record_length integer, key_layout text);"
                  "INSERT INTO kestrilo_state_attributes VALUES (1, 100, '0+10');"
                  "CREATE TABLE kestrilo_state (key0 bytea PRIMARY KEY, record bytea);"
                  "INSERT INTO kestrilo_state VALUES ('\\x41', '\\x41')",
                  &error))
      << error;
  Param p = request(session_id(1), LinkArea().new_session());
  call(p);
  EXPECT_EQ(p.rc(), state::kErrOpen);
  EXPECT_EQ(p.status_text(), "39                  ");
  // Deleting the file pair by name does not touch the table: it stays as it was.
  EXPECT_TRUE(sql("DO $$ BEGIN IF (SELECT count(*) FROM kestrilo_state) <> 1 OR"
                  " (SELECT record_length FROM kestrilo_state_attributes) <> 100 THEN RAISE EXCEPTION 'changed'; END IF; END $$",
                  &error))
      << error;
}

TEST_F(PostgresState, PurgeAndSessionRulesReadOnlyStaleRowsAndTheOwnersRows) {
  const Stamp kStale{"20240301", "10000000"};  // the clock is at 20240315: more than seven days
  std::vector<StoredRecord> records;
  for (unsigned i = 0; i < 40; ++i)
    for (auto& r : session_records(session_id(100 + i), {.owner = "OWNER-2"}, {"20240314", "10000000"}))
      records.push_back(std::move(r));
  for (unsigned i = 0; i < 4; ++i)
    for (auto& r : session_records(session_id(10 + i), {.owner = "OWNER-9"}, kStale)) records.push_back(std::move(r));
  for (unsigned i = 0; i < 2; ++i)
    for (auto& r : session_records(session_id(20 + i), {}, {"20240315", "10000000"})) records.push_back(std::move(r));
  store(records);

  const std::uint64_t before = postgres::rows_read();
  Param p = request(session_id(1), LinkArea().limit("000000009").new_session());
  call(p);
  const std::uint64_t read = postgres::rows_read() - before;
  ASSERT_EQ(p.rc(), 0);
  const StateFileContents s = stored();
  EXPECT_EQ(s.records.size(), 40u * 3 + 2 * 3 + 3);  // the stale sessions are gone, the new one is stored
  // 12 stale rows, the owner's 6 and the new session's, a few lookups past
  // the ends: nowhere near the 120 rows of the other owner.
  EXPECT_GE(read, 12u) << read;
  EXPECT_LE(read, 12u + 6u + 3u + 8u) << read;
}

TEST_F(PostgresState, ARequestThatRewritesAStoredSessionKeepsItsRowsOnTheirPagesAmongFullOnes) {
  // Enough sessions to fill several pages after the first session's rows.
  std::vector<StoredRecord> records;
  for (unsigned i = 0; i < 100; ++i)
    for (auto& r : session_records(session_id(100 + i), {}, {"20240315", "10000000"})) records.push_back(std::move(r));
  store(records);
  std::string error;
  ASSERT_TRUE(sql("CREATE TABLE rows_before AS SELECT key0, xmin::text AS version, (ctid::text::point)[0] AS page"
                  " FROM kestrilo_state",
                  &error))
      << error;
  ASSERT_TRUE(sql("DO $$ BEGIN IF (SELECT max(page) FROM rows_before) < 2 THEN RAISE EXCEPTION 'one page'; END IF; END $$",
                  &error))
      << error;
  Param p("getkazstd", session_id(100));
  call(p);
  ASSERT_EQ(p.rc(), 0);
  // The request rewrote rows of the first page, and each new version is on
  // the page of the old one (so that no index took a new entry).
  EXPECT_TRUE(sql("DO $$ BEGIN IF (SELECT count(*) FROM kestrilo_state s JOIN rows_before b USING (key0)"
                  " WHERE s.xmin::text <> b.version AND b.page = 0) = 0 THEN RAISE EXCEPTION 'nothing rewritten'; END IF;"
                  " IF (SELECT count(*) FROM kestrilo_state s JOIN rows_before b USING (key0)"
                  " WHERE (s.ctid::text::point)[0] <> b.page) <> 0 THEN RAISE EXCEPTION 'moved'; END IF; END $$",
                  &error))
      << error;
}

TEST_F(PostgresState, CredentialsAppearInNoTraceLineAndNoStatusText) {
  const postgres::Settings reachable = *postgres::hooks::settings();
  const std::string secret = "password=not-for-traces-4711";
  // With trust on loopback the server accepts the password and ignores it.
  postgres::hooks::set_settings(postgres::Settings{reachable.conninfo + " " + secret, reachable.server_options});
  Param ok = request(session_id(1), LinkArea().limit("000000009").new_session());
  call(ok);
  EXPECT_EQ(ok.rc(), 0);
  postgres::hooks::set_settings(postgres::Settings{"host=127.0.0.1 port=1 connect_timeout=2 " + secret, ""});
  Param failed = request(session_id(2), LinkArea().limit("000000009").new_session());
  call(failed);
  EXPECT_EQ(failed.rc(), state::kErrOpen);
  postgres::hooks::set_settings(reachable);
  ASSERT_FALSE(trace_.raw().empty());
  for (const std::string& line : trace_.raw()) EXPECT_EQ(line.find("not-for-traces"), std::string::npos) << line;
  const std::string record(reinterpret_cast<const char*>(failed.data()), param::kSize);
  EXPECT_EQ(record.find("not-for-traces"), std::string::npos);
}

// A machine: a configuration of its own (its KAZWRK.INI, its data
// directory) in which each step runs as a process of its own.
class Machine {
 public:
  explicit Machine(const fs::path& root) : root_(root) {
    fs::create_directories(root_ / "data");
    std::ofstream(root_ / "KAZWRK.INI", std::ios::binary) << "KAZWRK=" << (root_ / "data").string() << "\n";
  }
  // Starts `step` in a new process of this machine; join() waits for it.
  pid_t start(const std::function<bool()>& step) const {
    const pid_t pid = fork();
    if (pid == 0) {
      bool ok = false;
      if (chdir(root_.c_str()) == 0) {
        HostThread host;  // a host thread of this process, with its own connection
        host.run([&] { ok = step(); });
      }
      _exit(ok ? 0 : 1);  // no destructor of the test's objects runs twice
    }
    return pid;
  }
  static bool join(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  bool run(const std::function<bool()>& step) const { return join(start(step)); }

 private:
  fs::path root_;
};

TEST_F(PostgresState, TwoMachinesShareSessionsAndOneEndsTheOthersThroughTheSessionRules) {
  const Machine a(dir_.root() / "machine-a"), b(dir_.root() / "machine-b");
  auto create = [&](unsigned n, LinkArea link) {
    return [this, n, link]() mutable {
      Param p = request(session_id(n), link.cls('O').owner("SHARED-OWNER").new_session());
      return p.call() == 0 && p.rc() == 0;
    };
  };
  auto read_blocks = [](unsigned n, std::int32_t rc) {
    return [n, rc] {
      Param p("getkazstd", session_id(n));
      p.call();
      return p.rc() == rc;
    };
  };
  // Both machines at once: two processes each, two new sessions per process.
  std::vector<pid_t> group;
  for (unsigned i = 0; i < 2; ++i) {
    group.push_back(a.start([&, i] { return create(10 + i, LinkArea().limit("000000099"))() &&
                                            create(20 + i, LinkArea().limit("000000099"))(); }));
    group.push_back(b.start([&, i] { return create(30 + i, LinkArea().limit("000000099"))() &&
                                            create(40 + i, LinkArea().limit("000000099"))(); }));
  }
  for (pid_t pid : group) EXPECT_TRUE(Machine::join(pid));
  // Each machine reads what the other stored.
  for (unsigned n : {30u, 31u, 40u, 41u}) EXPECT_TRUE(a.run(read_blocks(n, 0))) << "session " << n << " on A";
  for (unsigned n : {10u, 11u, 20u, 21u}) EXPECT_TRUE(b.run(read_blocks(n, 0))) << "session " << n << " on B";
  // B opens an exclusive session of the owner: the rules end every other
  // session of the owner, those that A made too; A sees them gone.
  ASSERT_TRUE(b.run(create(50, LinkArea().limit("000000000"))));
  for (unsigned n : {10u, 11u, 20u, 21u, 30u, 31u, 40u, 41u})
    EXPECT_TRUE(a.run(read_blocks(n, state::kErrRead))) << "session " << n << " still there";
  EXPECT_TRUE(a.run(read_blocks(50, 0)));
  const StateFileContents s = stored();
  EXPECT_EQ(s.records.size(), 3u);
  EXPECT_NE(s.find(session_id(50), "LINK  "), nullptr);
}

}  // namespace
}  // namespace kestrilo::testing::set

#endif  // KESTRILO_POSTGRES_SUPPORT
