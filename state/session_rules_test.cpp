// The session rules, run by new-session requests of setvortandata against
// sessions stored in a real state file pair, with the clock set by each case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/session_rules.h"
#include "tests/support/set_state_support.h"

namespace kestrilo::testing::set {
namespace {

namespace op = platform::op;
using runtime::hooks::ClockReading;

// --- idle age ------------------------------------------------------------------------

struct AgeCase {
  const char* name;
  const char* date;
  const char* time;
  const char* now_date;
  const char* now_time;
  std::int64_t minutes;
};

class IdleAge : public ::testing::TestWithParam<AgeCase> {};

TEST_P(IdleAge, IsTheTrueNumberOfWholeMinutes) {
  const AgeCase& c = GetParam();
  EXPECT_EQ(state::idle_age_minutes(c.date, c.time, c.now_date, c.now_time), c.minutes);
}

INSTANTIATE_TEST_SUITE_P(
    Stamps, IdleAge,
    ::testing::Values(AgeCase{"AcrossAMonthsEnd", "20140131", "23590000", "20140201", "00050000", 6},
                      AgeCase{"AcrossNewYear", "20131231", "23590000", "20140101", "00010000", 2},
                      AgeCase{"AcrossTheLeapDay", "20160229", "23500000", "20160301", "00100000", 20},
                      AgeCase{"AcrossFebruarysEndOfACommonYear", "20150228", "23500000", "20150301", "00100000", 20},
                      AgeCase{"SecondsPlayNoPart", "20240315", "10205999", "20240315", "10210000", 1},
                      AgeCase{"SameMinute", "20240315", "10200000", "20240315", "10205999", 0},
                      AgeCase{"AYearWithALeapDay", "20230315", "10000000", "20240315", "10000000", 366 * 1440},
                      AgeCase{"StampAfterNow", "20240316", "00000000", "20240315", "23590000", 0},
                      AgeCase{"NotADate", "20240230", "10000000", "20240315", "10000000", 0},
                      AgeCase{"Spaces", "        ", "        ", "20240315", "10000000", 0},
                      AgeCase{"NotATime", "20240314", "25000000", "20240315", "10000000", 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// --- the rules through setvortandata ---------------------------------------------------

const Stamp kFresh{"20240315", "10000000"};  // 20 minutes before the clock
const Stamp kIdle{"20240315", "08000000"};   // 140 minutes
const Stamp kIdler{"20240315", "07000000"};  // 200 minutes

// The new session sorts before the others, so that a refusal deleting by
// whatever record the scan read last would hit another session.
constexpr unsigned kNewSession = 0;

struct Other {
  unsigned n;
  Header header = {};
  Stamp updated = kFresh;
};

struct RuleCase {
  const char* name;
  LinkArea link;
  std::vector<Other> others;
  std::int32_t rc;
  std::vector<unsigned> ended;  // sessions without any record afterwards
  std::vector<ClockReading> clock = {{2024, 3, 15, 10, 20, 30, 40}};
  std::vector<ClockReading> clock_at_rules = {};  // from the rules' first start on, when given
};

class SessionRules : public SetStateTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(SessionRules, EndOrRefuseAsTheOwnersSettingsSay) {
  const RuleCase& c = GetParam();
  clock_.set(c.clock);
  if (!c.clock_at_rules.empty())
    handler_.before_each_call([&](platform::OpCode code) {
      if (code == op::kStartNotLess) clock_.set(c.clock_at_rules);
    });
  std::vector<StoredRecord> records;
  for (const Other& o : c.others)
    for (auto& r : session_records(session_id(o.n), o.header, o.updated)) records.push_back(std::move(r));
  store(records);

  LinkArea link = c.link;
  Param p = request(session_id(kNewSession), link.new_session());
  const auto before = send(p);

  const bool refused = c.rc != 0;
  // A refusal leaves the status text field and LINK-MESSAGE as they were.
  expect_record(p, expected_record(before, c.rc, "", !refused));
  const StateFileContents s = stored();
  EXPECT_EQ(kinds_of(s, session_id(kNewSession)).size(), refused ? 0u : 3u);
  for (const Other& o : c.others) {
    const bool ended = std::find(c.ended.begin(), c.ended.end(), o.n) != c.ended.end();
    EXPECT_EQ(kinds_of(s, session_id(o.n)).size(), ended ? 0u : 3u) << "session " << o.n;
  }
}

std::vector<Other> sessions(std::initializer_list<unsigned> fresh, std::initializer_list<unsigned> idle,
                            const Header& h = {}) {
  std::vector<Other> out;
  for (unsigned n : fresh) out.push_back({n, h, kFresh});
  for (unsigned n : idle) out.push_back({n, h, kIdle});
  return out;
}

std::vector<Other> plus(std::vector<Other> a, const std::vector<Other>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Header kOtherOwner{.owner = "OWNER-2"};
const Header kClassO{.cls = 'O'};
const Header kClassT{.cls = 'T'};

LinkArea limit3() { return LinkArea().limit("000000003"); }
LinkArea exclusive() { return LinkArea().cls('O').limit("000000000"); }
// An owner type and digit that the stored sessions do not share.
LinkArea typed(LinkArea l) { return l.owner_type('5').owner_digit('3'); }
LinkArea alternative(std::string_view override) {
  return LinkArea().owner_type('1').owner_digit('4').alt_owner("ALT-9").class_override(override);
}
Header alt(char cls, char type, char digit) { return {.cls = cls, .owner = "ALT-9", .owner_type = type, .owner_digit = digit}; }

INSTANTIATE_TEST_SUITE_P(
    Owners, SessionRules,
    ::testing::Values(
        // The limit rule.
        RuleCase{"WithinTheLimit", limit3(), sessions({1, 2}, {}), 0, {}},
        RuleCase{"OverTheLimitNoneIdle", limit3(), sessions({1, 2, 3}, {}), 1, {}},
        RuleCase{"OverTheLimitOneIdle", limit3(), sessions({2, 3}, {1}), 0, {1}},
        RuleCase{"ExcessThreeTwoIdle", limit3(), sessions({3, 4, 5}, {1, 2}), 2, {1, 2}},
        RuleCase{"ExcessTwoThreeIdleAllEnd", limit3(), sessions({4}, {1, 2, 3}), 0, {1, 2, 3}},
        RuleCase{"ExcessOneEndsOnlyTheOldest", limit3(),
                 {{1, {}, kIdle}, {2, {}, kIdler}, {3, {}, kFresh}}, 0, {2}},
        RuleCase{"OtherOwnersDoNotCount", limit3(), plus(sessions({1, 2}, {}), sessions({3, 4}, {5}, kOtherOwner)),
                 0, {}},
        RuleCase{"OverTheLimitNoneIdleTyped", typed(limit3()), sessions({1, 2, 3}, {}), 1, {}},
        RuleCase{"ExcessThreeTwoIdleTyped", typed(limit3()), sessions({3, 4, 5}, {1, 2}), 2, {1, 2}},
        // The exclusive rule.
        RuleCase{"ExclusiveEndsTheOthers", exclusive(),
                 plus(sessions({1}, {2}, kClassO), sessions({3}, {}, {.cls = 'O', .owner = "OWNER-2"})), 0, {1, 2}},
        RuleCase{"ExclusiveRefusesTheNewOne", exclusive().reject_new('Y'), sessions({1}, {}, kClassO), 3, {}},
        RuleCase{"ExclusiveRefusesTheNewOneTyped", typed(exclusive().reject_new('Y')), sessions({1}, {}, kClassO), 3,
                 {}},
        RuleCase{"ExclusiveAloneKeepsTheNewOne", exclusive().reject_new('Y'),
                 sessions({1}, {}, {.cls = 'O', .owner = "OWNER-2"}), 0, {}},
        RuleCase{"ClassTRunsNoRule", LinkArea().t_session('Y').limit("000000000"), sessions({1, 2}, {3}, kClassT), 0,
                 {}},
        // Each scan stays within the new session's class.
        RuleCase{"LimitScanStopsAtAnotherClass", LinkArea().limit("000000001"),
                 sessions({1, 2}, {3}, {.cls = 'B'}), 0, {}},
        RuleCase{"ExclusiveScanStopsAtAnotherClass", exclusive(), sessions({1}, {2}, {.cls = 'P'}), 0, {}},
        // The limit or the idle minutes not a number: nobody else ends.
        RuleCase{"LimitNotANumber", LinkArea().limit("00000003X"), sessions({}, {1, 2}), 1, {}},
        RuleCase{"IdleMinutesNotANumber", limit3().idle_minutes("  60  "), sessions({2, 3}, {1}), 1, {}},
        // Blank or non-digit idle minutes make no session idle, and play no
        // part within the limit.
        RuleCase{"BlankIdleMinutesAloneWithinTheLimit", LinkArea().limit("000000005").idle_minutes("      "), {}, 0,
                 {}},
        RuleCase{"IdleMinutesNotANumberWithinTheLimit", LinkArea().limit("000000005").idle_minutes("6O"),
                 sessions({2, 3}, {1}), 0, {}},
        RuleCase{"BlankIdleMinutesAtTheLimit", limit3().idle_minutes("      "), sessions({2}, {1}), 0, {}},
        RuleCase{"BlankIdleMinutesOverTheLimit", limit3().idle_minutes("      "), sessions({3}, {1, 2}), 1, {}},
        RuleCase{"LimitSpacesTyped", typed(LinkArea().limit("")), sessions({}, {1}), 1, {}},
        // The idle age.
        RuleCase{"OwnNewSessionIsNeverIdle", LinkArea().limit("000000001").idle_minutes("000000"),
                 {{1, {}, {"20240315", "10210000"}}}, 1, {}, {{2024, 3, 15, 10, 20, 59, 0}},
                 {{2024, 3, 15, 10, 21, 0, 0}}},
        RuleCase{"MinutesAcrossNewYear", LinkArea().limit("000000001"), {{1, {}, {"20131231", "23590000"}}}, 1, {},
                 {{2014, 1, 1, 0, 5, 0, 0}}},
        RuleCase{"MinutesAcrossTheLeapDay", LinkArea().limit("000000001").idle_minutes("000010"),
                 {{1, {}, {"20160229", "23580000"}}}, 1, {}, {{2016, 3, 1, 0, 3, 0, 0}}},
        RuleCase{"IdleAcrossTheLeapDay", LinkArea().limit("000000001").idle_minutes("000010"),
                 {{1, {}, {"20160229", "23500000"}}}, 0, {1}, {{2016, 3, 1, 0, 3, 0, 0}}},
        RuleCase{"StampAfterNowIsNotIdle", LinkArea().limit("000000001").idle_minutes("000000"),
                 {{1, {}, {"20240315", "23000000"}}}, 1, {}},
        // The alternative-owner rule.
        RuleCase{"AlternativeOwnerEndsOtherTSessions", alternative("T  "),
                 {{1, alt('T', '1', '4')}, {2, alt('T', '1', '5')}, {3, alt('T', '2', '4')}, {4, alt('A', '1', '4')}},
                 0, {1}},
        RuleCase{"AlternativeOwnerOfAnotherClassEndsNothing", alternative("X  "),
                 {{1, alt('T', '1', '4')}, {2, alt('X', '1', '4')}}, 0, {}},
        // Nothing sorts between class 'S' and the owner's class 'T' sessions.
        RuleCase{"AlternativeOwnerOfAClassBeforeTEndsNothing", alternative("S  "), {{1, alt('T', '1', '4')}}, 0, {}},
        RuleCase{"AlternativeOwnerOfATSession", alternative("O  ").t_session('Y'),
                 {{1, alt('T', '1', '4')}, {2, alt('T', '1', '4'), kIdle}, {3, alt('O', '1', '4')}}, 0, {1, 2}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

class SessionRulesScan : public SetStateTest {};

TEST_F(SessionRulesScan, ReadsOnlyTheOwnersOwnSessions) {
  // Sixty sessions of other owners around the new session's owner.
  std::vector<StoredRecord> records;
  for (unsigned i = 0; i < 30; ++i) {
    for (auto& r : session_records(session_id(200 + i), {.owner = "OWNER-0"}, kIdle)) records.push_back(std::move(r));
    for (auto& r : session_records(session_id(100 + i), {.owner = "OWNER-2"}, kIdle)) records.push_back(std::move(r));
  }
  for (auto& r : session_records(session_id(50), {}, kFresh)) records.push_back(std::move(r));
  store(records);
  Param p = request(session_id(kNewSession), limit3());
  p.set_link_text(link::kMessage, "L ");
  call(p);
  ASSERT_EQ(p.rc(), 0);
  // The owner's two LINK records and the record that ends the scan.
  EXPECT_EQ(handler_.count(op::kReadNext), 3);
  EXPECT_EQ(handler_.count(op::kStartNotLess), 1);
}

TEST_F(SessionRulesScan, IdleTableEndsAtMostAHundredSessions) {
  // 101 idle sessions that have only their LINK record; with a limit of
  // 100 the count is 102, all hundred collected sessions end and the
  // excess reaches zero, so the new session stays and the 101st idle one
  // is left for a later request.
  std::vector<StoredRecord> records;
  for (unsigned i = 0; i < 101; ++i)
    records.push_back(make_record(session_id(i), rec::kKindLink, {}, kIdle, 'L'));
  store(records);
  Param p = request(session_id(kNewSession + 1000), LinkArea().limit("000000100"));
  p.set_link_text(link::kMessage, "L ");
  call(p);
  EXPECT_EQ(p.rc(), 0);
  const StateFileContents s = stored();
  EXPECT_EQ(s.records.size(), 4u);
  EXPECT_EQ(kinds_of(s, session_id(100)), std::vector<std::string>{"LINK  "});
  EXPECT_EQ(kinds_of(s, session_id(kNewSession + 1000)).size(), 3u);
}

TEST_F(SessionRulesScan, RefusalAfterTheScanKeepsNoRecordOfTheNewSession) {
  // The record area last holds another session's record of another owner
  // type and digit; the refusal must delete the new LINK record by its own
  // key, and only that one.
  std::vector<StoredRecord> records;
  for (unsigned n : {1u, 2u, 3u})
    for (auto& r : session_records(session_id(n), {.owner_type = '8', .owner_digit = '9'}, kFresh))
      records.push_back(std::move(r));
  store(records);
  Param p = request(session_id(kNewSession), typed(limit3()));
  p.set_link_text(link::kMessage, "L ");
  call(p);
  EXPECT_EQ(p.rc(), 1);
  const StateFileContents s = stored();
  EXPECT_TRUE(kinds_of(s, session_id(kNewSession)).empty());
  EXPECT_EQ(s.records.size(), 9u);
}

}  // namespace
}  // namespace kestrilo::testing::set
