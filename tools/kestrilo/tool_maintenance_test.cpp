// The tool's work on the pair as a whole: check finding each kind of damage
// with its reason, rebuild mending the index with nothing lost, a backup
// taken while several processes write, stats, the purge and cancel.
#include <atomic>
#include <random>
#include <set>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fcd/bytes.h"
#include "platform/indexed/maintenance/backup.h"
#include "platform/indexed/core/pager.h"
#include "platform/os/file_io.h"
#include "tools/kestrilo/tool_test_support.h"

namespace kestrilo::testing::tool_test {
namespace {

constexpr std::uint64_t kNode = 1024;
constexpr std::uint64_t kSlot = 25128;

// A change of the pair's bytes and what check must say about it.
struct Damage {
  const char* name;
  bool index;              // the index file, else the data file
  std::uint64_t offset;
  std::vector<std::uint8_t> bytes;
  const char* reason;      // a part of one problem's text
  bool mendable;           // rebuild restores every record
};

class DamageTest : public ToolTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamageTest, CheckFindsItWithAReasonAndRebuildMendsWhatCanBeMended) {
  SKIP_ON_THE_TABLE();
  store(sessions(5));  // 15 records: every root but key 0's and key 3's is a leaf
  const auto before = all_records(data_file());
  ASSERT_EQ(before.size(), 15u);
  ASSERT_EQ(run_tool({"check"}).code, 0);

  const Damage& d = GetParam();
  put_bytes(d.index ? dir_.index_file() : dir_.data_file(), d.offset, d.bytes);
  ToolRun r = run_tool({"check", "--json"});
  EXPECT_EQ(r.code, 1) << r.out;
  bool named = false;
  for (const Json& p : r.json()["problems"]) named = named || p.get<std::string>().find(d.reason) != std::string::npos;
  EXPECT_TRUE(named) << r.out;
  EXPECT_FALSE(r.json()["sound"]);
  const ToolRun text = run_tool({"check"});
  EXPECT_NE(text.out.find("problem: "), std::string::npos);
  EXPECT_NE(text.out.find("DAMAGED"), std::string::npos);
  // Counts read as a person says them: "1 problem", "2 problems".
  const std::size_t problems = r.json()["problems"].size();
  EXPECT_NE(text.out.find("DAMAGED (" + std::to_string(problems) + (problems == 1 ? " problem)" : " problems)")),
            std::string::npos)
      << text.out;

  // The dry run changes nothing.
  const auto index_before = file_bytes(dir_.index_file());
  r = run_tool({"rebuild", "--dry-run", "--json"});
  EXPECT_EQ(r.code, 0) << r.out;  // a dry run that ran, whatever it would change
  EXPECT_EQ(r.json()["records_indexed"], d.mendable ? 15 : 14);
  EXPECT_EQ(file_bytes(dir_.index_file()), index_before);

