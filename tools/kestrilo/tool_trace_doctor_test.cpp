// trace over lines the library itself wrote to the debug output file, and
// doctor's answers for a table of work configurations.
#include <csignal>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/os/host_os.h"
#include "tests/support/env_scope.h"
#include "tools/kestrilo/tool_test_support.h"

namespace kestrilo::testing::tool_test {
namespace {

// Runs trace and doctor in this process and checks their exit codes, JSON and text. For the trace
// tests, write_trace stores a marked session and lets the library write real lines to trace_, then
// takes thread_ from the first of them, so a test that needs either calls it first. The follow
// tests add lines or replace the file from a second thread while cmd_trace polls it. The doctor
// tests change what doctor looks at, such as KAZWRK.INI, the pair, the environment variable or a
// process that holds the data file, and compare its answers.
class TraceTest : public ToolTest {
 protected:
  // A traced session: its link data carries the marker, so the getkazstd
  // that reads it switches the thread's trace on; a second getkazstd and a
  // cancelsession on the same thread are traced whole.
  void write_trace() {
    // Stored before the variable points at trace_, so the first line of the file comes from
    // getkazstd and not from the storing call.
    store({SessionSpec{session_id(3), 'A', "OWNER-T", ' ', ' ', "brixol", 't'}});
    EnvScope env("KESTRILO_DEBUG_OUTPUT", trace_.string());
    HostThread host;
    host.run([&] {
      // cancelsession has to come last: the two getkazstd calls need the session to be there
      // still.
      for (const char* function : {"getkazstd", "getkazstd", "cancelsession"}) {
        Param p(function, session_id(3));
        p.call();
        // The caller frees the blocks a call handed back; a zero handle means there is no block to
        // free. Param is new for each call, so no handle of an earlier call is freed twice.
        for (auto h : {param::kFirstBlockHandle, param::kSecondBlockHandle})
          if (p.number(h) != 0) os::global_free(p.number(h));
      }
      // The thread number is the first column, eight characters wide. At least one line must have
      // been written by now, or there are no eight bytes to take.
      const auto written = file_bytes(trace_);
      thread_ = std::string(written.begin(), written.begin() + 8);
    });
    // Ends the opens left in the pool by the calls above, as store does after its own.
    indexed::close_pooled_opens();
  }
  // With --json trace prints one object per line, so the output as a whole is not one JSON
  // document and ToolRun::json() cannot parse it. A line that is not valid JSON throws and fails
  // the test.
  std::vector<Json> lines(const ToolRun& r) {
    std::vector<Json> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

  // Can be set from dir_ here because the base class, with its members, is constructed first.
  std::filesystem::path trace_ = dir_.root() / "trace.txt";
  // Empty until write_trace has run.
  std::string thread_;
};

TEST_F(TraceTest, ReadsTheLibrarysLinesTrimmedAndFiltered) {
  write_trace();
  const auto raw = file_bytes(trace_);
  ASSERT_FALSE(raw.empty());
  const ToolRun all = run_tool({"trace", "--file", trace_.string(), "--json"});
  ASSERT_EQ(all.code, 0) << all.err;
  const std::vector<Json> got = lines(all);
  // Without a filter there is one output line for each line end in the file, so nothing is lost or
  // joined.
  ASSERT_EQ(got.size(), static_cast<std::size_t>(std::count(raw.begin(), raw.end(), '\n')));
  EXPECT_EQ(got[0]["function"], "getkazstd");
  EXPECT_EQ(got[0]["message"], "Kestrilo.dll detected 'brixol' - logging enabled...");
  EXPECT_EQ(got[0]["detail"], "");
  // All the calls ran on one host thread, so a single thread number must appear throughout; no
  // message may keep its padding.
  for (const Json& l : got) {
    EXPECT_EQ(l["thread"], thread_);
    const std::string m = l["message"];
    EXPECT_TRUE(m.empty() || m.back() != ' ') << m;
  }
  EXPECT_EQ(got.back()["function"], "cancelsession");
  EXPECT_EQ(got.back()["message"], "Exit  : KESTRILO.DLL");

  // The text form: one line each, 444 characters no more.
  const ToolRun text = run_tool({"trace", "--file", trace_.string()});
  std::istringstream in(text.out);
  std::string first;
  std::getline(in, first);
  // Lines already in the file have no arrival time, hence the dashes. The function is padded to 18
  // characters and one space follows: getkazstd has 9, so 10 spaces stand before the message.
  EXPECT_EQ(first, "--:--:-- " + thread_ + " getkazstd          Kestrilo.dll detected 'brixol' - logging enabled...");

  // keeps states the filter a second time, over the unfiltered lines, so the expected count comes
  // from the same file and not from a fixed number.
  struct Case {
    std::vector<std::string> filter;
    std::function<bool(const Json&)> keeps;
  };
  // The first 32 characters are enough, because the session filter looks for its text anywhere in
  // the message or the detail.
  const std::string id = session_id(3).substr(0, 32);
  // The function is given in capitals to show that case does not matter. A thread that wrote
  // nothing gives no lines, and the exit code is still 0.
  const Case cases[] = {
      {{"--function", "CANCELSESSION"}, [](const Json& l) { return l["function"] == "cancelsession"; }},
      {{"--thread", thread_}, [](const Json&) { return true; }},
      {{"--thread", "99999999"}, [](const Json&) { return false; }},
      {{"--session", id},
       [&](const Json& l) {
         return l["message"].get<std::string>().find(id) != std::string::npos ||
                l["detail"].get<std::string>().find(id) != std::string::npos;
       }},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"trace", "--file", trace_.string(), "--json"};
    args.insert(args.end(), c.filter.begin(), c.filter.end());
    const ToolRun r = run_tool(args);
    ASSERT_EQ(r.code, 0);
    const std::size_t want = static_cast<std::size_t>(std::count_if(got.begin(), got.end(), c.keeps));
    // The count shows that no wanted line is missing; the loop after it shows that no other line
    // slipped in.
    EXPECT_EQ(lines(r).size(), want) << ::testing::PrintToString(c.filter);
    for (const Json& l : lines(r)) EXPECT_TRUE(c.keeps(l)) << l.dump();
  }
  // The session's own lines exist: the second getkazstd names it.
  EXPECT_GT(std::count_if(got.begin(), got.end(), cases[3].keeps), 0);
  // Bytes that are not printable text come out escaped, in valid JSON.
  std::ofstream(trace_, std::ios::app) << thread_ << " KESTRILO     getlinkdata          owner M\xE9ller\x01\n";
  // The stream that appended the line was a temporary, closed at the end of its statement, so the
  // bytes are in the file before the tool reads it.
  const std::vector<Json> more = lines(run_tool({"trace", "--file", trace_.string(), "--json"}));
  ASSERT_EQ(more.size(), got.size() + 1);
  EXPECT_EQ(more.back()["message"], "owner M\\xE9ller\\x01");
  // KESTRILO_DEBUG_OUTPUT names the file when --file is not given.
  EnvScope env("KESTRILO_DEBUG_OUTPUT", trace_.string());
  EXPECT_EQ(lines(run_tool({"trace", "--json"})).size(), more.size());
}

TEST_F(TraceTest, FollowShowsWhenEachNewLineArrived) {
  write_trace();
  std::ostringstream out, err;
  tool::Context c(out, err);
  c.json = true;
  tool::TraceOptions o;
  o.file = trace_.string();
  o.follow = true;
  // The lines already in the file are of other functions, so the filter leaves just the new line
  // and the output can be parsed as one object. The capital L again tests that case is ignored.
  o.function = "setvortandataLast";
  const std::string line = thread_ + " KESTRILO     setvortandatalast    Exit  : KESTRILO.DLL";
  // The delay lets cmd_trace get through the existing lines first; a line read in that first pass
  // would have no arrival time.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::ofstream(trace_, std::ios::app) << line << "\n";
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // cmd_trace calls this on the test's own thread between rounds, so reading out here does not
  // race with the writer, which touches only the file. The deadline ends the loop if the line
  // never comes.
  o.stop = [&] { return out.str().find("KESTRILO.DLL") != std::string::npos || std::chrono::steady_clock::now() > until; };
  EXPECT_EQ(tool::cmd_trace(c, o), 0);
  // The checks before this are EXPECT and not ASSERT, so the join is reached even when they fail;
  // destroying a thread that is still joinable would end the process.
  writer.join();
  const Json got = Json::parse(out.str());
  EXPECT_EQ(got["function"], "setvortandatalast");
  EXPECT_EQ(got["message"], "Exit  : KESTRILO.DLL");
  EXPECT_EQ(got["arrived"].get<std::string>().size(), 8u);  // HH:MM:SS
}

TEST_F(TraceTest, FollowWaitsForAFileThatIsNotThereYetAndReadsOneThatReplacedIt) {
  const std::filesystem::path later = dir_.root() / "later.txt";
  std::ostringstream out, err;
  tool::Context c(out, err);
  c.json = true;
  tool::TraceOptions o;
  o.file = later.string();
  o.follow = true;
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::ofstream(later, std::ios::app) << "00000007 KESTRILO     getlinkdata          Exit  : KESTRILO.DLL\n";
    // Several polling rounds of 100 ms pass here, so the first line is read before its file is
    // replaced.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // A new file renamed over the one followed, as a log rotation does.
    const std::filesystem::path fresh = dir_.root() / "later.new";
    // Written under another name and then renamed, so the followed path never shows a half-written
    // file. The path stays the same while the inode changes, and that is what cmd_trace notices.
    std::ofstream(fresh) << "00000008 KESTRILO     cancelsession        Exit  : KESTRILO.DLL\n";
    std::filesystem::rename(fresh, later);
  });
  // Bounded: the test ends the following after ten seconds at most.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  o.stop = [&] { return out.str().find("cancelsession") != std::string::npos || std::chrono::steady_clock::now() > until; };
  EXPECT_EQ(tool::cmd_trace(c, o), 0);
  writer.join();
  std::vector<std::string> functions;
  // Serves only to carry the text into lines(), which takes a ToolRun.
  ToolRun followed;
  followed.out = out.str();
  for (const Json& l : lines(followed)) functions.push_back(l["function"]);
  // The exact list shows that the new file was read from its start and that the first line was not
  // printed twice.
  EXPECT_EQ(functions, (std::vector<std::string>{"getlinkdata", "cancelsession"})) << out.str();
  // Without --follow a missing file is still an error.
  EXPECT_EQ(run_tool({"trace", "--file", (dir_.root() / "never.txt").string()}).code, 2);
}

