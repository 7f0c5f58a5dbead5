// The pool of opens: a pooled close keeps the open (and its place among the
// pair's users) for the next open of the same pair, and never lets a parked
// open reach files that are no longer the pair's, nor serve another process.
#include <gtest/gtest.h>

#if defined(KESTRILO_POSIX)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#if defined(KESTRILO_WIN32)
#include <windows.h>

#include <cstdlib>
#endif

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/fcd/bytes.h"
#include "platform/indexed/maintenance/compact.h"
#include "platform/indexed/file/open_pool.h"
#include "platform/indexed/sharing/sharing.h"
#include "platform/indexed/file/test_pair.h"
#include "platform/os/host_os.h"

namespace kestrilo::indexed {
namespace {

using namespace testing;
namespace st = platform::st;
using Bytes = std::vector<std::uint8_t>;

OpenOptions pooled_options() {
  OpenOptions o = test_options();
  o.pooled = true;
  return o;
}

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!os::kDeleteFreesNameAtOnce) GTEST_SKIP() << "no pool where deleted names outlive their opens";
    close_pooled_opens();
  }
  void TearDown() override { close_pooled_opens(); }

  FileStatus open(std::unique_ptr<IndexedFile>& f, OpenMode mode = OpenMode::kUpdate,
                  const FileSpec& file_spec = state_spec()) {
    return IndexedFile::open(path, mode, file_spec, pooled_options(), f);
  }
  // The count in node 0; 0xFFFF when the index file is missing or shorter.
  std::uint32_t integrity_count() const {
    const Bytes idx = read_bytes(index_path_for(path));
    return idx.size() < 8 ? 0xFFFFu : bytes::get_be16(idx.data(), 6);
  }
  FileStatus read_back(IndexedFile& f, std::uint32_t n, Bytes& out) {
    out = make_record(n);
    return f.read(0, out);
  }

  TempDir dir;
  std::string path = dir.file("POOL.DAT");
};

TEST_F(PoolTest, AParkedOpenStaysAUserUntilThePoolEndsIt) {
  std::unique_ptr<IndexedFile> f;
  ASSERT_EQ(open(f), st::kSuccess);
  ASSERT_EQ(f->write(make_record(1)), st::kSuccess);
  ASSERT_EQ(f->close(), st::kSuccess);
  EXPECT_EQ(integrity_count(), 1) << "parked: still open for update";

  // The next open takes it and sees the pair as left.
  ASSERT_EQ(open(f), st::kSuccess);
  Bytes r;
  EXPECT_EQ(read_back(*f, 1, r), st::kSuccess);
  EXPECT_EQ(r, make_record(1));
  ASSERT_EQ(f->close(), st::kSuccess);

  close_pooled_opens();
  EXPECT_EQ(integrity_count(), 0) << "the pool closed the last user cleanly";
}

TEST_F(PoolTest, ACloseForGoodEndsTheOpen) {
  std::unique_ptr<IndexedFile> f;
  ASSERT_EQ(open(f), st::kSuccess);
  ASSERT_EQ(f->close(true), st::kSuccess);
  EXPECT_EQ(integrity_count(), 0);
  EXPECT_EQ(f->close(), st::kCloseNotOpen);
}

TEST_F(PoolTest, TwoOpenAtOnceAreTwoUsers) {
  std::unique_ptr<IndexedFile> a, b;
  ASSERT_EQ(open(a), st::kSuccess);
  ASSERT_EQ(a->close(), st::kSuccess);
  ASSERT_EQ(open(a), st::kSuccess);  // the parked one
  ASSERT_EQ(open(b), st::kSuccess);  // none parked: a fresh open
  ASSERT_EQ(a->write(make_record(2)), st::kSuccess);
  Bytes r;
  EXPECT_EQ(read_back(*b, 2, r), st::kSuccess);
  ASSERT_EQ(a->close(true), st::kSuccess);
  EXPECT_EQ(integrity_count(), 1) << "b is still open";
  ASSERT_EQ(b->close(true), st::kSuccess);
  EXPECT_EQ(integrity_count(), 0);
}

