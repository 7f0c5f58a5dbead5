// getlinkdata against a real state file pair: the current session's link
// data handed back clean, and what comes back when the session has no link
// record, when a file call fails and before any getkazstd.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/get_state_support.h"

namespace kestrilo::testing::get {
namespace {

using platform::op::kOpenInputOutput;
using platform::op::kReadNext;
using platform::op::kStartNotLess;

std::vector<std::uint8_t> area_of(Param& p) {
  return {p.data() + param::kDataArea.offset, p.data() + param::kDataArea.end()};
}

// The link data as getlinkdata hands it back: error 0, message blank,
// addresses 0, 4700 spaces after it.
std::vector<std::uint8_t> cleaned(std::vector<std::uint8_t> link_data) {
  link_data.resize(link::kLength);
  bytes::put_le32(link_data.data(), link::kError.offset, 0);
  bytes::fill(link_data.data(), link::kMessage, ' ');
  bytes::put_le32(link_data.data(), link::kKazstdAddress.offset, 0);
  bytes::put_le32(link_data.data(), link::kKazst2Address.offset, 0);
  link_data.resize(kBlock, ' ');
  return link_data;
}

// The thread's previous copy, marked as not found (or failed with `status`).
std::vector<std::uint8_t> marked(std::vector<std::uint8_t> copy, std::int32_t error, std::string_view status,
                                 bool addresses_cleared = true) {
  copy.resize(link::kLength);
  bytes::put_le32(copy.data(), link::kError.offset, static_cast<std::uint32_t>(error));
  bytes::put_text(copy.data(), link::kMessage, status);
  if (addresses_cleared) {
    bytes::put_le32(copy.data(), link::kKazstdAddress.offset, 0);
    bytes::put_le32(copy.data(), link::kKazst2Address.offset, 0);
  }
  copy.resize(kBlock, ' ');
  return copy;
}

Param link_request(const std::string& session) {
  Param p("getlinkdata", session);
  p.pr().set_return_code(4711);
  p.pr().set_number(param::kErrorNumber, 4712);
  for (auto f : {param::kFirstBlockAddress, param::kFirstBlockHandle, param::kSecondBlockAddress,
                 param::kSecondBlockHandle})
    p.pr().set_number(f, 0x0B0B0B0B);
  bytes::put_text(p.data(), param::kStatusText, "status as passed in");
  bytes::fill(p.data(), param::kDataArea, 'x');
  return p;
}

// Everything of the parameter record but the data area.
std::vector<std::uint8_t> outside_data_area(Param& p) {
  std::vector<std::uint8_t> v(p.data(), p.data() + param::kSize);
  std::fill(v.begin() + static_cast<std::ptrdiff_t>(param::kDataArea.offset),
            v.begin() + static_cast<std::ptrdiff_t>(param::kDataArea.end()), 0);
  return v;
}

class GetLinkDataTest : public StateOperationTest {
 protected:
  void SetUp() override {
    bytes::put_text(a_.link.data(), link::kMessage, "message stored with the session");
    bytes::put_le32(a_.link.data(), link::kError.offset, 1234);
  }
  Session a_{session_id(1), {}, 'a'};
};

TEST_F(GetLinkDataTest, HandsBackTheCurrentSessionsStoredLinkDataWhateverSessionIsPassed) {
  const Session b(session_id(2), {'T', "OWNER-TWO"}, 'b');
  store({a_, b});
  Param blocks("getkazstd", a_.id);
  call(blocks);
  ASSERT_EQ(blocks.rc(), 0);
  const auto file_before = stored();

  Param p = link_request(b.id);
  const auto outside_before = outside_data_area(p);
  call(p);

  // The stored link data carries the block addresses and 'Y' that getkazstd
  // saved; the addresses never come back.
  std::vector<std::uint8_t> want = a_.link;
  want[link::kBlocksSaved.offset] = 'Y';
  EXPECT_EQ(first_difference(area_of(p), cleaned(want)), -1);
  EXPECT_EQ(outside_data_area(p), outside_before);
  EXPECT_EQ(stored().records, file_before.records);
  const auto returned = area_of(p);
  on_host([&](ThreadStorage& ts) {
    EXPECT_EQ(first_difference(ts.link_copy, std::vector<std::uint8_t>(returned.begin(),
                                                                        returned.begin() + link::kLength)),
              -1);
  });
}

TEST_F(GetLinkDataTest, BeforeAnyGetkazstdLooksUpTheBlankSessionAndMarksTheCopy) {
  store({a_});
  on_host([](ThreadStorage&) { trace_on(); });
  Param p = link_request(a_.id);
  call(p);

  // The fresh copy: spaces, with the addresses cleared and the mark.
  EXPECT_EQ(first_difference(area_of(p), marked(std::vector<std::uint8_t>(kBlock, ' '), 8015, "23")), -1);
  const auto messages = trace_.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "link  : session-id not found:"), messages.end());
}

// --- the outcomes for a current session X, after a getkazstd of session P ------

enum class Returned { kStored, kPrevious };

