// A clock that moves on by one hundredth of a second at every reading, for
// the object's life: each request's stamps differ from the last one's, so
// every refresh and every store has something to write.
#pragma once

#include <atomic>

#include "platform/runtime/runtime.h"

namespace kestrilo::testing {

struct MovingClock {
  static inline std::atomic<int> readings{0};
  static runtime::hooks::ClockReading read() {
    const int n = readings++;
    return {2026, 12, 20, 10 + n / 360000 % 12, n / 6000 % 60, n / 100 % 60, n % 100};
  }
  MovingClock() { previous = runtime::hooks::set_clock(&read); }
  ~MovingClock() { runtime::hooks::set_clock(previous); }
  MovingClock(const MovingClock&) = delete;
  MovingClock& operator=(const MovingClock&) = delete;
  runtime::hooks::ClockFn previous = nullptr;
};

}  // namespace kestrilo::testing
