// The tool on the state file in PostgreSQL: what it says it reads, check's
// findings on rows changed with SQL, the commands of the pair's files
// refusing, and doctor on the server. These run when KESTRILO_POSTGRES
// names a server (the second pass of scripts/test).
#include <set>
#include <string>
#include <vector>

#include "platform/postgres/postgres.h"
#include "tools/kestrilo/tool_test_support.h"

namespace kestrilo::testing::tool_test {
namespace {

// The skip in SetUp keeps the test body from running, so the tests here and in derived fixtures
// may take it for granted that a server is configured.
class TableTest : public ToolTest {
 protected:
  void SetUp() override {
    if (!dir_.on_postgres()) GTEST_SKIP() << "KESTRILO_POSTGRES names no server";
  }
  // The statement goes through the settings the library itself is using, so it reaches the table
  // the tool reads. A failed assertion leaves only this helper: the test is marked as failed, but
  // its body goes on.
  void sql(const std::string& text) {
    std::string error;
    ASSERT_TRUE(postgres::run_sql(*postgres::hooks::settings(), text, &error)) << error;
  }
  // Neither the connection string nor a part of it that names the server.
  void names_no_connection(const ToolRun& r) {
    const std::string conninfo = postgres::hooks::settings()->conninfo;
    for (const std::string* text : {&r.out, &r.err}) {
      EXPECT_EQ(text->find(conninfo), std::string::npos) << *text;
      // A message that quoted just a piece of the connection string would pass the search for the
      // whole, so two telling pieces are looked for separately.
      EXPECT_EQ(text->find("user="), std::string::npos) << *text;
      EXPECT_EQ(text->find("search_path"), std::string::npos) << *text;
    }
  }
};

TEST_F(TableTest, SaysItReadsTheTableAndNeverShowsTheConnection) {
  store(sessions(2));
  const std::string id = session_id(1).substr(0, 32);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"sessions", "--json"}, {"show", id, "--json"}, {"check", "--json"}, {"purge", "--dry-run", "--json"}}) {
    const ToolRun r = run_tool(args);
    ASSERT_EQ(r.code, 0) << ::testing::PrintToString(args) << r.err;
    EXPECT_EQ(r.json()["state"], "postgres");
    EXPECT_EQ(r.json()["table"], "kestrilo_state");
    EXPECT_EQ(r.json()["found_by"], "KESTRILO_POSTGRES");
    // The table has no data file, so the key must be absent rather than empty.
    EXPECT_FALSE(r.json().contains("data_file"));
    names_no_connection(r);
  }
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"sessions"}, {"show", id}, {"check"}, {"purge", "--dry-run"}}) {
    const ToolRun r = run_tool(args);
    ASSERT_EQ(r.code, 0) << ::testing::PrintToString(args) << r.err;
    // In the text form the source is named on the error stream, which leaves the standard output
    // to the listing itself; in JSON it is part of the document.
    EXPECT_NE(r.err.find("state file: PostgreSQL table kestrilo_state (from KESTRILO_POSTGRES)"), std::string::npos)
        << r.err;
    names_no_connection(r);
  }
  const ToolRun check = run_tool({"check", "--json"});
  // Two sessions with three records each, LINK, KAZSTD and KAZST2, make 6.
  EXPECT_EQ(check.json()["records"], 6);
  EXPECT_EQ(check.json()["sound"], true);
}

