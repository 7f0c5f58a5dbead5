// Faults of the server that the connection layer contains: a connection
// that the server ended between two requests is made again, a server that
// stops answering ends the wait at the statement timeout, and every cause
// of a failed connect has a status and a reason of its own that carry no
// part of the connection string. They run when KESTRILO_POSTGRES names a
// server (scripts/test starts one), each in a schema of its own.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/fcd/fcd.h"
#include "platform/file_handler.h"
#include "platform/postgres/postgres.h"
#include "tests/support/state_dir.h"
#include "tests/support/state_file_reader.h"

namespace kestrilo::postgres {
namespace {

using platform::Fcd;
using platform::FileStatus;
namespace fcd = platform::fcd;
namespace op = platform::op;
namespace st = platform::st;

// Waits up to 2 s for a thread to wait for a connection of the pool (or
// for `done` to tell that it never will); true when one waits.
bool one_waits_for_the_pool(const std::atomic<bool>* done = nullptr) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (hooks::pool_waiters() == 0 && !(done != nullptr && *done) && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  return hooks::pool_waiters() == 1;
}

std::string shown(FileStatus s) {
  return s.first == '9' ? "9/" + std::to_string(s.second) : std::string{char(s.first), char(s.second)};
}

// An FCD on the state table, as the state operations declare it.
class Table {
 public:
  explicit Table(const std::filesystem::path& data_file) : state_(data_file, testing::state_key_block()) {}
  bool fcd_open() const { return state_.fcd().is_open(); }
  FileStatus call(platform::OpCode o) {
    platform::file_handler(o, state_.fcd());
    return state_.fcd().file_status();
  }
  // A record of its own in the table (open, write, close).
  FileStatus store(char id) {
    std::fill(state_.area().begin(), state_.area().end(), ' ');
    state_.area()[0] = static_cast<std::uint8_t>(id);
    if (const FileStatus s = call(op::kOpenInputOutput); !s.ok()) return s;
    const FileStatus s = call(op::kWrite);
    call(op::kClose);
    return s;
  }
  // Puts the record `id` with its data byte `mark` into the area (for a
  // rewrite).
  void prepare(char id, char mark) {
    std::fill(state_.area().begin(), state_.area().end(), ' ');
    state_.area()[0] = static_cast<std::uint8_t>(id);
    state_.area()[200] = static_cast<std::uint8_t>(mark);
  }
  char mark() const { return static_cast<char>(state_.area()[200]); }
  // A keyed read of it in a request of its own (open, read, close).
  FileStatus read(char id) {
    std::fill(state_.area().begin(), state_.area().end(), ' ');
    state_.area()[0] = static_cast<std::uint8_t>(id);
    if (const FileStatus s = call(op::kOpenInputOutput); !s.ok()) return s;
    const FileStatus s = call(op::kReadKeyed);
    call(op::kClose);
    return s;
  }

 private:
  testing::StateFcd state_;
};

class SettingsScope {
 public:
  explicit SettingsScope(Settings s) : previous_(hooks::set_settings(std::move(s))) {}
  ~SettingsScope() { hooks::set_settings(previous_); }

 private:
  std::optional<Settings> previous_;
};

std::atomic<int> g_backend{0};
void note_backend(int pid) { g_backend = pid; }

class HookScope {
 public:
  explicit HookScope(hooks::ExchangeHook h) : previous_(hooks::set_exchange_hook(h)) {}
  ~HookScope() { hooks::set_exchange_hook(previous_); }

 private:
  hooks::ExchangeHook previous_;
};

class PostgresConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!chosen()) GTEST_SKIP() << "KESTRILO_POSTGRES names no server";
  }
  testing::StateDir dir_;
};

TEST_F(PostgresConnection, AConnectionTheServerEndedBetweenTwoRequestsIsMadeAgainAndTheNextRequestRuns) {
  HookScope hook(note_backend);
  Table t(dir_.data_file());
  ASSERT_EQ(shown(t.store('A')), "00");
  for (int round = 0; round < 3; ++round) {
    // The backends that served the requests so far end, as at a restart
    // of the server or an administrator's pg_terminate_backend.
    const int backend = g_backend.load();
    ASSERT_NE(backend, 0);
    std::string error;
    ASSERT_TRUE(run_sql(*hooks::settings(),
                        "SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE pid = " +
                            std::to_string(backend),
                        &error))
        << error;
    EXPECT_EQ(shown(t.read('A')), "00") << "round " << round;  // a read, the first request after the drop
  }
}