TEST_F(PoolTest, APairDeletedAndCreatedAgainIsNeverReachedThroughAParkedOpen) {
  std::unique_ptr<IndexedFile> f;
  ASSERT_EQ(open(f), st::kSuccess);
  ASSERT_EQ(f->write(make_record(1)), st::kSuccess);
  ASSERT_EQ(f->close(), st::kSuccess);
  // Replaced behind the parked open (the old files stay open, unnamed).
  ASSERT_EQ(os::delete_file(path.c_str()), 0);
  ASSERT_EQ(os::delete_file(index_path_for(path).c_str()), 0);
  std::unique_ptr<IndexedFile> other;
  ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), test_options(), other), st::kSuccess);
  ASSERT_EQ(other->write(make_record(2)), st::kSuccess);
  ASSERT_EQ(other->close(), st::kSuccess);

  ASSERT_EQ(open(f), st::kSuccess);
  Bytes r;
  EXPECT_EQ(read_back(*f, 1, r), st::kNotFound) << "the deleted pair's record";
  EXPECT_EQ(read_back(*f, 2, r), st::kSuccess);
  EXPECT_TRUE(f->verify().ok());
}

#if defined(KESTRILO_POSIX)
// A parked open whose directory has not changed since its names were last
// checked (and whose times are settled) skips looking them up: a pair
// replaced there changes the directory, and through a name that is a link
// the target's directory is not looked at, so the names are looked up again.
// Settling takes a second of waiting, as a directory's change time cannot be
// set back; the two cases wait together.
TEST_F(PoolTest, APairReplacedWhileItsDirectoryLookedSettledIsNeverReachedThroughAParkedOpen) {
  struct Case {
    bool through_link;
    TempDir here, elsewhere;
    std::string name, files_at;
  };
  Case cases[2];
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); };
  for (int i = 0; i < 2; ++i) {
    Case& c = cases[i];
    c.through_link = i == 1;
    c.name = c.here.file("STATE.DAT");
    c.files_at = c.through_link ? c.elsewhere.file("REAL.DAT") : c.name;
    std::unique_ptr<IndexedFile> f;
    ASSERT_EQ(IndexedFile::open(c.files_at, OpenMode::kUpdate, state_spec(), test_options(), f), st::kSuccess);
    ASSERT_EQ(f->write(make_record(1)), st::kSuccess);
    ASSERT_EQ(f->close(), st::kSuccess);
    if (c.through_link) {
      std::filesystem::create_symlink(c.files_at, c.name);
      std::filesystem::create_symlink(index_path_for(c.files_at), index_path_for(c.name));
    }
  }
  settle();
  for (Case& c : cases) {
    // Parked, then taken under the settled directory (its state noted with
    // the names found right) and parked again.
    std::unique_ptr<IndexedFile> f;
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(IndexedFile::open(c.name, OpenMode::kUpdate, state_spec(), pooled_options(), f), st::kSuccess);
      ASSERT_EQ(f->close(), st::kSuccess);
    }
    // Replaced behind the parked open.
    std::filesystem::remove(c.files_at);
    std::filesystem::remove(index_path_for(c.files_at));
    std::unique_ptr<IndexedFile> other;
    ASSERT_EQ(IndexedFile::open(c.files_at, OpenMode::kUpdate, state_spec(), test_options(), other), st::kSuccess);
    ASSERT_EQ(other->write(make_record(2)), st::kSuccess);
    ASSERT_EQ(other->close(), st::kSuccess);
  }
  settle();
  for (Case& c : cases) {
    SCOPED_TRACE(c.through_link ? "through a link" : "plain names");
    std::unique_ptr<IndexedFile> f;
    ASSERT_EQ(IndexedFile::open(c.name, OpenMode::kUpdate, state_spec(), pooled_options(), f), st::kSuccess);
    Bytes r;
    EXPECT_EQ(read_back(*f, 1, r), st::kNotFound) << "the deleted pair's record";
    EXPECT_EQ(read_back(*f, 2, r), st::kSuccess);
    ASSERT_EQ(f->close(true), st::kSuccess);
  }
}

