// Losses of power in the middle of changes, simulated at the file layer.
//
// A run of changes is recorded through the file layer's test seam: every
// write of the pair's files with its bytes, and every sync. The replay keeps
// each file's image as of its last sync and the writes since; a cut, taken
// just before a sync or right after a change was acknowledged, applies a
// chosen subset of those unsynced writes, each whole or torn at 512-byte
// sectors (a prefix of its sectors, or any subset of them), and sometimes
// leaves a file as long as the writes would have made it but with zeros
// where they did not land. That image goes to a directory of its own, which
// is opened (recovery), verified and read: every acknowledged change must be
// there, the change in flight wholly or not at all, and every record one
// image that was written. In region mode the region file is that of the
// moment of the cut, written by a thread that has ended: stale.
//
// The redo log and the record sums beside the pair are recorded and cut
// like the pair's files. Recovery writes the log's changes again and needs
// no rebuild, so the open for input (which never rebuilds) must succeed
// after every cut, and every record must match its sum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "platform/fcd/bytes.h"
#include "platform/indexed/format/fault.h"
#include "platform/indexed/format/format.h"
#include "platform/indexed/sharing/region.h"
#include "platform/indexed/sums/slot_sums.h"
#include "platform/indexed/file/test_pair.h"
#include "platform/indexed/sharing/write_ahead_log.h"
#include "platform/os/file_io.h"

namespace kestrilo::indexed {
namespace {

using namespace testing;
namespace st = platform::st;
using Bytes = std::vector<std::uint8_t>;
using Contents = std::map<std::uint32_t, std::uint32_t>;  // record id -> version

constexpr std::size_t kSector = 512;
// Short records under the state file's keys: 14 entries fill a node, so a
// few dozen records split nodes on every key.
constexpr std::uint32_t kLength = 300;
constexpr int kIndex = 0, kData = 1, kLog = 2, kSums = 3;
constexpr int kFiles = 4;

// Version v of record `id`: every other pair of versions also fills most of
// the record, so that a rewrite goes into another slot, while the others
// are written over the live record in place; the update date (key 2)
// changes with every version.
Bytes record_of(std::uint32_t id, std::uint32_t version) {
  Bytes r = make_record(id, version, kLength);
  if ((version / 2) % 2 == 0) std::fill(r.begin() + 120, r.end() - 1, static_cast<std::uint8_t>('a' + version % 26));
  return r;
}

// --- the recording ------------------------------------------------------------------

struct Write {
  int file;
  std::uint64_t offset;
  Bytes bytes;
};

struct Event {
  enum Kind { kWrite, kSync, kOpBegin, kOpEnd } kind;
  int file = 0;          // kWrite, kSync
  std::size_t item = 0;  // kWrite: the write; kSync, kOpEnd: the region snapshot
};

struct Trace {
  std::vector<Write> writes;
  std::vector<Event> events;
  std::vector<Bytes> regions;      // the region file as each cut point found it
  std::vector<Contents> contents;  // [m]: after the first m operations
  std::vector<std::string> ops;    // [m]: what operation m + 1 was
};

// The seam's view: which of the pair's files a File is (by identity, so
// that every open of either counts), and the events.
struct Recorder {
  std::string paths[kFiles];
  std::string region_path;
  os::FileIdentity ids[kFiles];
  bool known[kFiles] = {false, false, false, false};
  Trace* trace = nullptr;