struct LinkCase {
  const char* name;
  bool x_link, x_blocks;             // X's records in the file
  bool x_foreign_kind;               // X has a record of a kind sorting after "LINK  "
  bool session_after;                // another session follows X in key order
  Fault fault;
  Returned returned;
  std::int32_t link_error;           // for kPrevious
  std::string_view link_message;     // for kPrevious
  std::string trace;                 // the line that tells the outcome
  std::string trace_detail = "";
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

const std::string kP = session_id(3);
const std::string kX = session_id(5);
const std::string kQ = session_id(9);

class GetLinkDataOutcome : public GetLinkDataTest, public ::testing::WithParamInterface<LinkCase> {};

INSTANTIATE_TEST_SUITE_P(
    Outcomes, GetLinkDataOutcome,
    ::testing::Values(
        LinkCase{"Found", true, true, false, true, {}, Returned::kStored, 0, "", "Exit  : GET-LINK-DATA"},
        LinkCase{"FoundButReportedLocked", true, true, false, true, {kReadNext, 1, platform::status9(68), true},
                 Returned::kStored, 0, "", "Exit  : GET-LINK-DATA"},
        LinkCase{"LockedWithoutTheRecord", true, true, false, true, {kReadNext, 1, platform::status9(68)},
                 Returned::kPrevious, 8015, "9-068", "link  : " + std::string("9") + static_cast<char>(68) +
                 " failed. Key: "},
        LinkCase{"NoRecordAtOrAfterTheKey", false, false, false, false, {}, Returned::kPrevious, 8015, "23",
                 "link  : Invalid key"},
        LinkCase{"BlocksButNoLinkAndNothingAfter", false, true, false, false, {}, Returned::kPrevious, 8015, "23",
                 "link  : Invalid key"},
        LinkCase{"AnotherSessionFollows", false, false, false, true, {}, Returned::kPrevious, 8015, "23",
                 "link  : session-id not found: " + trimmed(kX)},
        LinkCase{"BlocksButNoLink", false, true, false, true, {}, Returned::kPrevious, 8015, "23",
                 "link  : session-id not found: " + trimmed(kX)},
        LinkCase{"AnotherKindFollows", false, true, true, true, {}, Returned::kPrevious, 8015, "23",
                 "link  : 'LINK  ' not found: " + trimmed(kX)},
        LinkCase{"EndOfFile", true, true, false, true, {kReadNext, 1, platform::st::kAtEnd}, Returned::kPrevious,
                 8015, "23", "link  : stat-at-end"},
        LinkCase{"ReadFails", true, true, false, true, {kReadNext, 1, platform::status('3', '0')},
                 Returned::kPrevious, 8015, "30", "link  : 30 failed. Key: "},
        // A start that fails leaves no position: the lookup reports the
        // start's own status instead of reading on from anywhere.
        LinkCase{"StartFails", true, true, false, true, {kStartNotLess, 1, platform::st::kCorruptIndex},
                 Returned::kPrevious, 8015, "9-041", "link  : " + std::string("9") + static_cast<char>(41) +
                 " failed. Key: "},
        LinkCase{"OpenFails", true, true, false, true, {kOpenInputOutput, 1, platform::status('3', '7')},
                 Returned::kPrevious, 8012, "37", "Failed on open", "37"}),
    CaseName());

TEST_P(GetLinkDataOutcome, HandsBackWhatTheOutcomeSays) {
  const LinkCase& c = GetParam();
  const Session p_session(kP, {}, 'p');
  Session x(kX, {'G', "OWNER-X"}, 'x');
  bytes::put_text(x.link.data(), link::kMessage, "x's own message");
  if (!c.x_link) x.without(rec::kKindLink);
  if (!c.x_blocks) x.without(rec::kKindKazstd).without(rec::kKindKazst2);
  std::vector<Session> sessions{p_session, x};
  if (c.session_after) sessions.emplace_back(kQ, Header{}, 'q');
  store(sessions);
  if (c.x_foreign_kind) {
    ASSERT_TRUE(write_records(dir_.data_file(), {make_record(kX, "LINKED", x.header, x.link)}));
  }

  // P's link data (with its block addresses) becomes the thread's copy;
  // then X becomes the current session, as a getkazstd for X would make it.
  Param blocks("getkazstd", kP);
  call(blocks);
  ASSERT_EQ(blocks.rc(), 0);
  std::vector<std::uint8_t> previous;
  on_host([&](ThreadStorage& ts) {
    previous.assign(ts.link_copy.begin(), ts.link_copy.end());
    std::memcpy(ts.current_session.data(), kX.data(), 36);
    trace_on();
  });
  ASSERT_NE(bytes::get_le32(previous.data(), link::kKazstdAddress.offset), 0u);

  Param p = link_request(kP);
  {
    FaultScope fault(c.fault);
    call(p);
  }

  const auto want = c.returned == Returned::kStored
                        ? cleaned(x.link)
                        : marked(previous, c.link_error, c.link_message, c.link_error != 8012);
  EXPECT_EQ(first_difference(area_of(p), want), -1);
  on_host([&](ThreadStorage& ts) {
    EXPECT_EQ(first_difference(ts.link_copy, std::vector<std::uint8_t>(want.begin(), want.begin() + link::kLength)),
              -1);
  });
  bool traced = false;
  for (const auto& line : trace_.lines())
    if (line.message.starts_with(c.trace) && line.detail == c.trace_detail) traced = true;
  EXPECT_TRUE(traced) << c.trace;
  EXPECT_EQ(p.rc(), 4711);
}

}  // namespace
}  // namespace kestrilo::testing::get