// The other side of that guard: under a settled directory that has not
// changed since the names were last found right, a take answers with the
// one look at the directory; any change in the directory has the names
// looked up again before the parked open is used.
TEST_F(PoolTest, AParkedOpenUnderASettledUnchangedDirectoryIsTakenWithoutLookingUpItsNames) {
  std::unique_ptr<IndexedFile> f;
  ASSERT_EQ(open(f), st::kSuccess);
  ASSERT_EQ(f->write(make_record(1)), st::kSuccess);
  ASSERT_EQ(f->close(), st::kSuccess);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // settled
  std::uint64_t before = pool::name_lookups();
  ASSERT_EQ(open(f), st::kSuccess);
  ASSERT_EQ(f->close(), st::kSuccess);
  EXPECT_EQ(pool::name_lookups(), before + 1) << "the first take finds the names right";
  before = pool::name_lookups();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(open(f), st::kSuccess);
    ASSERT_EQ(f->close(), st::kSuccess);
  }
  EXPECT_EQ(pool::name_lookups(), before) << "the directory answered for the names";
  // Another file in the directory: the names are looked up, still right.
  std::ofstream(dir.file("OTHER")) << "x";
  before = pool::name_lookups();
  ASSERT_EQ(open(f), st::kSuccess);
  EXPECT_EQ(pool::name_lookups(), before + 1);
  Bytes r;
  EXPECT_EQ(read_back(*f, 1, r), st::kSuccess);
  ASSERT_EQ(f->close(true), st::kSuccess);
}
#endif

TEST_F(PoolTest, AnOpenThatCannotUseTheParkedOneEndsIt) {
  // Another mode, another shape, the index alone replaced: the parked open
  // is closed for good (so nothing holds the old files) and a fresh open
  // gives its own answer.
  struct Case {
    const char* what;
    OpenMode mode;
    FileSpec file_spec;
    bool replace_index;
    FileStatus expected;
  };
  const Case cases[] = {
      {"input after update", OpenMode::kInput, state_spec(), false, st::kSuccess},
      {"other record length", OpenMode::kUpdate, state_spec(kStateRecord - 1), false, st::kAttributes},
      {"index lost", OpenMode::kUpdate, state_spec(), true, st::kSuccess},
  };
  for (const Case& c : cases) {
    os::delete_file(path.c_str());
    os::delete_file(index_path_for(path).c_str());
    std::unique_ptr<IndexedFile> f;
    ASSERT_EQ(open(f), st::kSuccess) << c.what;
    ASSERT_EQ(f->write(make_record(3)), st::kSuccess) << c.what;
    ASSERT_EQ(f->close(), st::kSuccess) << c.what;
    if (c.replace_index) {
      ASSERT_EQ(os::delete_file(index_path_for(path).c_str()), 0) << c.what;
    }
    std::unique_ptr<IndexedFile> g;
    EXPECT_EQ(open(g, c.mode, c.file_spec), c.expected) << c.what;
    if (g) {
      Bytes r;
      EXPECT_EQ(read_back(*g, 3, r), st::kSuccess) << c.what << ": the record (rebuilt when the index was lost)";
      ASSERT_EQ(g->close(true), st::kSuccess);
    }
    EXPECT_EQ(integrity_count(), 0) << c.what << ": the parked open was ended";
  }
}