  int which(const os::File& f) {
    os::FileIdentity id;
    if (f.identity(id) != os::IoResult::kOk) return -1;
    for (int pass = 0; pass < 2; ++pass) {
      for (int i = 0; i < kFiles; ++i)
        if (known[i] && ids[i] == id) return i;
      for (int i = 0; i < kFiles; ++i) known[i] = os::identity_of_path(paths[i].c_str(), ids[i]) == os::IoResult::kOk;
    }
    return -1;
  }
  std::size_t snapshot_region() {
    if (region_path.empty()) return 0;
    trace->regions.push_back(read_bytes(region_path));
    return trace->regions.size() - 1;
  }
};

Recorder* g_recorder = nullptr;

void on_written(const os::File& f, std::uint64_t offset, const void* data, std::size_t length) {
  const int file = g_recorder->which(f);
  if (file < 0) return;
  const auto* p = static_cast<const std::uint8_t*>(data);
  Trace& t = *g_recorder->trace;
  t.writes.push_back({file, offset, Bytes(p, p + length)});
  t.events.push_back({Event::kWrite, file, t.writes.size() - 1});
}

// Before the sync: the moment of a cut, whose region file is as it is now.
int on_sync(const os::File& f) {
  const int file = g_recorder->which(f);
  if (file >= 0) g_recorder->trace->events.push_back({Event::kSync, file, g_recorder->snapshot_region()});
  return 0;
}

// Records every write and sync of the pair at `data_path` into `trace`
// while it lives.
class Recording {
 public:
  Recording(const std::string& data_path, bool region, Trace& trace) {
    rec_.paths[kIndex] = index_path_for(data_path);
    rec_.paths[kData] = data_path;
    rec_.paths[kLog] = log_path_for(data_path);
    rec_.paths[kSums] = sums_path_for(data_path);
    if (region) rec_.region_path = region_path_for(data_path);
    rec_.trace = &trace;
    g_recorder = &rec_;
    os::IoFaults seam;
    seam.written = &on_written;
    seam.sync = &on_sync;
    before_ = os::set_io_faults(seam);
  }
  ~Recording() {
    os::set_io_faults(before_);
    g_recorder = nullptr;
  }
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;
  std::size_t snapshot_region() { return rec_.snapshot_region(); }

 private:
  Recorder rec_;
  os::IoFaults before_;
};

struct RunSetup {
  bool durable = true;
  bool region = false;
  int changes = 150;
  std::uint32_t seed = 1;
  // A second open of the pair that reads no record and closes last: its
  // close, not the writer's, checkpoints the log.
  bool reader_closes_last = false;
};

OpenOptions options_of(const RunSetup& run) {
  OpenOptions o = test_options();
  o.durable = run.durable;
  o.shared_region = run.region;
  return o;
}

FileSpec cut_file_spec() { return state_spec(kLength); }

// Creates the pair, makes `changes` changes (writes, rewrites in place and
// into another slot, deletes; nodes split and merge) and closes it, all on
// a thread of its own that then ends.
Trace record_run(const TempDir& dir, const RunSetup& run) {
  Trace trace;
  const std::string path = dir.file("CUT.DAT");
  Recording rec(path, run.region, trace);
  std::thread worker([&] {
    Contents now;
    auto op = [&](const std::string& what, auto&& body) {
      trace.events.push_back({Event::kOpBegin});
      body();
      trace.events.push_back({Event::kOpEnd, 0, rec.snapshot_region()});
      trace.contents.push_back(now);
      trace.ops.push_back(what);
    };
    trace.contents.push_back(now);
    std::unique_ptr<IndexedFile> file, reader;
    op("open (creating the pair)", [&] {
      ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, cut_file_spec(), options_of(run), file), st::kSuccess);
    });
    if (run.reader_closes_last)
      op("open for input", [&] {
        ASSERT_EQ(IndexedFile::open(path, OpenMode::kInput, cut_file_spec(), options_of(run), reader), st::kSuccess);
      });
    std::mt19937 gen(run.seed);
    std::uint32_t version = 0;
    for (int i = 0; i < run.changes; ++i) {
      // A first burst of new records builds trees of two levels.
      const std::uint32_t id = i < 40 ? static_cast<std::uint32_t>(i) : static_cast<std::uint32_t>(gen() % 60);
      ++version;
      if (now.count(id) == 0) {
        op("write of record " + std::to_string(id), [&] {
          ASSERT_EQ(file->write(record_of(id, version)), st::kSuccess);
          now[id] = version;
        });
      } else if (gen() % 3 == 0) {
        op("delete of record " + std::to_string(id), [&] {
          ASSERT_EQ(file->erase(record_of(id, now[id])), st::kSuccess);
          now.erase(id);
        });
      } else {
        op("rewrite of record " + std::to_string(id), [&] {
          ASSERT_EQ(file->rewrite(record_of(id, version)), st::kSuccess);
          now[id] = version;
        });
      }
    }
    op("close", [&] { file.reset(); });
    if (reader) op("close of the open for input", [&] { reader.reset(); });
  });
  worker.join();
  return trace;
}

