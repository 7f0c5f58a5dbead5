// Every seed of the fuzz corpus and every input a fuzzer once found a fault
// with (kept under regressions/) runs through its target on every build.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/fuzz_targets.h"

namespace kestrilo::fuzz {
namespace {

using Target = int (*)(const std::uint8_t*, std::size_t);

std::vector<std::filesystem::path> inputs_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.is_regular_file()) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs every input of the target's corpus and regressions; returns how many.
std::size_t replay(const std::string& target, Target run) {
  const std::filesystem::path root = KESTRILO_FUZZ_INPUTS;
  std::size_t replayed = 0;
  for (const char* kind : {"corpus", "regressions"}) {
    for (const auto& path : inputs_in(root / kind / target)) {
      std::ifstream in(path, std::ios::binary);
      const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      replayed_input() = path.string();
      EXPECT_EQ(run(bytes.data(), bytes.size()), 0) << path;
      ++replayed;
    }
  }
  replayed_input().clear();
  return replayed;
}

TEST(FuzzInputs, ParameterRecords) { EXPECT_GE(replay("parameter_record", &parameter_record_one_input), 4u); }
TEST(FuzzInputs, WorkConfigurationFiles) { EXPECT_GE(replay("work_config", &work_config_one_input), 4u); }
TEST(FuzzInputs, DamagedPairs) { EXPECT_GE(replay("damaged_pair", &damaged_pair_one_input), 4u); }

}  // namespace
}  // namespace kestrilo::fuzz
