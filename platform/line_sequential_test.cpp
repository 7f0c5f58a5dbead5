/*
 * Drives line-sequential files through file_handler, the way a program would: set up a control
 * block, call an operation, look at the status and the record area. The fixture gives each test
 * its own directory, control block and buffers, and the tests write the file's exact bytes before
 * opening it. They cover open failures, line splitting, cutting, calls in the wrong state,
 * reopening, file name forms and the release of an open reader.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/file_handler.h"

namespace kestrilo::platform {
namespace {

constexpr std::size_t kArea = 370;

// A KAZWRK.INI-style control block over a file in a directory of its own.
class LineFile : public ::testing::Test {
 protected:
  // The process id and the test name in the directory name keep tests that run at the same time
  // apart. The file itself is not created here, so a test that calls write_file decides its
  // content and one that does not sees it absent.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kestrilo-ls-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // A filler other than space, so that the spaces expected after a line can only come from the
    // read.
    record_.fill('?');
    name_.fill(' ');
    fcd_.set_byte(fcd::kOrganisation, fcd::kLineSequential);
    fcd_.set_byte(fcd::kAccessMode, 0x80);
    fcd_.set_be16(fcd::kNameAreaSize, 256);
    fcd_.set_be16(fcd::kMaxRecordLength, kArea);
    fcd_.set_be16(fcd::kMinRecordLength, kArea);
    fcd_.set_record_area(record_.data());
    fcd_.set_file_name(name_.data());
    set_name((dir_ / "KAZWRK.INI").string());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Changes the buffer in place; the control block was given its address in SetUp and needs no
  // further call. The unused rest is spaces, and a name over 256 bytes is cut.
  void set_name(const std::string& n) {
    name_.fill(' ');
    std::memcpy(name_.data(), n.data(), std::min(n.size(), name_.size()));
  }
  void write_file(const std::string& bytes, const std::string& file = "KAZWRK.INI") {
    std::ofstream(dir_ / file, std::ios::binary) << bytes;
  }
  FileStatus call(OpCode op) {
    file_handler(op, fcd_);
    return fcd_.file_status();
  }
  std::string record() const { return std::string(reinterpret_cast<const char*>(record_.data()), kArea); }
  static std::string padded(const std::string& s) { return s + std::string(kArea - s.size(), ' '); }

  // Reads every line until a status other than success; returns the lines
  // and leaves the last status in `last`.
  std::vector<std::string> read_all(FileStatus& last) {
    std::vector<std::string> lines;
    for (;;) {
      last = call(op::kReadNext);
      // A cut line also counts as ok, so it would be collected and the loop would go on.
      if (!last.ok()) return lines;
      lines.push_back(record().substr(0, fcd_.be16(fcd::kCurRecordLength)));
      // Checks the whole area, not just the line, so leftovers of a longer previous line would
      // show up here.
      EXPECT_EQ(record(), padded(lines.back()));
    }
  }

  std::filesystem::path dir_;
  Fcd fcd_;
  std::array<std::uint8_t, kArea> record_{};
  std::array<char, 256> name_{};
};

// Tries three ways to have no file: a missing file, a missing directory on the path, and a name of
// nothing but spaces.
TEST_F(LineFile, OpenOfAnAbsentFileIs35) {
  EXPECT_EQ(call(op::kOpenInput), st::kFileMissing);
  EXPECT_FALSE(fcd_.is_open());
  set_name((dir_ / "no-such-dir" / "KAZWRK.INI").string());
  EXPECT_EQ(call(op::kOpenInput), st::kFileMissing);
  set_name("");
  EXPECT_EQ(call(op::kOpenInput), st::kFileMissing);
}

// The open tests for a directory before it calls fopen, because on Linux fopen in read mode can
// succeed on one.
TEST_F(LineFile, ADirectoryCannotBeOpened) {
  std::filesystem::create_directory(dir_ / "KAZWRK.INI");
  EXPECT_EQ(call(op::kOpenInput), st::kNotPermitted);
  EXPECT_FALSE(fcd_.is_open());
}

struct LinesCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> lines;
};

// A CR is held back until the next byte is known. In "c\r\r\n" the second CR releases the first as
// data and is then dropped with the LF, giving "c\r"; in "d\r" the end of the file releases it. A
// line of exactly 370 bytes is no cut, since the LF is never stored. All cases share one control
// block, so each must close before the next opens.
TEST_F(LineFile, ReadsLinesWithoutTheirLineEnds) {
  const LinesCase cases[] = {
      {"lf", "one\ntwo\n", {"one", "two"}},
      {"crlf", "one\r\ntwo\r\n", {"one", "two"}},
      {"no final line end", "one\ntwo", {"one", "two"}},
      {"empty lines", "\n\nthree\n\r\n", {"", "", "three", ""}},
      {"lone cr is data", "a\rb\nc\r\r\nd\r", {"a\rb", "c\r", "d\r"}},
      {"empty file", "", {}},
      {"zero byte kept", std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
      {"exactly the area", std::string(kArea, 'x') + "\nnext\n", {std::string(kArea, 'x'), "next"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(c.bytes);
    ASSERT_EQ(call(op::kOpenInput), st::kSuccess);
    EXPECT_EQ(fcd_.byte(fcd::kOpenMode), fcd::kOpenInput);
    FileStatus last{};
    EXPECT_EQ(read_all(last), c.lines);
    EXPECT_EQ(last, st::kAtEnd);
    EXPECT_EQ(call(op::kReadNext), st::kAtEnd);  // and stays at the end
    EXPECT_EQ(call(op::kClose), st::kSuccess);
    EXPECT_EQ(fcd_.byte(fcd::kOpenMode), fcd::kClosed);
  }
}

// The 12 bytes past the area are read and dropped up to the LF, which is why the next read starts
// at "next" and not inside the long line.
TEST_F(LineFile, ALongerLineIsCutAndItsRestSkipped) {
  const std::string longer = std::string(kArea, 'a') + "REST-OF-LINE";
  write_file(longer + "\r\nnext\n");
  ASSERT_EQ(call(op::kOpenInput), st::kSuccess);
  EXPECT_EQ(call(op::kReadNext), st::kRecordTooLong);
  EXPECT_TRUE(fcd_.file_status().ok());  // a success that did not fit
  EXPECT_EQ(record(), std::string(kArea, 'a'));
  EXPECT_EQ(fcd_.be16(fcd::kCurRecordLength), kArea);
  EXPECT_EQ(call(op::kReadNext), st::kSuccess);
  EXPECT_EQ(record(), padded("next"));
  EXPECT_EQ(call(op::kReadNext), st::kAtEnd);
  call(op::kClose);
}

// At the end the reader returns before it writes its padding, so the last line stays in place.
TEST_F(LineFile, AtEndLeavesTheRecordAreaAlone) {
  write_file("only\n");
  ASSERT_EQ(call(op::kOpenInput), st::kSuccess);
  ASSERT_EQ(call(op::kReadNext), st::kSuccess);
  EXPECT_EQ(call(op::kReadNext), st::kAtEnd);
  EXPECT_EQ(record(), padded("only"));
  call(op::kClose);
}

// Write, rewrite and delete get their status whether or not the file is open, as input is the only
// open mode. None of the refused calls touches the reader, so the first line is still unread
// afterwards.
TEST_F(LineFile, WrongStateStatuses) {
  write_file("x\n");
  EXPECT_EQ(call(op::kReadNext), st::kReadNotOpen);
  EXPECT_EQ(call(op::kClose), st::kCloseNotOpen);
  ASSERT_EQ(call(op::kOpenInput), st::kSuccess);
  EXPECT_EQ(call(op::kOpenInput), st::kAlreadyOpen);
  EXPECT_TRUE(fcd_.is_open());
  EXPECT_EQ(call(op::kWrite), st::kWriteNotOpen);
  EXPECT_EQ(call(op::kRewrite), st::kRewriteNotOpen);
  EXPECT_EQ(call(op::kDelete), st::kRewriteNotOpen);
  for (OpCode o : {op::kOpenInputOutput, op::kReadKeyed, op::kReadPrevious, op::kStartNotLess, op::kStartLess})
    EXPECT_EQ(call(o), st::kBadOperation);
  EXPECT_EQ(call(op::kReadNext), st::kSuccess);  // the open survived the refused calls
  EXPECT_EQ(call(op::kClose), st::kSuccess);
  EXPECT_EQ(call(op::kClose), st::kCloseNotOpen);
  EXPECT_EQ(call(op::kReadNext), st::kReadNotOpen);
}

// Close destroys the reader along with its stream, and the next open creates a new one at the
// first byte.
TEST_F(LineFile, ReopenStartsFromTheFirstLine) {
  write_file("one\ntwo\n");
  ASSERT_EQ(call(op::kOpenInput), st::kSuccess);
  ASSERT_EQ(call(op::kReadNext), st::kSuccess);
  ASSERT_EQ(call(op::kClose), st::kSuccess);
  ASSERT_EQ(call(op::kOpenInput), st::kSuccess);
  ASSERT_EQ(call(op::kReadNext), st::kSuccess);
  EXPECT_EQ(record(), padded("one"));
  call(op::kClose);
}

// The first name has quotes around the directory part only, the second uses backslashes as
// separators. Both must reach the same file, in a directory whose name contains a space.
TEST_F(LineFile, NamesWithBackslashesQuotesAndTrailingSpaces) {
  std::filesystem::create_directories(dir_ / "with space");
  write_file("inside\n", "with space/KAZWRK.INI");
  const std::string d = dir_.string();
  std::string backslashed = d + "\\with space\\KAZWRK.INI";
  set_name("\"" + d + "/with space/\"KAZWRK.INI");
  ASSERT_EQ(call(op::kOpenInput), st::kSuccess);
  ASSERT_EQ(call(op::kReadNext), st::kSuccess);
  EXPECT_EQ(record(), padded("inside"));
  ASSERT_EQ(call(op::kClose), st::kSuccess);
  set_name(backslashed);
  ASSERT_EQ(call(op::kOpenInput), st::kSuccess);
  ASSERT_EQ(call(op::kClose), st::kSuccess);
}

TEST_F(LineFile, ABareNameIsLookedForInTheCurrentDirectory) {
  write_file("here\n");
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  set_name("KAZWRK.INI");
  const FileStatus opened = call(op::kOpenInput);
  // Restored before the assertion, so that a failed open does not leave later tests in this
  // directory. The read after it still works because the stream is already open.
  std::filesystem::current_path(previous);
  ASSERT_EQ(opened, st::kSuccess);
  ASSERT_EQ(call(op::kReadNext), st::kSuccess);
  EXPECT_EQ(record(), padded("here"));
  call(op::kClose);
}

#if defined(KESTRILO_POSIX)
// Uses a control block of its own on the heap, so that the test chooses when it is destroyed, and
// never calls close.
TEST_F(LineFile, DestroyingAnOpenFcdReleasesItsReader) {
  write_file("x\n");
  auto* f = new Fcd;
  f->set_byte(fcd::kOrganisation, fcd::kLineSequential);
  f->set_be16(fcd::kNameAreaSize, 256);
  f->set_be16(fcd::kMaxRecordLength, kArea);
  f->set_record_area(record_.data());
  f->set_file_name(name_.data());
  file_handler(op::kOpenInput, *f);
  ASSERT_EQ(f->file_status(), st::kSuccess);
  ASSERT_NE(f->line_reader, nullptr);
  const auto open_fds = [] {
    std::size_t n = 0;
    // Listing the directory opens a descriptor too, but it is counted in both calls and cancels
    // out in the comparison.
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator(); ++it) ++n;
    return n;
  };
  const std::size_t before = open_fds();
  delete f;
  EXPECT_EQ(open_fds(), before - 1);
}
#endif

}  // namespace
}  // namespace kestrilo::platform
