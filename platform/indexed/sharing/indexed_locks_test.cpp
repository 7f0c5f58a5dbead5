// The byte-range locks between opens of one process (no other process
// needed, so this runs on every host).
#include <gtest/gtest.h>

#if defined(KESTRILO_POSIX)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/fcd/bytes.h"
#include "platform/indexed/sharing/sharing.h"
#include "platform/indexed/file/test_pair.h"

namespace kestrilo::indexed {
namespace {

using namespace testing;
namespace st = platform::st;
using Bytes = std::vector<std::uint8_t>;

TEST(IndexedLocks, TwoOpensInOneProcessExcludeEachOther) {
  TempDir dir;
  const std::string path = dir.file("LOCKS.DAT");
  std::unique_ptr<IndexedFile> a, b;
  ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), test_options(), a), st::kSuccess);
  ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), test_options(), b), st::kSuccess);
  // Each open holds the users' lock shared, so neither is alone.
  os::File probe;
  ASSERT_EQ(os::File::open(index_path_for(path).c_str(), os::OpenMode::kReadWrite, probe), os::IoResult::kOk);
  EXPECT_FALSE(sharing::users_alone(probe));
  ASSERT_EQ(a->close(), st::kSuccess);
  EXPECT_FALSE(sharing::users_alone(probe));
  EXPECT_GT(bytes::get_be16(read_bytes(index_path_for(path)).data(), 6), 0) << "b is still open";
  ASSERT_EQ(b->close(), st::kSuccess);
  EXPECT_TRUE(sharing::users_alone(probe));
  sharing::leave_users(probe);
  EXPECT_EQ(bytes::get_be16(read_bytes(index_path_for(path)).data(), 6), 0);

  // An exclusive operation lock of one open keeps another open's read waiting.
  ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), test_options(), a), st::kSuccess);
  ASSERT_EQ(a->write(make_record(1)), st::kSuccess);
  os::File holder;
  ASSERT_EQ(os::File::open(index_path_for(path).c_str(), os::OpenMode::kReadWrite, holder), os::IoResult::kOk);
  ASSERT_TRUE(sharing::lock_operation(holder, "HOLDER", true).ok());
  std::atomic<bool> done{false};
  std::thread reader([&] {
    Bytes r = make_record(1);
    EXPECT_EQ(a->read(0, r), st::kSuccess);
    done = true;
  });
  // The reader cannot finish while the lock is held; test the lock itself
  // rather than timing: a try-lock from a third open fails.
  os::File third;
  ASSERT_EQ(os::File::open(index_path_for(path).c_str(), os::OpenMode::kReadWrite, third), os::IoResult::kOk);
  EXPECT_EQ(third.lock(sharing::kOperationLock, 1, os::LockKind::kShared, false), os::IoResult::kWouldBlock);
  EXPECT_FALSE(done.load());
  sharing::unlock_operation(holder);
  reader.join();
  EXPECT_TRUE(done.load());
}

#if defined(KESTRILO_POSIX)
// Another process keeps the operation lock, or the users' lock alone, far
// longer than any open or close takes: an opener waits for it up to the
// limit, then answers "30" with the lock named in the reason. The waiter is
// a child under a watchdog, so that a wait without a limit fails the case
// (SIGALRM) instead of hanging the test.
TEST(IndexedLocks, AnOpenerWaitsForALockAnotherProcessKeepsOnlyUpToTheLimitAndSaysWhichLock) {
  struct Case {
    const char* lock;
    std::uint64_t offset;
  };
  const Case cases[] = {{"operation lock", sharing::kOperationLock}, {"users' lock", sharing::kUsersLock}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lock);
    TempDir dir;
    const std::string path = dir.file("HELD.DAT");
    std::unique_ptr<IndexedFile> f;
    ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), test_options(), f), st::kSuccess);
    ASSERT_EQ(f->close(), st::kSuccess);
    os::File holder;
    ASSERT_EQ(os::File::open(index_path_for(path).c_str(), os::OpenMode::kReadWrite, holder), os::IoResult::kOk);
    ASSERT_EQ(holder.lock(c.offset, 1, os::LockKind::kExclusive, false), os::IoResult::kOk);
    const std::string expected = std::string("HELD.IDX: the ") + c.lock + " stayed held by another user for 200 ms";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(20);
      sharing::set_wait_limit_for_tests(std::chrono::milliseconds(200));
      std::unique_ptr<IndexedFile> g;
      const FileStatus s = IndexedFile::open(path, OpenMode::kUpdate, state_spec(), test_options(), g);
      _exit(s == st::kIoError && last_fault() == expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_FALSE(WIFSIGNALED(status)) << "the waiter waited without a limit (signal " << WTERMSIG(status) << ")";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "not \"30\" with: " << expected;
    // Given back, the lock is had at once.
    ASSERT_EQ(holder.unlock(c.offset, 1), os::IoResult::kOk);
    ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), test_options(), f), st::kSuccess);
    EXPECT_EQ(f->close(), st::kSuccess);
  }
}
#endif

}  // namespace
}  // namespace kestrilo::indexed
