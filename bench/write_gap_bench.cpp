// What a gap between two changed byte ranges of one record costs: two writes
// (the ranges apart) beside one write that carries the gap's bytes too, at
// the data file's usual place (a file in the page cache, written through the
// file layer as a commit writes it), and what the journal's check value over
// the gap's bytes adds (the journal keeps them too). The gap at which one
// write stops being cheaper is how close the ranges of an in-place rewrite
// must lie to be written as one. Measured: two writes 1.0 us, one write
// 0.52 us up to 4 KiB and 0.64 us at 16 KiB; the check value 0.06 ns a byte
// folding (0.35 ns with the tables).
//
// The file lies in $KESTRILO_BENCH_DIR (default: the system's temporary directory).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/indexed/format/crc32.h"
#include "platform/os/file_io.h"

namespace {

namespace os = kestrilo::os;

constexpr std::size_t kFileBytes = 1u << 20;
constexpr std::size_t kChanged = 4;  // bytes changed at each end of the gap
constexpr std::uint64_t kAt = 75434484;

struct GapFile {
  os::File file;
  std::string path;
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kFileBytes + kAt % 4096, 'x');

  GapFile() {
    const char* dir = std::getenv("KESTRILO_BENCH_DIR");
    path = (std::filesystem::path(dir != nullptr ? dir : std::filesystem::temp_directory_path().string()) /
            "kestrilo-write-gap.bin")
               .string();
    if (os::File::open(path.c_str(), os::OpenMode::kReadWriteCreate, file) != os::IoResult::kOk) std::abort();
    // The record's slot lies deep in a large data file, as in a pair of many sessions.
    if (file.write_at(kAt - kAt % 4096, bytes.data(), bytes.size()) != os::IoResult::kOk) std::abort();
  }
  ~GapFile() {
    file.close();
    std::filesystem::remove(path);
  }
};

GapFile& gap_file() {
  static GapFile f;
  return f;
}

void BM_TwoWrites(benchmark::State& state) {
  GapFile& f = gap_file();
  const auto gap = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    if (f.file.write_at(kAt, f.bytes.data(), kChanged) != os::IoResult::kOk) std::abort();
    if (f.file.write_at(kAt + kChanged + gap, f.bytes.data(), kChanged) != os::IoResult::kOk) std::abort();
  }
}

void BM_OneWriteOverTheGap(benchmark::State& state) {
  GapFile& f = gap_file();
  const auto gap = static_cast<std::size_t>(state.range(0));
  for (auto _ : state)
    if (f.file.write_at(kAt, f.bytes.data(), 2 * kChanged + gap) != os::IoResult::kOk) std::abort();
}

// The journal keeps the gap's present bytes too, under its check value.
void BM_JournalCheckValueOfTheGap(benchmark::State& state) {
  GapFile& f = gap_file();
  const auto gap = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(kestrilo::indexed::crc32(f.bytes.data(), gap));
}

BENCHMARK(BM_TwoWrites)->RangeMultiplier(2)->Range(256, 32768);
BENCHMARK(BM_OneWriteOverTheGap)->RangeMultiplier(2)->Range(256, 32768);
BENCHMARK(BM_JournalCheckValueOfTheGap)->RangeMultiplier(2)->Range(256, 32768);

}  // namespace

BENCHMARK_MAIN();
