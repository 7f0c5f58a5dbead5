// The stale-record purge, run by new-session requests of setvortandata
// against a real state file pair with the clock set by each case.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "state/stale_purge.h"
#include "tests/support/set_state_support.h"

namespace kestrilo::testing::set {
namespace {

namespace op = platform::op;

// Both dates are YYYYMMDD; stale_cutoff() reads exactly eight digits of today.
struct CutoffCase {
  const char* today;
  const char* cutoff;
};

class StaleCutoff : public ::testing::TestWithParam<CutoffCase> {};

TEST_P(StaleCutoff, IsTheCalendarDateSevenDaysBefore) {
  const auto cutoff = state::stale_cutoff(GetParam().today);
  // The returned array has no terminator, so the string is built from its data and its size.
  EXPECT_EQ(std::string(cutoff.data(), cutoff.size()), GetParam().cutoff);
}

// The rows cross a month end, a year end and both kinds of February. Seven days before 7 March is
// 29 February in 2016 and 2000 but 28 February in 2015 and 2100, because a century year is a leap
// year only if 400 divides it.
INSTANTIATE_TEST_SUITE_P(Dates, StaleCutoff,
                         ::testing::Values(CutoffCase{"20140308", "20140301"}, CutoffCase{"20140101", "20131225"},
                                           CutoffCase{"20160307", "20160229"}, CutoffCase{"20150307", "20150228"},
                                           CutoffCase{"20000307", "20000229"}, CutoffCase{"21000307", "21000228"}));

const std::string kNew = session_id(99);
const std::string kOld = session_id(1);
const std::string kKept = session_id(2);

// kind must carry its trailing blanks up to six characters, as in "LINK  ", because the test joins
// session, kind and updated and compares the result with 42 key characters plus the date.
struct StoredRecordCase {
  std::string session;
  std::string kind;
  std::string updated;
};

// The records in remaining must stand in the order in which stored() yields them, since the test
// compares the two lists element by element.
struct PurgeCase {
  const char* name;
  runtime::hooks::ClockReading today;
  std::vector<StoredRecordCase> records;
  std::vector<StoredRecordCase> remaining;  // besides the new session's own records
  // A case sets this when the request has to reuse a session that is already stored, as the last
  // one does with kOld.
  std::string request = kNew;
};

// SetStateTest is already a test fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second Test base.
class StalePurge : public SetStateTest, public ::testing::WithParamInterface<PurgeCase> {};

TEST_P(StalePurge, DeletesOnlyRecordsUpdatedBeforeTheCutoff) {
  const PurgeCase& c = GetParam();
  clock_.set({c.today});
  std::vector<StoredRecord> records;
  // The owner STORED marks what was in the file beforehand, so that it can be told from what the
  // request writes under OWNER-1, even within one session.
  for (const auto& r : c.records)
    records.push_back(make_record(r.session, r.kind, Header{.owner = "STORED"}, {r.updated, "12000000"}, 'x'));
  store(records);

  Param p = request(c.request, LinkArea().new_session());
  call(p);
  ASSERT_EQ(p.rc(), 0);

  const StateFileContents s = stored();
  std::vector<std::string> left;
  // Records of other sessions all count; those of the requesting session count only if they still
  // bear the STORED owner. A stale record that the purge missed therefore shows up here even when
  // its session has just been written anew. The 42 key characters are the session id (36) and the
  // kind (6).
  for (const auto& [key, r] : s.records)
    if (key.compare(0, 36, c.request) != 0 || text_of(r, rec::kOwner).rfind("STORED", 0) == 0)
      left.push_back(key.substr(0, 42) + text_of(r, rec::kUpdatedDate));
  std::vector<std::string> want;
  for (const auto& r : c.remaining) want.push_back(r.session + r.kind + r.updated);
  EXPECT_EQ(left, want);
  // The request's own session is stored afresh, created today.
  char today[9];
  std::snprintf(today, sizeof today, "%04d%02d%02d", c.today.year, c.today.month, c.today.day);
  int fresh = 0;
  for (const auto& [key, r] : s.records) {
    // With position 0, rfind can match only at the start, so this tests for a prefix and ignores
    // whatever follows in the owner field.
    if (key.compare(0, 36, c.request) != 0 || text_of(r, rec::kOwner).rfind("OWNER-1", 0) != 0) continue;
    ++fresh;
    EXPECT_EQ(text_of(r, rec::kCreatedDate), today);
  }
  EXPECT_EQ(fresh, 3);
  // Each removed record must cost exactly one delete: ManyStaleAmongFresh stores 12 records, keeps
  // 3 and so expects 9.
  EXPECT_EQ(handler_.count(op::kDelete), static_cast<int>(c.records.size() - c.remaining.size()));
}

std::vector<StoredRecord> joined_records(std::vector<StoredRecord> a, std::vector<StoredRecord> b) {
  for (auto& r : b) a.push_back(std::move(r));
  return a;
}

// The kinds are listed in ascending key order ('2' sorts before 'D', and 'K' before 'L').
std::vector<StoredRecordCase> session_dated(const std::string& s, const std::string& date) {
  return {{s, "KAZST2", date}, {s, "KAZSTD", date}, {s, "LINK  ", date}};
}

std::vector<StoredRecordCase> joined(std::vector<StoredRecordCase> a, const std::vector<StoredRecordCase>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A record dated on the cutoff stays: on 15 March 2024 the cutoff is 20240308, so NothingStale
// keeps that date while ManyStaleAmongFresh loses 20240307. FreshLinkWithBlocksNineDaysOld shows
// that records are judged one by one and not by session: the two blocks of 20240306 go, the link
// of the same session stays.
INSTANTIATE_TEST_SUITE_P(
    Dates, StalePurge,
    ::testing::Values(
        PurgeCase{"WeekInMarch",
                  {2014, 3, 8, 10, 0, 0, 0},
                  joined(session_dated(kOld, "20140228"), session_dated(kKept, "20140301")),
                  session_dated(kKept, "20140301")},
        PurgeCase{"AcrossTheYearsEnd",
                  {2014, 1, 1, 0, 0, 0, 0},
                  joined(session_dated(kOld, "20131224"), session_dated(kKept, "20131225")),
                  session_dated(kKept, "20131225")},
        PurgeCase{"LeapDay",
                  {2016, 3, 7, 23, 59, 0, 0},
                  joined(session_dated(kOld, "20160228"), session_dated(kKept, "20160229")),
                  session_dated(kKept, "20160229")},
        PurgeCase{"NothingStale",
                  {2024, 3, 15, 10, 0, 0, 0},
                  joined(session_dated(kOld, "20240308"), session_dated(kKept, "20240315")),
                  joined(session_dated(kOld, "20240308"), session_dated(kKept, "20240315"))},
        PurgeCase{"FreshLinkWithBlocksNineDaysOld",
                  {2024, 3, 15, 10, 0, 0, 0},
                  {{kOld, "KAZST2", "20240306"}, {kOld, "KAZSTD", "20240306"}, {kOld, "LINK  ", "20240315"}},
                  {{kOld, "LINK  ", "20240315"}}},
        PurgeCase{"ManyStaleAmongFresh",
                  {2024, 3, 15, 10, 0, 0, 0},
                  joined(joined(session_dated(session_id(3), "20240101"), session_dated(kKept, "20240314")),
                         joined(session_dated(kOld, "20231231"), session_dated(session_id(4), "20240307"))),
                  session_dated(kKept, "20240314")},
        PurgeCase{"RequestsOwnStaleSessionIsWrittenAnew",
                  {2024, 3, 15, 10, 0, 0, 0},
                  joined(session_dated(kOld, "20240301"), session_dated(kKept, "20240310")),
                  session_dated(kKept, "20240310"),
                  kOld}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// No clock is set here, so the fixture's date must lie between 9 February and 17 March 2024 for
// 20240201 to be stale and 20240310 to be fresh.
TEST_F(SetStateTest, PurgeWalksOnlyTheStaleRecords) {
  // Forty fresh sessions and three stale ones: the purge reads back from
  // the newest stale record and never meets a fresh one.
  std::vector<StoredRecord> records;
  for (unsigned i = 0; i < 40; ++i)
    for (auto& r : session_records(session_id(100 + i), Header{.owner = "FRESH"}, {"20240310", "10000000"}))
      records.push_back(std::move(r));
  for (unsigned i = 0; i < 3; ++i)
    for (auto& r : session_records(session_id(10 + i), Header{.owner = "STALE"}, {"20240201", "10000000"}))
      records.push_back(std::move(r));
  store(records);

  Param p = request(session_id(99), LinkArea().new_session());
  call(p);
  ASSERT_EQ(p.rc(), 0);
  EXPECT_EQ(handler_.count(op::kStartLess), 1);
  EXPECT_EQ(handler_.count(op::kDelete), 9);
  // One read back follows each of the nine deletes; the ninth finds no earlier record, and its
  // status ends the loop.
  EXPECT_EQ(handler_.count(op::kReadPrevious), 9);
  // The 40 fresh sessions and the new one hold three records each: 41 * 3 = 123.
  EXPECT_EQ(stored().records.size(), 123u);
}

// The records of session 2 are old enough to be purged, so finding all three of them afterwards,
// with no start counted, shows that the purge did not run.
TEST_F(SetStateTest, PurgeRunsOnlyOnNewSessionRequests) {
  store(session_records(session_id(1), Header{}, {"20240101", "10000000"}));
  store(session_records(session_id(2), Header{.owner = "STALE"}, {"20240101", "10000000"}));
  Param p = request(session_id(1), LinkArea());
  call(p);
  EXPECT_EQ(p.rc(), 0);
  EXPECT_EQ(handler_.count(op::kStartLess), 0);
  EXPECT_EQ(kinds_of(stored(), session_id(2)).size(), 3u);
}

// The nth call of op is made to answer with status; calls are counted from 1.
struct PurgeFault {
  const char* name;
  platform::OpCode op;
  int nth;
  platform::FileStatus status;
  std::size_t stale_left;  // of the six stale records
};

constexpr platform::FileStatus kIoError = platform::st::kIoError;

class PurgeFailure : public SetStateTest, public ::testing::WithParamInterface<PurgeFault> {};

// The purge reports no status, so a fault can be seen only in what is left: the new session's
// three records plus stale_left. The request itself must still return 0.
TEST_P(PurgeFailure, IsPassedOverAndTheRequestGoesOn) {
  const PurgeFault& c = GetParam();
  store(joined_records(session_records(session_id(1), Header{.owner = "STALE"}, {"20240201", "10000000"}),
                       session_records(session_id(2), Header{.owner = "STALE"}, {"20240202", "10000000"})));
  handler_.fail({c.op, c.nth, c.status});
  Param p = request(kNew, LinkArea().new_session());
  call(p);
  EXPECT_EQ(p.rc(), 0);
  const StateFileContents s = stored();
  EXPECT_EQ(s.records.size(), 3 + c.stale_left);
  EXPECT_EQ(kinds_of(s, kNew).size(), 3u);
}

// Only the reads steer the loop. A failed delete is followed by read_previous(), whose status
// replaces it, so one record stays and the other five go. If the second read_previous() fails, two
// records are already deleted and four stay. If the start or the first read fails, the loop body
// is never entered and all six stay.
INSTANTIATE_TEST_SUITE_P(Faults, PurgeFailure,
                         ::testing::Values(PurgeFault{"FirstDeleteFails", op::kDelete, 1, kIoError, 1},
                                           PurgeFault{"ThirdDeleteFails", op::kDelete, 3, platform::st::kLocked, 1},
                                           PurgeFault{"ReadPreviousFailsAfterTwo", op::kReadPrevious, 2, kIoError, 4},
                                           PurgeFault{"ReadNextFails", op::kReadNext, 1, platform::st::kLocked, 6},
                                           PurgeFault{"StartFindsNoKey", op::kStartLess, 1, platform::st::kNotFound, 6}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace kestrilo::testing::set