// --- the cuts -----------------------------------------------------------------------

struct Image {
  Bytes files[kFiles];
};

void apply(Bytes& file, std::uint64_t offset, const std::uint8_t* data, std::size_t length) {
  if (file.size() < offset + length) file.resize(static_cast<std::size_t>(offset + length), 0);
  std::copy(data, data + length, file.begin() + static_cast<std::ptrdiff_t>(offset));
}

// The pieces of a write that lie in each 512-byte sector of the file.
std::vector<std::pair<std::size_t, std::size_t>> sectors_of(const Write& w) {
  std::vector<std::pair<std::size_t, std::size_t>> pieces;  // [from, to) within the write
  std::size_t from = 0;
  while (from < w.bytes.size()) {
    const std::uint64_t at = w.offset + from;
    const std::size_t to = std::min<std::size_t>(w.bytes.size(), from + (kSector - static_cast<std::size_t>(at % kSector)));
    pieces.emplace_back(from, to);
    from = to;
  }
  return pieces;
}

enum class Fate { kDropped, kWhole, kTorn };

struct Cut {
  Image image;
  std::string how;  // for messages
};

// One cut over the unsynced writes `pending` (in the order written): each
// dropped, whole or torn, as `rng` chooses (variant 0: all dropped,
// variant 1: all whole).
Cut make_cut(const Image& synced, const Trace& t, const std::vector<std::size_t>& pending, int variant,
             std::mt19937& rng) {
  Cut cut{synced, ""};
  std::uint64_t longest[kFiles] = {0, 0, 0, 0};
  for (std::size_t i : pending) {
    const Write& w = t.writes[i];
    longest[w.file] = std::max<std::uint64_t>(longest[w.file], w.offset + w.bytes.size());
    const auto sectors = sectors_of(w);
    Fate fate = variant == 0 ? Fate::kDropped : Fate::kWhole;
    if (variant > 1) {
      const auto r = rng() % 10;
      fate = r < 3 ? Fate::kDropped : r < 7 ? Fate::kWhole : Fate::kTorn;
      if (fate == Fate::kTorn && sectors.size() == 1) fate = rng() % 2 ? Fate::kWhole : Fate::kDropped;
    }
    Bytes& file = cut.image.files[w.file];
    if (fate == Fate::kWhole) {
      apply(file, w.offset, w.bytes.data(), w.bytes.size());
    } else if (fate == Fate::kTorn) {
      // A prefix of its sectors, or any subset of them.
      const bool prefix = rng() % 2 == 0;
      const std::size_t keep = rng() % sectors.size();
      for (std::size_t s = 0; s < sectors.size(); ++s) {
        const bool lands = prefix ? s < keep : rng() % 2 == 0;
        if (lands)
          apply(file, w.offset + sectors[s].first, w.bytes.data() + sectors[s].first,
                sectors[s].second - sectors[s].first);
      }
    }
    cut.how += fate == Fate::kDropped ? "-" : fate == Fate::kWhole ? "W" : "t";
  }
  // The files' lengths reached the disk, their bytes not.
  if (variant > 1 && rng() % 4 == 0)
    for (int f = 0; f < kFiles; ++f)
      if (cut.image.files[f].size() < longest[f]) cut.image.files[f].resize(static_cast<std::size_t>(longest[f]), 0);
  return cut;
}

void put_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The sums image tied to the copy's data file, as it was to the recorded
// one: their header names the data file by its identity (device at 32,
// file number at 40, little-endian). The counter and the entries stay as
// the cut left them.
void put_sums_of_copy(const std::string& sums_path, Bytes sums, const std::string& data_path) {
  std::error_code ec;
  std::filesystem::remove(sums_path, ec);
  if (sums.empty()) return;
  os::FileIdentity copy;
  ASSERT_EQ(os::identity_of_path(data_path.c_str(), copy), os::IoResult::kOk);
  if (sums.size() >= SlotSums::kHeaderBytes)
    for (int i = 0; i < 8; ++i) {
      sums[32 + i] = static_cast<std::uint8_t>(copy.device >> (8 * i));
      sums[40 + i] = static_cast<std::uint8_t>(copy.number >> (8 * i));
    }
  put_file(sums_path, sums);
}

