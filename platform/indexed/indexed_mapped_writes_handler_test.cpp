// KESTRILO_MAPPED_WRITES reaches the engine through the file handler, and
// only when it is "1": it is read once per process, so the test starts this
// test program again with the variable set, as a probe that writes a record
// through the handler (the open kept in the pool), cuts the index to half
// from outside, as another program could, and writes again. Through calls of
// the host the second write gets an answer; through a shared mapping the
// probe ends with SIGBUS. That end is why the mapping is not the default.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/indexed/durable_mode.h"
#include "platform/file_handler.h"
#include "platform/indexed/file/indexed_file.h"
#include "platform/indexed/file/test_pair.h"
#include "platform/fcd/key_definition.h"
#include "tests/support/state_fcd.h"

namespace kestrilo::platform {
namespace {

constexpr const char* kProbeVariable = "KESTRILO_MAPPED_WRITES_PROBE";

// Writes records first..last, each in an open of its own; prints the status of the last.
void write_through_the_handler(const std::string& path, std::uint32_t first, std::uint32_t last) {
  kestrilo::testing::StateFcd state(path, build_key_definition_block(indexed::testing::state_keys()));
  Fcd& fcd = state.fcd();
  std::vector<std::uint8_t>& record = state.area();
  for (std::uint32_t n = first; n <= last; ++n) {
    indexed_handler(op::kOpenInputOutput, fcd);
    const std::vector<std::uint8_t> r = indexed::testing::make_record(n);
    std::memcpy(record.data(), r.data(), r.size());
    if (fcd.file_status().ok()) indexed_handler(op::kWrite, fcd);
    if (n == last) std::printf("%c%c ", fcd.file_status().first, fcd.file_status().second);
    indexed_handler(op::kClose, fcd);
  }
  std::fflush(stdout);
}

// In the probe process (the variable names a directory): writes, the index
// cut to half its length, writes; prints the status of the last of each.
[[maybe_unused]] const bool probe_ran = [] {
  const char* dir = std::getenv(kProbeVariable);
  if (dir == nullptr) return false;
  const std::string path = std::string(dir) + "/KESTRILO.DAT";
  ::alarm(20);
  write_through_the_handler(path, 1, 20);
  const std::string index = indexed::index_path_for(path);
  std::filesystem::resize_file(index, std::filesystem::file_size(index) / 2);
  write_through_the_handler(path, 21, 40);
  _exit(0);
}();

// What the probe printed, and how it ended ("exit 0", "signal 7").
std::string probe_with(const char* setting) {
  indexed::testing::TempDir dir;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // A sanitizer's build would report the SIGBUS and exit: leave the signal
  // to its default action there too.
  std::string command = "exec env -u " + std::string(kMappedWritesVariable) +
                        " ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}handle_sigbus=0\" ";
  if (setting != nullptr) command += std::string(kMappedWritesVariable) + "='" + setting + "' ";
  command += std::string(kProbeVariable) + "='" + dir.path() + "' '" + self + "'";
  std::FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return "no probe";
  std::array<char, 64> line{};
  const bool got = std::fgets(line.data(), line.size(), out) != nullptr;
  const int status = pclose(out);
  std::string said = got ? line.data() : "";
  if (WIFEXITED(status)) return said + "exit " + std::to_string(WEXITSTATUS(status));
  return said + "signal " + std::to_string(WTERMSIG(status));
}

// Whether the temporary directory is on a file system where the engine maps
// writes (one that overwrites in place: ext2/3/4, tmpfs).
bool temporary_directory_maps_writes() {
  struct statfs sf {};
  if (::statfs(std::filesystem::temp_directory_path().c_str(), &sf) != 0) return false;
  const auto type = static_cast<unsigned long>(sf.f_type);
  return type == 0xEF53 || type == 0x01021994;
}

TEST(MappedWritesHandler, OnlyKestriloMappedWritesOneMapsThePairAndACutThenEndsTheProcess) {
  // The writes after the cut get answers (damage, 9/041, or success where
  // the cut lost nothing the write needs).
  for (const char* off : {static_cast<const char*>(nullptr), "0", "yes"}) {
    const std::string ended = probe_with(off);
    EXPECT_EQ(ended.substr(0, 3), "00 ") << (off == nullptr ? "(unset)" : off) << ": " << ended;
    EXPECT_EQ(ended.substr(6), "exit 0") << (off == nullptr ? "(unset)" : off) << ": " << ended;
  }
  if (!temporary_directory_maps_writes()) GTEST_SKIP() << "the temporary directory's file system keeps writes as calls";
  EXPECT_EQ(probe_with("1"), "00 signal " + std::to_string(SIGBUS));
}

}  // namespace
}  // namespace kestrilo::platform

#endif  // __linux__
