/*
 * Runs read_work_config on small configuration files and checks what it leaves in the thread's
 * working storage: the directory text, the name position, the rejected flag and the closed control
 * block. The fixture joins a directory, a parameter record and one prepared storage. The tables of
 * cases read again and again into that same storage, so a value left over from an earlier case
 * would show as a failure. Open and read failures come either from a file that was not written or
 * from a handler spy that sets the file status itself.
 */
#include "entry/work_config.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "entry/thread_storage.h"
#include "platform/file_handler.h"
#include "request/link_data.h"
#include "support/handler_spy.h"
#include "support/param_builder.h"
#include "support/state_dir.h"

namespace kestrilo::config {
namespace {

// The field is padded with spaces. When it holds nothing else, find_last_not_of gives npos, and
// npos + 1 wraps to 0, so the result is an empty string.
std::string directory(const ThreadStorage& ts) {
  std::string d(ts.directory.text.data(), ts.directory.text.size());
  return d.substr(0, d.find_last_not_of(' ') + 1);
}
std::string position(const ThreadStorage& ts) { return {ts.directory.position.data(), 3}; }

// A fresh, prepared working storage and a temporary current directory.
class WorkConfig : public ::testing::Test {
 protected:
  // The tests of a missing file write nothing and expect the open to fail, so building the fixture
  // must not leave a KAZWRK.INI behind.
  WorkConfig() : dir_(false), ts_(std::make_unique<ThreadStorage>()) { ts_->prepare(); }

  // Replaces the file's text, then reads it into the storage as the previous reading left it. The
  // result is false only when the open failed; a rejected directory still gives true.
  bool read(const std::string& ini_text) {
    dir_.write_ini_lines(ini_text);
    auto pr = param_.pr();
    return read_work_config(ts_->ini, *ts_, pr);
  }

