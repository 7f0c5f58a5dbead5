// Writes through a shared mapping (File::map_writes): what another open sees,
// how the file grows under it, a file cut short by another open, and the
// test seam's view of such writes.
#include "platform/os/file_io.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace kestrilo::os {
namespace {

namespace fs = std::filesystem;

class MappedWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kestrilo-mapped-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    path_ = (dir_ / "file").string();
    ASSERT_EQ(File::open(path_.c_str(), OpenMode::kReadWriteCreate, writer_), IoResult::kOk);
    const std::vector<std::uint8_t> start(8192, 'a');
    ASSERT_EQ(writer_.write_at(0, start.data(), start.size()), IoResult::kOk);
    ASSERT_TRUE(writer_.map_writes()) << "the test directory's file system keeps writes as calls";
    ASSERT_EQ(File::open(path_.c_str(), OpenMode::kReadWrite, other_), IoResult::kOk);
  }
  void TearDown() override {
    set_io_faults({});
    writer_.close();
    other_.close();
    fs::remove_all(dir_);
  }
  std::string read_other(std::uint64_t at, std::size_t n) {
    std::string s(n, '\0');
    EXPECT_EQ(other_.read_at(at, s.data(), n), IoResult::kOk);
    return s;
  }
  std::uint64_t size_of_file() {
    std::uint64_t n = 0;
    EXPECT_EQ(other_.size(n), IoResult::kOk);
    return n;
  }

  fs::path dir_;
  std::string path_;
  File writer_, other_;
};

TEST_F(MappedWrites, AreSeenByAnotherOpenAtOnceAndGrowTheFileAsCallsWould) {
  ASSERT_EQ(writer_.write_at(100, "inside", 6), IoResult::kOk);
  EXPECT_EQ(read_other(100, 6), "inside");
  // Across the end: the file grows exactly by what was written.
  ASSERT_EQ(writer_.write_at(8190, "across", 6), IoResult::kOk);
  EXPECT_EQ(size_of_file(), 8196u);
  EXPECT_EQ(read_other(8190, 6), "across");
  // Bytes the growth brought in are written through the mapping from now on.
  ASSERT_EQ(writer_.write_at(8192, "AB", 2), IoResult::kOk);
  EXPECT_EQ(read_other(8190, 6), "acABss");
  // A gathering write of pieces, inside and across.
  const File::Piece pieces[2] = {{"one", 3}, {"two", 3}};
  ASSERT_EQ(writer_.write_at(8193, pieces, 2), IoResult::kOk);
  EXPECT_EQ(read_other(8190, 9), "acAonetwo");
  EXPECT_EQ(size_of_file(), 8199u);
}

TEST_F(MappedWrites, AFileCutShortByAnotherOpenIsWrittenByCallsPastItsNewEnd) {
  ASSERT_EQ(other_.truncate(1000), IoResult::kOk);
  writer_.recheck_mapped_size();
  // Past the new end a store would end the process; a call grows the file.
  ASSERT_EQ(writer_.write_at(4000, "late", 4), IoResult::kOk);
  EXPECT_EQ(size_of_file(), 4004u);
  EXPECT_EQ(read_other(4000, 4), "late");
  ASSERT_EQ(writer_.write_at(10, "early", 5), IoResult::kOk);
  EXPECT_EQ(read_other(10, 5), "early");
}

TEST_F(MappedWrites, AFileCutShortByItsOwnOpenIsWrittenByCallsPastItsNewEnd) {
  ASSERT_EQ(writer_.truncate(16), IoResult::kOk);
  ASSERT_EQ(writer_.write_at(6000, "past", 4), IoResult::kOk);
  EXPECT_EQ(size_of_file(), 6004u);
  EXPECT_EQ(read_other(6000, 4), "past");
}

// The seam sees and fails a mapped write as it does a call of the host.
int g_failing_at = -1;
std::vector<std::pair<std::uint64_t, std::string>> g_written;

TEST_F(MappedWrites, TheTestSeamFailsCutsAndRecordsThemAsCalls) {
  g_written.clear();
  IoFaults faults;
  faults.write = [](const File&, std::uint64_t offset, std::size_t) {
    return static_cast<int>(offset) == g_failing_at ? ENOSPC : 0;
  };
  faults.write_cut = [](const File&, std::uint64_t, std::size_t length) { return length > 3 ? length - 3 : length; };
  faults.written = [](const File&, std::uint64_t offset, const void* data, std::size_t length) {
    g_written.emplace_back(offset, std::string(static_cast<const char*>(data), length));
  };
  set_io_faults(faults);
  g_failing_at = 50;
  EXPECT_EQ(writer_.write_at(50, "refused", 7), IoResult::kNoSpace);
  EXPECT_EQ(read_other(50, 7), "aaaaaaa");
  g_failing_at = -1;
  ASSERT_EQ(writer_.write_at(200, "in two parts", 12), IoResult::kOk);
  set_io_faults({});
  EXPECT_EQ(read_other(200, 12), "in two parts");
  const std::vector<std::pair<std::uint64_t, std::string>> expected = {{200, "in two pa"}, {209, "rts"}};
  EXPECT_EQ(g_written, expected);
}

TEST(MappedWritesRefused, ForAnOpenForReadingOnly) {
  const fs::path path = fs::temp_directory_path() / ("kestrilo-mapped-ro-" + std::to_string(::getpid()));
  { std::FILE* f = std::fopen(path.c_str(), "w"); ASSERT_NE(f, nullptr); std::fputs("x", f); std::fclose(f); }
  File ro;
  ASSERT_EQ(File::open(path.c_str(), OpenMode::kReadOnly, ro), IoResult::kOk);
  EXPECT_FALSE(ro.map_writes());
  EXPECT_FALSE(ro.writes_mapped());
  ro.close();
  fs::remove(path);
}

}  // namespace
}  // namespace kestrilo::os
