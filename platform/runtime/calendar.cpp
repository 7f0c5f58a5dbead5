// Day numbers of the Gregorian calendar, day 1 being 1601-01-01, so that a
// day number less 7 is the date a week earlier.
#include "platform/runtime/runtime.h"

namespace kestrilo::runtime {

namespace {

constexpr bool leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Reads the table at m - 1, so m has to be 1 to 12 already.
constexpr int days_in_month(std::int64_t y, std::int64_t m) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 of a proleptic Gregorian date (years from 1 on).
constexpr std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Counts years from March, so that the leap day falls at the end of a year. January 1 becomes
  // day 306 of the year before: (153 * 10 + 2) / 5 + 1 - 1.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = y / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  std::int64_t y, m, d;
};

constexpr Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. The last term matters on the final day of an
  // era: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp + (mp < 10 ? 3 : -9);
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// Day zero is 1600-12-31, which makes 1601-01-01 day 1.
constexpr std::int64_t kDayZero = days_from_civil(1601, 1, 1) - 1;
constexpr std::int64_t kLastDay = days_from_civil(9999, 12, 31) - kDayZero;

}  // namespace

std::int32_t integer_of_date(std::uint32_t yyyymmdd) {
  const std::int64_t y = yyyymmdd / 10000;
  const std::int64_t m = yyyymmdd / 100 % 100;
  const std::int64_t d = yyyymmdd % 100;
  // The month test stands before days_in_month, which would otherwise index outside its table.
  if (y < 1601 || y > 9999 || m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) return 0;
  return static_cast<std::int32_t>(days_from_civil(y, m, d) - kDayZero);
}

std::uint32_t date_of_integer(std::int32_t day) {
  // Bounds come first; past kLastDay the year would need five digits.
  if (day < 1 || day > kLastDay) return 0;
  const Civil c = civil_from_days(day + kDayZero);
  return static_cast<std::uint32_t>(c.y * 10000 + c.m * 100 + c.d);
}

}  // namespace kestrilo::runtime