Contents read_all(IndexedFile& file, std::string& torn) {
  Contents c;
  Bytes r(kLength);
  if (file.start(0, StartMode::kNotLess, Bytes(kLength, 0), 0) != st::kSuccess) return c;
  while (file.read_next(r) == st::kSuccess) {
    std::uint32_t id = 0, version = 0;
    if (std::sscanf(reinterpret_cast<const char*>(r.data() + 97), "body %u v%u", &id, &version) != 2 ||
        r != record_of(id, version)) {
      torn = "a record that was never written (half old, half new)";
      continue;
    }
    c[id] = version;
  }
  return c;
}

std::string describe(const Contents& c) {
  std::string s;
  for (const auto& [id, v] : c) s += std::to_string(id) + ":" + std::to_string(v) + " ";
  return s;
}

// The directory the cuts' images are opened in: in memory where the host
// has a memory file system, since thousands of images pass through it.
class ScratchDir {
 public:
  ScratchDir() {
    std::error_code ec;
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "kestrilo-cut-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) tmpl = dir_.path();
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (path_ != dir_.path()) std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (std::filesystem::path(path_) / name).string(); }

 private:
  TempDir dir_;  // when no directory can be made in memory
  std::string path_;
};

// Opens the cut's image as the next user after the loss of power would,
// and says what is wrong with what it finds ("" when nothing).
// With `recovery`, the writes and syncs of the first open (the one that
// rolls back) are recorded there.
std::string check_cut(const ScratchDir& scratch, const RunSetup& run, const Cut& cut, const Bytes* region,
                      const Contents& acknowledged, const Contents* in_flight, Trace* recovery = nullptr) {
  const std::string path = scratch.file("CUT.DAT");
  std::error_code ec;
  std::filesystem::remove(region_path_for(path), ec);
  put_file(path, cut.image.files[kData]);
  put_file(index_path_for(path), cut.image.files[kIndex]);
  put_sums_of_copy(sums_path_for(path), cut.image.files[kSums], path);
  std::filesystem::remove(log_path_for(path), ec);
  if (!cut.image.files[kLog].empty()) put_file(log_path_for(path), cut.image.files[kLog]);
  if (region != nullptr && !region->empty()) put_file(region_path_for(path), *region);
  OpenOptions o = options_of(run);
  {
    // Without a rebuild: the log's changes written again, when due, and the check of a pair left open.
    std::unique_ptr<IndexedFile> file;
    std::optional<Recording> recording;
    if (recovery != nullptr) recording.emplace(path, false, *recovery);
    const FileStatus s = IndexedFile::open(path, OpenMode::kInput, cut_file_spec(), o, file);
    file.reset();
    recording.reset();
    const bool nothing_yet = acknowledged.empty() && s == st::kFileMissing;
    if (!s.ok() && !nothing_yet)
      return "the open for input answers " + std::string(1, char(s.first)) + "/" + std::to_string(s.second) +
             ": " + std::string(last_fault());
  }
  std::unique_ptr<IndexedFile> file;
  const FileStatus s = IndexedFile::open(path, OpenMode::kUpdate, cut_file_spec(), o, file);
  if (!s.ok()) return "the open for update answers " + std::to_string(s.second) + ": " + std::string(last_fault());
  const VerifyReport report = file->verify();
  if (!report.ok()) return "the recovered pair does not verify: " + report.problems.front();
  std::string torn;
  const Contents found = read_all(*file, torn);
  if (!torn.empty()) return torn;
  if (found == acknowledged || (in_flight != nullptr && found == *in_flight)) return "";
  return "records " + describe(found) + "; acknowledged " + describe(acknowledged) +
         (in_flight != nullptr ? "; or with the change in flight " + describe(*in_flight) : "");
}

struct Tally {
  int cuts = 0;
  int cuts_of_recoveries = 0;  // cuts in the middle of a recovery
  std::vector<std::string> failures;
};

