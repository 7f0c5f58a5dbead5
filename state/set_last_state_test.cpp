// setvortandataLast against a real state file pair: the update stamps of
// the session's three records, every record missing in turn, another
// owner's link-data copy, failed file calls and a request at midnight.
#include <gtest/gtest.h>

#include "tests/support/get_state_support.h"

namespace kestrilo::testing::get {
namespace {

using platform::op::kOpenInputOutput;
using platform::op::kReadKeyed;
using platform::op::kRewrite;

// Exactly 20 characters, the width of the status text field, so a field the request leaves alone
// compares equal without padding.
constexpr std::string_view kKeptStatusText = "status as passed in ";
// Longer than the 20-character status text, so a copied text has to stop at "message of the
// copy:".
constexpr std::string_view kCopyMessage = "message of the copy: not a status";

// Presets return code, status text and data area with recognisable values: an rc of 0 must then
// come from the request, and a kept field can be told from a rewritten one.
Param last_request(std::string_view session) {
  Param p("setvortandataLast", session);
  p.pr().set_return_code(4711);
  bytes::put_text(p.data(), param::kStatusText, kKeptStatusText);
  bytes::fill(p.data(), param::kDataArea, 'x');
  return p;
}

// A record as it should be after the request: stamped anew, or untouched.
StoredRecord stamped(StoredRecord r, std::string_view date, std::string_view time) {
  bytes::put_text(r.data(), rec::kUpdatedDate, date);
  bytes::put_text(r.data(), rec::kUpdatedTime, time);
  return r;
}

class SetLastStateTest : public StateOperationTest {
 protected:
  // The thread's link-data copy as setvortandata leaves it: the caller's link data.
  void load_copy(const Session& s) {
    // The message goes in after the link data, which would otherwise overwrite it. Both are
    // written on the host thread, whose storage holds the copy.
    on_host([&](ThreadStorage& ts) {
      std::memcpy(ts.link_copy.data(), s.link.data(), link::kLength);
      bytes::put_text(ts.link_copy.data(), link::kMessage, kCopyMessage);
    });
  }

