// A primary with a synchronous streaming standby on loopback, and a
// connection string that names both with target_session_attrs=read-write:
// the primary stops at once under load, the standby is promoted, and the
// requests succeed again by themselves on it, with every session that a
// request reported stored there whole. The test starts servers of its own
// (tests/support/postgres_server.sh); it runs where KESTRILO_POSTGRES names
// a server (the PostgreSQL pass of scripts/test). Built only with
// PostgreSQL support.
#if defined(KESTRILO_POSTGRES_SUPPORT)

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/postgres/postgres.h"
#include "tests/support/own_postgres_server.h"
#include "tests/support/set_state_support.h"

namespace kestrilo::testing::set {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A primary of the test's own with its standby, removed with the object.
class Pair {
 public:
  Pair() {
    const StartedServer s = start_postgres_server();
    if (s.dir.empty()) return;
    dir_ = s.dir;
    primary_ = s.conninfo;
    standby_port_ = postgres_server("standby " + dir_);
    while (!standby_port_.empty() && standby_port_.back() == '\n') standby_port_.pop_back();
  }
  ~Pair() {
    if (!dir_.empty()) postgres_server("remove " + dir_);
  }
  bool started() const { return !primary_.empty() && !standby_port_.empty(); }
  // Both hosts, the one that takes writes chosen.
  std::string conninfo() const {
    const std::string port = primary_.substr(primary_.find("port=") + 5, primary_.find(' ', primary_.find("port=")) -
                                                                            primary_.find("port=") - 5);
    return "host=127.0.0.1,127.0.0.1 port=" + port + "," + standby_port_ +
           " user=kestrilo dbname=postgres target_session_attrs=read-write";
  }
  void crash_primary() const { postgres_server("crash " + dir_); }
  void promote_standby() const { postgres_server("promote " + dir_); }

 private:
  std::string dir_, primary_, standby_port_;
};

class SettingsScope {
 public:
  explicit SettingsScope(postgres::Settings s) : previous_(postgres::hooks::set_settings(std::move(s))) {}
  ~SettingsScope() { postgres::hooks::set_settings(previous_); }

 private:
  std::optional<postgres::Settings> previous_;
};

constexpr int kWorkers = 2;

TEST(PostgresFailover, AfterThePrimaryStopsAndTheStandbyIsPromotedRequestsSucceedAndNoReportedSessionIsLost) {
  if (!postgres::chosen()) GTEST_SKIP() << "KESTRILO_POSTGRES names no server";
  Pair pair;
  ASSERT_TRUE(pair.started()) << "the test's primary and standby did not start";
  postgres::Settings settings{pair.conninfo(), ""};
  settings.connect_timeout_s = 2;
  settings.statement_timeout_ms = 2000;
  SettingsScope scope(settings);
  StateDir dir;  // a schema of its own on the primary, replicated to the standby

  std::vector<std::unique_ptr<CallerBlock>> blocks;
  for (int w = 0; w < kWorkers; ++w) {
    blocks.push_back(std::make_unique<CallerBlock>(kBlock, static_cast<std::uint8_t>('a' + w)));
    blocks.push_back(std::make_unique<CallerBlock>(kBlock, static_cast<std::uint8_t>('A' + w)));
  }
  std::atomic<int> done{0};
  std::atomic<bool> promoted{false}, finish{false};
  std::vector<std::set<unsigned>> stored(kWorkers);
  std::vector<std::atomic<int>> after_promotion(kWorkers);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w)
    threads.emplace_back([&, w] {
      for (unsigned i = 0; !finish; ++i) {
        const unsigned n = static_cast<unsigned>(w) * 10000 + i;
        LinkArea link = LinkArea().owner("FAILOVER-" + std::to_string(w)).limit("000009999").new_session();
        link.kazstd(blocks[2 * w]->address(), kBlock).kazst2(blocks[2 * w + 1]->address());
        Param p("setvortandata", session_id(n));
        std::memcpy(p.data() + param::kDataArea.offset, link.bytes().data(), kBlock);
        const bool after = promoted;
        p.call();
        if (p.rc() == 0) {
          stored[static_cast<std::size_t>(w)].insert(n);
          if (after) ++after_promotion[static_cast<std::size_t>(w)];
        } else {
          std::this_thread::sleep_for(20ms);
        }
        ++done;
      }
    });
  for (int tries = 0; tries < 1000 && done < 30; ++tries) std::this_thread::sleep_for(10ms);
  pair.crash_primary();
  std::this_thread::sleep_for(200ms);
  pair.promote_standby();
  const auto start = std::chrono::steady_clock::now();
  promoted = true;
  bool resumed = false;
  for (int tries = 0; tries < 1500 && !resumed; ++tries) {
    resumed = true;
    for (int w = 0; w < kWorkers; ++w) resumed = resumed && after_promotion[static_cast<std::size_t>(w)] >= 3;
    if (!resumed) std::this_thread::sleep_for(10ms);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  finish = true;
  for (auto& t : threads) t.join();
  EXPECT_TRUE(resumed) << "requests did not succeed again on the promoted standby";
  RecordProperty("resumed_after_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

  // Every session that a request reported stored is on the promoted
  // standby, whole.
  const StateFileContents c = read_state_file(dir.data_file());
  ASSERT_TRUE(c.ok);
  std::size_t reported = 0;
  for (int w = 0; w < kWorkers; ++w)
    for (unsigned n : stored[static_cast<std::size_t>(w)]) {
      ++reported;
      EXPECT_NE(c.find(session_id(n), "LINK  "), nullptr) << n;
      EXPECT_NE(c.find(session_id(n), "KAZSTD"), nullptr) << n;
      EXPECT_NE(c.find(session_id(n), "KAZST2"), nullptr) << n;
    }
  EXPECT_GT(reported, 30u);
}

}  // namespace
}  // namespace kestrilo::testing::set

#endif  // KESTRILO_POSTGRES_SUPPORT
