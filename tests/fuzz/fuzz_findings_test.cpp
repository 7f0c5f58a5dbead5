// Faults the fuzz targets found, each as a plain test of its own beside the
// input that found it (regressions/, run by the replay test).
#include <gtest/gtest.h>

#include <memory>

#include "platform/indexed/file/indexed_file.h"
#include "platform/indexed/file/test_pair.h"

namespace kestrilo::indexed {
namespace {

using namespace testing;
namespace st = platform::st;

// recovery.cpp, place(): a rebuild that finds no live record for a key
// copies the key's empty entry list with memcpy from a null pointer (the
// data of an empty vector). Undefined behaviour, reported by the
// UndefinedBehaviorSanitizer build as "null pointer passed as argument 2".
// The fuzzer reached it through damaged slot headers; a pair whose records
// are all deleted reaches it directly.
TEST(FuzzFindings, RebuildOfAPairWithoutLiveRecords) {
  TempDir dir;
  const std::string path = dir.file("EMPTY.DAT");
  std::unique_ptr<IndexedFile> f;
  ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), test_options(), f), st::kSuccess);
  ASSERT_EQ(f->write(make_record(1)), st::kSuccess);
  ASSERT_EQ(f->erase(make_record(1)), st::kSuccess);
  EXPECT_EQ(f->rebuild(), st::kSuccess);
  const VerifyReport report = f->verify();
  EXPECT_TRUE(report.ok()) << report.problems.front();
  EXPECT_EQ(report.live_records, 0u);
  ASSERT_EQ(f->close(true), st::kSuccess);
}

}  // namespace
}  // namespace kestrilo::indexed
