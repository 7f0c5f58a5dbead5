// verify_pair DATA-FILE: opens a state file pair for input and runs the
// indexed engine's verifier on it. Built for Windows and Linux alike, so a
// pair written on either system is checked on the other. Exit code 0 for a
// sound pair; the report goes to standard output.
#include <cstdio>
#include <memory>
#include <string>

#include "platform/indexed/file/indexed_file.h"
#include "state/state_file.h"
#include "state/state_record.h"

int main(int argc, char** argv) {
  using namespace kestrilo;
  if (argc != 2) {
    std::fprintf(stderr, "usage: verify_pair KESTRILO.DAT\n");
    return 2;
  }
  // The state file's own keys, as every state operation declares them.
  indexed::FileSpec file_spec;
  file_spec.max_record_length = static_cast<std::uint32_t>(state::rec::kLength);
  file_spec.min_record_length = static_cast<std::uint32_t>(state::rec::kLength);
  file_spec.keys = state::state_file_keys();

  std::unique_ptr<indexed::IndexedFile> file;
  const platform::FileStatus s =
      indexed::IndexedFile::open(argv[1], indexed::OpenMode::kInput, file_spec, indexed::OpenOptions{}, file);
  if (!s.ok()) {
    if (s.first == '9')
      std::printf("%s: open failed, status 9/%03u\n", argv[1], static_cast<unsigned>(s.second));
    else
      std::printf("%s: open failed, status %c%c\n", argv[1], s.first, s.second);
    return 1;
  }
  const indexed::VerifyReport report = file->verify();
  file->close();
  std::printf("%s: %llu records, %llu free slots, %llu free nodes\n", argv[1],
              static_cast<unsigned long long>(report.live_records), static_cast<unsigned long long>(report.free_slots),
              static_cast<unsigned long long>(report.free_nodes));
  for (const std::string& problem : report.problems) std::printf("  %s\n", problem.c_str());
  std::printf("%s\n", report.ok() ? "sound" : "DAMAGED");
  return report.ok() ? 0 : 1;
}
