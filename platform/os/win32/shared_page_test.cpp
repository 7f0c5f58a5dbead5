// The Windows shared page: one page of a file beside the pair, seen alike
// through every open of it, which a user notices before touching it when
// the file no longer holds the page; and the gathered transfers of the file
// layer, one call of the host each.
#include "platform/os/shared_page.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrilo::os {
namespace {

class Win32SharedPage : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kestrilo shared page " + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / ".PAIR.SHM").string();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void open(SharedPage& page, bool expect_created) {
    bool created = !expect_created;
    SideFileRefusal why = SideFileRefusal::kLink;
    ASSERT_EQ(page.open(path_.c_str(), BesideRules{}, created, why), IoResult::kOk);
    EXPECT_EQ(created, expect_created);
    EXPECT_EQ(why, SideFileRefusal::kNotRefused);
    ASSERT_TRUE(page.is_open());
  }
  std::uint64_t size_on_disk() const { return std::filesystem::file_size(path_); }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(Win32SharedPage, IsOnePageOfAFileMadeToHoldItAndSeenAlikeByEveryOpen) {
  SharedPage a, b;
  open(a, true);
  EXPECT_EQ(size_on_disk(), kSharedPageSize);
  open(b, false);
  EXPECT_NE(a.bytes(), b.bytes()) << "two views";
  a.bytes()[64] = 0x5A;
  a.bytes()[kSharedPageSize - 1] = 0xA5;
  EXPECT_EQ(b.bytes()[64], 0x5A);
  EXPECT_EQ(b.bytes()[kSharedPageSize - 1], 0xA5);
  // What the views hold is the file's.
  File f;
  ASSERT_EQ(File::open(path_.c_str(), OpenMode::kReadOnly, f), IoResult::kOk);
  std::uint8_t byte = 0;
  ASSERT_EQ(f.read_at(64, &byte, 1), IoResult::kOk);
  EXPECT_EQ(byte, 0x5A);
  FileIdentity ia, ib;
  ASSERT_EQ(a.identity(ia), IoResult::kOk);
  ASSERT_EQ(b.identity(ib), IoResult::kOk);
  EXPECT_EQ(ia, ib);
  EXPECT_TRUE(a.covers() && b.covers());
  a.close();
  EXPECT_FALSE(a.is_open());
  EXPECT_FALSE(a.covers());
  EXPECT_EQ(b.bytes()[64], 0x5A) << "the other view lives on";
}

// A file found shorter than the page (cut by another user before this open)
// is made whole first: the view never reaches past the file's end.
TEST_F(Win32SharedPage, AFileFoundShortIsExtendedBeforeItIsMapped) {
  {
    File f;
    ASSERT_EQ(File::open(path_.c_str(), OpenMode::kReadWriteCreate, f), IoResult::kOk);
    ASSERT_EQ(f.write_at(0, "KSHM", 4), IoResult::kOk);
  }
  SharedPage page;
  open(page, false);
  EXPECT_EQ(size_on_disk(), kSharedPageSize);
  EXPECT_EQ(std::memcmp(page.bytes(), "KSHM", 4), 0) << "the bytes it had are kept";
  EXPECT_EQ(page.bytes()[kSharedPageSize - 1], 0);
  EXPECT_TRUE(page.covers());
}

TEST_F(Win32SharedPage, TheSetupLockExcludesAnotherOpenAndWaitsOnlyWithinItsLimit) {
  SharedPage a, b;
  open(a, true);
  open(b, false);
  ASSERT_EQ(a.lock_setup(), IoResult::kOk);
  File other;
  ASSERT_EQ(File::open(path_.c_str(), OpenMode::kReadWrite, other), IoResult::kOk);
  EXPECT_EQ(other.lock(0, 1, LockKind::kExclusive, false), IoResult::kWouldBlock);
  a.unlock_setup();
  EXPECT_EQ(b.lock_setup(), IoResult::kOk);
  b.unlock_setup();
}

// --- gathered transfers -------------------------------------------------------------

int g_writes = 0, g_reads = 0;
std::vector<std::pair<std::uint64_t, std::size_t>> g_told;
int count_write(const File&, std::uint64_t, std::size_t) { return ++g_writes, 0; }
int count_read(const File&, std::uint64_t, std::size_t) { return ++g_reads, 0; }
void tell(const File&, std::uint64_t offset, const void*, std::size_t length) { g_told.emplace_back(offset, length); }

TEST_F(Win32SharedPage, GatheredWritesAndScatteredReadsAreOneCallOfTheHostEach) {
  File f;
  ASSERT_EQ(File::open((dir_ / "pair.dat").string().c_str(), OpenMode::kReadWriteCreate, f), IoResult::kOk);
  const std::string head = "HEAD", body(25123, 'b'), pad = "P";
  const File::Piece pieces[3] = {{head.data(), head.size()}, {body.data(), body.size()}, {pad.data(), pad.size()}};
  g_writes = g_reads = 0;
  g_told.clear();
  IoFaults counting;
  counting.write = &count_write;
  counting.read = &count_read;
  counting.written = &tell;
  const IoFaults before = set_io_faults(counting);
  const IoResult written = f.write_at(128, pieces, 3);
  std::string h(4, ' '), b(body.size() + 1, ' ');
  const IoResult read = f.read_at(128, h.data(), h.size(), b.data(), b.size());
  set_io_faults(before);
  ASSERT_EQ(written, IoResult::kOk);
  ASSERT_EQ(read, IoResult::kOk);
  EXPECT_EQ(g_writes, 1);
  EXPECT_EQ(g_reads, 1);
  // A power-cut test still sees the pieces one by one, each at its place.
  const std::vector<std::pair<std::uint64_t, std::size_t>> told = {{128, 4}, {132, 25123}, {25255, 1}};
  EXPECT_EQ(g_told, told);
  EXPECT_EQ(h, head);
  EXPECT_EQ(b, body + pad);
  std::uint64_t size = 0;
  ASSERT_EQ(f.size(size), IoResult::kOk);
  EXPECT_EQ(size, 128u + 4 + 25123 + 1);
  // A scattered read that meets the end of the file says so.
  EXPECT_EQ(f.read_at(25000, h.data(), h.size(), b.data(), b.size()), IoResult::kShort);
}

}  // namespace
}  // namespace kestrilo::os
