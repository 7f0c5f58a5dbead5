// A state operation's changes between its open and its close are one change
// of the pair: a process killed at any write of a request leaves every
// session's LINK, KAZSTD and KAZST2 records from whole requests, and the
// session rules of two new sessions of one owner made at the same instant by
// two processes give the outcome of one after the other.
#if !defined(_WIN32)
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/indexed/file/indexed_file.h"
#include "platform/indexed/core/pager.h"
#include "platform/os/file_io.h"
#include "tests/support/set_state_support.h"

namespace kestrilo::testing {
namespace {

using namespace set;
constexpr bytes::Field kVersionMark{2000, 12};  // a field of the host's own in the link data

std::string mark_of(unsigned version) {
  char text[16];
  std::snprintf(text, sizeof text, "V%08u", version);
  return text;
}

// A setvortandata of `session` whose three records carry `version`.
std::int32_t store(const std::string& session, unsigned version, bool new_session, std::string_view owner = "OWNER-1",
                   std::string_view limit = "000000099") {
  CallerBlock kazstd(kBlock, 'D'), kazst2(kBlock, 'W');
  const std::string mark = mark_of(version);
  std::memcpy(kazstd.data(), mark.data(), mark.size());
  std::memcpy(kazst2.data(), mark.data(), mark.size());
  LinkArea link;
  if (new_session) link.new_session();
  link.owner(owner).limit(limit).text(kVersionMark, mark);
  link.kazstd(kazstd.address(), kBlock).kazst2(kazst2.address());
  Param p("setvortandata", session);
  std::memcpy(p.data() + param::kDataArea.offset, link.bytes().data(), kBlock);
  std::int32_t rc = -1;
  // A thread of its own: fresh per-thread storage, as a host thread has.
  std::thread host([&] {
    p.call();
    rc = p.rc();
  });
  host.join();
  return rc;
}

std::int32_t cancel(const std::string& session) {
  Param p("cancelsession", session);
  std::int32_t rc = -1;
  std::thread host([&] {
    p.call();
    rc = p.rc();
  });
  host.join();
  return rc;
}

// Every session in the pair has its three records, all of one request.
void expect_whole_requests(const StateFileContents& stored, const std::string& where) {
  ASSERT_TRUE(stored.ok) << where << ": " << platform::last_failure_reason();
  std::map<std::string, std::map<std::string, std::string>> sessions;  // id -> kind -> mark
  for (const auto& [key, r] : stored.records) {
    const std::string kind(reinterpret_cast<const char*>(r.data() + rec::kKind.offset), rec::kKind.length);
    const std::size_t at = rec::kData.offset + (kind == "LINK  " ? kVersionMark.offset : 0);
    sessions[key.substr(0, 36)][kind] = std::string(reinterpret_cast<const char*>(r.data() + at), 9);
  }
  for (const auto& [id, kinds] : sessions) {
    std::set<std::string> marks;
    for (const auto& [kind, mark] : kinds) marks.insert(mark);
    EXPECT_EQ(kinds.size(), 3u) << where << ": session " << id << " has " << kinds.size() << " records";
    EXPECT_EQ(marks.size(), 1u) << where << ": session " << id << " has records of different requests";
  }
}

// --- a kill at any write ---------------------------------------------------------

struct Death {
  int at = -1;  // the write, counted over every commit of the process
  bool torn = false;
  std::string data, index, sums;
};
Death death;
std::atomic<int> writes_seen{0};

void die_at_planned_write(int, int file, std::uint64_t offset, const void* data, std::size_t length) {
  if (writes_seen.fetch_add(1) != death.at) return;
  if (death.torn) {
    os::File f;
    const std::string& path = file == 0 ? death.index : file == 1 ? death.data : death.sums;
    if (os::File::open(path.c_str(), os::OpenMode::kReadWrite, f) == os::IoResult::kOk)
      (void)f.write_at(offset, data, length / 2);
  }
  std::_Exit(0);  // no destructor, nothing flushed: as a killed process
}

TEST(RequestTransaction, AKillAtAnyWriteOfARequestLeavesEverySessionFromWholeRequests) {
  bool completed = false;
  for (int at = 0; !completed && at < 400; ++at) {
    for (bool torn : {false, true}) {
      StateDir dir;
      if (dir.on_postgres()) GTEST_SKIP() << "the file pair only";
      const std::string saved = session_id(1), cancelled = session_id(2), created = session_id(3);
      ASSERT_EQ(store(saved, 1, true), 0);
      ASSERT_EQ(store(cancelled, 2, true), 0);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        death = {at, torn, dir.data_file().string(), dir.index_file().string(),
                 (dir.data() / ".KESTRILO.SUM").string()};
        indexed::set_commit_write_hook(&die_at_planned_write);
        // A new session, a save of three records, a cancel of three.
        const bool ok = store(created, 3, true) == 0 && store(saved, 4, false) == 0 && cancel(cancelled) == 0;
        std::_Exit(ok ? 10 : 11);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_NE(WEXITSTATUS(status), 11) << "a request failed without a kill";
      const std::string where = "killed at write " + std::to_string(at) + (torn ? ", torn" : "");
      // Read by a user that knew the pair before the kill, then by a fresh one.
      expect_whole_requests(read_state_file(dir.data_file()), where);
      indexed::close_pooled_opens();
      expect_whole_requests(read_state_file(dir.data_file()), where + ", fresh open");
      indexed::close_pooled_opens();
      if (WEXITSTATUS(status) == 10) completed = true;  // past the last write
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_TRUE(completed) << "the requests never ran to their end";
}

// --- two new sessions of one owner at once -----------------------------------------

TEST(RequestTransaction, TwoNewSessionsOfOneOwnerFromTwoProcessesAtOnceGoOneAfterTheOther) {
  StateDir dir;
  if (dir.on_postgres()) GTEST_SKIP() << "the file pair only";
  ASSERT_EQ(store(session_id(900), 1, true, "SOMEONE"), 0);  // the pair exists
  constexpr int kTrials = 20;
  for (int trial = 0; trial < kTrials; ++trial) {
    const std::string owner = "RACE-" + std::to_string(trial);
    int go[2], results[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(results), 0);
    pid_t pids[2];
    for (int c = 0; c < 2; ++c) {
      pids[c] = ::fork();
      ASSERT_GE(pids[c], 0);
      if (pids[c] == 0) {
        char byte = 0;
        if (::read(go[0], &byte, 1) != 1) std::_Exit(2);
        // Limit one: the first new session is admitted, the second refused.
        const std::int32_t rc = store(session_id(static_cast<unsigned>(100 + 2 * trial + c)), 5, true, owner,
                                      "000000001");
        if (::write(results[1], &rc, sizeof rc) != sizeof rc) std::_Exit(3);
        std::_Exit(0);
      }
    }
    ::close(go[0]);
    ::close(results[1]);
    ASSERT_EQ(::write(go[1], "gg", 2), 2);
    ::close(go[1]);
    std::vector<std::int32_t> rcs;
    pollfd p{results[0], POLLIN, 0};
    while (rcs.size() < 2 && ::poll(&p, 1, 20000) > 0) {
      std::int32_t rc = 0;
      if (::read(results[0], &rc, sizeof rc) != sizeof rc) break;
      rcs.push_back(rc);
    }
    ::close(results[0]);
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    std::sort(rcs.begin(), rcs.end());
    const std::string where = "trial " + std::to_string(trial);
    EXPECT_EQ(rcs, (std::vector<std::int32_t>{0, 1})) << where << ": one admitted, one refused";
    const StateFileContents stored = read_state_file(dir.data_file());
    int links = 0;
    for (const auto& [key, r] : stored.records)
      links += key.compare(rec::kOwner.offset, rec::kOwner.length, owner + std::string(20 - owner.size(), ' ')) == 0 &&
               key.compare(rec::kKind.offset, rec::kKind.length, "LINK  ") == 0;
    EXPECT_EQ(links, 1) << where << ": sessions of the owner";
    expect_whole_requests(stored, where);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace kestrilo::testing
#endif
