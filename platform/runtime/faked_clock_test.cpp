// The local date and time come from the C library's clock, so a process
// started under libfaketime stamps its records with the faked time. The
// test starts this test program again under libfaketime, as a probe that
// prints what the run-time layer reads and ends before any test runs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/runtime/runtime.h"

namespace kestrilo::runtime {
namespace {

constexpr const char* kProbeVariable = "KESTRILO_FAKED_CLOCK_PROBE";

// In the probe process: print "YYYYMMDD HHMMSShh" and end.
[[maybe_unused]] const bool probe_ran = [] {
  if (std::getenv(kProbeVariable) == nullptr) return false;
  char date[8], time[8];
  local_date_time(date, time);
  std::printf("%.8s %.8s\n", date, time);
  std::fflush(stdout);
  _exit(0);
}();

std::string find_libfaketime() {
  std::error_code ec;
  for (const char* dir : {"/usr/lib", "/usr/lib64", "/usr/local/lib"}) {
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it.depth() > 2) it.disable_recursion_pending();
      if (it->path().filename() == "libfaketime.so.1") return it->path().string();
    }
  }
  return {};
}

TEST(FakedClock, AProcessStartedUnderLibfaketimeStampsTheFakedTime) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a preloaded library cannot come before the address sanitizer's run-time";
#endif
  const std::string lib = find_libfaketime();
  if (lib.empty()) GTEST_SKIP() << "libfaketime is not installed";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = "env LD_PRELOAD='" + lib + "' FAKETIME='@2001-02-03 04:05:06' TZ=UTC " +
                              kProbeVariable + "=1 '" + self + "'";
  std::FILE* out = popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::array<char, 64> line{};
  const bool got = std::fgets(line.data(), line.size(), out) != nullptr;
  ASSERT_EQ(pclose(out), 0);
  ASSERT_TRUE(got);
  const std::string reading(line.data());
  EXPECT_EQ(reading.substr(0, 8), "20010203") << reading;
  EXPECT_EQ(reading.substr(9, 4), "0405") << reading;
}

}  // namespace
}  // namespace kestrilo::runtime
