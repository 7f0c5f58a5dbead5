// The byte-range locks between opens of one process (no other process
// needed, so this runs on every host).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/bytes.h"
#include "platform/indexed/sharing.h"
#include "platform/indexed/test_pair.h"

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
  ASSERT_TRUE(sharing::lock_operation(holder, true));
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

}  // namespace
}  // namespace kestrilo::indexed
