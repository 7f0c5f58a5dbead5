// Several processes, each with several threads, each thread with its own
// open of one pair: afterwards the pair verifies and holds exactly what the
// users report having done. Also: an integrity count left by a dead user.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>

#include "platform/fcd/bytes.h"
#include "platform/indexed/sharing/region.h"
#include "platform/indexed/file/test_pair.h"

namespace kestrilo::indexed {
namespace {

using namespace testing;
namespace st = platform::st;
using Bytes = std::vector<std::uint8_t>;

constexpr int kProcesses = 4;
constexpr int kThreads = 3;
constexpr int kOpsPerThread = 300;
constexpr std::uint32_t kOwnIds = 20;      // ids each thread alone writes
constexpr std::uint32_t kContested = 30;  // ids every thread tries to write once
constexpr std::uint32_t kContestBase = 900000;

struct Report {
  std::uint32_t kind;  // 0 = own record at end (id, version), 1 = contested win (id), 2 = failure
  std::uint32_t id;
  std::uint32_t version;
};

bool sound(const Bytes& r) {
  std::uint32_t id = 0, version = 0;
  if (std::sscanf(reinterpret_cast<const char*>(r.data() + 97), "body %u v%u", &id, &version) != 2) return false;
  return r == make_record(id, version);
}

// One thread's work; returns its reports.
std::vector<Report> user(const std::string& path, std::uint32_t user_no, const OpenOptions& options) {
  std::vector<Report> out;
  auto fail = [&](std::uint32_t what) { out.push_back({2, what, user_no}); };
  std::unique_ptr<IndexedFile> file;
  if (IndexedFile::open(path, OpenMode::kUpdate, state_spec(), options, file) != st::kSuccess) {
    fail(1);
    return out;
  }
  std::mt19937 gen(user_no * 7919u + 1);
  auto rng = [&gen] { return static_cast<std::uint32_t>(gen()); };
  std::map<std::uint32_t, std::uint32_t> mine;
  std::vector<std::uint32_t> contested(kContested);
  for (std::uint32_t i = 0; i < kContested; ++i) contested[i] = kContestBase + i;
  std::shuffle(contested.begin(), contested.end(), gen);
  std::uint32_t version = 0;
  Bytes area(kStateRecord);
  for (int op = 0; op < kOpsPerThread; ++op) {
    const std::uint32_t dice = rng() % 10;
    if (dice < 2 && !contested.empty()) {
      const std::uint32_t id = contested.back();
      contested.pop_back();
      const FileStatus s = file->write(make_record(id, 0));
      if (s.ok()) out.push_back({1, id, 0});
      else if (s != st::kDuplicateKey) fail(2);
    } else if (dice < 7) {
      const std::uint32_t id = 1000 * (user_no + 1) + rng() % kOwnIds;
      const Bytes r = make_record(id, ++version);
      FileStatus s;
      if (!mine.count(id)) {
        s = file->write(r);
        if (s.ok()) mine[id] = version;
      } else if (rng() % 4 == 0) {
        s = file->erase(r);
        if (s.ok()) mine.erase(id);
      } else {
        s = file->rewrite(r);
        if (s.ok()) mine[id] = version;
      }
      if (!s.ok()) fail(3);
    } else if (dice < 9) {
      // A short scan on a random key: every record read is whole.
      const std::size_t k = rng() % 4;
      if (file->start(k, StartMode::kNotLess, make_record(rng() % 5000), 10).ok()) {
        for (int i = 0; i < 5 && file->read_next(area).ok(); ++i)
          if (!sound(area)) fail(4);
      }
    } else {
      area = make_record(kContestBase + rng() % kContested);
      const FileStatus s = file->read(0, area);
      if (s.ok() && !sound(area)) fail(5);
      if (!s.ok() && s != st::kNotFound) fail(6);
    }
  }
  for (const auto& [id, v] : mine) out.push_back({0, id, v});
  if (file->close() != st::kSuccess) fail(7);
  return out;
}

// The users open with `options`; the pair is checked by an open of the same kind.
void processes_and_threads_keep_the_pair_whole(const OpenOptions& options) {
  TempDir dir;
  const std::string path = dir.file("SHARED.DAT");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      std::vector<std::vector<Report>> results(kThreads);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [&, t] { results[t] = user(path, static_cast<std::uint32_t>(p * kThreads + t), options); });
      for (auto& t : threads) t.join();
      for (const auto& rs : results)
        for (const auto& r : rs)
          if (::write(fds[1], &r, sizeof r) != sizeof r) _exit(3);
      _exit(0);
    }
    children.push_back(pid);
  }
  ::close(fds[1]);
  std::vector<Report> reports;
  Report r{};
  while (::read(fds[0], &r, sizeof r) == sizeof r) reports.push_back(r);
  ::close(fds[0]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::map<std::uint32_t, std::uint32_t> expected;
  std::map<std::uint32_t, int> wins;
  for (const auto& rep : reports) {
    ASSERT_NE(rep.kind, 2u) << "user " << rep.version << " failed at step " << rep.id;
    if (rep.kind == 0) expected[rep.id] = rep.version;
    if (rep.kind == 1) ++wins[rep.id];
  }
  for (const auto& [id, n] : wins) {
    EXPECT_EQ(n, 1) << "contested id " << id << " written by " << n << " users";
    expected[id] = 0;
  }

  std::unique_ptr<IndexedFile> file;
  ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), options, file), st::kSuccess);
  const VerifyReport report = file->verify();
  ASSERT_TRUE(report.ok()) << report.problems.front();
  std::map<std::uint32_t, std::uint32_t> found;
  Bytes area(kStateRecord);
  while (file->read_next(area).ok()) {
    std::uint32_t id = 0, version = 0;
    ASSERT_EQ(std::sscanf(reinterpret_cast<const char*>(area.data() + 97), "body %u v%u", &id, &version), 2);
    found[id] = version;
  }
  EXPECT_EQ(found, expected);
  ASSERT_EQ(file->close(), st::kSuccess);
  EXPECT_EQ(bytes::get_be16(read_bytes(index_path_for(path)).data(), 6), 0) << "the last user closed cleanly";
  if (options.shared_region) {
    EXPECT_TRUE(std::filesystem::exists(region_path_for(path))) << "they met in the region";
  }
}