TEST_F(PostgresConnection, AServerThatStopsAnsweringGivesTheCallerATimeoutAndTheNextRequestRuns) {
  Settings s = *hooks::settings();
  s.statement_timeout_ms = 1000;
  SettingsScope scope(s);
  HookScope hook(note_backend);
  Table t(dir_.data_file());
  ASSERT_EQ(shown(t.store('A')), "00");
  const int backend = g_backend.load();
  ASSERT_GT(backend, 0);
  ASSERT_EQ(kill(backend, SIGSTOP), 0);
  // Should the wait have no limit, the backend goes on after 15 s and the
  // read answers "00", which fails the test instead of hanging it.
  std::atomic<bool> answered{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 1500 && !answered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(backend, SIGCONT);
  });
  const auto start = std::chrono::steady_clock::now();
  const FileStatus s_open = t.call(op::kOpenInputOutput);
  const FileStatus s_read = t.call(op::kReadKeyed);
  const std::string reason(platform::last_failure_reason());
  const auto waited = std::chrono::steady_clock::now() - start;
  t.call(op::kClose);
  answered = true;
  watchdog.join();
  EXPECT_EQ(shown(s_open), "00");
  EXPECT_EQ(shown(s_read), "9/204");
  EXPECT_NE(reason.find("timeout"), std::string::npos) << reason;
  RecordProperty("waited_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
  EXPECT_EQ(shown(t.read('A')), "00");  // on a connection made anew
}

std::mutex g_pids_mu;
std::set<int> g_pids;
void collect_backend(int pid) {
  std::lock_guard<std::mutex> lock(g_pids_mu);
  g_pids.insert(pid);
}

