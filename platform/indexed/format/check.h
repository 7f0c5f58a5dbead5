// Checks of the states that the engine's interfaces promise ("transaction
// only", "outside any transaction"), active in every build: the ci build is
// RelWithDebInfo, whose NDEBUG switches assert() off.
//
// A failed check is a fault of the engine's own code, never of a file or a
// caller: it reports where and stops the process before a wrong change can
// reach the files.
#pragma once

#include <cstdio>
#include <cstdlib>

#define KESTRILO_CHECK(condition)                                                                     \
  do {                                                                                                \
    if (!(condition)) ::kestrilo::indexed::check_failed(#condition, __FILE__, __LINE__);              \
  } while (false)

namespace kestrilo::indexed {

[[noreturn]] inline void check_failed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "kestrilo: engine check failed: %s (%s:%d)\n", condition, file, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace kestrilo::indexed