TEST_F(PoolTest, ANodeCacheKeptInThePoolGivesWayToAnotherUsersChange) {
  std::unique_ptr<IndexedFile> f, other;
  ASSERT_EQ(open(f), st::kSuccess);
  for (std::uint32_t n = 0; n < 30; ++n) ASSERT_EQ(f->write(make_record(n)), st::kSuccess);
  ASSERT_EQ(f->close(), st::kSuccess);
  ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), test_options(), other), st::kSuccess);
  for (std::uint32_t n = 0; n < 30; n += 2) ASSERT_EQ(other->erase(make_record(n)), st::kSuccess);
  ASSERT_EQ(other->rewrite(make_record(1, 5)), st::kSuccess);
  ASSERT_EQ(other->close(), st::kSuccess);
  ASSERT_EQ(open(f), st::kSuccess);
  Bytes r;
  for (std::uint32_t n = 0; n < 30; ++n)
    EXPECT_EQ(read_back(*f, n, r), n % 2 == 0 ? st::kNotFound : st::kSuccess) << n;
  ASSERT_EQ(read_back(*f, 1, r), st::kSuccess);
  EXPECT_EQ(r, make_record(1, 5));
}

// A compaction cuts the index file under the parked open, whose writes go
// through a mapping of it (chosen, OpenOptions::mapped_writes): past the new
// end they must become calls that grow the file again, never stores past
// its end.
TEST_F(PoolTest, AParkedOpenWritesOnAfterAnotherOpenCompactedThePair) {
  OpenOptions mapped = pooled_options();
  mapped.mapped_writes = true;
  const auto open_mapped = [&](std::unique_ptr<IndexedFile>& f) {
    return IndexedFile::open(path, OpenMode::kUpdate, state_spec(), mapped, f);
  };
  std::unique_ptr<IndexedFile> f, other;
  ASSERT_EQ(open_mapped(f), st::kSuccess);
  for (std::uint32_t n = 0; n < 60; ++n) ASSERT_EQ(f->write(make_record(n)), st::kSuccess);
  for (std::uint32_t n = 0; n < 60; ++n) {
    if (n % 4 != 0) {
      ASSERT_EQ(f->erase(make_record(n)), st::kSuccess);
    }
  }
  ASSERT_EQ(f->close(), st::kSuccess);
  const auto index_before = std::filesystem::file_size(index_path_for(path));
  ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), test_options(), other), st::kSuccess);
  CompactResult compacted;
  ASSERT_EQ(compact_pair(*other, compacted), st::kSuccess);
  ASSERT_EQ(other->close(), st::kSuccess);
  ASSERT_LT(std::filesystem::file_size(index_path_for(path)), index_before) << "the compaction cut the index";

  ASSERT_EQ(open_mapped(f), st::kSuccess);
  for (std::uint32_t n = 100; n < 130; ++n) ASSERT_EQ(f->write(make_record(n)), st::kSuccess);
  EXPECT_TRUE(f->verify().ok());
  ASSERT_EQ(f->close(true), st::kSuccess);
  ASSERT_EQ(IndexedFile::open(path, OpenMode::kInput, state_spec(), test_options(), other), st::kSuccess);
  EXPECT_TRUE(other->verify().ok());
  Bytes r;
  for (std::uint32_t n : {0u, 4u, 56u, 100u, 129u}) {
    EXPECT_EQ(read_back(*other, n, r), st::kSuccess) << n;
    EXPECT_EQ(r, make_record(n)) << n;
  }
}

TEST(PoolOff, WhereDeletedNamesOutliveTheirOpensAPooledCloseEndsTheOpen) {
  if (os::kDeleteFreesNameAtOnce) GTEST_SKIP() << "the pool is used here";
  TempDir dir;
  const std::string path = dir.file("NOPOOL.DAT");
  std::unique_ptr<IndexedFile> f;
  ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), pooled_options(), f), st::kSuccess);
  ASSERT_EQ(f->close(), st::kSuccess);
  EXPECT_EQ(bytes::get_be16(read_bytes(index_path_for(path)).data(), 6), 0) << "closed cleanly";
  std::filesystem::remove(path);
  EXPECT_FALSE(std::filesystem::exists(path)) << "nothing holds the deleted file";
}

#if defined(KESTRILO_WIN32)
// Other processes: this runner started again with a role and the pair's
// path in kChildVariable ("<role>|<path>"), which plays its role before any
// test runs and ends with 0 when all went as it should.
constexpr char kChildVariable[] = "KESTRILO_POOL_TEST_CHILD";

