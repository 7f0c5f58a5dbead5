// The configured directory as the state file's location, end to end: the
// entry reads KAZWRK.INI, the state operations open the pair there.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/host_thread.h"
#include "support/param_builder.h"
#include "support/state_dir.h"

namespace kestrilo {
namespace {

namespace fs = std::filesystem;

std::size_t state_files_below(const fs::path& root) {
  std::size_t n = 0;
  // rfind from position 0 can match only at the start, so this is a prefix test. It counts data
  // and index file alike: one pair gives 2.
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.path().filename().string().rfind("KESTRILO", 0) == 0) ++n;
  return n;
}

TEST(ConfiguredDirectory, ADirectoryWithASpaceHoldsThePair) {
  testing::StateDir dir(false);
  if (dir.on_postgres()) GTEST_SKIP() << "the file pair only: the state file is a table";
  const fs::path spaced = dir.root() / "state data";
  fs::create_directory(spaced);
  dir.write_ini_lines("[kestrilo]\nKAZWRK=" + spaced.string() + "\n");
  testing::HostThread host;
  host.run([] {
    testing::Param p("cancelsession", "NO-SUCH-SESSION");
    p.call();
    // The session does not exist, so the request need not return 0; the test only rules out the
    // error number of a failed open.
    EXPECT_NE(p.rc(), 8012);
  });
  EXPECT_TRUE(fs::exists(spaced / "KESTRILO.DAT"));
  EXPECT_TRUE(fs::exists(spaced / "KESTRILO.IDX"));
  // Counting from the root also shows that no second pair was made elsewhere, such as under the
  // path cut at its space.
  EXPECT_EQ(state_files_below(dir.root()), 2u);
}

// A directory path of exactly `length` characters that holds a space, so
// that its text is quoted: length + backslash + two quotes.
fs::path directory_of_length(const fs::path& root, std::size_t length) {
  // The root plus "/a b" must be shorter than `length`, or the unsigned count of 'e's wraps round.
  // The loop stops with 10 or 11 characters to go, so the last part is a slash and 9 or 10 'e's:
  // for 241, a start of 60 grows to 230, then takes the slash and 10.
  std::string s = (root / "a b").string();
  while (s.size() + 12 <= length) s += "/d";
  s += "/" + std::string(length - s.size() - 1, 'e');
  fs::create_directories(s);
  return s;
}

TEST(ConfiguredDirectory, TheLongestDirectoryThatLeavesRoomForTheFileName) {
  testing::StateDir dir(false);
  if (dir.on_postgres()) GTEST_SKIP() << "the file pair only: the state file is a table";
  // The file name's 12 characters bring 244 to 256, which fills the name field exactly.
  const fs::path longest = directory_of_length(dir.root(), 241);  // 244 with backslash and quotes
  ASSERT_EQ(longest.string().size(), 241u);
  dir.write_ini_lines("KAZWRK=" + longest.string() + "\n");
  testing::HostThread host;
  host.run([] {
    testing::Param c("cancelsession", "ANY-SESSION");
    c.call();
    EXPECT_NE(c.rc(), 8012);
  });
  EXPECT_TRUE(fs::exists(longest / "KESTRILO.DAT"));
  EXPECT_TRUE(fs::exists(longest / "KESTRILO.IDX"));
}

TEST(ConfiguredDirectory, ATooLongDirectoryOpensNoFileUnderANameCutShort) {
  testing::StateDir dir(false);
  // One character more than the longest that fits: 245 + 12 = 257, against a field of 256.
  const fs::path too_long = directory_of_length(dir.root(), 242);  // 245 with backslash and quotes
  ASSERT_EQ(too_long.string().size(), 242u);
  dir.write_ini_lines("KAZWRK=" + too_long.string() + "\n");
  testing::HostThread host;
  host.run([] {
    testing::Param p("getkazstd", "ANY-SESSION");
    p.call();
    EXPECT_EQ(p.rc(), 8012);
    EXPECT_EQ(p.number(param::kErrorNumber), 8012u);
    testing::Param c("cancelsession", "ANY-SESSION");
    c.call();
    EXPECT_EQ(c.rc(), 8012);
  });
  // A name that lost its last character, "KESTRILO.DA", would still have the counted prefix, so a
  // file opened under a cut name shows up here.
  EXPECT_EQ(state_files_below(dir.root()), 0u);
}

TEST(ConfiguredDirectory, AZeroByteInTheDirectoryOpensNoFileUnderTheNameItCuts) {
  testing::StateDir dir(false);
  const fs::path cut = dir.root() / "newname";
  // The zero byte is added as a string of its own because one inside a literal would end the text
  // there and "junk" would never reach the ini file.
  dir.write_ini_lines("KAZWRK=" + cut.string() + std::string(1, '\0') + "junk\n");
  testing::HostThread host;
  host.run([] {
    testing::Param p("getlinkdata", "ANY-SESSION");
    p.call();
    // The zero byte is reported with the same status as a directory that is too long,
    // kStatusNameTooLong.
    EXPECT_EQ(p.link_text({10, 5}), "9-161");
    testing::Param c("cancelsession", "ANY-SESSION");
    c.call();
    EXPECT_EQ(c.rc(), 8012);
  });
  EXPECT_EQ(state_files_below(dir.root()), 0u);
  // The count sees only names that begin with KESTRILO, so the path before the zero byte is
  // checked separately.
  EXPECT_FALSE(fs::exists(cut));
}

TEST(ConfiguredDirectory, TheUsersOwnQuotesNameTheSamePairAsNone) {
  testing::StateDir dir(false);
  if (dir.on_postgres()) GTEST_SKIP() << "the file pair only: the state file is a table";
  const fs::path spaced = dir.root() / "state data";
  fs::create_directory(spaced);
  // The four spellings are bare, quoted, and quoted with a closing backslash or slash inside the
  // quotes.
  for (const std::string& value :
       {spaced.string(), "\"" + spaced.string() + "\"", "\"" + spaced.string() + "\\\"", "\"" + spaced.string() + "/\""}) {
    SCOPED_TRACE(value);
    dir.write_ini_lines("KAZWRK=" + value + "\n");
    testing::HostThread host;
    host.run([] {
      testing::Param p("cancelsession", "NO-SUCH-SESSION");
      p.call();
      EXPECT_NE(p.rc(), 8012);
    });
    // From the second spelling on the file exists already, so this line proves little by then; the
    // return code shows that the open worked, and the count that it made no other pair.
    EXPECT_TRUE(fs::exists(spaced / "KESTRILO.DAT"));
    EXPECT_EQ(state_files_below(dir.root()), 2u);  // one pair, whatever the spelling
  }
}

// A quote anywhere but around the whole value is part of the directory's
// name: the pair and the files beside it lie in that very directory.
TEST(ConfiguredDirectory, AQuoteNotAroundTheWholeValueIsPartOfTheDirectorysName) {
#if defined(_WIN32)
  // The skip returns from the test body, so on Windows the rest is compiled but not run.
  GTEST_SKIP() << "Windows allows no quote in a file's name";
#endif
  testing::StateDir dir(false);
  if (dir.on_postgres()) GTEST_SKIP() << "the file pair only: the state file is a table";
  std::size_t pairs = 0;
  // In turn: a space with a quote at the end only, a quote in the middle, and a closing quote with
  // neither space nor opening quote.
  for (const char* name : {"sp ace\"", "a\"b c", "q\""}) {
    SCOPED_TRACE(name);
    const fs::path quoted = dir.root() / name;
    fs::create_directory(quoted);
    dir.write_ini_lines("KAZWRK=" + quoted.string() + "\n");
    testing::HostThread host;
    host.run([] {
      testing::Param p("cancelsession", "NO-SUCH-SESSION");
      p.call();
      EXPECT_NE(p.rc(), 8012);
    });
    EXPECT_TRUE(fs::exists(quoted / "KESTRILO.DAT"));
    EXPECT_TRUE(fs::exists(quoted / "KESTRILO.IDX"));
    // The pairs of the earlier names stay under the root, so the count expected grows 2, 4, 6.
    EXPECT_EQ(state_files_below(dir.root()), 2 * ++pairs);
    for (const auto& e : fs::recursive_directory_iterator(dir.root())) {
      const std::string file = e.path().filename().string();
      // The text is sought anywhere in the name, not just at its start: a file called
      // "KESTRILO.DAT with a leading quote would slip past a prefix test, and that is the very
      // mistake the next check is for.
      if (file.find("KESTRILO") == std::string::npos) continue;
      EXPECT_EQ(file.find('"'), std::string::npos) << e.path();
    }
  }
}

}  // namespace
}  // namespace kestrilo