TEST_F(ToolTest, DoctorAnswersForEachWorkConfiguration) {
  const std::string data = dir_.data().string();
  struct Case {
    const char* name;
    std::string ini;  // empty: no KAZWRK.INI at all
    int code;
    // Counted from 1; 0 means that no line set the directory.
    unsigned directory_line;
    const char* problem;  // part of one problem's text, or nullptr
  };
  // Comments, sections and empty lines count as lines: in the second case KAZWRK stands after four
  // of them, so the directory line is 5. In the case with another setting first, OTHER=1 ends the
  // reading and the KAZWRK line after it sets nothing.
  const Case cases[] = {
      {"plain", "KAZWRK=" + data + "\n", 0, 1, nullptr},
      {"comments and a section first", "; the state\n#\n[work]\n\nKAZWRK=" + data + "\n", 0, 5, nullptr},
      {"commented out, then set", "; KAZWRK=/old\nKAZWRK=" + data + "\n", 0, 2, nullptr},
      {"space before =", "KAZWRK = " + data + "\n", 1, 0, "mistyped"},
      {"leading space", " KAZWRK=" + data + "\n", 1, 0, "mistyped"},
      {"letters swapped", "KAZWKR=" + data + "\n", 1, 0, "mistyped"},
      {"another setting first", "OTHER=1\nKAZWRK=" + data + "\n", 1, 0, "never read"},
      {"no such directory", "KAZWRK=" + data + "/missing\n", 1, 1, "does not exist"},
      {"no file", "", 1, 0, "cannot be opened"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table needs no state directory.
    if (dir_.on_postgres() && std::string(c.name) == "no such directory") continue;
    if (c.ini.empty())
      dir_.remove_ini();
    else
      dir_.write_ini_lines(c.ini);
    const ToolRun r = run_tool({"doctor", "--json"});
    EXPECT_EQ(r.code, c.code) << r.out;
    const Json& j = r.json();
    EXPECT_EQ(j["work_configuration"]["opened"], !c.ini.empty());
    EXPECT_EQ(j["work_configuration"]["directory_line"], c.directory_line);
    // Where no problem is expected, the list must be empty, and the loop below cannot make up for
    // it. Otherwise one problem has to contain the text.
    bool named = c.problem == nullptr && j["problems"].empty();
    for (const Json& p : j["problems"]) named = named || (c.problem && p.get<std::string>().find(c.problem) != std::string::npos);
    EXPECT_TRUE(named) << r.out;
  }
}

TEST_F(ToolTest, DoctorTellsThePairsStateAndTheTracesStatuses) {
  SKIP_ON_THE_TABLE();
  ToolRun r = run_tool({"doctor", "--json"});
  EXPECT_EQ(r.json()["pair"]["state"], "absent");
  EXPECT_EQ(r.json()["state_directory"]["writable"], true);
  store(sessions(2));
  r = run_tool({"doctor", "--json"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.json()["pair"]["state"], "sound");
  // Each of the two sessions has three records here.
  EXPECT_EQ(r.json()["pair"]["records"], 6);
  // -1 would mean that /proc could not be read.
  EXPECT_GE(r.json()["pair"]["open_by_processes"].get<int>(), 0);

  // Lines of a traced open that failed, as the trace writer lays them out.
  const auto trace = dir_.root() / "trace.txt";
  // Pads with spaces to n characters; a longer text stays whole, since the count of spaces then
  // comes to 0.
  auto field = [](std::string s, std::size_t n) { return s.append(n - std::min(n, s.size()), ' '); };
  // The widths put the function at 8 + 14 = 22, the message at 22 + 20 + 1 = 43 and the detail at
  // 43 + 200 + 1 = 244, where parse_line looks for them.
  std::ofstream(trace) << field("00000042", 8) << " KESTRILO     " << field("cancelsession", 20) << " "
                       << field("open  : 35 /x/KESTRILO.DAT", 200) << " " << field("", 200) << "\n"
                       << field("00000042", 8) << " KESTRILO     " << field("getkazstd", 20) << " "
                       << field("status text 9-041", 200) << " " << field("", 200) << "\n";
  EnvScope env("KESTRILO_DEBUG_OUTPUT", trace.string());
  r = run_tool({"doctor", "--json"});
  std::map<std::string, std::string> meanings;
  for (const Json& s : r.json()["trace"]["statuses"]) meanings[s["status"]] = s["meaning"];
  ASSERT_EQ(meanings.size(), 2u) << r.out;
  EXPECT_NE(meanings["35"].find("does not exist"), std::string::npos);
  EXPECT_NE(meanings["9-041"].find("damaged"), std::string::npos);

  // A damaged pair is a problem.
  put_bytes(dir_.index_file(), 4 * 1024 + 1023, {0x00});
  // doctor says damaged both when the pair does not open and when its verification finds problems,
  // so the check holds whichever of the two meets the changed byte.
  r = run_tool({"doctor", "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.json()["pair"]["state"], "damaged");
}

TEST_F(ToolTest, DoctorSaysWhatTheLibraryWillDoWithAPairOrATraceItCannotCreate) {
  SKIP_ON_THE_TABLE();
  // A directory that does not exist: no pair can be created there.
  dir_.write_ini_lines("KAZWRK=" + (dir_.data() / "missing").string() + "\n");
  ToolRun r = run_tool({"doctor"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("state file pair: absent, and this user cannot create it (the directory does not exist): every request"
                       " of this user answers 8012, a new session too"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(run_tool({"doctor", "--json"}).json()["pair"]["creatable"], false);
  dir_.write_ini_lines("KAZWRK=" + dir_.data().string() + "\n");
  r = run_tool({"doctor", "--json"});
  EXPECT_EQ(r.json()["pair"]["creatable"], true);
  // An absent pair is no problem in itself; the exit code was 1 above because of the missing
  // directory.
  EXPECT_EQ(r.code, 0) << r.out;

  // A trace file in a directory that does not exist: every line is dropped; one problem.
  EnvScope env("KESTRILO_DEBUG_OUTPUT", (dir_.root() / "no-such-dir" / "trace.txt").string());
  r = run_tool({"doctor"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("does not exist, so the library cannot create the file: every trace line is dropped"), std::string::npos)
      << r.out;
  // The missing trace directory is counted once, and the text uses the singular.
  EXPECT_NE(r.out.find("\n1 problem found\n"), std::string::npos) << r.out;
  EXPECT_EQ(run_tool({"doctor", "--json"}).json()["trace"]["dropped"], true);
}

TEST_F(ToolTest, DoctorListsTheProcessesThatHoldThePair) {
  SKIP_ON_THE_TABLE();
  store(sessions(1));
  // A shell holding the data file open, for at most 30 seconds.
  FILE* holder = ::popen(("exec 3<'" + dir_.data_file().string() + "'; echo $$; exec sleep 30").c_str(), "r");
  ASSERT_NE(holder, nullptr);
  char pid_text[32] = {};
  ASSERT_NE(std::fgets(pid_text, sizeof pid_text, holder), nullptr);
  // exec replaces the shell but keeps its pid and its descriptor 3, so this is the pid of the
  // sleep that holds the file.
  const int pid = std::atoi(pid_text);
  // The shell prints its pid before it becomes `sleep`: wait (at most 5 s)
  // until it has, or the doctor may see the shell's name.
  const std::filesystem::path comm = "/proc/" + std::to_string(pid) + "/comm";
  for (int tries = 0; tries < 500; ++tries) {
    std::ifstream in(comm);
    std::string name;
    if (std::getline(in, name) && name == "sleep") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Both runs come before the kill, while the process still holds the file.
  const ToolRun r = run_tool({"doctor", "--json"});
  const ToolRun text = run_tool({"doctor"});
  ::kill(pid, SIGTERM);
  ::pclose(holder);
  bool listed = false;
  for (const Json& h : r.json()["pair"]["held_by"]) {
    // Other processes may hold the file too, so the list is searched for this pid and its length
    // is not checked exactly.
    if (h["pid"] != pid) continue;
    listed = true;
    EXPECT_EQ(h["command"], "sleep");
    EXPECT_EQ(h["files"], Json::array({std::filesystem::canonical(dir_.data_file()).string()}));
  }
  EXPECT_TRUE(listed) << r.out;
  EXPECT_GE(r.json()["pair"]["open_by_processes"].get<int>(), 1);
  EXPECT_NE(text.out.find("    " + std::to_string(pid) + " sleep: KESTRILO.DAT\n"), std::string::npos) << text.out;
}

}  // namespace
}  // namespace kestrilo::testing::tool_test
