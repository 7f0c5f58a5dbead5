// Indexed file engine: keyed read, write, rewrite, delete, start + read next
// and open + close on pairs of 1 000, 10 000 and 100 000 state records, side
// by side with a raw pread / pwrite of one slot at the same offsets.
//
// The pairs are kept between runs in $KESTRILO_BENCH_DIR (default: the
// system's temporary directory); 100 000 records take 2.5 GB there.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/indexed/durable_mode.h"
#include "platform/indexed/file/indexed_file.h"

namespace {

using kestrilo::indexed::FileSpec;
using kestrilo::indexed::IndexedFile;
using kestrilo::indexed::OpenMode;
using kestrilo::indexed::OpenOptions;
using kestrilo::indexed::StartMode;
using kestrilo::platform::KeyComponent;
using kestrilo::platform::KeyDefinition;
using Bytes = std::vector<std::uint8_t>;

// A slot is five bytes longer than its record, and slot i starts at byte 128 + i * kSlot, so
// record 2 lies at 50 384. The length check in pair_of and the offsets of the raw benchmarks rest
// on these numbers, so they have to follow the engine's layout.
constexpr std::uint32_t kRecord = 25123;
constexpr std::uint64_t kSlot = 25128;

// Components are offset and length pairs. Key 0 is bytes 0 to 64, which hold every byte of keys 1
// and 3 too; only bytes 81 to 88 of key 2 lie outside it. A rewrite that keeps key 0 can therefore
// move a record in key 2 alone.
FileSpec file_spec() {
  return FileSpec{kRecord, kRecord,
                  {KeyDefinition{{KeyComponent{0, 65}}, true, false, 0},
                   KeyDefinition{{{42, 1}, {43, 20}, {36, 6}, {0, 36}}, false, false, 0},
                   KeyDefinition{{{81, 8}, {0, 36}, {36, 6}}, false, false, 0},
                   KeyDefinition{{{42, 1}, {43, 20}, {63, 1}, {64, 1}, {36, 6}, {0, 36}}, false, false, 0}}};
}

// Copies exactly 14 characters, without a terminating zero, and gives the same value in every run.
void stamp(char out[14]) { std::memcpy(out, "26010200000000", 14); }

OpenOptions options() {
  OpenOptions o;
  o.stamp = &stamp;
  o.mapped_writes = kestrilo::platform::mapped_writes_chosen();  // KESTRILO_MAPPED_WRITES=1, as the library reads it
  return o;
}

// Builds record n from its number alone, so a probe, a rewrite image and a delete can each be made
// again without reading the file. Every byte that a key covers is set here; the rest stays blank.
Bytes record(std::uint32_t n, std::uint32_t version = 0) {
  Bytes r(kRecord, ' ');
  char buf[64];
  // The product wraps at 32 bits. The multiplier is odd, so different n give different ids, and
  // their key order is scattered against the slot order: n = 1 ends in 9E3779B1, n = 2 in
  // 3C6EF362, which sorts before it. With four blanks the text fills 36 bytes.
  std::snprintf(buf, sizeof buf, "%032X    ", n * 2654435761u);
  std::memcpy(r.data(), buf, 36);
  static const char* kinds[] = {"KAZST2", "KAZSTD", "LINK  "};
  // Three neighbouring numbers share an owner and take the three kinds in turn: 6, 7 and 8 all
  // belong to owner 2, and 7 is its KAZSTD record.
  std::memcpy(r.data() + 36, kinds[n % 3], 6);
  r[42] = 'T';
  std::snprintf(buf, sizeof buf, "OWNER%015u", n / 3);
  std::memcpy(r.data() + 43, buf, 20);
  r[63] = '1';
  r[64] = '0';
  // The remainder keeps the day between 01 and 28, so the text stays a real date. A version one
  // higher moves it by a day or wraps: record 27 goes from day 28 to day 01.
  std::snprintf(buf, sizeof buf, "%08u", 20260101 + (n + version) % 28);
  std::memcpy(r.data() + 81, buf, 8);
  std::snprintf(buf, sizeof buf, "body %u v%u", n, version);
  std::memcpy(r.data() + 97, buf, std::strlen(buf));
  return r;
}

std::string bench_dir() {
  const char* d = std::getenv("KESTRILO_BENCH_DIR");
  return d != nullptr ? d : std::filesystem::temp_directory_path().string();
}

// The pair with `n` records 0..n-1, written in order (record i in slot i),
// built on first use and kept.
std::string pair_of(std::uint32_t n) {
  // Remembers the pairs already checked or built in this process, so the check below runs once per
  // size and later benchmarks get the path at once.
  static std::map<std::uint32_t, std::string> made;
  if (auto it = made.find(n); it != made.end()) return it->second;
  const std::string path = bench_dir() + "/kestrilo-bench-" + std::to_string(n) + ".DAT";
  std::unique_ptr<IndexedFile> f;
  // The existence test has to come first, because file_size throws for a missing file. For 1 000
  // records the length must be 25 128 128 bytes; a pair of another length is built anew.
  bool fresh = !std::filesystem::exists(path) ||
               std::filesystem::file_size(path) != 128 + std::uint64_t{n} * kSlot;
  if (!fresh) {
    // Reuse only a pair that holds exactly records 0..n-1.
    fresh = IndexedFile::open(path, OpenMode::kUpdate, file_spec(), options(), f) != kestrilo::platform::st::kSuccess;
    if (!fresh) {
      Bytes r = record(n - 1);
      Bytes beyond = record(n);
      // The last record must be there, the one after it must not, and the engine's own check must
      // pass. The buffers serve as probes by their key bytes.
      fresh = !f->read(0, r).ok() || f->read(0, beyond).ok() || !f->verify().ok();
      f.reset();
    }
  }
  if (fresh) {
    // Data and index go together, since an index left from an older pair would not fit the new
    // data. Removing a file that does not exist is no error here.
    std::filesystem::remove(path);
    std::filesystem::remove(kestrilo::indexed::index_path_for(path));
    if (!IndexedFile::open(path, OpenMode::kUpdate, file_spec(), options(), f).ok()) std::abort();
    for (std::uint32_t i = 0; i < n; ++i)
      if (!f->write(record(i)).ok()) std::abort();
    f.reset();
  }
  made[n] = path;
  return path;
}

// Gives the caller an open of its own for update. Building and opening happen before the timed
// loops, so they do not count in the results.
std::unique_ptr<IndexedFile> open_pair(std::uint32_t n) {
  std::unique_ptr<IndexedFile> f;
  if (!IndexedFile::open(pair_of(n), OpenMode::kUpdate, file_spec(), options(), f).ok()) std::abort();
  return f;
}

// The seed fixes the sequence, so two benchmarks with the same n and seed visit the same records
// in the same order. Ids may repeat, and with 4 096 draws from 1 000 records they must. n must not
// be zero.
std::vector<std::uint32_t> random_ids(std::uint32_t n, std::size_t count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint32_t> ids(count);
  for (auto& id : ids) id = static_cast<std::uint32_t>(rng() % n);
  return ids;
}

void BM_KeyedRead(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  auto f = open_pair(n);
  const auto ids = random_ids(n, 4096, 1);
  // The probes are made ahead so that formatting a record is not timed.
  std::vector<Bytes> probes;
  for (auto id : ids) probes.push_back(record(id));
  Bytes area(kRecord);
  std::size_t i = 0;
  for (auto _ : state) {
    const Bytes& p = probes[i++ % probes.size()];
    // Key 0 is the first 65 bytes, all that the lookup needs. They are set anew in each pass
    // because the area still holds what the previous read left.
    std::memcpy(area.data(), p.data(), 65);
    if (!f->read(0, area).ok()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(area.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// Uses seed 1 like BM_KeyedRead, so both touch the same slots in the same order and the difference
// between them is the engine's work.
void BM_RawPreadOfASlot(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const int fd = ::open(pair_of(n).c_str(), O_RDONLY);
  const auto ids = random_ids(n, 4096, 1);
  Bytes area(kSlot);
  std::size_t i = 0;
  for (auto _ : state) {
    // kSlot is 64 bits wide, which makes the product 64 bits too: record 99 999 starts at 2 512
    // 775 000, beyond a signed 32-bit number.
    const off_t at = static_cast<off_t>(128 + ids[i++ % ids.size()] * kSlot);
    if (::pread(fd, area.data(), kSlot, at) != static_cast<ssize_t>(kSlot)) state.SkipWithError("pread");
    benchmark::DoNotOptimize(area.data());
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}

void BM_Rewrite(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  auto f = open_pair(n);
  const auto ids = random_ids(n, 4096, 2);
  // The images hold 4 096 * 25 123 bytes, about 103 MB, in exchange for a loop that times nothing
  // but the rewrite.
  std::vector<Bytes> images;
  for (std::size_t j = 0; j < ids.size(); ++j) images.push_back(record(ids[j]));  // same date: key 2 unchanged
  std::size_t i = 0;
  for (auto _ : state) {
    if (!f->rewrite(images[i++ % images.size()]).ok()) state.SkipWithError("rewrite failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RewriteNewDate(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  auto f = open_pair(n);
  const auto ids = random_ids(n, 4096, 3);
  std::uint32_t version = 1;
  std::size_t i = 0;
  std::vector<Bytes> images;
  // Version 1 moves the date by one day, so key 2 has to change its entry while keys 0, 1 and 3
  // keep theirs.
  for (auto id : ids) images.push_back(record(id, version));
  for (auto _ : state) {
    if (!f->rewrite(images[i++ % images.size()]).ok()) state.SkipWithError("rewrite failed");
  }
  state.SetItemsProcessed(state.iterations());
  // Put the dates back so that later runs find the pair as built.
  for (auto id : ids) f->rewrite(record(id));
}

// Every rewrite changes the whole record past its keys, as a state block
// saved anew does: the overwrite in place then writes and journals nearly the
// whole slot. The images alternate per record, so no rewrite is a repeat.
void BM_RewriteNewBody(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  auto f = open_pair(n);
  const auto ids = random_ids(n, 4096, 4);
  std::vector<Bytes> keys;
  for (auto id : ids) keys.push_back(record(id));
  // One flag per record, not per draw: an id that was drawn twice still gets the other filling at
  // each visit.
  std::vector<std::uint8_t> turn(n, 0);
  // The keys end at byte 88, so changing bytes from 97 on leaves the index entries as they are.
  constexpr std::size_t kBody = 97;
  Bytes image(kRecord);
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t j = i++ % ids.size();
    std::memcpy(image.data(), keys[j].data(), kBody);
    // The flag turns before it is tested, so a record's first visit writes 'x' and its second 'y',
    // over 25 026 bytes each time.
    std::memset(image.data() + kBody, (turn[ids[j]] ^= 1) != 0 ? 'x' : 'y', kRecord - kBody);
    if (!f->rewrite(image).ok()) state.SkipWithError("rewrite failed");
  }
  state.SetItemsProcessed(state.iterations());
  // Restores the built contents for later benchmarks and runs; an id that occurs twice is just
  // restored twice.
  for (auto id : ids) f->rewrite(record(id));
}

void BM_RawPwriteOfASlot(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const std::string path = pair_of(n);
  const int fd = ::open(path.c_str(), O_RDWR);
  // Same seed as BM_Rewrite, so these are the first 256 records of its sequence. Fewer are drawn
  // because whole slots are kept in memory.
  const auto ids = random_ids(n, 256, 2);
  // Each slot's present bytes, written back unchanged.
  std::vector<Bytes> images;
  for (auto id : ids) {
    Bytes b(kSlot);
    if (::pread(fd, b.data(), kSlot, static_cast<off_t>(128 + id * kSlot)) != static_cast<ssize_t>(kSlot)) std::abort();
    images.push_back(std::move(b));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t j = i++ % ids.size();
    if (::pwrite(fd, images[j].data(), kSlot, static_cast<off_t>(128 + ids[j] * kSlot)) != static_cast<ssize_t>(kSlot))
      state.SkipWithError("pwrite");
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}

// Writes new records and deletes them again, each timed on its own.
void BM_Write(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  auto f = open_pair(n);
  // Numbers from n + 1 000 000 on lie outside the pair, and their ids differ from those of records
  // 0 to n-1, so no write meets a duplicate key.
  std::uint32_t next = n + 1000000;
  std::vector<std::uint32_t> written;
  for (auto _ : state) {
    if (!f->write(record(next)).ok()) state.SkipWithError("write failed");
    written.push_back(next++);
  }
  state.SetItemsProcessed(state.iterations());
  // Takes the new records out again, outside the timed loop; a record left behind would stay in
  // the kept pair.
  for (auto id : written) f->erase(record(id));
}

void BM_Delete(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  auto f = open_pair(n);
  // Starts a million above BM_Write's numbers; with 3 000 passes each, the two ranges do not meet.
  std::uint32_t next = n + 2000000;
  for (auto _ : state) {
    // Each delete needs a record of its own, so one is built and written while the clock stands
    // still.
    state.PauseTiming();
    const Bytes r = record(next++);
    if (!f->write(r).ok()) state.SkipWithError("write failed");
    state.ResumeTiming();
    if (!f->erase(r).ok()) state.SkipWithError("delete failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_StartAndReadNext(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  auto f = open_pair(n);
  const auto ids = random_ids(n, 4096, 4);
  std::vector<Bytes> probes;
  for (auto id : ids) probes.push_back(record(id));
  Bytes area(kRecord);
  std::size_t i = 0;
  for (auto _ : state) {
    const Bytes& p = probes[i++ % probes.size()];
    // The 21 bytes are the first two components of key 1, class and owner. The start thus finds
    // the owner's first record, not the probe itself: probe 7 leads to record 6, whose kind KAZST2
    // sorts first.
    if (!f->start(1, StartMode::kNotLess, p, 21).ok()) state.SkipWithError("start failed");
    if (!f->read_next(area).ok()) state.SkipWithError("read next failed");
    benchmark::DoNotOptimize(area.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// Open + close as the file handler does them (a close keeps the open for
// the next one), and without the pool of opens.
void BM_OpenClose(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const std::string path = pair_of(n);
  OpenOptions o = options();
  o.pooled = true;
  for (auto _ : state) {
    std::unique_ptr<IndexedFile> f;
    if (!IndexedFile::open(path, OpenMode::kUpdate, file_spec(), o, f).ok()) state.SkipWithError("open");
    f->close();
  }
  // Ends the opens that the pool still keeps, so that none of them outlives this benchmark.
  kestrilo::indexed::close_pooled_opens();
  state.SetItemsProcessed(state.iterations());
}

void BM_OpenCloseUnpooled(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const std::string path = pair_of(n);
  for (auto _ : state) {
    std::unique_ptr<IndexedFile> f;
    if (!IndexedFile::open(path, OpenMode::kUpdate, file_spec(), options(), f).ok()) state.SkipWithError("open");
    f->close();
  }
  state.SetItemsProcessed(state.iterations());
}

// Keyed readers, one open per thread: items per second against one thread.
void BM_KeyedReadThreads(benchmark::State& state) {
  const std::uint32_t n = 10000;
  auto f = open_pair(n);
  // The thread's index goes into the seed, so the threads read different sequences.
  const auto ids = random_ids(n, 4096, 10 + static_cast<std::uint32_t>(state.thread_index()));
  Bytes area(kRecord);
  std::size_t i = 0;
  for (auto _ : state) {
    const Bytes p = record(ids[i++ % ids.size()]);
    std::memcpy(area.data(), p.data(), 65);
    if (!f->read(0, area).ok()) state.SkipWithError("read failed");
  }
  state.SetItemsProcessed(state.iterations());
}

#define SIZES ->Arg(1000)->Arg(10000)->Arg(100000)

BENCHMARK(BM_KeyedRead) SIZES;
BENCHMARK(BM_RawPreadOfASlot) SIZES;
BENCHMARK(BM_Rewrite) SIZES;
BENCHMARK(BM_RewriteNewDate) SIZES;
BENCHMARK(BM_RewriteNewBody) SIZES;
BENCHMARK(BM_RawPwriteOfASlot) SIZES;
// The fixed count limits how far the pair can grow before the clean-up: 3 000 slots are about 75
// MB.
BENCHMARK(BM_Write) SIZES->Iterations(3000);
BENCHMARK(BM_Delete) SIZES->Iterations(3000);
BENCHMARK(BM_StartAndReadNext) SIZES;
BENCHMARK(BM_OpenClose) SIZES;
BENCHMARK(BM_OpenCloseUnpooled) SIZES;
// Wall-clock time is the base of the rate, so the items of four threads can be set against those
// of one.
BENCHMARK(BM_KeyedReadThreads)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