  // Each record of `before` stamped with date/time when its kind is in `refreshed`.
  void expect_records(const StateFileContents& before, const std::string& session,
                      const std::vector<std::string_view>& refreshed, std::string_view date,
                      std::string_view time) {
    const auto after = stored();
    // With equal counts and each earlier key found again below, the request can neither have added
    // nor dropped a record.
    ASSERT_EQ(after.records.size(), before.records.size());
    for (const auto& [key, r] : before.records) {
      // A key starts with 36 bytes of session id and 6 of kind; both must match, so other
      // sessions' records are held to their old bytes.
      const bool fresh = key.compare(0, 36, session) == 0 &&
                         std::find(refreshed.begin(), refreshed.end(), key.substr(36, 6)) != refreshed.end();
      const auto it = after.records.find(key);
      ASSERT_NE(it, after.records.end());
      EXPECT_EQ(first_difference(it->second, fresh ? stamped(r, date, time) : r), -1) << key;
    }
  }
};

TEST_F(SetLastStateTest, AfterGetkazstdRefreshesAllThreeRecordsOfTheSession) {
  const Session a(session_id(1), {}, 'a');
  const Session b(session_id(2), {}, 'b');  // same owner: untouched
  store({a, b});
  // getkazstd runs first because it leaves this session's link data in the thread's copy, from
  // which the next request builds its keys.
  Param blocks("getkazstd", a.id);
  call(blocks);
  ASSERT_EQ(blocks.rc(), 0);
  const auto before = stored();

  clock_.set({kLater});
  Param p = last_request(a.id);
  const std::vector<std::uint8_t> data_before(p.data() + param::kDataArea.offset,
                                              p.data() + param::kDataArea.end());
  call(p);

  EXPECT_EQ(p.rc(), 0);
  expect_records(before, a.id, {rec::kKindLink, rec::kKindKazstd, rec::kKindKazst2}, kLaterDate, kLaterTime);
  // The data area is neither read nor returned; the status text gets the
  // copy's message, which getkazstd left blank.
  EXPECT_EQ(std::memcmp(p.data() + param::kDataArea.offset, data_before.data(), data_before.size()), 0);
  EXPECT_EQ(p.status_text(), std::string(20, ' '));
}

// One outcome: how the stored session, the link-data copy, the id or a file call is disturbed, and
// what the request must answer, stamp and trace.
struct LastCase {
  const char* name;
  std::vector<std::string_view> missing;
  bool other_owners_copy;
  bool c_string_id;
  // The operation, which call of it fails, and the status it gets: {kReadKeyed, 2, ...} lets the
  // LINK read pass and fails the KAZSTD read. Empty means no fault.
  Fault fault;
  std::int32_t rc;
  std::vector<std::string_view> refreshed;
  std::string_view status_text;  // "": kept
  std::string trace;             // the line that tells the outcome
  std::string trace_detail_of;   // kind whose key is the trace detail; "": none
};

void PrintTo(const LastCase& c, std::ostream* os) { *os << c.name; }

class SetLastStateOutcome : public SetLastStateTest, public ::testing::WithParamInterface<LastCase> {};

// In the order the request stamps them: stopping at step n leaves the first n - 1 kinds stamped,
// hence the shorter lists below.
const std::vector<std::string_view> kAll{rec::kKindLink, rec::kKindKazstd, rec::kKindKazst2};
const std::vector<std::string_view> kLinkOnly{rec::kKindLink};
const std::vector<std::string_view> kLinkAndKazstd{rec::kKindLink, rec::kKindKazstd};
// The read trace shows a status as its two raw bytes, here '9' and the byte 68, while the status
// text spells the same status 9-068.
const std::string k9_068 = std::string("9") + static_cast<char>(68);

// A missing record ends with rc 0 and the old status text; a failed call sets a code and gives its
// status as text. A failed rewrite of LINK gives 8019, of a block record 8013.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, SetLastStateOutcome,
    ::testing::Values(
        LastCase{"AllThree", {}, false, false, {}, 0, kAll, "message of the copy:", "read3 : 00 'KAZST2'", ""},
        LastCase{"SessionIdAsCString", {}, false, true, {}, 0, kAll, "message of the copy:", "read3 : 00 'KAZST2'",
                 ""},
        LastCase{"LinkMissing", {rec::kKindLink}, false, false, {}, 0, {}, "", "read1 : 23 'LINK  '", ""},
        LastCase{"KazstdMissing", {rec::kKindKazstd}, false, false, {}, 0, kLinkOnly, "", "read2 : 23 'KAZSTD'", ""},
        LastCase{"Kazst2Missing", {rec::kKindKazst2}, false, false, {}, 0, kLinkAndKazstd, "",
                 "read3 : 23 'KAZST2'", ""},
        LastCase{"AnotherOwnersCopy", {}, true, false, {}, 0, {}, "", "read1 : 23 'LINK  '", ""},
        LastCase{"OpenFails", {}, false, false, {kOpenInputOutput, 1, platform::status('3', '7')}, 8012, {}, "37",
                 "Unable to open", "name"},
        LastCase{"LinkReadLocked", {}, false, false, {kReadKeyed, 1, platform::status9(68)}, 8015, {}, "9-068",
                 "read1 : " + k9_068 + " 'LINK  '", ""},
        LastCase{"KazstdReadFails", {}, false, false, {kReadKeyed, 2, platform::status('3', '0')}, 8015, kLinkOnly,
                 "30", "read2 : 30 'KAZSTD'", ""},
        LastCase{"LinkRewriteFails", {}, false, false, {kRewrite, 1, platform::status('3', '0')}, 8019, {}, "30",
                 "Unable to rewrite1: 30", std::string(rec::kKindLink)},
        LastCase{"KazstdRewriteFails", {}, false, false, {kRewrite, 2, platform::status('3', '0')}, 8013, kLinkOnly,
                 "30", "Unable to rewrite2: 30", std::string(rec::kKindKazstd)},
        LastCase{"Kazst2RewriteFails", {}, false, false, {kRewrite, 3, platform::status9(68)}, 8013,
                 kLinkAndKazstd, "9-068", "Unable to rewrite3: 9-068", std::string(rec::kKindKazst2)}),
    CaseName());

TEST_P(SetLastStateOutcome, StampsTheRecordsAndAnswersAsTheOutcomeSays) {
  const LastCase& c = GetParam();
  Session a(session_id(4), {}, 'a');
  for (auto kind : c.missing) a.without(kind);
  const Session other(session_id(6), {'O', "OWNER-TWO"}, 'o');
  store({a, other});
  const auto before = stored();
  // With the other session's copy the key joins this id to OWNER-TWO, which no stored record does,
  // so the LINK read gives 23 and nothing is stamped.
  load_copy(c.other_owners_copy ? other : a);
  on_host([](ThreadStorage&) { trace_on(); });
  clock_.set({kLater});

  std::string id = a.id;
  // The request turns the first zero byte into a space, which restores byte 32 of the stored id,
  // so the records are still found.
  if (c.c_string_id) id[32] = '\0';
  Param p = last_request(id);
  {
    FaultScope fault(c.fault);
    call(p);
  }

  EXPECT_EQ(p.rc(), c.rc);
  expect_records(before, a.id, c.refreshed, kLaterDate, kLaterTime);
  const std::string want_text = c.status_text.empty() ? std::string(kKeptStatusText)
                                                      : std::string(c.status_text).append(20 - c.status_text.size(), ' ');
  EXPECT_EQ(p.status_text(), want_text);
  // The zero is replaced in the record area, not in the caller's field, which must come back as it
  // was sent.
  EXPECT_EQ(std::memcmp(p.data() + param::kSessionId.offset, id.data(), 36), 0);

  std::string detail;
  if (c.trace_detail_of == "name") {
    on_host([&](ThreadStorage& ts) { detail = trimmed({ts.state.file.name_field().data(), 200}); });
  } else if (!c.trace_detail_of.empty()) {
    // The 65 key bytes: 36 of id, 6 of kind, class O, the owner padded from 9 to 20, a blank owner
    // type and the digit 0.
    detail = a.id + c.trace_detail_of + "O" + std::string("OWNER-ONE").append(11, ' ') + " 0";
  }
  bool traced = false;
  for (const auto& line : trace_.lines())
    if (line.message == c.trace && line.detail == detail) traced = true;
  EXPECT_TRUE(traced) << c.trace;
  const auto messages = trace_.messages();
  EXPECT_EQ(messages[messages.size() - 2], "Exit  : SET-VORTAN-LAST");
}

TEST_F(SetLastStateTest, TakesTheDateAndTimeFromOneReadingAtMidnight) {
  const Session a(session_id(1), {}, 'a');
  store({a});
  const auto before = stored();
  load_copy(a);
  // A second reading would fall on the next day.
  clock_.set({{2024, 3, 15, 23, 59, 59, 99}, {2024, 3, 16, 0, 0, 0, 0}});
  Param p = last_request(a.id);
  call(p);

  EXPECT_EQ(p.rc(), 0);
  // Both stamps come from the first reading, 23:59:59.99 on the 15th; a date from the second would
  // put 20240316 beside 23595999.
  expect_records(before, a.id, kAll, "20240315", "23595999");
}

}  // namespace
}  // namespace kestrilo::testing::get
