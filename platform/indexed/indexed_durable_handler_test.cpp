// KESTRILO_DURABLE reaches the engine through the file handler: it is read
// once per process, so the test starts this test program again with the
// variable set, as a probe that writes one record through the handler,
// prints how many syncs the write made and ends before any test runs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/indexed/durable_mode.h"
#include "platform/file_handler.h"
#include "platform/indexed/file/test_pair.h"
#include "platform/fcd/key_definition.h"
#include "tests/support/state_fcd.h"
#include "platform/os/file_io.h"

namespace kestrilo::platform {
namespace {

constexpr const char* kProbeVariable = "KESTRILO_DURABLE_PROBE";

std::atomic<int> g_syncs{0};
void count_sync(const os::File&) { ++g_syncs; }

// In the probe process (the variable names a directory): open, write and
// close the state file there through the indexed handler, as the state
// store does, and print the syncs of the write and the close (which
// commits the request's change).
[[maybe_unused]] const bool probe_ran = [] {
  const char* dir = std::getenv(kProbeVariable);
  if (dir == nullptr) return false;
  const std::string path = std::string(dir) + "/KESTRILO.DAT";
  kestrilo::testing::StateFcd state(path, build_key_definition_block(indexed::testing::state_keys()));
  Fcd& fcd = state.fcd();
  std::vector<std::uint8_t>& record = state.area();
  indexed_handler(op::kOpenInputOutput, fcd);
  if (!fcd.file_status().ok()) _exit(2);
  const std::vector<std::uint8_t> r = indexed::testing::make_record(1);
  std::memcpy(record.data(), r.data(), r.size());
  os::IoFaults seam;
  seam.synced = &count_sync;
  os::set_io_faults(seam);
  indexed_handler(op::kWrite, fcd);
  if (!fcd.file_status().ok()) _exit(3);
  // The request's change is committed at the close.
  indexed_handler(op::kClose, fcd);
  os::set_io_faults({});
  if (!fcd.file_status().ok()) _exit(3);
  std::printf("%d\n", g_syncs.load());
  std::fflush(stdout);
  _exit(0);
}();

int syncs_of_a_write(const char* durable_setting) {
  indexed::testing::TempDir dir;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string command = "env -u " + std::string(kDurableVariable) + " ";
  if (durable_setting != nullptr) command += std::string(kDurableVariable) + "='" + durable_setting + "' ";
  command += std::string(kProbeVariable) + "='" + dir.path() + "' '" + self + "'";
  std::FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return -1;
  std::array<char, 32> line{};
  const bool got = std::fgets(line.data(), line.size(), out) != nullptr;
  if (pclose(out) != 0 || !got) return -1;
  return std::atoi(line.data());
}

TEST(DurableHandler, KestriloDurableOneMakesTheHandlersWritesWaitForTheDisk) {
  // A new record: its change on disk in the log, once; the writes in place
  // wait for nothing. The last user's close checkpoints the log in either
  // mode (its syncs the same in both).
  const int plain = syncs_of_a_write("0");
  ASSERT_GE(plain, 0);
  EXPECT_EQ(syncs_of_a_write("1"), plain + 1);
  EXPECT_EQ(syncs_of_a_write(nullptr), plain);
}

}  // namespace
}  // namespace kestrilo::platform
