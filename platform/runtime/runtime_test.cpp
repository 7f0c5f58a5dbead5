/*
 * Checks the run-time services through their public functions: case conversion, external items,
 * the program lock, calendar, clock, identifiers and file deletion. Calendar results are compared
 * with known dates and then over the whole supported range. Clock and identifier tests swap in a
 * function through the process-wide hooks and must put nullptr back, or later tests would read the
 * fake. The external item names are used by one test each, because an area stays for the life of
 * the process.
 */
#include "platform/runtime/runtime.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace kestrilo::runtime {
namespace {

// --- case conversion ---------------------------------------------------------------

struct CaseCase {
  std::string in, lower, upper;
};

TEST(TextCase, OnlyAsciiLettersChangeInPlace) {
  // The characters @ [ ` { sit just outside the two letter ranges in ASCII and catch a bound that
  // is off by one. The explicit length 7 keeps the zero byte inside the string, so conversion has
  // to go on past it. Bytes above 0x7F must stay as they are.
  const CaseCase cases[] = {
      {"getSessionID", "getsessionid", "GETSESSIONID"},
      {"SetVortanDataLAST   ", "setvortandatalast   ", "SETVORTANDATALAST   "},
      {"kazwrk=C:\\x", "kazwrk=c:\\x", "KAZWRK=C:\\X"},
      {std::string("a\0Z@[`{", 7), std::string("a\0z@[`{", 7), std::string("A\0Z@[`{", 7)},
      {"\xc4\xe4\xff 09", "\xc4\xe4\xff 09", "\xc4\xe4\xff 09"},
  };
  for (const auto& c : cases) {
    std::string lower = c.in, upper = c.in;
    to_lower(lower.data(), lower.size());
    to_upper(upper.data(), upper.size());
    EXPECT_EQ(lower, c.lower) << c.in;
    EXPECT_EQ(upper, c.upper) << c.in;
  }
}

TEST(TextCase, ConvertsOnlyTheGivenLength) {
  std::string s = "ABCDEF";
  to_lower(s.data(), 3);
  EXPECT_EQ(s, "abcDEF");
  to_upper(s.data(), 1);
  EXPECT_EQ(s, "AbcDEF");
}

// --- external data items -----------------------------------------------------------

TEST(ExternalData, SameNameSameZeroFilledArea) {
  auto* a = static_cast<std::uint8_t*>(ref_ext_data("RUNTIME-TEST-ITEM-A", 64));
  ASSERT_NE(a, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(a[i], 0) << i;
  a[5] = 42;
  EXPECT_EQ(ref_ext_data("RUNTIME-TEST-ITEM-A", 64), a);
  // A request is accepted when its size is at most that of the first one: 10 fits in 64, while 65
  // does not and gets nullptr.
  EXPECT_EQ(ref_ext_data("RUNTIME-TEST-ITEM-A", 10), a);  // a smaller view of the same item
  EXPECT_EQ(static_cast<std::uint8_t*>(ref_ext_data("RUNTIME-TEST-ITEM-A", 64))[5], 42);
  EXPECT_EQ(ref_ext_data("RUNTIME-TEST-ITEM-A", 65), nullptr);  // larger than the item
  EXPECT_NE(ref_ext_data("RUNTIME-TEST-ITEM-B", 64), a);
  EXPECT_NE(ref_ext_data("runtime-test-item-a", 64), a);  // names are exact
}

// Lookup and creation have to happen under one lock; otherwise two threads could both miss the
// name and get different areas. Each thread writes only its own element of seen, and the joins
// come before the reads.
TEST(ExternalData, ConcurrentFirstRequestsAgreeOnOneAddress) {
  constexpr int kThreads = 8;
  std::array<void*, kThreads> seen{};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&seen, i] { seen[i] = ref_ext_data("RUNTIME-TEST-CONCURRENT", 5030); });
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (void* p : seen) EXPECT_EQ(p, seen[0]);
}

// --- the program lock -----------------------------------------------------------------

TEST(ProgramLock, SerialisesThreads) {
  long counter = 0;  // deliberately not atomic: only the lock protects it
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&counter] {
      for (int i = 0; i < 20000; ++i) {
        program_lock();
        // Read and write are separate steps, so without mutual exclusion two threads could store
        // the same value and the total would fall short of 4 * 20000 = 80000.
        long v = counter;
        counter = v + 1;
        program_unlock();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000);
}

// --- dates ------------------------------------------------------------------------------

struct DayCase {
  std::uint32_t date;
  std::int32_t day;
};

TEST(Calendar, DayNumbersOfKnownDates) {
  // The pairs around the end of February show the century rule: 1900 has no leap day, so February
  // 28 and March 1 are neighbours (109266, 109267), while in 2000 February 29 is day 145791 and
  // March 1 is 145792.
  const DayCase cases[] = {
      {16010101, 1},       {16010102, 2},       {16011231, 365},     {16020101, 366},
      {17000301, 36219},   {19000228, 109266},  {19000301, 109267},  {20000229, 145791},
      {20000301, 145792},  {20240101, 154498},  {99991231, 3067671},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(integer_of_date(c.date), c.day) << c.date;
    EXPECT_EQ(date_of_integer(c.day), c.date) << c.day;
  }
}

TEST(Calendar, InvalidDatesAndDaysGiveZero) {
  // Covers each limit: years 1600 and 10000, months 0 and 13, days 0 and 32, April 31, and
  // February 29 in the non-leap years 1900 and 2001.
  for (std::uint32_t d : {0u, 16001231u, 19000229u, 20010229u, 20230431u, 20231301u, 20230001u, 20230100u,
                          20231232u, 100000101u})
    EXPECT_EQ(integer_of_date(d), 0) << d;
  // 3067672 is one past 9999-12-31.
  for (std::int32_t n : {0, -1, -7, 3067672, 2147483647}) EXPECT_EQ(date_of_integer(n), 0u) << n;
}