  // Members are destroyed in reverse order, so the storage, whose WorkConfigFile closes a file
  // still open, goes before the directory object.
  testing::StateDir dir_;
  testing::Param param_;
  std::unique_ptr<ThreadStorage> ts_;
};

// The expected directory is written without the field's padding, and the position as its three
// digits.
struct ConfigCase {
  const char* name;
  std::string ini;
  std::string directory;
  std::string position;
};

TEST_F(WorkConfig, LinesGiveDirectoryAndPosition) {
  // For C:\State Data, 13 characters plus the backslash and two quotes make 16, hence position
  // 017. In the last case 230 letters and 25 spaces fill all 255 value characters, so "tail"
  // starts at character 263 and is not read; 230 letters and the backslash give 232.
  const ConfigCase cases[] = {
      {"plain", "KAZWRK=C:\\DATA\n", "C:\\DATA\\", "009"},
      {"lower-case key, backslash kept", "kazwrk=D:\\x\\\n", "D:\\x\\", "006"},
      {"mixed-case key", "KaZwRk=E:\\\n", "E:\\", "004"},
      {"embedded space quoted", "KAZWRK=C:\\State Data\n", "\"C:\\State Data\\\"", "017"},
      {"leading space inside the quotes", "KAZWRK= C:\\X\n", "\" C:\\X\\\"", "009"},
      {"trailing spaces not part of it", "KAZWRK=C:\\X   \n", "C:\\X\\", "006"},
      {"slash is not a separator", "KAZWRK=C:/data/\n", "C:/data/\\", "010"},
      {"the user's quotes with a backslash inside", "KAZWRK=\"C:\\State Data\\\"\n", "\"C:\\State Data\\\"", "017"},
      {"the user's quotes without one", "KAZWRK=\"C:\\State Data\"\n", "\"C:\\State Data\\\"", "017"},
      {"the user's quotes, no space", "KAZWRK=\"C:\\DATA\"\n", "C:\\DATA\\", "009"},
      {"only the user's quotes", "KAZWRK=\"\"\n", "", "001"},
      {"a quote that opens only", "KAZWRK=\"C:\\X\n", "\"C:\\X\\", "007"},
      // A quote anywhere but around the whole value is part of the name.
      {"a quote at the end", "KAZWRK=sp ace\"\n", "\"sp ace\"\\\"", "011"},
      {"a quote inside", "KAZWRK=a\"b c\n", "\"a\"b c\\\"", "009"},
      {"quotes around a part, no space", "KAZWRK=\"ab\"c\n", "\"\"ab\"c\\\"", "009"},
      {"posix directory", "KAZWRK=/var/lib/app\n", "/var/lib/app\\", "014"},
      {"space before = ends the reading", "KAZWRK = C:\\X\nKAZWRK=D:\\\n", "", "001"},
      {"empty value", "KAZWRK=\n", "", "001"},
      {"no directory line", "; nothing here\n", "", "001"},
      {"empty file", "", "", "001"},
      {"skipped lines before and between, last wins",
       "[kestrilo]\n# comment\n; comment\n\n   indented\nKAZWRK=C:\\ONE\n\n[again]\nKAZWRK=C:\\TWO\n", "C:\\TWO\\",
       "008"},
      {"an empty value after a directory clears it", "KAZWRK=C:\\ONE\nKAZWRK=\n", "", "001"},
      {"other line first stops the reading", "OTHER=1\nKAZWRK=C:\\DATA\n", "", "001"},
      {"other line after keeps what was found", "KAZWRK=C:\\ONE\nOTHER=1\nKAZWRK=C:\\TWO\n", "C:\\ONE\\", "008"},
      {"a tab is not a space", "\tKAZWRK=C:\\X\nKAZWRK=D:\\\n", "", "001"},
      {"crlf line ends", "[s]\r\nKAZWRK=C:\\DATA\r\n", "C:\\DATA\\", "009"},
      {"no final line end", "KAZWRK=C:\\DATA", "C:\\DATA\\", "009"},
      // An editor's UTF-8 byte-order mark at the start of the file.
      {"a byte-order mark before the setting", "\xEF\xBB\xBFKAZWRK=C:\\DATA\r\n", "C:\\DATA\\", "009"},
      {"a byte-order mark before a comment", "\xEF\xBB\xBF; state\nKAZWRK=C:\\DATA\n", "C:\\DATA\\", "009"},
      {"a byte-order mark alone on its line", "\xEF\xBB\xBF\nKAZWRK=C:\\DATA\n", "C:\\DATA\\", "009"},
      {"a byte-order mark before a space", "\xEF\xBB\xBF KAZWRK=C:\\X\nKAZWRK=D:\\\n", "D:\\", "004"},
      {"key longer than six", "KAZWRKX=C:\\X\n", "", "001"},
      {"key with no =", "KAZWRK\n", "", "001"},
      {"value from character 8 to 262", "KAZWRK=" + std::string(230, 'a') + std::string(25, ' ') + "tail\n",
       std::string(230, 'a') + "\\", "232"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(read(c.ini));
    EXPECT_EQ(directory(*ts_), c.directory);
    EXPECT_EQ(position(*ts_), c.position);
    EXPECT_FALSE(ts_->directory.rejected);
    EXPECT_FALSE(ts_->ini.fcd.is_open());  // closed on every path
    // Checks the table against itself, not the reading: a mistyped expected position fails here.
    // stoul reads in base ten, so the leading zeros do no harm.
    EXPECT_EQ(std::stoul(c.position), c.directory.size() + 1);
  }
}

struct LengthCase {
  const char* name;
  std::string value;
  bool too_long;
};

TEST_F(WorkConfig, ADirectoryTextThatLeavesNoRoomForTheFileNameIsRejected) {
  // The limit applies to the finished text. "a " and 239 letters are 241 characters, and the
  // backslash and two quotes bring them to 244, which is accepted; one letter more gives 245. A
  // value that already ends in a backslash gets no second one.
  const LengthCase cases[] = {
      {"243 + backslash = 244", std::string(243, 'a'), false},
      {"244 + backslash = 245", std::string(244, 'a'), true},
      {"244 ending in a backslash", std::string(243, 'a') + "\\", false},
      {"245 ending in a backslash", std::string(244, 'a') + "\\", true},
      {"quoted 240 + backslash + quotes = 243", "a " + std::string(238, 'a'), false},
      {"quoted 241 + backslash + quotes = 244", "a " + std::string(239, 'a'), false},
      {"quoted 242 + backslash + quotes = 245", "a " + std::string(240, 'a'), true},
      {"all 255 characters", std::string(255, 'b'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(read("KAZWRK=" + c.value + "\n"));
    EXPECT_EQ(ts_->directory.rejected, c.too_long);
    // A rejected directory leaves the same text and position as an empty value, so only the flag
    // tells the two apart.
    if (c.too_long) {
      EXPECT_EQ(directory(*ts_), "");
      EXPECT_EQ(position(*ts_), "001");
    } else {
      // KESTRILO.DAT has 12 characters, and 244 + 12 fills the 256-character name field exactly.
      EXPECT_LE(directory(*ts_).size(), kMaxDirectoryText);
      EXPECT_EQ(std::stoul(position(*ts_)), directory(*ts_).size() + 1);
    }
  }
}

TEST_F(WorkConfig, TheLastDirectoryLineDecidesTheTooLongFlag) {
  // 250 letters and the backslash make 251, above the limit of 244.
  const std::string too_long = "KAZWRK=" + std::string(250, 'z') + "\n";
  ASSERT_TRUE(read(too_long + "KAZWRK=C:\\GOOD\n"));
  EXPECT_FALSE(ts_->directory.rejected);
  EXPECT_EQ(directory(*ts_), "C:\\GOOD\\");
  ASSERT_TRUE(read("KAZWRK=C:\\GOOD\n" + too_long));
  EXPECT_TRUE(ts_->directory.rejected);
  EXPECT_EQ(directory(*ts_), "");
  // An empty value is a directory line too, so it clears the flag set by the line before it.
  ASSERT_TRUE(read(too_long + "KAZWRK=\n"));
  EXPECT_FALSE(ts_->directory.rejected);
  // Sets the flag first; otherwise the reading below, which has no directory line, would prove
  // nothing.
  ASSERT_TRUE(read(too_long));
  ASSERT_TRUE(ts_->directory.rejected);
  ASSERT_TRUE(read("; a later run with no directory line\n"));
  EXPECT_FALSE(ts_->directory.rejected);  // every run starts afresh
}

TEST_F(WorkConfig, NothingIsWrittenPastTheDirectoryField) {
  // The directory field is followed by the name position in the storage;
  // a value that fills all 255 characters must leave it intact.
  ASSERT_TRUE(read("KAZWRK=C:\\X\n"));
  // Starts from 006 so that 001 below shows a position written anew, not one left alone.
  ASSERT_EQ(position(*ts_), "006");
  ASSERT_TRUE(read("KAZWRK=" + std::string(255, 'q') + "\n"));
  EXPECT_EQ(position(*ts_), "001");
  EXPECT_EQ(directory(*ts_), "");
}

TEST_F(WorkConfig, AMissingFileEndsTheCallWith8009) {
  testing::Param p("getsessionid", "SESSION");
  // Starts from 0, so the 8009 checked below must come from this call.
  p.pr().set_return_code(0);
  // This text must not survive: the link data returned is the thread's copy, not the caller's. The
  // status text set next must stay as it is.
  p.set_link_text(link::kMessage, "caller's message");
  bytes::put_text(p.data(), param::kStatusText, "status text");
  auto pr = p.pr();
  ASSERT_FALSE(read_work_config(ts_->ini, *ts_, pr));
  EXPECT_EQ(p.rc(), kErrNoWorkConfig);
  const std::string link(reinterpret_cast<const char*>(p.link()), param::kLinkData.length);
  EXPECT_EQ(link.substr(0, 10), std::string(10, ' '));
  // The message starts at offset 10 and is 44 characters long, so the check for spaces below
  // begins at 54.
  EXPECT_EQ(link.substr(10, 44), "Unable to open KAZWRK.INI - file status : 35");
  EXPECT_EQ(link.find_first_not_of(' ', 54), std::string::npos);  // the link-data copy is spaces on a first call
  // The data area's 25000 bytes less 20300 of link data leave this tail of 4700.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data() + param::kDataAreaTail.offset), 4700),
            std::string(4700, ' '));
  EXPECT_EQ(p.session().substr(0, 7), "SESSION");
  EXPECT_EQ(p.status_text(), "status text         ");
  EXPECT_FALSE(ts_->ini.fcd.is_open());
}

TEST_F(WorkConfig, FailurePathKeepsTheRestOfTheLinkMessage) {
  // The marks go into the thread's copy, not the caller's record. The 1000-character message field
  // keeps 956 of them after the 44 that are written.
  bytes::fill(ts_->link_copy.data(), link::kMessage, 'M');
  auto pr = param_.pr();
  ASSERT_FALSE(read_work_config(ts_->ini, *ts_, pr));
  const std::string link(reinterpret_cast<const char*>(param_.link()), 1010);
  EXPECT_EQ(link.substr(10, 44), "Unable to open KAZWRK.INI - file status : 35");
  EXPECT_EQ(link.substr(54), std::string(956, 'M'));
}

TEST_F(WorkConfig, OpenStatusBytesAreShownAsTheyAre) {
  testing::HandlerSpy spy;
  // Returning false lets the call go on to the handler; returning true makes the status set here
  // its outcome.
  spy.set_fault([](const testing::HandlerSpy::Call& c, platform::Fcd& f) {
    if (c.op != platform::op::kOpenInput) return false;
    f.set_status(platform::status9(41));
    return true;
  });
  dir_.write_ini_lines("KAZWRK=C:\\X\n");
  auto pr = param_.pr();
  ASSERT_FALSE(read_work_config(ts_->ini, *ts_, pr));
  const std::string link(reinterpret_cast<const char*>(param_.link()), 60);
  // The second status byte is shown raw, as the single character with code 41, not as the digits
  // "41". The message therefore keeps its length of 44.
  EXPECT_EQ(link.substr(10, 44), std::string("Unable to open KAZWRK.INI - file status : 9") + char(41));
}

TEST_F(WorkConfig, AFailedReadEndsTheReadingWithWhatWasFound) {
  testing::HandlerSpy spy;
  int reads = 0;
  spy.set_fault([&reads](const testing::HandlerSpy::Call& c, platform::Fcd& f) {
    // The count rises only on reads, because the first test short-circuits for other operations.
    // Reads one and two go through; the third and any later one fail, so the line for C:\THREE is
    // not reached.
    if (c.op != platform::op::kReadNext || ++reads < 3) return false;
    f.set_status(platform::st::kIoError);
    return true;
  });
  ASSERT_TRUE(read("KAZWRK=C:\\ONE\nKAZWRK=C:\\TWO\nKAZWRK=C:\\THREE\n"));
  EXPECT_EQ(directory(*ts_), "C:\\TWO\\");
  EXPECT_FALSE(ts_->ini.fcd.is_open());
  EXPECT_EQ(spy.count(platform::op::kClose, platform::fcd::kLineSequential), 2u);  // before the open and after
}

TEST_F(WorkConfig, OpensTheBareNameWithItsOwnControlBlock) {
  ASSERT_TRUE(read("KAZWRK=C:\\X\n"));
  // Holds only while KESTRILO_WORK_CONFIG is unset or empty, since a path given there would take
  // the place of the bare name.
  EXPECT_EQ(std::string(ts_->ini.name.data(), 256), "KAZWRK.INI" + std::string(246, ' '));
  EXPECT_EQ(ts_->ini.fcd.byte(platform::fcd::kLockMode), 0);
  EXPECT_EQ(ts_->ini.fcd.byte(platform::fcd::kOpenControl), 0);
  EXPECT_EQ(ts_->ini.fcd.byte(platform::fcd::kOpenMode), platform::fcd::kClosed);
}

}  // namespace
}  // namespace kestrilo::config