// Walks a trace from the images `synced`, keeping each file's image as of
// its last sync and the writes since, and calls
// at_cut(in_flight, region_item, synced, pending, done) just before every
// sync (in flight) and after every acknowledged operation; `done` counts
// the operations acknowledged.
template <class AtCut>
void walk(const Trace& t, Image synced, AtCut&& at_cut) {
  std::vector<std::size_t> pending;  // unsynced writes of both files, in order
  std::size_t done = 0;
  for (const Event& e : t.events) {
    switch (e.kind) {
      case Event::kWrite:
        pending.push_back(e.item);
        break;
      case Event::kSync: {
        at_cut(true, e.item, synced, pending, done);
        std::vector<std::size_t> still;
        for (std::size_t i : pending) {
          const Write& w = t.writes[i];
          if (w.file == e.file) {
            apply(synced.files[w.file], w.offset, w.bytes.data(), w.bytes.size());
          } else {
            still.push_back(i);
          }
        }
        pending.swap(still);
        break;
      }
      case Event::kOpBegin:
        break;
      case Event::kOpEnd:
        ++done;
        at_cut(false, e.item, synced, pending, done);
        break;
    }
  }
  // The end of a trace without operations (a recovery): all of it done.
  if (t.ops.empty()) at_cut(false, 0, synced, pending, done);
}

// Replays the trace, cutting `per_point` times before every sync and after
// every acknowledged operation. Of the cuts in the middle of a change, one in
// `recovery_every` has its recovery recorded and cut in turn, at every sync
// of the roll-back and after it.
Tally replay(const Trace& t, const RunSetup& run, int per_point, int recovery_every, std::uint32_t seed) {
  Tally tally;
  ScratchDir scratch;
  std::mt19937 rng(seed);
  walk(t, Image{}, [&](bool in_flight, std::size_t region_item, const Image& synced,
                       const std::vector<std::size_t>& pending, std::size_t done) {
    const Bytes* region = run.region ? &t.regions[region_item] : nullptr;
    const Contents& acknowledged = t.contents[done];
    const Contents* next = in_flight && done + 1 < t.contents.size() ? &t.contents[done + 1] : nullptr;
    const std::string when = in_flight ? "during " + t.ops[done] : "after " + t.ops[done - 1];
    for (int v = 0; v < per_point && tally.failures.size() < 5; ++v) {
      const Cut cut = make_cut(synced, t, pending, v, rng);
      Trace recovery;
      const bool again = in_flight && static_cast<int>(rng() % recovery_every) == 0;
      const std::string wrong = check_cut(scratch, run, cut, region, acknowledged, next, again ? &recovery : nullptr);
      ++tally.cuts;
      if (!wrong.empty()) {
        tally.failures.push_back(when + ", writes " + cut.how + ": " + wrong);
        continue;
      }
      const bool rolled_back = std::any_of(recovery.events.begin(), recovery.events.end(),
                                           [](const Event& e) { return e.kind == Event::kSync; });
      if (!rolled_back) continue;
      // The power fails again while the next user rolls the change back.
      walk(recovery, cut.image, [&](bool, std::size_t, const Image& synced2, const std::vector<std::size_t>& pending2,
                                    std::size_t) {
        for (int v2 = 0; v2 < 3 && tally.failures.size() < 5; ++v2) {
          const Cut cut2 = make_cut(synced2, recovery, pending2, v2, rng);
          const std::string wrong2 = check_cut(scratch, run, cut2, region, acknowledged, next);
          ++tally.cuts_of_recoveries;
          if (!wrong2.empty())
            tally.failures.push_back(when + ", writes " + cut.how + ", then in its roll-back, writes " + cut2.how +
                                     ": " + wrong2);
        }
      });
    }
  });
  return tally;
}

// What the run's changes did, read from their writes: rewrites written over
// the live record and rewrites into another slot (a whole record written),
// deletes, and changes that took new index nodes (node 0's logical end of
// the index grew: a node split).
struct Kinds {
  int rewrites_in_place = 0, rewrites_elsewhere = 0, deletes = 0, index_growths = 0;
};