TEST(Calendar, SevenDaysBackAcrossMonthYearAndLeapDay) {
  // The last pair ends on the lowest valid day: 8 - 7 = 1.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {20240307, 20240229}, {20230307, 20230228}, {20240105, 20231229},
      {21000305, 21000226}, {20000306, 20000228}, {16010108, 16010101},
  };
  for (const auto& [date, week_before] : cases)
    EXPECT_EQ(date_of_integer(integer_of_date(date) - 7), week_before) << date;
}

TEST(Calendar, EveryDayRoundTripsAndFollowsItsPredecessor) {
  std::uint32_t previous = date_of_integer(1);
  for (std::int32_t day = 2; day <= 3067671; ++day) {
    const std::uint32_t date = date_of_integer(day);
    // ASSERT stops at the first bad day, where EXPECT could report millions of failures.
    ASSERT_GT(date, previous) << day;
    ASSERT_EQ(integer_of_date(date), day) << date;
    previous = date;
  }
}

// --- clock --------------------------------------------------------------------------------

class ClockHook : public ::testing::Test {
 protected:
  // Runs even when a test stops at a failed assertion, so the fake clock does not reach later
  // tests.
  void TearDown() override { hooks::set_clock(nullptr); }
  // Static because ClockFn is a plain function pointer and cannot carry an object. The value
  // outlasts a test, so each test sets it before installing fixed.
  static hooks::ClockReading reading;
  static hooks::ClockReading fixed() { return reading; }
};
hooks::ClockReading ClockHook::reading{};

TEST_F(ClockHook, DateAndTimeFieldsComeFromTheClock) {
  // Single-digit fields show the zero padding: 7, 5, 9, 3 must come out as 07050903.
  reading = {2024, 2, 29, 7, 5, 9, 3};
  hooks::set_clock(&fixed);
  char date[8], time[8], both_date[8], both_time[8], current[21];
  local_date(date);
  local_time(time);
  local_date_time(both_date, both_time);
  current_date(current);
  // The buffers have no terminator, so the length is given explicitly.
  EXPECT_EQ(std::string(date, 8), "20240229");
  EXPECT_EQ(std::string(time, 8), "07050903");
  EXPECT_EQ(std::string(both_date, 8), "20240229");
  EXPECT_EQ(std::string(both_time, 8), "07050903");
  EXPECT_EQ(std::string(current, 21), "202402290705090300000");
}

TEST_F(ClockHook, RestoringTheRealClockGivesValidFields) {
  reading = {1999, 12, 31, 23, 59, 59, 99};
  hooks::set_clock(&fixed);
  EXPECT_EQ(hooks::set_clock(nullptr), &fixed);
  char date[8], time[8];
  local_date_time(date, time);
  const std::uint32_t d = static_cast<std::uint32_t>(std::stoul(std::string(date, 8)));
  EXPECT_NE(integer_of_date(d), 0) << std::string(date, 8);
  EXPECT_NE(d, 19991231u);
  const std::string t(time, 8);
  ASSERT_EQ(t.find_first_not_of("0123456789"), std::string::npos) << t;
  EXPECT_LT(std::stoi(t.substr(0, 2)), 24);
  EXPECT_LT(std::stoi(t.substr(2, 2)), 60);
  // Allows 60, the value of a leap second.
  EXPECT_LT(std::stoi(t.substr(4, 2)), 61);
}

// --- identifiers, deletion, debugger ----------------------------------------------------------

bool failing_guid(std::uint8_t out[16]) {
  // Fills the buffer and still reports failure, so the test sees that create_guid passes on the
  // hook's result.
  std::memset(out, 0xAB, 16);
  return false;
}

TEST(GuidHook, ReplacesAndRestoresTheSource) {
  std::uint8_t a[16], b[16];
  EXPECT_EQ(hooks::set_guid(&failing_guid), nullptr);
  EXPECT_FALSE(create_guid(a));
  EXPECT_EQ(hooks::set_guid(nullptr), &failing_guid);
  ASSERT_TRUE(create_guid(a));
  ASSERT_TRUE(create_guid(b));
  EXPECT_NE(std::memcmp(a, b, 16), 0);
}

std::string name_field(const std::string& name) {
  std::string field = name;
  // Pads to the 256 characters that delete_file reads; a longer name would be cut.
  field.resize(256, ' ');
  return field;
}

TEST(DeleteFile, DeletesByASpaceFilledName) {
  // The process id keeps test runs at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("kestrilo-del-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "with space");
  const auto plain = dir / "plain.dat";
  const auto spaced = dir / "with space" / "quoted.dat";
  std::ofstream(plain) << "x";
  std::ofstream(spaced) << "x";
  EXPECT_EQ(delete_file(name_field(plain.string()).c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(plain));
  EXPECT_NE(delete_file(name_field(plain.string()).c_str()), 0);  // already gone
  // The quotes enclose only the directory part, with the file name following the closing quote;
  // the two must still be joined into one path.
  const std::string quoted = "\"" + (dir / "with space").string() + "/\"quoted.dat";
  EXPECT_EQ(delete_file(name_field(quoted).c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(spaced));
  EXPECT_NE(delete_file(name_field("").c_str()), 0);  // an empty name deletes nothing
  std::filesystem::remove_all(dir);
}

TEST(DebugBreak, ReturnsWhenNoDebuggerIsAttached) {
  // Run under a debugger, this test stops in it; otherwise it goes on.
  EXPECT_EQ(debug_break(), 0);
}

}  // namespace
}  // namespace kestrilo::runtime
