// A server that stops in the middle of requests: each request completes or
// fails with an error number, nothing half written is read back, and
// requests succeed again once the server is back. The test starts a server
// of its own (tests/support/postgres_server.sh), so that stopping it
// disturbs no other test; it runs where KESTRILO_POSTGRES names a server.
// Built only with PostgreSQL support (never in the Windows runner).
#if defined(KESTRILO_POSTGRES_SUPPORT)

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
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

// A server of the test's own, removed with the object.
class OwnServer {
 public:
  OwnServer() {
    const StartedServer s = start_postgres_server();
    dir_ = s.dir;
    conninfo_ = s.conninfo;
  }
  ~OwnServer() {
    if (!dir_.empty()) postgres_server("remove " + dir_);
  }
  bool started() const { return !conninfo_.empty(); }
  const std::string& conninfo() const { return conninfo_; }
  void stop() const { postgres_server("stop " + dir_); }
  void resume() const { postgres_server("resume " + dir_); }

 private:
  std::string dir_, conninfo_;
};

// Puts the settings in force for the object's life.
class SettingsScope {
 public:
  explicit SettingsScope(postgres::Settings s) : previous_(postgres::hooks::set_settings(std::move(s))) {}
  ~SettingsScope() { postgres::hooks::set_settings(previous_); }

 private:
  std::optional<postgres::Settings> previous_;
};

constexpr int kWorkers = 4;

struct Worker {
  std::vector<std::int32_t> codes;  // every answer, in order
  std::atomic<int> successes_after_back{0};  // read by the main thread while the worker runs
  std::set<unsigned> stored;        // sessions whose setvortandata answered 0
};

