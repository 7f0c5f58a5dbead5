// The local date and time, from one reading of the clock (or of the test
// hook that replaces it).
#include <atomic>

#include "platform/fcd/bytes.h"
#include "platform/os/host_os.h"
#include "platform/runtime/runtime.h"

namespace kestrilo::runtime {

namespace {

// Atomic because the hook is process-wide and may be swapped while other threads read the clock.
std::atomic<hooks::ClockFn> g_clock{nullptr};

hooks::ClockReading read_clock() {
  // One load serves both the test and the call, so a hook reset to nullptr in between is not
  // called as a null pointer.
  if (auto fn = g_clock.load()) return fn();
  const os::LocalTime t = os::local_time();
  return {t.year, t.month, t.day, t.hour, t.minute, t.second, t.hundredths};
}

// A negative part, which only a signed reading can hold, becomes 0; a plain cast would turn -1
// into the largest 64-bit value.
std::uint64_t unsigned_part(int v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// 2001-02-03 gives "20010203"; no zero byte is added.
void put_date(char out[8], const hooks::ClockReading& c) {
  bytes::put_digits(out, {0, 4}, unsigned_part(c.year));
  bytes::put_digits(out, {4, 2}, unsigned_part(c.month));
  bytes::put_digits(out, {6, 2}, unsigned_part(c.day));
}

void put_time(char out[8], const hooks::ClockReading& c) {
  bytes::put_digits(out, {0, 2}, unsigned_part(c.hour));
  bytes::put_digits(out, {2, 2}, unsigned_part(c.minute));
  bytes::put_digits(out, {4, 2}, unsigned_part(c.second));
  bytes::put_digits(out, {6, 2}, unsigned_part(c.hundredths));
}

}  // namespace

namespace hooks {
ClockFn set_clock(ClockFn fn) { return g_clock.exchange(fn); }
}  // namespace hooks

void local_date(char out[8]) { put_date(out, read_clock()); }
void local_time(char out[8]) { put_time(out, read_clock()); }

void local_date_time(char date[8], char time[8]) {
  const hooks::ClockReading c = read_clock();
  put_date(date, c);
  put_time(time, c);
}

void current_date(char out[21]) {
  const hooks::ClockReading c = read_clock();
  put_date(out, c);
  // The time fills positions 8 to 15, leaving 16 to 20 for the offset.
  put_time(out + 8, c);
  for (int i = 16; i < 21; ++i) out[i] = '0';
}

}  // namespace kestrilo::runtime