bool wait_for_file(const std::string& p) {
  for (int i = 0; i < 3000; ++i) {
    if (std::filesystem::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// "hold": opens the pair, says so through the file <path>.held, waits for
// <path>.go and reads record 1 through its open.
int hold_pair(const std::string& p) {
  std::unique_ptr<IndexedFile> f;
  if (IndexedFile::open(p, OpenMode::kUpdate, state_spec(), test_options(), f) != st::kSuccess) return 2;
  std::ofstream(p + ".held") << "held";
  if (!wait_for_file(p + ".go")) return 3;
  Bytes r = make_record(1);
  if (f->read(0, r) != st::kSuccess || r != make_record(1)) return 4;
  f->close(true);
  return 0;
}

// "end": parks an open of the pair while another open holds its operation
// lock, as a thread that the system stopped in the middle of an operation
// leaves it at process exit, and ends the kept opens as the library's
// detach then does. A wait for that lock would never end.
int end_with_the_lock_held(const std::string& p) {
  std::unique_ptr<IndexedFile> f;
  if (IndexedFile::open(p, OpenMode::kUpdate, state_spec(), pooled_options(), f) != st::kSuccess) return 2;
  if (f->write(make_record(1)) != st::kSuccess) return 3;
  f->close();  // parked
  os::File stopped;
  if (os::File::open(index_path_for(p).c_str(), os::OpenMode::kReadWrite, stopped) != os::IoResult::kOk) return 4;
  if (stopped.lock(sharing::kOperationLock, 1, os::LockKind::kExclusive, false) != os::IoResult::kOk) return 5;
  os::note_process_ending();
  close_pooled_opens();
  return 0;
}

const bool g_child_ran = [] {
  const char* v = std::getenv(kChildVariable);
  if (v == nullptr) return false;
  const std::string role_and_path(v);
  const std::size_t bar = role_and_path.find('|');
  const std::string role = role_and_path.substr(0, bar), p = role_and_path.substr(bar + 1);
  ExitProcess(static_cast<UINT>(role == "hold" ? hold_pair(p) : role == "end" ? end_with_the_lock_held(p) : 99));
}();

// Starts a child in `role` on `p`; its process handle, or nullptr.
HANDLE start_child(const std::string& role, const std::string& p) {
  char self[MAX_PATH];
  if (GetModuleFileNameA(nullptr, self, MAX_PATH) == 0) return nullptr;
  std::string command = std::string("\"") + self + "\" --gtest_filter=-*";
  SetEnvironmentVariableA(kChildVariable, (role + "|" + p).c_str());
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableA(kChildVariable, nullptr);
  if (!started) return nullptr;
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

// The child's exit code; one still running after 30 s is ended (9999).
DWORD exit_code_of(HANDLE process) {
  DWORD code = 9999;
  if (WaitForSingleObject(process, 30000) == WAIT_OBJECT_0) {
    GetExitCodeProcess(process, &code);
  } else {
    TerminateProcess(process, 9999);
    WaitForSingleObject(process, INFINITE);
  }
  CloseHandle(process);
  return code;
}

TEST_F(PoolTest, AProcessEndingAfterItsOtherThreadsStoppedMidOperationLeavesAPairTheNextOpenerRecovers) {
  EXPECT_EQ(exit_code_of(start_child("end", path)), 0u) << "the end waited for a lock never given back";
  EXPECT_EQ(integrity_count(), 1) << "left as by a user that died";
  std::unique_ptr<IndexedFile> f;
  ASSERT_EQ(open(f), st::kSuccess);
  const VerifyReport report = f->verify();
  ASSERT_TRUE(report.ok()) << report.problems.front();
  EXPECT_EQ(report.live_records, 1u);
  ASSERT_EQ(f->close(true), st::kSuccess);
  EXPECT_EQ(integrity_count(), 0);
}

TEST_F(PoolTest, APairThatAParkedOpenAndAnotherProcessHoldIsDeletedAndCreatedAgain) {
  std::unique_ptr<IndexedFile> f;
  ASSERT_EQ(open(f), st::kSuccess);
  ASSERT_EQ(f->write(make_record(1)), st::kSuccess);
  ASSERT_EQ(f->close(), st::kSuccess);  // parked
  HANDLE holder = start_child("hold", path);
  ASSERT_NE(holder, nullptr);
  ASSERT_TRUE(wait_for_file(path + ".held"));

  // Both names are free at once, though both files are still held twice.
  ASSERT_EQ(os::delete_file(path.c_str()), 0);
  ASSERT_EQ(os::delete_file(index_path_for(path).c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(index_path_for(path)));
  ASSERT_EQ(open(f), st::kSuccess) << "a new pair, not the parked open";
  Bytes r;
  EXPECT_EQ(read_back(*f, 1, r), st::kNotFound);
  ASSERT_EQ(f->write(make_record(2)), st::kSuccess);
  ASSERT_EQ(f->close(), st::kSuccess);

  std::ofstream(path + ".go") << "go";
  EXPECT_EQ(exit_code_of(holder), 0u) << "the other process still reads the deleted pair";
  ASSERT_EQ(open(f), st::kSuccess);
  EXPECT_EQ(read_back(*f, 2, r), st::kSuccess);
  EXPECT_TRUE(f->verify().ok());
  ASSERT_EQ(f->close(true), st::kSuccess);
  close_pooled_opens();
  // The deleted files went with their last opens.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.front() == '.' && name.ends_with(".kestrilo-deleted")) << name;
  }
}
#endif

#if defined(KESTRILO_POSIX)
int child_status(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

TEST_F(PoolTest, AChildNeverUsesNorEndsItsParentsParkedOpen) {
  std::unique_ptr<IndexedFile> f;
  ASSERT_EQ(open(f), st::kSuccess);
  ASSERT_EQ(f->close(), st::kSuccess);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Had this taken the inherited open, its close for good would find
    // itself alone and mark the pair closed under the parent.
    std::unique_ptr<IndexedFile> g;
    if (IndexedFile::open(path, OpenMode::kUpdate, state_spec(), pooled_options(), g) != st::kSuccess) _exit(2);
    if (g->write(make_record(4)) != st::kSuccess) _exit(3);
    g->close(true);
    close_pooled_opens();
    _exit(0);
  }
  ASSERT_EQ(child_status(pid), 0);
  EXPECT_EQ(integrity_count(), 1) << "the parent's parked open is still a user";
  ASSERT_EQ(open(f), st::kSuccess);
  Bytes r;
  EXPECT_EQ(read_back(*f, 4, r), st::kSuccess);
}

TEST_F(PoolTest, AProcessKilledWithAParkedOpenLeavesAPairTheNextOpenerRecovers) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::unique_ptr<IndexedFile> g;
    if (IndexedFile::open(path, OpenMode::kUpdate, state_spec(), pooled_options(), g) != st::kSuccess) _exit(2);
    for (std::uint32_t n = 0; n < 20; ++n)
      if (g->write(make_record(n)) != st::kSuccess) _exit(3);
    g->close();  // parked
    ::kill(::getpid(), SIGKILL);
    _exit(4);
  }
  ASSERT_EQ(child_status(pid), 100 + SIGKILL);
  EXPECT_EQ(integrity_count(), 1) << "left open by the dead process";
  std::unique_ptr<IndexedFile> f;
  ASSERT_EQ(open(f), st::kSuccess);
  const VerifyReport report = f->verify();
  ASSERT_TRUE(report.ok()) << report.problems.front();
  EXPECT_EQ(report.live_records, 20u);
  ASSERT_EQ(f->close(true), st::kSuccess);
  EXPECT_EQ(integrity_count(), 0);
}
#endif

}  // namespace
}  // namespace kestrilo::indexed