Kinds kinds_of(const Trace& t) {
  Kinds k;
  std::size_t op = 0;
  bool whole_slot = false;
  std::uint64_t index_end = 0, end_before = 0;
  for (const Event& e : t.events) {
    if (e.kind == Event::kOpBegin) {
      whole_slot = false;
      end_before = index_end;
    } else if (e.kind == Event::kWrite) {
      const Write& w = t.writes[e.item];
      if (w.file == kData && w.bytes.size() >= kLength) whole_slot = true;  // a slot's record, not runs of it
      if (w.file == kIndex && w.offset == 0 && w.bytes.size() == format::kHeaderBytes)
        index_end = bytes::get_be64(w.bytes.data(), format::kIndexEnd);
    } else if (e.kind == Event::kOpEnd) {
      const std::string& what = t.ops[op++];
      if (what.rfind("rewrite", 0) == 0) ++(whole_slot ? k.rewrites_elsewhere : k.rewrites_in_place);
      if (what.rfind("delete", 0) == 0) ++k.deletes;
      if (end_before != 0 && index_end > end_before) ++k.index_growths;
    }
  }
  return k;
}

class PowerCut : public ::testing::TestWithParam<bool> {};

// A log room of 24 KiB: the run's changes fill it many times over, so that
// cuts fall inside checkpoints too (before each change that no longer fits).
class SmallLogRoom {
 public:
  SmallLogRoom() { WriteAheadLog::set_room_for_tests(24u << 10); }
  ~SmallLogRoom() { WriteAheadLog::set_room_for_tests(0); }
  SmallLogRoom(const SmallLogRoom&) = delete;
  SmallLogRoom& operator=(const SmallLogRoom&) = delete;
};

TEST_P(PowerCut, DurableChangesSurviveThousandsOfCutsWholeOrNotAtAll) {
  SmallLogRoom room;
  RunSetup run;
  run.durable = true;
  run.region = GetParam();
  run.seed = run.region ? 2026122402u : 2026122401u;
  TempDir live;
  const Trace t = record_run(live, run);
  ASSERT_FALSE(HasFatalFailure());
  if (run.region) {
    // The region file as a cut finds it in the middle of a change: seq odd,
    // the writers' lock held by a thread that is gone.
    std::size_t odd = 0;
    for (const Bytes& r : t.regions) {
      std::uint64_t seq = 0;
      if (r.size() >= 72) std::memcpy(&seq, r.data() + 64, sizeof seq);
      odd += seq & 1;
    }
    EXPECT_GT(odd, 0u);
  }
  // Checkpoints within the run: the log's header written again.
  int checkpoints = 0;
  for (const Write& w : t.writes) checkpoints += w.file == kLog && w.offset == 0 ? 1 : 0;
  EXPECT_GE(checkpoints, 5) << "the changes never filled the log's room";
  const Kinds kinds = kinds_of(t);
  EXPECT_GE(kinds.rewrites_in_place, 5);
  EXPECT_GE(kinds.rewrites_elsewhere, 5);
  EXPECT_GE(kinds.deletes, 10);
  EXPECT_GE(kinds.index_growths, 5);
  const Tally tally = replay(t, run, 10, 8, run.seed + 7);
  for (const std::string& f : tally.failures) ADD_FAILURE() << f;
  EXPECT_GE(tally.cuts, 3000);
  EXPECT_GE(tally.cuts_of_recoveries, 100);
}

INSTANTIATE_TEST_SUITE_P(Sharing, PowerCut, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "RegionMode" : "LegacyMode");
                         });

// The last user's close checkpoints the log even when that user never
// read a record: the sums that the other users wrote in place must be on
// disk before the log that holds them is begun again.
TEST(PowerCut, ACheckpointByAnOpenThatReadNoRecordKeepsTheSumsWrittenBeforeIt) {
  SmallLogRoom room;
  RunSetup run;
  run.changes = 60;
  run.reader_closes_last = true;
  run.seed = 2027010301u;
  TempDir live;
  const Trace t = record_run(live, run);
  ASSERT_FALSE(HasFatalFailure());
  std::size_t sums_writes = 0;
  for (const Write& w : t.writes) sums_writes += w.file == kSums ? 1 : 0;
  ASSERT_GT(sums_writes, 0u) << "the run wrote no record sums";
  const Tally tally = replay(t, run, 6, 1000, run.seed + 7);
  for (const std::string& f : tally.failures) ADD_FAILURE() << f;
  EXPECT_GE(tally.cuts, 300);
}