  r = run_tool({"rebuild"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(run_tool({"check"}).code, 0);
  const auto after = all_records(data_file());
  if (d.mendable) {
    EXPECT_EQ(after, before);
  } else {
    EXPECT_EQ(after.size(), 14u);
    for (const auto& [key, record] : after) EXPECT_EQ(before.at(key), record);
  }
}

TEST_F(ToolTest, CheckNamesARecordWhoseOwnBytesWereDamagedAndMakesMissingRecordSumsAgain) {
  SKIP_ON_THE_TABLE();
  store(sessions(3));
  ToolRun r = run_tool({"check", "--json"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.json()["record_sums"], "checked");

  const std::uint64_t at = 128 + 4 * kSlot + 4 + 3000;  // slot 4, inside the record's data
  const std::vector<std::uint8_t> was = file_bytes(dir_.data_file());
  put_bytes(dir_.data_file(), at, {static_cast<std::uint8_t>(was[at] ^ 0x40)});
  r = run_tool({"check", "--json"});
  EXPECT_EQ(r.code, 1) << r.out;
  // The verifier's problem, then the reading in key order that stops at the record.
  ASSERT_GE(r.json()["problems"].size(), 1u) << r.out;
  const std::string slot4_key(reinterpret_cast<const char*>(was.data() + 128 + 4 * kSlot + 4), 42);
  EXPECT_EQ(r.json()["problems"][0], "slot 4: record bytes do not match their checksum (" + slot4_key.substr(36, 6) +
                                         " of session " + slot4_key.substr(0, 32) + ")");
  EXPECT_EQ(run_tool({"rebuild"}).code, 1) << "a rebuild of the index does not bless the record";

  // Without their file the sums are made again from the records as they are.
  std::filesystem::remove(indexed::sums_path_for(dir_.data_file()));
  r = run_tool({"check"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("record sums: rebuilt"), std::string::npos) << r.out;
  EXPECT_NE(run_tool({"check"}).out.find("record sums: checked"), std::string::npos);
}

// One byte flipped inside a stored record, in place behind its sums, as an
// outside probe does: every command names the record by its session, the
// sound sessions stay listed, a backup copies the damage as damage and says
// so, and a cancel removes the session, damaged record and all.
TEST_F(ToolTest, ARecordDamagedInPlaceIsNamedCopiedAsDamageAndCancelled) {
  SKIP_ON_THE_TABLE();
  store(sessions(3));
  const std::string id2 = session_id(2).substr(0, 32);
  {
    const std::vector<std::uint8_t> was = file_bytes(dir_.data_file());
    const std::string key = session_id(2) + "KAZSTD";
    const auto at = std::search(was.begin(), was.end(), key.begin(), key.end());
    ASSERT_NE(at, was.end());
    const auto offset = static_cast<std::uint64_t>(at - was.begin()) + 3000;
    put_bytes(dir_.data_file(), offset, {static_cast<std::uint8_t>(was[offset] ^ 0x01)});
  }
  const std::string named = "KAZSTD of session " + id2;

  ToolRun r = run_tool({"sessions", "--json"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  std::set<std::string> listed;
  for (const Json& x : r.json()["sessions"]) listed.insert(x["id"].get<std::string>());
  EXPECT_EQ(listed, (std::set<std::string>{session_id(1).substr(0, 32), session_id(3).substr(0, 32)}));
  ASSERT_EQ(r.json()["damaged"].size(), 1u) << r.out;
  EXPECT_EQ(r.json()["damaged"][0]["id"], id2);
  EXPECT_EQ(r.json()["damaged"][0]["kind"], "KAZSTD");
  r = run_tool({"sessions"});
  EXPECT_NE(r.out.find("damaged: " + named + " cannot be read"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(session_id(1).substr(0, 32)), std::string::npos) << r.out;

  r = run_tool({"show", id2, "--json"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
  ASSERT_EQ(r.json()["records"].size(), 2u) << r.out;
  EXPECT_EQ(r.json()["damaged"], Json::array({"KAZSTD"}));

  r = run_tool({"check", "--json"});
  EXPECT_EQ(r.code, 1) << r.out;
  ASSERT_EQ(r.json()["problems"].size(), 1u) << r.out;
  const std::string problem = r.json()["problems"][0];
  EXPECT_TRUE(problem.starts_with("slot ")) << problem;
  EXPECT_TRUE(problem.ends_with(": record bytes do not match their checksum (" + named + ")")) << problem;

  // The copy checks its records against the source's sums: damaged there too.
  const auto dest = dir_.root() / "backup";
  r = run_tool({"backup", dest.string(), "--json"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_FALSE(r.json()["verified"]);
  EXPECT_TRUE(r.json()["record_sums_copied"]);
  EXPECT_EQ(r.json()["problems"], Json::array({problem}));
  EXPECT_EQ(r.json()["incomplete_sessions"], Json::array()) << "a damaged record is no session stored in part";
  // Nothing for a rebuild of the index to mend, and it says so.
  r = run_tool({"rebuild", "--dry-run", "--json"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.json()["problems_now"], Json::array());
  r = run_tool({"--dir", dest.string(), "check"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find(named), std::string::npos) << r.out;
  {
    std::unique_ptr<indexed::IndexedFile> copy;
    ASSERT_EQ(tool::open_pair((dest / "KESTRILO.DAT").string(), indexed::OpenMode::kInput, copy), platform::st::kSuccess);
    std::vector<std::uint8_t> record(rec::kLength, 0);
    const std::string key = session_id(2) + "KAZSTD";
    std::memcpy(record.data(), key.data(), key.size());
    ASSERT_EQ(copy->start(0, indexed::StartMode::kNotLess, record, key.size()), platform::st::kSuccess);
    EXPECT_EQ(copy->read_next(record), platform::st::kCorruptIndex) << "the copy hands out the damaged record";
  }
  // The library itself, pointed at the copy, refuses the damaged block as it does in the source.
  dir_.write_ini_lines("KAZWRK=" + dest.string() + "\n");
  EXPECT_EQ(call_library("getkazstd", session_id(2)), 8015);
  EXPECT_EQ(call_library("getkazstd", session_id(1)), 0);
  indexed::close_pooled_opens();
  dir_.write_ini_lines("KAZWRK=" + dir_.data().string() + "\n");

  r = run_tool({"cancel", id2, "--json"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.json()["sessions"][0]["outcome"], "removed");
  EXPECT_EQ(r.json()["sessions"][0]["removed"], 3);
  EXPECT_EQ(r.json()["sessions"][0]["damaged_before"], Json::array({"KAZSTD"}));
  for (const auto& [key, record] : all_records(data_file())) EXPECT_NE(key.substr(0, 32), id2);
  EXPECT_EQ(all_records(data_file()).size(), 6u);
  EXPECT_EQ(run_tool({"check"}).code, 0);
  EXPECT_EQ(run_tool({"sessions"}).code, 0);
}

// The outside probe in small: rounds of one bit flipped at a random place of
// a random stored record (keys, stamps and data alike), each on the same
// sound pair. Every round the backup reports the damaged record by its
// session and exits 1, and the library's cancel removes the session whole,
// leaving a sound pair with every other session.
TEST_F(ToolTest, EveryInPlaceFlipIsReportedByTheBackupAndRemovedByTheCancel) {
  SKIP_ON_THE_TABLE();
  store(sessions(3));
  const auto before = all_records(data_file());
  ASSERT_EQ(before.size(), 9u);
  const std::string sums = indexed::sums_path_for(data_file());
  const auto sound_dat = file_bytes(dir_.data_file()), sound_idx = file_bytes(dir_.index_file()),
             sound_sums = file_bytes(sums);
  std::mt19937 random(20210);
  for (int round = 0; round < 100; ++round) {
    indexed::close_pooled_opens();
    put_bytes(dir_.data_file(), 0, sound_dat);
    put_bytes(dir_.index_file(), 0, sound_idx);
    put_bytes(sums, 0, sound_sums);
    const std::uint64_t slot = random() % 9, at = random() % rec::kLength;
    const auto bit = static_cast<std::uint8_t>(1u << (random() % 8));
    const std::uint64_t offset = 128 + slot * kSlot + 4 + at;
    const std::string key(reinterpret_cast<const char*>(sound_dat.data() + 128 + slot * kSlot + 4), 42);
    SCOPED_TRACE("slot " + std::to_string(slot) + " byte " + std::to_string(at));
    put_bytes(dir_.data_file(), offset, {static_cast<std::uint8_t>(sound_dat[offset] ^ bit)});

    const auto dest = dir_.root() / "backup";
    const ToolRun r = run_tool({"backup", dest.string(), "--force", "--json"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_FALSE(r.json()["verified"]);
    bool named = false;
    for (const Json& p : r.json()["problems"])
      named = named || p.get<std::string>().ends_with("(" + key.substr(36, 6) + " of session " + key.substr(0, 32) + ")");
    EXPECT_TRUE(named) << r.out;

    EXPECT_EQ(call_library("cancelsession", key.substr(0, 36)), 0);
    indexed::close_pooled_opens();
    std::map<std::string, std::vector<std::uint8_t>> want;
    for (const auto& [k, record] : before)
      if (k.compare(0, 36, key, 0, 36) != 0) want.emplace(k, record);
    EXPECT_EQ(all_records(data_file()), want);
    EXPECT_EQ(run_tool({"check"}).code, 0);
    if (::testing::Test::HasFailure()) break;
  }
}

// The sums go with a copy only while they are current with the pair; else
// the copy gets none, never one left from an earlier backup.
TEST_F(ToolTest, ABackupTakesTheSourcesSumsOnlyWhenTheyAreCurrent) {
  SKIP_ON_THE_TABLE();
  store(sessions(2));
  const auto dest = dir_.root() / "backup";
  ToolRun r = run_tool({"backup", dest.string(), "--json"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(r.json()["record_sums_copied"]);
  EXPECT_EQ(file_bytes(indexed::sums_path_for((dest / "KESTRILO.DAT").string())).size(),
            file_bytes(indexed::sums_path_for(data_file())).size());
  std::filesystem::remove(indexed::sums_path_for(data_file()));
  r = run_tool({"backup", dest.string(), "--force", "--json"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_FALSE(r.json()["record_sums_copied"]);
  EXPECT_TRUE(r.json()["verified"]);
  EXPECT_EQ(run_tool({"--dir", dest.string(), "check"}).code, 0);
}

// An index that is missing, emptied, or damaged where the pair cannot open
// (node 0, the key descriptions): check names what is wrong, the dry run
// says the index is made anew, and the rebuild makes it from the data file
// with nothing lost; no message points the user back to what just failed.
struct LostIndex {
  const char* name;
  void (*spoil)(const std::filesystem::path& index);
  int check_code;         // check's exit code
  const char* check_says;  // in check's output or messages
};

class LostIndexTest : public ToolTest, public ::testing::WithParamInterface<LostIndex> {};

TEST_P(LostIndexTest, RebuildMakesTheIndexAnewFromTheDataFile) {
  SKIP_ON_THE_TABLE();
  store(sessions(5));
  const auto before = all_records(data_file());
  ASSERT_EQ(before.size(), 15u);
  const LostIndex& d = GetParam();
  d.spoil(dir_.index_file());

  ToolRun r = run_tool({"check"});
  EXPECT_EQ(r.code, d.check_code) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find(d.check_says), std::string::npos) << r.out << r.err;
  r = run_tool({"rebuild", "--dry-run", "--json"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;  // a dry run that ran exits 0
  EXPECT_EQ(r.json()["records_indexed"], 15);
  EXPECT_TRUE(r.json()["index_made_anew"]) << r.out;
  if (d.check_code == 2) {
    // Slots counted as the verifier counts them, with their offsets.
    r = run_tool({"rebuild", "--dry-run"});
    EXPECT_NE(r.out.find("the record in slot 0 (offset 128) is reached again"), std::string::npos) << r.out;
  }

  r = run_tool({"rebuild"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("rebuilt: 15 records indexed"), std::string::npos) << r.out;
  for (const ToolRun& run : {r, run_tool({"rebuild", "--dry-run"})})
    EXPECT_EQ((run.out + run.err).find("then kestrilo rebuild"), std::string::npos) << run.out << run.err;
  EXPECT_EQ(run_tool({"check"}).code, 0);
  EXPECT_EQ(all_records(data_file()), before);
  if (d.check_code == 1) {
    EXPECT_TRUE(std::filesystem::exists(dir_.index_file().string() + ".damaged"));
  }
  EXPECT_EQ(call_library("getkazstd", session_id(3)), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LostIndexTest,
    ::testing::Values(
        LostIndex{"Deleted", [](const std::filesystem::path& i) { std::filesystem::remove(i); }, 2,
                  "KESTRILO.IDX does not exist (kestrilo rebuild makes it from"},
        LostIndex{"Emptied", [](const std::filesystem::path& i) { std::filesystem::resize_file(i, 0); }, 1,
                  "node 0: all zero"},
        LostIndex{"Node0Damaged", [](const std::filesystem::path& i) { put_bytes(i, 0, {0, 0, 0, 0, 0, 0, 0, 0}); }, 1,
                  "the pair does not open: status 9/041: node 0"},
        LostIndex{"Node1Damaged", [](const std::filesystem::path& i) { put_bytes(i, kNode, {0xFF, 0xFF}); }, 1,
                  "the pair does not open: status 9/041: node 1"}),
    [](const ::testing::TestParamInfo<LostIndex>& i) { return std::string(i.param.name); });

// A backup that the system refuses says what the system said, and only a
// file that is not there is "35".
TEST_F(ToolTest, ABackupThatTheSystemRefusesGivesTheSystemsReason) {
  SKIP_ON_THE_TABLE();
  store(sessions(1));
  const auto dest = dir_.root() / "backup";
  std::filesystem::create_directories(dest / "KESTRILO.DAT.part");  // the copy cannot be created
  ToolRun r = run_tool({"backup", dest.string()});
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("status 30"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("KESTRILO.DAT.part: Is a directory"), std::string::npos) << r.err;
  std::filesystem::remove_all(dest);
  if (geteuid() != 0) {
    std::filesystem::permissions(dir_.index_file(), std::filesystem::perms::none);
    r = run_tool({"backup", dest.string()});
    std::filesystem::permissions(dir_.index_file(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_EQ(r.err.find("status 35"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
  }
  std::filesystem::remove(dir_.index_file());
  r = run_tool({"backup", dest.string()});
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("KESTRILO.IDX does not exist"), std::string::npos) << r.err;
}

std::vector<std::uint8_t> be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

// Key 1's root (node 3) and key 2's root (node 4) are leaves of 15 entries;
// an entry is the key and a 4-byte slot pointer.
constexpr std::uint64_t kKey1Root = 3 * kNode;
constexpr std::uint64_t kKey2Root = 4 * kNode;
constexpr std::uint64_t kKey2Entry = 50 + 4;

INSTANTIATE_TEST_SUITE_P(
    Table, DamageTest,
    ::testing::Values(
        Damage{"EntriesOutOfOrder", true, kKey1Root + 2, std::vector<std::uint8_t>(67, 0xFF), "node 3 of key 1: entry 1 out of order", true},
        Damage{"NoTrailer", true, kKey2Root + kNode - 1, {0x00}, "no trailer", true},
        Damage{"WrongKeyNumber", true, kKey2Root + kNode - 4, {0x01}, "wrong key number", true},
        Damage{"BytesInUseOutOfRange", true, kKey1Root, {0x7F, 0xFF}, "node 3 of key 1: bytes in use (32767) out of range", true},
        Damage{"PointerToAnotherRecord", true, kKey2Root + 2 + 50, be32(128 + kSlot * 3), "holds other key bytes", true},
        Damage{"PointerNoSlot", true, kKey2Root + 2 + kKey2Entry + 50, be32(130), "node 4 of key 2: points to offset 130, no slot", true},
        Damage{"LiveSlotHeaderLost", false, 128 + kSlot * 4, {0x00, 0x00, 0x00, 0x00}, "slot 4: header type 0 length 0", false}),
    [](const ::testing::TestParamInfo<Damage>& i) { return std::string(i.param.name); });

TEST_F(ToolTest, StatsCountWhatTheLibraryStored) {
  SKIP_ON_THE_TABLE();
  store(sessions(6));
  ASSERT_EQ(call_library("cancelsession", session_id(2)), 0);  // three free slots
  indexed::close_pooled_opens();
  const ToolRun r = run_tool({"stats", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const Json j = r.json();
  EXPECT_EQ(j["records"], 15);
  EXPECT_EQ(j["sessions"], 5);
  EXPECT_EQ(j["incomplete_sessions"], 0);
  EXPECT_GE(j["free_slots"].get<int>(), 3);
  EXPECT_EQ(j["data_file_bytes"], std::filesystem::file_size(dir_.data_file()));
  EXPECT_EQ(j["index_file_bytes"], std::filesystem::file_size(dir_.index_file()));
  EXPECT_EQ(j["data_file_bytes"].get<std::uint64_t>(), 128 + (15 + j["free_slots"].get<std::uint64_t>()) * kSlot);
  ASSERT_EQ(j["keys"].size(), 4u);
  for (const Json& k : j["keys"]) {
    EXPECT_GE(k["levels"].get<int>(), 1);
    EXPECT_GT(k["fill_percent"].get<double>(), 0.0);
    EXPECT_LE(k["fill_percent"].get<double>(), 100.0);
  }
}

TEST_F(ToolTest, PurgeListsThenDeletesWhatTheNextNewSessionsPurgeWould) {
  clock_.set({{2024, 3, 1, 9, 0, 0, 0}});
  store(sessions(2, 1));  // updated 2024-03-01
  clock_.set({{2024, 3, 8, 9, 0, 0, 0}});
  store(sessions(1, 3));  // updated on the cutoff day itself: stays
  clock_.set({{2024, 3, 15, 9, 0, 0, 0}});
  ToolRun r = run_tool({"purge", "--dry-run", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.json()["updated_before"], "2024-03-08");
  EXPECT_EQ(r.json()["stale"], 6);
  for (const Json& rec : r.json()["records"]) {
    EXPECT_NE(rec["session"], session_id(3).substr(0, 32));
    EXPECT_FALSE(rec["deleted"]);
  }
  EXPECT_EQ(all_records(data_file()).size(), 9u);
  r = run_tool({"purge", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.json()["deleted"], 6);
  const auto left = all_records(data_file());
  ASSERT_EQ(left.size(), 3u);
  for (const auto& [key, record] : left) EXPECT_EQ(key.substr(0, 36), session_id(3));
  EXPECT_EQ(run_tool({"purge", "--dry-run", "--json"}).json()["stale"], 0);
}

TEST_F(ToolTest, CancelGoesThroughTheLibraryAndReportsEachSession) {
  std::vector<SessionSpec> specs = sessions(2);
  specs.push_back(SessionSpec{session_id(9), 'A', "OWNER-P", 'B', 'G', "", 'z'});  // protected
  store(specs);
  const ToolRun r = run_tool({"cancel", session_id(1).substr(0, 32), session_id(42).substr(0, 32), session_id(9).substr(0, 32),
                          "--json"});
  // Session 42 has no records: the others are cancelled, and the exit code is show's for a missing session.
  ASSERT_EQ(r.code, 1) << r.out << r.err;
  const Json& list = r.json()["sessions"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["outcome"], "removed");
  EXPECT_EQ(list[0]["removed"], 3);
  EXPECT_EQ(list[1]["outcome"], "no records");
  EXPECT_EQ(list[2]["outcome"], "protected (indicators B and G): records kept");
  std::set<std::string> left;
  for (const auto& [key, record] : all_records(data_file())) left.insert(key.substr(0, 36));
  EXPECT_EQ(left, (std::set<std::string>{session_id(2), session_id(9)}));

  // With --dir the library is pointed at that directory, wherever the tool runs.
  dir_.remove_ini();
  const ToolRun elsewhere = run_tool({"--dir", dir_.data().string(), "cancel", session_id(2).substr(0, 32)});
  if (dir_.on_postgres()) {
    // The library keeps the table whatever the directory: the tool refuses to pretend otherwise.
    EXPECT_EQ(elsewhere.code, 2) << elsewhere.out << elsewhere.err;
    EXPECT_EQ(all_records(data_file()).size(), 6u);
  } else {
    EXPECT_EQ(elsewhere.code, 0) << elsewhere.out << elsewhere.err;
    EXPECT_EQ(all_records(data_file()).size(), 3u);
  }
  EXPECT_EQ(std::getenv("KESTRILO_WORK_CONFIG"), nullptr);
}

// Writers in other processes store new sessions one after the other and
// acknowledge each stored one on a line of their own in a shared file.
pid_t start_writer(const std::filesystem::path& acks, unsigned number) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  std::thread worker([&] {
    for (unsigned i = 0;; ++i) {
      SessionSpec s;
      s.id = session_id(number * 100000 + i);
      s.owner = "WRITER-" + std::to_string(number);
      s.fill = static_cast<std::uint8_t>('a' + i % 20);
      if (store_session(s) != 0) _exit(3);
      const std::string line = s.id.substr(0, 32) + "\n";
      const int fd = ::open(acks.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
      if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
      ::close(fd);
    }
  });
  worker.join();
  _exit(0);
}

std::vector<std::string> acknowledged(const std::filesystem::path& acks) {
  std::vector<std::string> out;
  std::ifstream in(acks);
  for (std::string line; std::getline(in, line);)
    if (line.size() == 32) out.push_back(line + "    ");
  return out;
}

// The writer processes of a test, ended however the test ends.
struct Writers {
  std::vector<pid_t> pids;
  ~Writers() { stop(); }
  void stop() {
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    pids.clear();
  }
};

// Waits until the writers have acknowledged `n` sessions; false when one of
// them ended or a minute passed.
bool wait_for_acks(const std::filesystem::path& acks, std::size_t n, const std::vector<pid_t>& writers) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (acknowledged(acks).size() < n) {
    for (pid_t pid : writers)
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST_F(ToolTest, BackupWhileSeveralProcessesWriteHoldsEveryAcknowledgedSession) {
  SKIP_ON_THE_TABLE();
  store(sessions(3));
  const auto acks = dir_.root() / "acks.txt";
  Writers writers;
  for (unsigned w = 1; w <= 3; ++w) writers.pids.push_back(start_writer(acks, w));
  ASSERT_TRUE(wait_for_acks(acks, 30, writers.pids));

  std::vector<Json> reports;
  std::vector<std::vector<std::string>> acked;
  for (int b = 0; b < 3; ++b) {
    acked.push_back(acknowledged(acks));
    const auto dest = dir_.root() / ("backup" + std::to_string(b));
    const ToolRun r = run_tool({"backup", dest.string(), "--json"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    reports.push_back(r.json());
  }
  writers.stop();

  for (int b = 0; b < 3; ++b) {
    SCOPED_TRACE(b);
    EXPECT_TRUE(reports[b]["verified"]);
    const auto dest = dir_.root() / ("backup" + std::to_string(b));
    // The library itself opens the copy: a new session is stored in it.
    dir_.write_ini_lines("KAZWRK=" + dest.string() + "\n");
    SessionSpec s;
    s.id = session_id(900 + static_cast<unsigned>(b));
    EXPECT_EQ(store_session(s), 0);
    indexed::close_pooled_opens();
    const auto records = all_records((dest / "KESTRILO.DAT").string());
    std::set<std::string> ids;
    for (const auto& [key, record] : records) ids.insert(key.substr(0, 36));
    for (const SessionSpec& early : sessions(3)) EXPECT_TRUE(ids.count(early.id)) << early.id;
    for (const std::string& id : acked[b]) EXPECT_TRUE(ids.count(id)) << id;
    // A session the copy holds in part is one that was being stored: none acknowledged.
    for (const Json& id : reports[b]["incomplete_sessions"])
      EXPECT_EQ(std::count(acked[b].begin(), acked[b].end(), id.get<std::string>() + "    "), 0) << id;
    EXPECT_TRUE(ids.count(s.id));
    EXPECT_EQ(run_tool({"--dir", dest.string(), "check"}).code, 0);
  }
  // The destination is not overwritten by accident.
  EXPECT_EQ(run_tool({"backup", (dir_.root() / "backup0").string()}).code, 2);
}

TEST_F(ToolTest, BackupOfABusyPairWaitsForTheChangersWhenCopiesKeepFailing) {
  SKIP_ON_THE_TABLE();
  store(sessions(2));
  // A change in flight (the journal mark set) makes every optimistic copy fail.
  auto node0 = file_bytes(dir_.index_file());
  put_bytes(dir_.index_file(), 232, {0x01});
  const indexed::PairCopy copy = indexed::copy_pair(data_file(), tool::state_file_spec(), (dir_.root() / "copy.DAT").string(), 3);
  EXPECT_TRUE(copy.status.ok());
  EXPECT_EQ(copy.attempts, 4u);
  EXPECT_TRUE(copy.under_lock);
  EXPECT_EQ(file_bytes(dir_.root() / "copy.IDX"), file_bytes(dir_.index_file()));
  put_bytes(dir_.index_file(), 232, {node0[232]});
  const indexed::PairCopy clean = indexed::copy_pair(data_file(), tool::state_file_spec(), (dir_.root() / "clean.DAT").string(), 3);
  EXPECT_EQ(clean.attempts, 1u);
  EXPECT_FALSE(clean.under_lock);
  EXPECT_EQ(file_bytes(dir_.root() / "clean.DAT"), file_bytes(dir_.data_file()));
}

// A copy that cannot be put on the disk is no backup: a failed sync of the
// copy fails the backup, and nothing is left under the backup's name.
int g_backup_syncs = 0;
int fail_every_sync(const os::File&) {
  ++g_backup_syncs;
  return os::kDeviceIoError;
}

TEST_F(ToolTest, ABackupWhoseCopyCannotBeSyncedFails) {
  SKIP_ON_THE_TABLE();
  store(sessions(3));
  os::IoFaults faults;
  faults.sync = &fail_every_sync;
  const os::IoFaults before = os::set_io_faults(faults);
  const std::string dest = (dir_.root() / "unsynced.DAT").string();
  const indexed::PairCopy copy = indexed::copy_pair(data_file(), tool::state_file_spec(), dest, 3);
  os::set_io_faults(before);
  EXPECT_GT(g_backup_syncs, 0) << "the copy was never synced";
  EXPECT_EQ(copy.status, platform::st::kIoError);
  EXPECT_FALSE(std::filesystem::exists(dest));
  EXPECT_FALSE(std::filesystem::exists(dest + ".part"));
}

// --- compact -------------------------------------------------------------------------

// Sessions whose records, once stored, are never changed again.
std::map<std::string, std::vector<std::uint8_t>> records_of(const std::map<std::string, std::vector<std::uint8_t>>& all,
                                                             const std::set<std::string>& ids) {
  std::map<std::string, std::vector<std::uint8_t>> out;
  for (const auto& [key, r] : all)
    if (ids.count(key.substr(0, 36))) out.emplace(key, r);
  return out;
}

class CompactTest : public ToolTest {
 protected:
  void SetUp() override { SKIP_ON_THE_TABLE(); }
  std::set<std::string> cancelled_;
  // 30 sessions, every other one cancelled: free slots all through the
  // data file and free nodes in the index.
  void store_with_holes() {
    store(sessions(30));
    for (unsigned i = 1; i <= 30; i += 2) ASSERT_EQ(call_library("cancelsession", session_id(i)), 0);
    indexed::close_pooled_opens();
    for (unsigned i = 2; i <= 30; i += 2) kept_.insert(session_id(i));
  }
  std::set<std::string> kept_;
};

TEST_F(CompactTest, ReclaimsEveryFreeSlotAndNodeAndKeepsEveryRecord) {
  store_with_holes();
  const auto before = all_records(data_file());
  ASSERT_EQ(before.size(), 45u);
  const Json stats_before = run_tool({"stats", "--json"}).json();
  ASSERT_GE(stats_before["free_slots"].get<int>(), 45);
  ASSERT_GT(stats_before["free_nodes"].get<int>() + 0, -1);

  const ToolRun r = run_tool({"compact", "--json"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const Json& j = r.json();
  EXPECT_EQ(j["records"], 45);
  EXPECT_GT(j["moved"].get<int>(), 0);
  EXPECT_EQ(j["data_file_bytes_before"], stats_before["data_file_bytes"]);
  EXPECT_EQ(j["data_file_bytes_after"], 128 + 45 * kSlot);
  EXPECT_LT(j["index_file_bytes_after"].get<std::uint64_t>(), j["index_file_bytes_before"].get<std::uint64_t>());
  EXPECT_EQ(std::filesystem::file_size(dir_.data_file()), 128 + 45 * kSlot);

  EXPECT_EQ(all_records(data_file()), before);
  EXPECT_EQ(run_tool({"check"}).code, 0);
  const Json stats_after = run_tool({"stats", "--json"}).json();
  EXPECT_EQ(stats_after["free_slots"], 0);
  EXPECT_EQ(stats_after["free_nodes"], 0);
  EXPECT_EQ(stats_after["index_file_bytes"].get<std::uint64_t>() % 1024, 0u);
  // The library goes on with the compacted pair: a new session lands at the end.
  SessionSpec next;
  next.id = session_id(77);
  EXPECT_EQ(store_session(next), 0);
  indexed::close_pooled_opens();
  EXPECT_EQ(all_records(data_file()).size(), 48u);
  EXPECT_EQ(run_tool({"check"}).code, 0);
  // A compact pair stays as it is.
  const auto index_now = file_bytes(dir_.index_file());
  EXPECT_EQ(run_tool({"compact"}).code, 0);
  EXPECT_EQ(all_records(data_file()).size(), 48u);
  EXPECT_EQ(run_tool({"stats", "--json"}).json()["free_slots"], 0);
}

TEST_F(CompactTest, APairOfCancelledSessionsShrinksToAnEmptyOne) {
  store(sessions(12));
  for (unsigned i = 1; i <= 12; ++i) ASSERT_EQ(call_library("cancelsession", session_id(i)), 0);
  indexed::close_pooled_opens();
  ASSERT_GT(std::filesystem::file_size(dir_.data_file()), 12 * 3 * kSlot);
  const ToolRun r = run_tool({"compact", "--json"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.json()["records"], 0);
  // A new pair's sizes: the data file's header, node 0, node 1 and the four
  // roots (one free node more when it is the only one left).
  EXPECT_EQ(std::filesystem::file_size(dir_.data_file()), 128u);
  EXPECT_LE(std::filesystem::file_size(dir_.index_file()), 7 * kNode);
  EXPECT_EQ(run_tool({"check"}).code, 0);
  EXPECT_EQ(store_session(SessionSpec{session_id(50), 'A', "OWNER-1", ' ', ' ', "", 'n'}), 0);
  indexed::close_pooled_opens();
  EXPECT_EQ(all_records(data_file()).size(), 3u);
}

TEST_F(CompactTest, RefusesADamagedPair) {
  store_with_holes();
  put_bytes(dir_.index_file(), 4 * kNode + kNode - 1, {0x00});
  const auto data_before = file_bytes(dir_.data_file());
  const ToolRun r = run_tool({"compact"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("no trailer"), std::string::npos) << r.out;
  EXPECT_EQ(file_bytes(dir_.data_file()), data_before);
}

TEST_F(CompactTest, WhileAWriterRunsNothingIsLost) {
  store_with_holes();
  const auto early = records_of(all_records(data_file()), kept_);
  const auto acks = dir_.root() / "acks.txt";
  Writers writers;
  writers.pids.push_back(start_writer(acks, 7));
  ASSERT_TRUE(wait_for_acks(acks, 10, writers.pids));
  std::vector<std::string> acked_before;
  for (int round = 0; round < 3; ++round) {
    acked_before = acknowledged(acks);
    // Some of the writer's sessions cancelled, to leave free slots behind.
    for (std::size_t i = 0; i + 1 < acked_before.size(); i += 3)
      if (!cancelled_.count(acked_before[i])) {
        ASSERT_EQ(call_library("cancelsession", acked_before[i]), 0);
        cancelled_.insert(acked_before[i]);
      }
    const ToolRun r = run_tool({"compact", "--json"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }
  EXPECT_TRUE(wait_for_acks(acks, acked_before.size() + 5, writers.pids));
  writers.stop();
  indexed::close_pooled_opens();

  EXPECT_EQ(run_tool({"check"}).code, 0);
  const auto all = all_records(data_file());
  EXPECT_EQ(records_of(all, kept_), early);
  std::map<std::string, int> kinds;
  for (const auto& [key, r] : all) ++kinds[key.substr(0, 36)];
  for (const std::string& id : acknowledged(acks)) EXPECT_EQ(kinds[id], cancelled_.count(id) ? 0 : 3) << id;
}

// The compaction of a child that dies before write `write` of change `change`.
int g_die_change = -1, g_die_write = -1, g_change = -1;
void die_at(int write_number, int, std::uint64_t, const void*, std::size_t) {
  if (write_number == 0) ++g_change;
  if (g_change == g_die_change && write_number == g_die_write) _exit(99);
}

struct Crash {
  int change, write;
};

class CompactCrashTest : public CompactTest, public ::testing::WithParamInterface<Crash> {};

TEST_P(CompactCrashTest, ADeathAnywhereLeavesTheRecordsAsTheyWere) {
  store_with_holes();
  const auto before = all_records(data_file());
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    g_die_change = GetParam().change;
    g_die_write = GetParam().write;
    indexed::set_commit_write_hook(die_at);
    run_tool({"compact"});
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 99) << "the child did not die where it should";
  // The next user rolls the interrupted change back.
  EXPECT_EQ(run_tool({"check"}).code, 0);
  EXPECT_EQ(all_records(data_file()), before);
  // And the compaction done again finishes.
  EXPECT_EQ(run_tool({"compact"}).code, 0);
  EXPECT_EQ(all_records(data_file()), before);
  EXPECT_EQ(run_tool({"stats", "--json"}).json()["free_slots"], 0);
}

// Change 1: the journal (write 0), the mark (1), the record sums of the
// moved records (2) and their header (3), the moved records and the nodes,
// node 0 last; change 2: its journal, the mark, the sums' header, node 0.
INSTANTIATE_TEST_SUITE_P(Writes, CompactCrashTest,
                         ::testing::Values(Crash{0, 0}, Crash{0, 1}, Crash{0, 2}, Crash{0, 3}, Crash{0, 6}, Crash{0, 12},
                                           Crash{0, 20}, Crash{1, 0}, Crash{1, 1}, Crash{1, 2}, Crash{1, 3}),
                         [](const ::testing::TestParamInfo<Crash>& i) {
                           return "Change" + std::to_string(i.param.change) + "Write" + std::to_string(i.param.write);
                         });

// An index made anew goes from under nobody: while another process has the
// pair open, the rebuild of an index that does not open leaves it as it is
// and says why.
TEST_F(ToolTest, AnUnopenableIndexIsNotMadeAnewWhileAnotherProcessHasThePairOpen) {
  SKIP_ON_THE_TABLE();
  store(sessions(2));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::unique_ptr<indexed::IndexedFile> f;
    if (!tool::open_pair(data_file(), indexed::OpenMode::kInput, f).ok()) _exit(3);
    if (::write(ready[1], "x", 1) != 1) _exit(4);
    for (;;) ::pause();
  }
  Writers holder;
  holder.pids.push_back(pid);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  put_bytes(dir_.index_file(), 0, {0, 0, 0, 0, 0, 0, 0, 0});
  const auto damaged = file_bytes(dir_.index_file());

  ToolRun r = run_tool({"rebuild"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("other processes have the pair open"), std::string::npos) << r.out;
  EXPECT_EQ(file_bytes(dir_.index_file()), damaged);
  holder.stop();
  r = run_tool({"rebuild"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(all_records(data_file()).size(), 6u);
}

}  // namespace
}  // namespace kestrilo::testing::tool_test