namespace kestrilo::testing::get {
namespace {

// A damaged index: the trace names the place and the rule broken, right
// after the file call that met it, and the operation's own failure line
// follows as always.
TEST_F(GetLinkDataTest, TheTraceSaysWhyTheFileIsDamaged) {
  if (dir_.on_postgres()) GTEST_SKIP() << "the file pair only: the damage is written into its index";
  store({a_});
  platform::end_kept_opens();  // the damage is read from the file, not from a kept cache
  {
    std::fstream idx(dir_.index_file(), std::ios::in | std::ios::out | std::ios::binary);
    idx.seekp(2 * 1024 + 1022);  // the trailer of key 0's root node
    idx.write("\0\0", 2);
  }
  on_host([](ThreadStorage&) { trace_on(); });
  Param p = link_request(a_.id);
  call(p);
  EXPECT_EQ(bytes::get_le32(p.link(), link::kError.offset), 8015u);
  const auto messages = trace_.messages();
  const auto fault = std::find_if(messages.begin(), messages.end(),
                                  [](const std::string& m) { return m.rfind("fault : ", 0) == 0; });
  ASSERT_NE(fault, messages.end());
  EXPECT_NE(fault->find("node 2 of key 0: no node trailer"), std::string::npos) << *fault;
  ASSERT_NE(fault + 1, messages.end());
  EXPECT_EQ((fault + 1)->rfind("link  : 9", 0), 0u) << *(fault + 1);
}

#if defined(KESTRILO_POSIX)
// A link put in the region file's place beside the pair (to a file another
// user may read) is never followed: the open fails with 8012 and "37", and
// the trace says which file and why.
TEST_F(GetLinkDataTest, ASideFileThatIsALinkFailsTheOpenAndTheTraceSaysWhichAndWhy) {
  if (dir_.on_postgres()) GTEST_SKIP() << "the file pair only";
  store({a_});
  platform::end_kept_opens();
  const std::filesystem::path region = dir_.data() / ".KESTRILO.SHM";
  const std::filesystem::path target = dir_.root() / "elsewhere";
  std::ofstream(target, std::ios::binary) << "someone else's";
  std::filesystem::remove(region);
  std::filesystem::create_symlink(target, region);
  on_host([](ThreadStorage&) { trace_on(); });
  Param p = link_request(a_.id);
  call(p);
  EXPECT_EQ(bytes::get_le32(p.link(), link::kError.offset), 8012u);
  EXPECT_EQ(bytes::text(p.link(), link::kMessage).substr(0, 2), "37");
  const auto messages = trace_.messages();
  const auto fault = std::find_if(messages.begin(), messages.end(),
                                  [](const std::string& m) { return m.rfind("fault : ", 0) == 0; });
  ASSERT_NE(fault, messages.end());
  EXPECT_NE(fault->find(".KESTRILO.SHM: a symbolic link"), std::string::npos) << *fault;
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "someone else's") << "never written through";
}
#endif

// A record whose own bytes were damaged on disk: the read fails as damage,
// and the trace names the slot.
TEST_F(GetLinkDataTest, TheTraceSaysWhichRecordsBytesDoNotMatchTheirChecksum) {
  if (dir_.on_postgres()) GTEST_SKIP() << "the file pair only: the damage is written into its data file";
  store({a_});
  platform::end_kept_opens();
  {
    // One byte inside the link data of each of the session's three records.
    std::fstream dat(dir_.data_file(), std::ios::in | std::ios::out | std::ios::binary);
    for (int slot = 0; slot < 3; ++slot) {
      dat.seekp(128 + slot * 25128 + 4 + 97 + 15000);
      dat.write("\x01", 1);
    }
  }
  on_host([](ThreadStorage&) { trace_on(); });
  Param p = link_request(a_.id);
  call(p);
  EXPECT_EQ(bytes::get_le32(p.link(), link::kError.offset), 8015u);
  const auto messages = trace_.messages();
  const auto fault = std::find_if(messages.begin(), messages.end(),
                                  [](const std::string& m) { return m.rfind("fault : ", 0) == 0; });
  ASSERT_NE(fault, messages.end());
  EXPECT_NE(fault->find(": record bytes do not match their checksum"), std::string::npos) << *fault;
  EXPECT_EQ(fault->rfind("fault : slot ", 0), 0u) << *fault;
}

}  // namespace
}  // namespace kestrilo::testing::get