// The test can fail: without the durable mode a change is not synced (only
// checkpoints of the log are), and a cut that keeps every write but those of
// the last acknowledged change loses it.
TEST(PowerCut, WithoutTheDurableModeACutLosesAnAcknowledgedChange) {
  RunSetup run;
  run.durable = false;
  run.changes = 50;
  TempDir live;
  const Trace t = record_run(live, run);
  ASSERT_FALSE(HasFatalFailure());
  // The last change: the writes from its start on are dropped.
  std::size_t begin = 0, ops = 0, last_begin_op = 0;
  for (std::size_t i = 0; i < t.events.size(); ++i)
    if (t.events[i].kind == Event::kOpBegin) {
      ++ops;
      if (ops == t.ops.size() - 1) {  // the change before the close
        begin = i;
        last_begin_op = ops;
      }
    }
  ASSERT_GT(last_begin_op, 0u);
  for (std::size_t i = begin; i < t.events.size() && t.events[i].kind != Event::kOpEnd; ++i)
    ASSERT_NE(t.events[i].kind, Event::kSync) << "a change of the mode that is not durable synced";
  Image nothing;
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < begin; ++i)
    if (t.events[i].kind == Event::kWrite) kept.push_back(t.events[i].item);
  std::mt19937 rng(1);
  const Cut cut = make_cut(nothing, t, kept, 1, rng);
  ScratchDir scratch;
  const std::string wrong = check_cut(scratch, run, cut, nullptr, t.contents[last_begin_op], nullptr);
  EXPECT_NE(wrong, "") << "the last change, " << t.ops[last_begin_op - 1] << ", was acknowledged and lost";
  EXPECT_NE(wrong.find("acknowledged"), std::string::npos) << wrong;
}

}  // namespace
}  // namespace kestrilo::indexed

namespace kestrilo::indexed {
namespace {

int g_syncs_seen = 0;
int g_sync_to_fail = -1;
int fail_chosen_sync(const os::File&) { return g_syncs_seen++ == g_sync_to_fail ? os::kDeviceIoError : 0; }

// A sync that fails is never an acknowledged change: the write answers "30"
// and its change never happened (the log's frames are made void, nothing was
// written in place); either way the pair verifies.
TEST(PowerCut, AFailedSyncOfADurableChangeAnswers30) {
  for (int k = 0;; ++k) {
    SCOPED_TRACE("sync " + std::to_string(k) + " of the write fails");
    TempDir dir;
    const std::string path = dir.file("SYNC.DAT");
    RunSetup run;
    std::unique_ptr<IndexedFile> file;
    ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, cut_file_spec(), options_of(run), file), st::kSuccess);
    ASSERT_EQ(file->write(record_of(1, 1)), st::kSuccess);
    g_syncs_seen = 0;
    g_sync_to_fail = k;
    os::IoFaults faults;
    faults.sync = &fail_chosen_sync;
    const os::IoFaults before = os::set_io_faults(faults);
    const FileStatus s = file->write(record_of(2, 2));
    os::set_io_faults(before);
    const int syncs = g_syncs_seen;
    if (k >= syncs) {
      // Past the change's last sync: it succeeded, after one (the log's).
      EXPECT_EQ(s, st::kSuccess);
      EXPECT_EQ(k, 1);
      break;
    }
    EXPECT_EQ(s, st::kIoError);
    EXPECT_NE(std::string(last_fault()).find("sync of "), std::string::npos) << last_fault();
    file.reset();
    ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, cut_file_spec(), options_of(run), file), st::kSuccess);
    EXPECT_TRUE(file->verify().ok());
    std::string torn;
    const Contents found = read_all(*file, torn);
    EXPECT_EQ(torn, "");
    const Contents without{{1, 1}};
    EXPECT_EQ(found, without);
  }
}

}  // namespace
}  // namespace kestrilo::indexed