TEST_F(TableTest, ListsChecksAndPurgesPastOnePageOfRows) {
  // The sessions are stored on 1 March and looked at on 15 March; those 14 days are enough for
  // purge to count all their records as stale.
  clock_.set({{2024, 3, 1, 9, 0, 0, 0}});
  store(sessions(70));  // 210 rows: more than one page of the reader
  clock_.set({{2024, 3, 15, 9, 0, 0, 0}});
  const ToolRun listed = run_tool({"sessions", "--json"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.json()["count"], 70);
  EXPECT_EQ(listed.json()["incomplete"], 0);
  const ToolRun checked = run_tool({"check", "--json"});
  EXPECT_EQ(checked.code, 0) << checked.out;
  EXPECT_EQ(checked.json()["records"], 210);
  const ToolRun stale = run_tool({"purge", "--dry-run", "--json"});
  ASSERT_EQ(stale.code, 0) << stale.err;
  ASSERT_EQ(stale.json()["stale"], 210);
  std::set<std::string> keys;
  // Session and kind together identify a record. With 210 entries and 210 distinct keys, no row
  // was read twice or left out where one page ends and the next begins.
  for (const Json& r : stale.json()["records"]) keys.insert(r["session"].get<std::string>() + r["kind"].get<std::string>());
  EXPECT_EQ(keys.size(), 210u);
  // Newest first by key 2, as the purge walks back: the same date, so by session id descending.
  EXPECT_EQ(stale.json()["records"][0]["session"], session_id(70).substr(0, 32));
  EXPECT_EQ(stale.json()["records"][209]["session"], session_id(1).substr(0, 32));
}

TEST_F(TableTest, ATableNotYetCreatedCannotBeOpened) {
  // Nothing is stored in this test, because the first store is what brings the table into being. A
  // missing table is an error here, not an empty listing.
  for (const char* command : {"sessions", "check", "purge"}) {
    const ToolRun r = run_tool({command});
    EXPECT_EQ(r.code, 2) << command;
    EXPECT_NE(r.err.find("cannot open the state table kestrilo_state"), std::string::npos) << r.err;
    // One line: the server's pointer into the statement is not repeated.
    EXPECT_EQ(r.err.find("LINE 1"), std::string::npos) << r.err;
  }
}

// Every key column gathered again from the record, as the organisation writes them.
constexpr const char* kKeysFromRecord =
    "UPDATE kestrilo_state SET key0 = substring(record from 1 for 65),"
    " key1 = substring(record from 43 for 21) || substring(record from 37 for 6) || substring(record from 1 for 36),"
    " key2 = substring(record from 82 for 8) || substring(record from 1 for 36) || substring(record from 37 for 6),"
    " key3 = substring(record from 43 for 23) || substring(record from 37 for 6) || substring(record from 1 for 36);";
// This ends an UPDATE that has no WHERE of its own; the leading blank and the closing semicolon
// let it stand between the statement and kKeysFromRecord. The lowest key0 belongs to the KAZST2
// record of session 1, so each damage hits a known row.
constexpr const char* kFirstRow = " WHERE key0 = (SELECT key0 FROM kestrilo_state ORDER BY key0 LIMIT 1);";

// One kind of damage and the answers it must bring. check answers 1 for each of them, while
// sessions may still list everything, report a problem or fail to open the table, so its code is
// kept per case.
struct RowDamage {
  const char* name;
  std::string sql;
  const char* problem;      // in one of check's problems
  int sessions_code;        // what sessions answers then
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw bytes
// of the struct.
void PrintTo(const RowDamage& d, std::ostream* os) { *os << d.name; }

class TableDamageTest : public TableTest, public ::testing::WithParamInterface<RowDamage> {};

TEST_P(TableDamageTest, CheckNamesWhatAnotherWriterBroke) {
  store(sessions(3));
  // A clean check before the change shows that whatever is found afterwards comes from the SQL
  // alone.
  ASSERT_EQ(run_tool({"check"}).code, 0);
  sql(GetParam().sql);
  const ToolRun r = run_tool({"check", "--json"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_EQ(r.json()["sound"], false);
  bool named = false;
  // One change may lead to several findings, so it is enough that one of them contains the
  // expected text.
  for (const Json& p : r.json()["problems"]) named = named || p.get<std::string>().find(GetParam().problem) != std::string::npos;
  EXPECT_TRUE(named) << r.out;
  const ToolRun text = run_tool({"check"});
  EXPECT_NE(text.out.find("DAMAGED"), std::string::npos) << text.out;
  EXPECT_EQ(run_tool({"sessions"}).code, GetParam().sessions_code);
}

// SQL counts bytes from 1, so 37 is the start of the kind and 44 the first byte of the owner,
// after the class at 43: OWNER-1 becomes XWNER-1. Those two cases gather the keys again, otherwise
// check would meet a key that does not match its record instead of the intended fault. The
// key_column case leaves them alone because the mismatch is its point. A record cut to 40 bytes
// keeps the session id and four bytes of the kind. The last case touches no record, only the
// attributes.
INSTANTIATE_TEST_SUITE_P(
    Rows, TableDamageTest,
    ::testing::Values(
        RowDamage{"key_column", std::string("UPDATE kestrilo_state SET key1 = key1 || '\\x00'::bytea") + kFirstRow,
                  "key1 is not its record's key", 0},
        RowDamage{"short_record", std::string("UPDATE kestrilo_state SET record = substring(record from 1 for 40)") + kFirstRow,
                  "record of 40 bytes", 1},
        RowDamage{"owner_of_one_record",
                  std::string("UPDATE kestrilo_state SET record = overlay(record placing 'X'::bytea from 44 for 1)") +
                      kFirstRow + kKeysFromRecord,
                  "differ from the session's other record", 0},
        RowDamage{"unknown_kind",
                  std::string("UPDATE kestrilo_state SET record = overlay(record placing 'XXXXXX'::bytea from 37 for 6)") +
                      kFirstRow + kKeysFromRecord,
                  "kind is none of LINK, KAZSTD, KAZST2", 0},
        RowDamage{"attributes", "UPDATE kestrilo_state_attributes SET key_layout = '0+65'",
                  "the table's attributes are not the state file's", 2}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(TableTest, ShowOfASessionWithAShortRecordIsAProblemNotACrash) {
  store(sessions(1));
  // Only one session is stored, so the shortened first row is sure to belong to the one shown.
  sql(std::string("UPDATE kestrilo_state SET record = substring(record from 1 for 40)") + kFirstRow);
  const ToolRun r = run_tool({"show", session_id(1).substr(0, 32)});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("holds a record of 40 bytes"), std::string::npos) << r.err;
}

TEST_F(TableTest, TheCommandsOfThePairsFilesRefuseAndSaySo) {
  store(sessions(1));
  const std::string dest = (dir_.root() / "backup").string();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"stats"}, {"backup", dest}, {"compact"}, {"rebuild"}, {"rebuild", "--dry-run"}, {"stats", "--json"}}) {
    const ToolRun r = run_tool(args);
    EXPECT_EQ(r.code, 2) << ::testing::PrintToString(args);
    EXPECT_NE(r.err.find("works on the state file pair only"), std::string::npos) << r.err;
    // A refusal leaves the standard output empty, with --json too, so a script never takes it for
    // a result.
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  // backup must refuse before it creates its destination.
  EXPECT_FALSE(std::filesystem::exists(dest));
  // A directory named on the command line is not read in the table's place.
  for (const char* command : {"sessions", "check", "purge"}) {
    // The directory given exists, so the code 2 comes from the conflict with KESTRILO_POSTGRES and
    // not from a missing path.
    const ToolRun r = run_tool({"--dir", dir_.data().string(), command});
    EXPECT_EQ(r.code, 2) << command;
    EXPECT_NE(r.err.find("KESTRILO_POSTGRES is set"), std::string::npos) << r.err;
  }
}

TEST_F(TableTest, DoctorSaysWhetherTheServerAnswersAndWhatTheTableIs) {
  ToolRun r = run_tool({"doctor", "--json"});
  // A table that does not exist yet is no problem to doctor, although sessions, check and purge
  // cannot open it.
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.json()["pair"]["state"], "postgres");
  EXPECT_EQ(r.json()["pair"]["server_answers"], true);
  EXPECT_EQ(r.json()["pair"]["table"], "absent");
  store(sessions(1));
  r = run_tool({"doctor"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("PostgreSQL table kestrilo_state"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the server answers"), std::string::npos) << r.out;
  names_no_connection(r);

  // The replacement points at a loopback port where no server is expected, and connect_timeout
  // limits the wait for each attempt. The call returns the settings it replaced, which are needed
  // to undo it.
  const auto previous = postgres::hooks::set_settings(
      postgres::Settings{"host=127.0.0.1 port=1 user=kestrilo password=secret-word connect_timeout=2", ""});
  const ToolRun down = run_tool({"doctor", "--json"});
  const ToolRun sessions_down = run_tool({"sessions"});
  // The real settings return before any result is examined, so a JSON parse that throws cannot
  // leave the rest of the run pointed at the dead server.
  postgres::hooks::set_settings(previous);
  // An unreachable server is a finding for doctor, which still prints its report and answers 1;
  // for sessions it is a failure to open and answers 2.
  EXPECT_EQ(down.code, 1);
  EXPECT_EQ(down.json()["pair"]["server_answers"], false);
  EXPECT_EQ(sessions_down.code, 2);
  for (const ToolRun* run : {&down, &sessions_down}) {
    EXPECT_EQ(run->out.find("secret-word"), std::string::npos) << run->out;
    EXPECT_EQ(run->err.find("secret-word"), std::string::npos) << run->err;
  }
}

// libpq's message for a string it cannot read quotes part of it, which may
// be the password: the tool says only that the string cannot be read.
TEST_F(TableTest, AConnectionStringThatCannotBeReadIsNeverQuoted) {
  const postgres::Settings reachable = *postgres::hooks::settings();
  postgres::hooks::set_settings(
      postgres::Settings{"postgresql://kestrilo:Pw-S3cret%ZZ7719@127.0.0.1:1/postgres", reachable.server_options});
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"doctor"}, {"doctor", "--json"}, {"sessions"}, {"sessions", "--json"}, {"check"}, {"check", "--json"}}) {
    const ToolRun r = run_tool(args);
    EXPECT_NE(r.code, 0) << ::testing::PrintToString(args);
    for (const std::string* text : {&r.out, &r.err}) {
      for (const char* part : {"S3cret", "ZZ7719", "Pw-", "127.0.0.1"})
        EXPECT_EQ(text->find(part), std::string::npos) << ::testing::PrintToString(args) << ": " << *text;
    }
    EXPECT_NE((r.out + r.err).find("cannot be read"), std::string::npos) << ::testing::PrintToString(args) << r.out << r.err;
  }
  postgres::hooks::set_settings(reachable);
}

}  // namespace
}  // namespace kestrilo::testing::tool_test
