// A pair whose index was cut from outside while a process kept it open, then
// rebuilt by another process: the first process's next opens work on the
// rebuilt index, never on what it cached (nodes, records, sums) of the one
// that was cut.
#include <gtest/gtest.h>

#include "platform/indexed/format/fault.h"
#include "platform/indexed/file/test_pair.h"

#if defined(KESTRILO_POSIX)
#include <sys/wait.h>
#include <unistd.h>

namespace kestrilo::indexed {
namespace {

using namespace testing;
namespace st = platform::st;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kRecords = 60;

TEST(CutRebuildTest, AProcessThatKeptThePairOpenWorksOnTheRebuiltIndex) {
  for (const bool region : {true, false}) {
    SCOPED_TRACE(region ? "region mode" : "byte-range locks");
    TempDir dir;
    const std::string path = dir.file("K.DAT");
    OpenOptions live = test_options();
    live.pooled = true;
    live.shared_region = region;
    std::unique_ptr<IndexedFile> f;
    ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), live, f), st::kSuccess);
    for (std::uint32_t n = 0; n < kRecords; ++n) ASSERT_EQ(f->write(make_record(n)), st::kSuccess);
    for (std::uint32_t n = 0; n < kRecords; ++n) {
      Bytes r = make_record(n);
      ASSERT_EQ(f->read(0, r), st::kSuccess);  // cached: nodes and records
    }
    ASSERT_EQ(f->close(), st::kSuccess);  // parked

    // Cut, then written past the cut again (as the live users' changes do):
    // the nodes in between read as zeros.
    const std::uint64_t whole = file_size(index_path_for(path));
    std::filesystem::resize_file(index_path_for(path), whole / 2);
    std::filesystem::resize_file(index_path_for(path), whole);
    // The live process meets the cut pair (what it answers is the damage
    // tests' matter).
    ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), live, f), st::kSuccess);
    {
      Bytes r = make_record(7);
      (void)f->read(0, r);
    }
    ASSERT_EQ(f->close(), st::kSuccess);

    // The rebuild, by another process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Opened as the command-line tool opens it: no pool, no region.
      std::unique_ptr<IndexedFile> t;
      if (!IndexedFile::open(path, OpenMode::kUpdate, state_spec(), test_options(), t).ok()) ::_exit(1);
      if (!t->rebuild().ok()) ::_exit(2);
      if (!t->verify().ok()) ::_exit(3);
      ::_exit(t->close(true).ok() ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "1 open, 2 rebuild, 3 verify, 4 close";

    ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), live, f), st::kSuccess);
    for (std::uint32_t n = 0; n < kRecords; ++n) {
      SCOPED_TRACE(n);
      EXPECT_EQ(f->rewrite(make_record(n, 2)), st::kSuccess) << last_fault();
      Bytes r = make_record(n);
      EXPECT_EQ(f->read(0, r), st::kSuccess) << last_fault();
      EXPECT_EQ(r, make_record(n, 2));
    }
    EXPECT_TRUE(f->verify().ok());
    ASSERT_EQ(f->close(true), st::kSuccess);
  }
}

}  // namespace
}  // namespace kestrilo::indexed
#endif