TEST(IndexedSharing, ProcessesAndThreadsKeepThePairWhole) { processes_and_threads_keep_the_pair_whole(test_options()); }

// The same users meeting in the pair's region: the first alone switches the
// pair to region mode, the others join it, the last one switches it back.
TEST(IndexedSharing, ProcessesAndThreadsKeepThePairWholeInRegionMode) {
  OpenOptions options = test_options();
  options.shared_region = true;
  processes_and_threads_keep_the_pair_whole(options);
}

TEST(IndexedSharing, CountLeftByADeadUserIsCheckedOnlyWhenNoUserIsLeft) {
  TempDir dir;
  const std::string path = dir.file("DEAD.DAT");
  {
    std::unique_ptr<IndexedFile> f;
    ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), test_options(), f), st::kSuccess);
    ASSERT_EQ(f->write(make_record(1)), st::kSuccess);
  }
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::unique_ptr<IndexedFile> f;
    if (IndexedFile::open(path, OpenMode::kUpdate, state_spec(), test_options(), f) != st::kSuccess) _exit(1);
    if (f->write(make_record(2)) != st::kSuccess) _exit(1);
    _exit(0);  // no close: the count stays above 0
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_GT(bytes::get_be16(read_bytes(index_path_for(path)).data(), 6), 0);
  // Nobody holds the users' lock: the opener checks the pair and goes on.
  std::unique_ptr<IndexedFile> f;
  ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), test_options(), f), st::kSuccess);
  Bytes r = make_record(2);
  EXPECT_EQ(f->read(0, r), st::kSuccess);
  ASSERT_EQ(f->close(), st::kSuccess);
  EXPECT_EQ(bytes::get_be16(read_bytes(index_path_for(path)).data(), 6), 0);
}

}  // namespace
}  // namespace kestrilo::indexed