TEST_F(PostgresConnection, ThreadsShareTheProcesssPoolAndWaitForAFreeConnection) {
  Settings s = *hooks::settings();
  s.pool_size = 2;
  SettingsScope scope(s);
  HookScope hook(collect_backend);
  {
    Table t(dir_.data_file());
    ASSERT_EQ(shown(t.store('A')), "00");
  }
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      Table t(dir_.data_file());
      for (int n = 0; n < 10; ++n) {
        if (!t.read('A').ok()) ++failed;
        if (!t.store(static_cast<char>('a' + i * 10 + n)).ok()) ++failed;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  std::lock_guard<std::mutex> lock(g_pids_mu);
  EXPECT_LE(g_pids.size(), 2u);  // eight threads, two connections
  EXPECT_GE(g_pids.size(), 1u);
}

// A released connection goes to the thread that waited for it, not to a
// thread that asks after it (here the releasing thread itself, at once).
TEST_F(PostgresConnection, AReleasedConnectionGoesToTheThreadThatHasWaitedLongest) {
  Settings s = *hooks::settings();
  s.pool_size = 1;
  s.statement_timeout_ms = 3000;
  SettingsScope scope(s);
  Table holder(dir_.data_file());
  ASSERT_EQ(shown(holder.call(op::kOpenInputOutput)), "00");  // holds the only connection
  std::atomic<bool> waiter_served{false};
  FileStatus waited{};
  std::thread waiter([&] {
    Table t(dir_.data_file());
    waited = t.call(op::kOpenInputOutput);
    waiter_served = true;
    t.call(op::kClose);
  });
  const bool waiting = one_waits_for_the_pool();
  holder.call(op::kClose);
  const FileStatus again = holder.call(op::kOpenInputOutput);
  const bool served_first = waiter_served.load();
  holder.call(op::kClose);
  waiter.join();
  ASSERT_TRUE(waiting) << "the second thread never waited for the connection";
  EXPECT_EQ(shown(waited), "00");
  EXPECT_EQ(shown(again), "00");
  EXPECT_TRUE(served_first) << "the releasing thread took the connection back before the waiting thread got it";
}

// Room that comes while threads wait (here a larger pool) goes to the
// thread that has waited longest when the next request asks, not only
// when a held connection comes back.
TEST_F(PostgresConnection, RoomThatComesWhileThreadsWaitGoesToTheLongestWaiterFirst) {
  Settings s = *hooks::settings();
  s.pool_size = 1;
  s.statement_timeout_ms = 3000;
  SettingsScope scope(s);
  Table holder(dir_.data_file());
  ASSERT_EQ(shown(holder.call(op::kOpenInputOutput)), "00");  // holds the only connection
  std::atomic<bool> first_served{false};
  FileStatus first{}, second{};
  std::thread waiter([&] {
    Table t(dir_.data_file());
    first = t.call(op::kOpenInputOutput);
    first_served = true;
    t.call(op::kClose);
  });
  const bool waiting = one_waits_for_the_pool();
  s.pool_size = 2;
  SettingsScope larger(s);
  std::thread later([&] {
    Table t(dir_.data_file());
    second = t.call(op::kOpenInputOutput);
    t.call(op::kClose);
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!first_served && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  const bool served_while_held = first_served.load();
  holder.call(op::kClose);
  waiter.join();
  later.join();
  ASSERT_TRUE(waiting) << "the second thread never waited for the connection";
  EXPECT_TRUE(served_while_held) << "the waiting thread got no connection of the larger pool";
  EXPECT_EQ(shown(first), "00");
  EXPECT_EQ(shown(second), "00");
}

TEST_F(PostgresConnection, AThreadThatFindsNoFreeConnectionWithinTheStatementTimeoutGetsAStatusOfItsOwn) {
  Settings s = *hooks::settings();
  s.pool_size = 1;
  s.statement_timeout_ms = 200;
  SettingsScope scope(s);
  Table holder(dir_.data_file());
  ASSERT_EQ(shown(holder.call(op::kOpenInputOutput)), "00");  // holds the only connection
  FileStatus waited{};
  std::string reason;
  std::thread other([&] {
    Table t(dir_.data_file());
    waited = t.call(op::kOpenInputOutput);
    reason = std::string(platform::last_failure_reason());
  });
  other.join();
  EXPECT_EQ(shown(waited), "9/206");
  EXPECT_NE(reason.find("pool"), std::string::npos) << reason;
  holder.call(op::kClose);
  EXPECT_EQ(shown(holder.read('A')), "23");  // the connection is free again
}

// A role of its own that the server gives at most `limit` connections,
// with the rights on the test's schema and tables; it goes with the object.
class LimitedRole {
 public:
  LimitedRole(const Settings& base, const std::string& schema, int limit)
      : base_(base), name_("kestrilo_limit_" + std::to_string(getpid())) {
    ok_ = run_sql(base_,
                  "DROP ROLE IF EXISTS " + name_ + "; CREATE ROLE " + name_ + " LOGIN CONNECTION LIMIT " +
                      std::to_string(limit) + "; GRANT USAGE ON SCHEMA " + schema + " TO " + name_ +
                      "; GRANT ALL ON ALL TABLES IN SCHEMA " + schema + " TO " + name_,
                  &error_);
  }
  ~LimitedRole() { run_sql(base_, "DROP OWNED BY " + name_ + "; DROP ROLE IF EXISTS " + name_); }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  Settings settings(int pool_size) const {
    Settings s = base_;
    s.conninfo += " user=" + name_;
    s.pool_size = pool_size;
    s.statement_timeout_ms = 3000;
    return s;
  }

 private:
  Settings base_;
  std::string name_;
  bool ok_ = false;
  std::string error_;
};

// The server (here the role's connection limit) has no slot for a third
// connection while two requests of the process hold theirs: the third
// request waits for one of those instead of failing.
TEST_F(PostgresConnection, ARequestTheServerHasNoSlotForWaitsForAConnectionOfThePool) {
  {
    Table t(dir_.data_file());
    ASSERT_EQ(shown(t.store('A')), "00");  // the table, made by the test's own role
  }
  const LimitedRole role(*hooks::settings(), dir_.schema().name(), 2);
  ASSERT_TRUE(role.ok()) << role.error();
  SettingsScope scope(role.settings(4));
  Table one(dir_.data_file()), two(dir_.data_file());
  ASSERT_EQ(shown(one.call(op::kOpenInputOutput)), "00");
  ASSERT_EQ(shown(two.call(op::kOpenInputOutput)), "00");  // the role's two connections, both held
  FileStatus third{};
  FileStatus read{};
  std::string reason;
  std::atomic<bool> answered{false};
  std::thread other([&] {
    Table t(dir_.data_file());
    third = t.call(op::kOpenInputOutput);
    reason = std::string(platform::last_failure_reason());
    answered = true;
    if (!third.ok()) return;
    t.prepare('A', ' ');
    read = t.call(op::kReadKeyed);
    t.call(op::kClose);
  });
  const bool waited = one_waits_for_the_pool(&answered);
  one.call(op::kClose);
  other.join();
  two.call(op::kClose);
  EXPECT_TRUE(waited) << "the third request did not wait for a connection of the pool";
  EXPECT_EQ(shown(third), "00") << reason;
  EXPECT_EQ(shown(read), "00");
}

// Eight threads start at once on a pool of eight that the server gives two
// connections: those refused while the others are still connecting wait
// for them too, and every request runs.
TEST_F(PostgresConnection, ThreadsThatStartTogetherOnAServerWithTwoSlotsAllRunTheirRequests) {
  {
    Table t(dir_.data_file());
    ASSERT_EQ(shown(t.store('A')), "00");
  }
  const LimitedRole role(*hooks::settings(), dir_.schema().name(), 2);
  ASSERT_TRUE(role.ok()) << role.error();
  SettingsScope scope(role.settings(8));
  std::barrier start(8);
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      Table t(dir_.data_file());
      start.arrive_and_wait();
      for (int n = 0; n < 5; ++n) {
        if (!t.store(static_cast<char>('a' + i * 5 + n)).ok()) ++failed;
        if (!t.read('A').ok()) ++failed;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
}

// Two requests that rewrite the same two records in opposite orders
// deadlock; the server ends one of them, and the library runs that one's
// transaction again (its statements answer as before), so both succeed,
// one after the other.
TEST_F(PostgresConnection, ADeadlockedRequestRunsAgainAndBothRequestsSucceedOneAfterTheOther) {
  {
    Table t(dir_.data_file());
    ASSERT_EQ(shown(t.store('A')), "00");
    ASSERT_EQ(shown(t.store('B')), "00");
  }
  std::barrier both_hold_one(2);
  FileStatus got[2][4];
  auto request = [&](int me, char first, char second) {
    Table t(dir_.data_file());
    const char mark = static_cast<char>('1' + me);
    got[me][0] = t.call(op::kOpenInputOutput);
    t.prepare(first, mark);
    got[me][1] = t.call(op::kRewrite);
    both_hold_one.arrive_and_wait();
    t.prepare(second, mark);
    got[me][2] = t.call(op::kRewrite);
    got[me][3] = t.call(op::kClose);
  };
  std::thread one(request, 0, 'A', 'B'), two(request, 1, 'B', 'A');
  one.join();
  two.join();
  for (int me = 0; me < 2; ++me)
    for (int step = 0; step < 4; ++step) EXPECT_EQ(shown(got[me][step]), "00") << "request " << me << ", step " << step;
  // Both records carry the mark of the request that committed last.
  Table t(dir_.data_file());
  ASSERT_EQ(shown(t.read('A')), "00");
  const char a = t.mark();
  ASSERT_EQ(shown(t.read('B')), "00");
  EXPECT_EQ(t.mark(), a);
  EXPECT_TRUE(a == '1' || a == '2') << a;
}

// A port that accepts connections and never says a word.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      return;
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() {
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(PostgresConnection, EachCauseOfAFailedConnectHasAStatusAndAReasonWithoutTheConnectionString) {
  const Settings reachable = *hooks::settings();
  const std::string role = "kestrilo_full_" + std::to_string(getpid());
  std::string error;
  ASSERT_TRUE(run_sql(reachable, "DROP ROLE IF EXISTS " + role + "; CREATE ROLE " + role + " LOGIN CONNECTION LIMIT 0",
                      &error))
      << error;
  SilentServer silent;
  ASSERT_NE(silent.port(), 0);
  const std::string secret = " password=Pw-S3cret-7719";
  struct Case {
    std::string conninfo;
    std::string status;
    std::string reason_part;
    std::string server_options = "";
  };
  const Case cases[] = {
      {"host=127.0.0.1 port=1 user=kestrilo" + secret, "9/201", "answers"},
      {reachable.conninfo + " user=kestrilo_no_such_role" + secret, "9/202", "authentication"},
      {reachable.conninfo + " sslmode=require" + secret, "9/203", "TLS"},
      {"host=127.0.0.1 port=" + std::to_string(silent.port()) + " connect_timeout=2 user=kestrilo" + secret, "9/204",
       "timeout"},
      {reachable.conninfo + " user=" + role + secret, "9/205", "slot"},
      // libpq's own message would quote the bad token, which holds the password.
      {"postgresql://kestrilo:Pw-S3cret%ZZ7719@127.0.0.1/postgres", "9/209", "cannot be read"},
      // A setting at connection start that the server (or a pooler) refuses.
      {reachable.conninfo + secret, "9/201", "startup parameter", "-ckestrilo_no_such_setting=1"},
  };
  for (const Case& c : cases) {
    SettingsScope scope(Settings{c.conninfo, c.server_options.empty() ? reachable.server_options : c.server_options});
    Table t(dir_.data_file());
    const FileStatus s = t.call(op::kOpenInputOutput);
    const std::string reason(platform::last_failure_reason());
    EXPECT_EQ(shown(s), c.status) << c.status << ": " << reason;
    EXPECT_NE(reason.find(c.reason_part), std::string::npos) << c.status << ": " << reason;
    EXPECT_EQ(reason.find("S3cret"), std::string::npos) << reason;
    EXPECT_EQ(reason.find("127.0.0.1"), std::string::npos) << reason;
    EXPECT_FALSE(t.fcd_open());
  }
  run_sql(reachable, "DROP ROLE IF EXISTS " + role);
  Table t(dir_.data_file());
  EXPECT_EQ(shown(t.call(op::kOpenInputOutput)), "00");
  t.call(op::kClose);
}

}  // namespace
}  // namespace kestrilo::postgres
