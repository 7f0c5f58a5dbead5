// The tool's listings against state directories the library wrote: where it
// finds the pair, the sessions with their filters, one session's records
// and decoded link data, the block extraction, JSON and the exit codes.
#include <cstdlib>

#include <sys/wait.h>
#include <unistd.h>

#include "kestrilo.h"
#include "tests/support/env_scope.h"
#include "tools/kestrilo/tool_test_support.h"

namespace kestrilo::testing::tool_test {
namespace {

using runtime::hooks::ClockReading;

// One stored session serves the whole test; each step changes only how the tool is pointed at a
// directory. The order matters: the environment override has to end before KAZWRK.INI is rewritten
// for the spaced directory, and the file is removed last to reach the case with no configuration.
TEST_F(ToolTest, FindsThePairAsTheLibraryDoesAndSaysWhich) {
  SKIP_ON_THE_TABLE();
  store(sessions(1));
  // KAZWRK.INI of the current directory, and the line that set it.
  dir_.write_ini_lines("; state\n[work]\nKAZWRK=" + dir_.data().string() + "\n");
  ToolRun r = run_tool({"sessions", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.json()["data_file"], data_file());
  // The line number counts every line of the file: the comment is 1, the section is 2 and the
  // setting is 3.
  EXPECT_EQ(r.json()["found_by"], "KAZWRK.INI, line 3");

  // The environment names another configuration file: the library reads that one.
  const auto elsewhere = dir_.root() / "elsewhere.ini";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the tool opens the file.
  std::ofstream(elsewhere) << "KAZWRK=" << (dir_.root() / "other").string() << "\n";
  {
    EnvScope env("KESTRILO_WORK_CONFIG", elsewhere.string());
    r = run_tool({"sessions", "--json"});
    // Nothing creates the directory "other", so the tool fails to open a pair there. It must not
    // fall back to KAZWRK.INI, which still names a good one.
    EXPECT_EQ(r.code, 2);  // no pair there
    EXPECT_NE(r.err.find((dir_.root() / "other" / "KESTRILO.DAT").string()), std::string::npos) << r.err;
    // --dir wins over every configuration.
    r = run_tool({"--dir", dir_.data().string(), "sessions", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.json()["found_by"], "--dir");
    EXPECT_EQ(r.json()["count"], 1);
  }
  // A directory with a space is quoted by the configuration and still found.
  const auto spaced = dir_.root() / "state data";
  std::filesystem::create_directory(spaced);
  // Copying is sound only because store() ended with close_pooled_opens(): no pooled open of the
  // pair is left when the two files are read.
  std::filesystem::copy_file(dir_.data_file(), spaced / "KESTRILO.DAT");
  std::filesystem::copy_file(dir_.index_file(), spaced / "KESTRILO.IDX");
  dir_.write_ini_lines("KAZWRK=" + spaced.string() + "\n");
  r = run_tool({"sessions", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.json()["data_file"], (spaced / "KESTRILO.DAT").string());
  dir_.remove_ini();
  r = run_tool({"sessions"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("file status 35"), std::string::npos) << r.err;
}

TEST_F(ToolTest, ListsEverySessionWithWhatTheLibraryStored) {
  clock_.set({{2024, 3, 15, 9, 0, 0, 0}});
  // Number 7 is stored first although 1 to 3 follow, so a listing ordered by session number would
  // put it last and fail the check on the first entry.
  SessionSpec early{session_id(7), 'O', "ANNA", ' ', ' ', "", 'p'};
  store({early});
  clock_.set({{2024, 3, 15, 10, 0, 0, 0}});
  store(sessions(3));
  // One session loses its KAZSTD record (as a purge of old blocks leaves it).
  erase_record(session_id(2), "KAZSTD");
  // The tool runs in this process and measures idle time against the same test clock. From 09:00
  // to 10:45 is 105 minutes for session 7, and from 10:00 it is 45 for the other three.
  clock_.set({{2024, 3, 15, 10, 45, 0, 0}});
  const ToolRun r = run_tool({"sessions", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const Json j = r.json();
  ASSERT_EQ(j["count"], 4);
  EXPECT_EQ(j["incomplete"], 1);
  // Sorted by the last update: the session stored first comes first.
  EXPECT_EQ(j["sessions"][0]["id"], session_id(7).substr(0, 32));
  EXPECT_EQ(j["sessions"][0]["class"], "O");
  EXPECT_EQ(j["sessions"][0]["owner"], "ANNA");
  EXPECT_EQ(j["sessions"][0]["owner_digit"], "0");
  EXPECT_EQ(j["sessions"][0]["created"], "2024-03-15 09:00:00.00");
  EXPECT_EQ(j["sessions"][0]["idle_minutes"], 105);
  // The other three sessions share one update time, so they are looked up by id and no order among
  // them is required.
  std::map<std::string, Json> by_id;
  for (const Json& s : j["sessions"]) by_id[s["id"]] = s;
  for (const SessionSpec& s : sessions(3)) {
    const Json& got = by_id.at(s.id.substr(0, 32));
    EXPECT_EQ(got["class"], std::string(1, s.cls));
    EXPECT_EQ(got["owner"], s.owner);
    EXPECT_EQ(got["idle_minutes"], 45);
    EXPECT_EQ(got["updated"], "2024-03-15 10:00:00.00");
    // The expected value is a boolean: false for session 2, whose KAZSTD record was erased, and
    // true for sessions 1 and 3.
    EXPECT_EQ(got["records"]["KAZSTD"], s.id != session_id(2)) << s.id;
    EXPECT_TRUE(got["records"]["LINK"]);
    EXPECT_TRUE(got["records"]["KAZST2"]);
  }
  // The text listing: one line per session and the count line.
  const ToolRun text = run_tool({"sessions"});
  EXPECT_NE(text.out.find("4 sessions (1 incomplete)"), std::string::npos) << text.out;
  // Dashes hold the place of the missing KAZSTD, so the columns of an incomplete session stay
  // aligned with the rest.
  EXPECT_NE(text.out.find("LINK ------ KAZST2"), std::string::npos) << text.out;
}

TEST_F(ToolTest, FiltersByOwnerClassIdleTimeAndCompleteness) {
  clock_.set({{2024, 3, 15, 8, 0, 0, 0}});
  store({SessionSpec{session_id(20), 'O', "ANNA", ' ', ' ', "", 'x'}});
  clock_.set({{2024, 3, 15, 10, 0, 0, 0}});
  store(sessions(4));  // owners OWNER-1, OWNER-2, OWNER-0, OWNER-1; classes B, A, B, A
  // The kind is compared as the six bytes of the key, so LINK needs its two trailing blanks;
  // without them erase_record finds nothing and fails the test.
  erase_record(session_id(3), "LINK  ");
  // At 10:30 session 20 has been idle for 150 minutes and the other four for 30.
  clock_.set({{2024, 3, 15, 10, 30, 0, 0}});
  struct Case {
    std::vector<std::string> filter;
    std::vector<unsigned> expected;
  };
  // Idle time must exceed the limit, not just reach it: with 30 idle minutes, sessions 1 to 4 pass
  // a limit of 29 but not one of 30. Two filters together narrow the result: OWNER-1 gives 1 and
  // 4, and class B then leaves 1. A filter that matches nothing is still a success with an empty
  // list.
  const Case cases[] = {
      {{}, {20, 1, 2, 3, 4}},
      {{"--owner", "OWNER-1"}, {1, 4}},
      {{"--class", "A"}, {2, 4}},
      {{"--class", "O"}, {20}},
      {{"--idle-over", "60"}, {20}},
      {{"--idle-over", "29"}, {20, 1, 2, 3, 4}},
      {{"--idle-over", "30"}, {20}},
      {{"--incomplete"}, {3}},
      {{"--owner", "OWNER-1", "--class", "B"}, {1}},
      {{"--owner", "NOBODY"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"sessions", "--json"};
    args.insert(args.end(), c.filter.begin(), c.filter.end());
    const ToolRun r = run_tool(args);
    ASSERT_EQ(r.code, 0) << r.err;
    // Sets are compared, so these cases say nothing about the order of the listing.
    std::set<std::string> got, want;
    for (const Json& s : r.json()["sessions"]) got.insert(s["id"]);
    for (unsigned n : c.expected) want.insert(session_id(n).substr(0, 32));
    EXPECT_EQ(got, want) << ::testing::PrintToString(c.filter);
    // The stored count is taken before the filters and stays 5 even when no session is listed.
    EXPECT_EQ(r.json()["stored"], 5);
  }
}

TEST_F(ToolTest, ShowsTheRecordsAndTheLinkDataFieldsByName) {
  store({SessionSpec{session_id(5), 'G', "OWNER-G", 'B', 'G', "brixol", 'q'}});
  // Session ids are taken in any case.
  std::string lower = session_id(5).substr(0, 32);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, and plain char may be signed.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const ToolRun r = run_tool({"show", lower, "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const Json j = r.json();
  // The records come in byte order of their kinds: KAZST2 precedes KAZSTD because '2' is 0x32 and
  // 'D' is 0x44, and LINK follows both.
  ASSERT_EQ(j["records"].size(), 3u);
  EXPECT_EQ(j["records"][0]["kind"], "KAZST2");
  EXPECT_EQ(j["records"][1]["kind"], "KAZSTD");
  const Json& link = j["records"][2];
  EXPECT_EQ(link["kind"], "LINK  ");
  EXPECT_EQ(link["class"], "G");  // the record header rule: B and G make the class G
  EXPECT_EQ(link["owner"], "OWNER-G");
  // The prime key has 65 bytes: 36 of session id, 6 of kind, then 23 with the class, the
  // blank-padded owner and the closing digit.
  EXPECT_EQ(link["key"], session_id(5) + "LINK  GOWNER-G              0");
  // This test never sets the clock, so the time is the one clock_ starts with.
  EXPECT_EQ(link["created"], "2024-03-15 10:20:30.40");
  const Json& f = link["link_data"];
  EXPECT_EQ(f["LINK-OWNER"], "OWNER-G");
  EXPECT_EQ(f["LINK-CLASS"], "G");
  EXPECT_EQ(f["LINK-B-INDICATOR"], "B");
  EXPECT_EQ(f["LINK-G-INDICATOR"], "G");
  EXPECT_EQ(f["LINK-TRACE-MARKER"], "brixol");
  EXPECT_EQ(f["LINK-KAZSTD-LENGTH"], 25000);
  EXPECT_EQ(f["LINK-SESSION-LIMIT"], "000000099");
  EXPECT_EQ(f["LINK-IDLE-MINUTES"], "000060");
  EXPECT_NE(f["LINK-MESSAGE"].get<std::string>().find("new session"), std::string::npos);
  // Every named field of the layout is decoded, none of the host's bytes.
  std::size_t named = 0;
  for (const link::LayoutEntry& e : link::kLayout) named += e.name != nullptr ? 1 : 0;
  EXPECT_EQ(f.size(), named);

  const ToolRun raw_json = run_tool({"show", lower, "--raw", "--json"});
  ASSERT_EQ(raw_json.code, 0);
  const std::string link_hex = raw_json.json()["records"][2]["raw"];
  // Each byte takes two hex digits, so offset 36 of the record is found at digit 72 and the six
  // bytes of the kind fill 12 digits.
  ASSERT_EQ(link_hex.size(), 2 * rec::kLength);
  EXPECT_EQ(link_hex.substr(72, 12), "4c494e4b2020");  // "LINK  " at offset 36
  const ToolRun raw = run_tool({"show", lower, "--raw"});
  ASSERT_EQ(raw.code, 0);
  EXPECT_NE(raw.out.find("LINK-TRACE-MARKER      7642  brixol"), std::string::npos);
  // The expected first row of the dump is built from the session id, which opens the record:
  // offset zero, two blanks, then its first 16 bytes.
  EXPECT_NE(raw.out.find("00000000  " + [] {
              std::string hex;
              for (char ch : session_id(5).substr(0, 16)) {
                // Four characters hold two hex digits, a blank and the terminating null.
                char b[4];
                std::snprintf(b, sizeof b, "%02x ", static_cast<unsigned char>(ch));
                hex += b;
              }
              return hex;
            }()),
            std::string::npos);
}

TEST_F(ToolTest, ExtractsAStateBlockAsTheCallerStoredIt) {
  store({SessionSpec{session_id(6), 'A', "OWNER-1", ' ', ' ', "", 'r'}});
  const auto out = dir_.root() / "block.bin";
  // Both rounds write to the same path, so the second must replace the first block; appending
  // would give 50000 bytes and fail the size check.
  for (const std::string kind : {"kazstd", "kazst2"}) {
    const ToolRun r = run_tool({"show", session_id(6).substr(0, 32), "--block", kind, "--out", out.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    // The caller's block as CallerBlock filled it: '<', the pattern, '>'.
    const std::uint8_t fill = kind == "kazstd" ? 'r' : 's';
    const auto bytes = file_bytes(out);
    ASSERT_EQ(bytes.size(), 25000u);
    EXPECT_EQ(bytes.front(), '<');
    EXPECT_EQ(bytes.back(), '>');
    // store_session fills the second block with the next letter after the first. Byte 1 is
    // therefore 's' for kazstd and 't' for kazst2, and handing out the wrong block is noticed.
    EXPECT_EQ(bytes[1], static_cast<std::uint8_t>(fill + 1));
    EXPECT_EQ(bytes[8], static_cast<std::uint8_t>(fill + 1));
  }
}

TEST_F(ToolTest, ExitCodesAreZeroOneOrTwo) {
  store(sessions(1));
  const std::string present = session_id(1).substr(0, 32);
  const std::string absent = session_id(99).substr(0, 32);
  const std::string out = (dir_.root() / "b.bin").string();
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  const Case cases[] = {
      {{"--help"}, 0},
      {{"sessions", "--help"}, 0},
      {{}, 2},
      {{"nonsense"}, 2},
      {{"sessions", "--bogus"}, 2},
      {{"sessions", "--idle-over", "-3"}, 2},
      {{"sessions"}, 0},
      {{"show", present}, 0},
      {{"show", absent}, 1},
      {{"show", "XYZ"}, 2},
      {{"show", present, "--block", "link", "--out", out}, 2},
      {{"show", present, "--block", "kazstd"}, 2},
      {{"check"}, 0},
      // The commands of the pair's files refuse the table.
      {{"stats"}, dir_.on_postgres() ? 2 : 0},
      {{"rebuild", "--dry-run"}, dir_.on_postgres() ? 2 : 0},
      {{"purge", "--dry-run"}, 0},
      {{"cancel", "nothex"}, 2},
      {{"--version"}, 0},
      {{"help"}, 0},
      {{"help", "trace"}, 0},
      {{"help", "frobnicate"}, 2},
      {{"frobnicate"}, 2},
      {{"sessions", "--idle-over", "abc"}, 2},
      {{"sessions", "--idle-over", "5"}, 0},
      {{"cancel", absent}, 1},
      {{"--dir", (dir_.root() / "nothing").string(), "sessions"}, 2},
      {{"--dir", (dir_.root() / "nothing").string(), "check"}, 2},
      {{"trace", "--file", (dir_.root() / "no-trace").string()}, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(run_tool(c.args).code, c.code) << ::testing::PrintToString(c.args);
}

TEST_F(ToolTest, AWordThatIsNoCommandIsNamedAndTheCommandsAreListed) {
  const char* commands[] = {"sessions", "show", "check", "stats", "backup", "rebuild", "compact", "purge", "cancel", "trace", "doctor", "help"};
  const ToolRun unknown = run_tool({"--json", "frobnicate"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_NE(unknown.err.find("kestrilo: unknown command 'frobnicate'"), std::string::npos) << unknown.err;
  const ToolRun none = run_tool({"--dir", "/somewhere"});
  EXPECT_EQ(none.code, 2);
  EXPECT_NE(none.err.find("kestrilo: no command given"), std::string::npos) << none.err;
  const ToolRun help = run_tool({"help"});
  EXPECT_EQ(help.code, 0);
  for (const ToolRun* r : {&unknown, &none, &help}) {
    EXPECT_EQ(r->err.find("A subcommand is required"), std::string::npos) << r->err;
    const std::string& text = r == &help ? r->out : r->err;
    for (const char* command : commands) EXPECT_NE(text.find(std::string("\n  ") + command + " "), std::string::npos) << command << "\n" << text;
  }
  EXPECT_NE(run_tool({"help", "trace"}).out.find("--follow"), std::string::npos);
  const ToolRun version = run_tool({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, std::string("kestrilo ") + KESTRILO_VERSION_STRING + "\n");
}

TEST_F(ToolTest, IdleOverSaysWhatAValidValueIs) {
  for (const char* value : {"abc", "-3", "1.5", "99999999999999999999"}) {
    const ToolRun r = run_tool({"sessions", "--idle-over", value});
    EXPECT_EQ(r.code, 2) << value;
    EXPECT_NE(r.err.find("--idle-over: a number of whole minutes is wanted (digits only, 0 to 999999999999999999), not '" +
                         std::string(value) + "'"),
              std::string::npos)
        << r.err;
    EXPECT_LT(r.err.size(), 200u) << r.err;
  }
}

TEST_F(ToolTest, ColourOnlyOnATerminalPlainLinesWhenPiped) {
  store(sessions(1));
  for (bool terminal : {false, true}) {
    std::ostringstream out, err;
    tool::Context c(out, err);
    c.out_terminal = terminal;
    c.err_terminal = terminal;
    ASSERT_EQ(tool::cmd_check(c), 0);
    EXPECT_EQ(out.str().find('\033') != std::string::npos, terminal) << out.str();
    EXPECT_EQ(err.str().find('\033'), std::string::npos);
    EXPECT_NE(out.str().find("sound"), std::string::npos);
  }
}

#if defined(KESTRILO_TOOL_PROGRAM)
TEST_F(ToolTest, TheInstalledProgramGivesTheSameExitCodes) {
  store(sessions(1));
  // The program connects by itself: to the test's own schema.
  EnvScope env("KESTRILO_POSTGRES", dir_.on_postgres() ? std::optional<std::string>(dir_.schema().settings_text())
                                                       : std::nullopt);
  const std::string program = KESTRILO_TOOL_PROGRAM;
  struct Case {
    std::string args;
    int code;
  };
  const Case cases[] = {{"sessions", 0},       {"show " + session_id(98).substr(0, 32), 1}, {"--no-such-option", 2},
                        {"check --json", 0},   {"cancel " + session_id(98).substr(0, 32), 1}, {"frobnicate", 2},
                        {"help", 0},           {"--version", 0}};
  for (const Case& c : cases) {
    const int status = std::system((program + " " + c.args + " >/dev/null 2>&1").c_str());
    ASSERT_TRUE(WIFEXITED(status)) << c.args;
    EXPECT_EQ(WEXITSTATUS(status), c.code) << c.args;
  }
}

// A monitoring user who may read the pair but not write it: the commands
// that open the pair say which rights they need, backup copies it.
TEST_F(ToolTest, AUserWhoMayOnlyReadThePairIsToldWhichRightsEachCommandNeeds) {
  SKIP_ON_THE_TABLE();
  store(sessions(2));
  namespace fs = std::filesystem;
  // As root every file is writable: the program runs as nobody then.
  std::string prefix;
  if (::geteuid() == 0) {
    if (std::system("command -v setpriv >/dev/null 2>&1 && id nobody >/dev/null 2>&1") != 0) GTEST_SKIP() << "no setpriv";
    prefix = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
    fs::permissions(dir_.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir_.data(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  }
  const fs::perms read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  for (const fs::path& f : {dir_.data_file(), dir_.index_file(), dir_.data() / ".KESTRILO.SUM"})
    if (fs::exists(f)) fs::permissions(f, read_only);
  const fs::path backup = dir_.root() / "copy";
  fs::create_directory(backup);
  fs::permissions(backup, fs::perms::all);
  const std::string program = prefix + KESTRILO_TOOL_PROGRAM + " --dir " + dir_.data().string() + " ";
  auto run = [&](const std::string& args, std::string& err) {
    const std::string err_file = (backup / "err.txt").string();
    const int status = std::system((program + args + " >" + err_file + " 2>&1").c_str());
    const auto bytes = file_bytes(err_file);
    err.assign(bytes.begin(), bytes.end());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  for (const std::string& command : {std::string("sessions"), std::string("check"), std::string("stats"),
                                     "show " + session_id(1).substr(0, 32)}) {
    std::string err;
    EXPECT_EQ(run(command, err), 2) << command;
    EXPECT_NE(err.find("this user may not read and write KESTRILO.DAT (readable, not writable) and KESTRILO.IDX (readable, "
                       "not writable): sessions, show, check, stats, purge, cancel, compact and rebuild open the pair"),
              std::string::npos)
        << command << ": " << err;
    EXPECT_NE(err.find("backup, trace and doctor need read access only"), std::string::npos) << err;
  }
  std::string err;
  EXPECT_EQ(run("backup " + backup.string(), err), 0) << err;
  // A directory this user cannot write: the library could not create a pair there.
  const fs::path closed = dir_.root() / "closed";
  fs::create_directory(closed);
  fs::permissions(closed, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  const std::string doctor = prefix + KESTRILO_TOOL_PROGRAM + " --dir " + closed.string() + " doctor";
  const std::string out_file = (backup / "doctor.txt").string();
  const int status = std::system((doctor + " >" + out_file + " 2>&1").c_str());
  const auto text = file_bytes(out_file);
  const std::string said(text.begin(), text.end());
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1) << said;
  EXPECT_NE(said.find("state file pair: absent, and this user cannot create it (the directory is not writable): every request of"
                      " this user answers 8012"),
            std::string::npos)
      << said;
  fs::permissions(closed, fs::perms::owner_all);
  for (const fs::path& f : {dir_.data_file(), dir_.index_file()})
    fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write);
}
#endif

}  // namespace
}  // namespace kestrilo::testing::tool_test