TEST(PostgresFault, AStoppedServerFailsRequestsCleanlyAndTheyWorkAgainWhenItIsBack) {
  if (!postgres::chosen()) GTEST_SKIP() << "KESTRILO_POSTGRES names no server";
  OwnServer server;
  ASSERT_TRUE(server.started()) << "the test's own server did not start";
  // The order of server, scope and dir matters: they are destroyed in reverse, so dir goes first,
  // then the earlier settings return, and the server is removed last.
  SettingsScope scope({server.conninfo() + " connect_timeout=5", ""});
  StateDir dir;  // a schema of its own on that server

  // Two blocks per worker, at 2 * w and 2 * w + 1, each made with a byte of its own: worker 1 has
  // 'b' and 'B'. Data stored under another worker's session or the other kind therefore differs
  // from what is expected.
  std::vector<std::unique_ptr<CallerBlock>> blocks;
  for (int w = 0; w < kWorkers; ++w) {
    blocks.push_back(std::make_unique<CallerBlock>(kBlock, static_cast<std::uint8_t>('a' + w)));
    blocks.push_back(std::make_unique<CallerBlock>(kBlock, static_cast<std::uint8_t>('A' + w)));
  }
  std::atomic<int> done{0};
  std::atomic<bool> back{false}, finish{false};
  std::vector<Worker> workers(kWorkers);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w)
    threads.emplace_back([&, w] {
      Worker& me = workers[static_cast<std::size_t>(w)];
      for (unsigned i = 0; !finish; ++i) {
        // The number carries its worker: round 5 of worker 2 is 20005, and the check of the
        // records divides by 10000 to get 2 back. That holds for up to 10000 rounds per worker.
        const unsigned n = static_cast<unsigned>(w) * 10000 + i;
        LinkArea link = LinkArea().owner("FAULT-" + std::to_string(w)).limit("000009999").new_session();
        link.kazstd(blocks[2 * w]->address(), kBlock).kazst2(blocks[2 * w + 1]->address());
        Param p("setvortandata", session_id(n));
        std::memcpy(p.data() + param::kDataArea.offset, link.bytes().data(), kBlock);
        // Read before the call, so a request that began during the outage does not count as a
        // success after it.
        const bool after = back;
        p.call();
        me.codes.push_back(p.rc());
        if (p.rc() == 0) me.stored.insert(n);
        Param g("getkazstd", session_id(n));
        if (p.rc() == 0) {
          g.call();
          me.codes.push_back(g.rc());
        }
        // p.rc() is tested before g.rc(), since g is not sent when the store failed and its return
        // code then says nothing.
        if (after && p.rc() == 0 && g.rc() == 0) ++me.successes_after_back;
        if (p.rc() != 0) std::this_thread::sleep_for(5ms);
        ++done;
      }
    });
  while (done < 40) std::this_thread::sleep_for(1ms);
  server.stop();
  std::this_thread::sleep_for(300ms);
  const int during = done;
  server.resume();
  back = true;
  for (int tries = 0; tries < 3000; ++tries) {
    bool all = true;
    for (const Worker& w : workers) all = all && w.successes_after_back >= 5;
    if (all) break;
    std::this_thread::sleep_for(10ms);
  }
  // The threads are joined before the first ASSERT that follows: leaving the test with a joinable
  // thread would end the process.
  finish = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(done, during);

  const std::set<std::int32_t> allowed{0,
                                       state::kErrOpen,
                                       state::kErrBlockRewrite,
                                       state::kErrWrite,
                                       state::kErrRead,
                                       state::kErrLinkRewrite};
  int opens_failed = 0;
  for (const Worker& w : workers) {
    EXPECT_GE(w.successes_after_back, 5) << "requests do not succeed again";
    for (std::int32_t rc : w.codes) {
      EXPECT_TRUE(allowed.count(rc)) << "answer " << rc;
      if (rc == state::kErrOpen) ++opens_failed;
    }
  }
  EXPECT_GT(opens_failed, 0) << "no request met the stopped server";
  std::map<std::int32_t, int> answers;
  for (const Worker& w : workers)
    for (std::int32_t rc : w.codes) ++answers[rc];
  std::string shown;
  for (const auto& [rc, count] : answers) shown += std::to_string(rc) + ": " + std::to_string(count) + "; ";
  RecordProperty("answers", shown);

  // Every record read back is whole: its data is the block it was written from.
  const StateFileContents c = read_state_file(dir.data_file());
  ASSERT_TRUE(c.ok);
  std::size_t complete = 0;
  for (const auto& [key, r] : c.records) {
    // Characters 24 to 31 of the key hold the session number in hexadecimal: "00002711" is 10001,
    // which belongs to worker 1.
    const unsigned n = static_cast<unsigned>(std::stoul(key.substr(24, 8), nullptr, 16));
    const int w = static_cast<int>(n / 10000);
    ASSERT_LT(w, kWorkers);
    const std::string kind = text_of(r, rec::kKind);
    if (kind == "KAZSTD") {
      EXPECT_EQ(data_of(r), blocks[2 * w]->first(kBlock)) << key;
    } else if (kind == "KAZST2") {
      EXPECT_EQ(data_of(r), blocks[2 * w + 1]->first(kBlock)) << key;
    }
    // The owner is read back at its full width: seven characters such as FAULT-2 and 13 blanks
    // make 20.
    EXPECT_EQ(text_of(r, rec::kOwner), "FAULT-" + std::to_string(w) + std::string(13, ' ')) << key;
    if (kind == "LINK  ") ++complete;
  }
  std::size_t stored = 0;
  for (const Worker& w : workers) stored += w.stored.size();
  for (const Worker& w : workers)
    for (unsigned n : w.stored) {
      EXPECT_NE(c.find(session_id(n), "LINK  "), nullptr) << n;
      EXPECT_NE(c.find(session_id(n), "KAZSTD"), nullptr) << n;
    }
  // At least, not exactly: a request that answered with an error may still have left its LINK
  // record, and such a session is in no worker's stored set.
  EXPECT_GE(complete, stored);
}

}  // namespace
}  // namespace kestrilo::testing::set

#endif  // KESTRILO_POSTGRES_SUPPORT
