// Region mode: the pair's users meet in its region file (a shared page with
// the seq that readers check; the writers' lock is the kernel's) instead of a
// byte-range lock per operation. The mode switch and its way back, writers
// killed at every write of a change while readers of other processes read on,
// a region file deleted, overwritten, cut short or fed hostile bytes while in
// use, and files beside the pair that are links or another user's.
// The tests that fork, or that change the region file in ways Windows
// refuses while it is mapped (a delete, a cut), run on POSIX hosts only.
#if defined(KESTRILO_POSIX)
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "platform/fcd/bytes.h"
#include "platform/indexed/format/fault.h"
#include "platform/indexed/core/death_plan.h"
#include "platform/indexed/core/pager.h"
#include "platform/indexed/sharing/region.h"
#include "platform/indexed/sums/slot_sums.h"
#include "platform/indexed/sharing/sharing.h"
#include "platform/indexed/file/test_pair.h"
#include "platform/indexed/sharing/write_ahead_log.h"

namespace kestrilo::indexed {
namespace {

using namespace testing;
namespace st = platform::st;
using Bytes = std::vector<std::uint8_t>;

OpenOptions region_options() {
  OpenOptions o = test_options();
  o.shared_region = true;
  return o;
}

std::uint32_t check_value_on_disk(const std::string& path) {
  return bytes::get_be32(read_bytes(index_path_for(path)).data(), 100);
}

std::uint64_t region_seq(const std::string& path) {
  const Bytes page = read_bytes(region_path_for(path));
  std::uint64_t seq = 0;
  if (page.size() >= 72) std::memcpy(&seq, page.data() + 64, 8);
  return seq;
}

// A record as make_record() builds it for its own id and version.
[[maybe_unused]] bool sound(const Bytes& r) {
  std::uint32_t id = 0, version = 0;
  if (std::sscanf(reinterpret_cast<const char*>(r.data() + 97), "body %u v%u", &id, &version) != 2) return false;
  return r == make_record(id, version);
}

TEST(IndexedRegion, TheRegionFileLiesBesideThePairUnderADotAndTheSameExtensionCase) {
  EXPECT_EQ(region_path_for("/d/KESTRILO.DAT"), "/d/.KESTRILO.SHM");
  EXPECT_EQ(region_path_for("/d/state.dat"), "/d/.state.shm");
  EXPECT_EQ(region_path_for("/d.x/STATE"), "/d.x/.STATE.SHM");
  EXPECT_EQ(region_path_for("STATE.DAT"), ".STATE.SHM");
}

// A change tells the ring every place it wrote, however many (up to four
// entries' worth, a request's): a reader behind it by that change, and by a
// small one before it, learns them all, in the order written; a change of
// more places tells "everything".
TEST(IndexedRegion, TheRingTellsEveryPlaceOfAChangeOfMorePlacesThanAnEntryHolds) {
  constexpr std::size_t kEntry = Region::kPlacesPerEntry;
  struct Case {
    std::size_t places;
    std::uint64_t seq_moves;  // 0: the change wrote "everything"
  };
  const Case cases[] = {{1, 2}, {kEntry, 2}, {kEntry + 1, 4}, {17, 4}, {4 * kEntry, 8}, {4 * kEntry + 1, 0}};
  for (const Case& c : cases) {
    TempDir dir;
    Region region;
    const os::FileIdentity dat{1, 2}, idx{1, 3};
    os::File index;
    ASSERT_EQ(os::File::open(dir.file("RING.IDX").c_str(), os::OpenMode::kReadWriteCreate, index), os::IoResult::kOk);
    ASSERT_EQ(region.attach(dir.file(".RING.SHM"), index, dat, idx, true), st::kSuccess);
    const Region::LockResult locked = region.lock();
    ASSERT_TRUE(locked == Region::LockResult::kLocked || locked == Region::LockResult::kMended);
    const std::uint64_t behind = region.seq();
    const std::vector<std::uint64_t> small{7 * 1024};
    region.begin_writes();
    region.end_writes(1, small);
    const std::uint64_t before = region.seq();
    std::vector<std::uint64_t> places;
    for (std::size_t i = 0; i < c.places; ++i) places.push_back(i % 3 == 0 ? (128 + i) | Region::kSlotTag : 1024 * (i + 2));
    region.begin_writes();
    region.end_writes(2, places);
    const std::uint64_t after = region.seq();
    region.unlock();
    EXPECT_EQ(after % 2, 0u) << c.places;
    std::vector<std::uint64_t> told;
    if (c.seq_moves == 0) {
      EXPECT_FALSE(region.places_written(before, after, told)) << c.places;
      continue;
    }
    EXPECT_EQ(after - before, c.seq_moves) << c.places;
    ASSERT_TRUE(region.places_written(before, after, told)) << c.places;
    EXPECT_EQ(told, places) << c.places;
    told.clear();
    ASSERT_TRUE(region.places_written(behind, after, told)) << c.places;
    std::vector<std::uint64_t> both = small;
    both.insert(both.end(), places.begin(), places.end());
    EXPECT_EQ(told, both) << c.places;
  }
}

TEST(IndexedRegion, TheOnlyUserSwitchesThePairToRegionModeAndTheLastUserSwitchesItBack) {
  TempDir dir;
  const std::string path = dir.file("MODE.DAT");
  {
    std::unique_ptr<IndexedFile> legacy;
    ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), test_options(), legacy), st::kSuccess);
  }
  const std::uint32_t legacy_value = check_value_on_disk(path);
  EXPECT_FALSE(std::filesystem::exists(region_path_for(path))) << "an open without the option keeps legacy mode";

  std::unique_ptr<IndexedFile> a, b;
  ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), region_options(), a), st::kSuccess);
  EXPECT_EQ(check_value_on_disk(path), ~legacy_value);
#if defined(KESTRILO_POSIX)
  struct stat region {}, data {};
  ASSERT_EQ(::stat(region_path_for(path).c_str(), &region), 0);
  ASSERT_EQ(::stat(path.c_str(), &data), 0);
  EXPECT_EQ(region.st_mode & 0777, data.st_mode & 0777) << "created with the pair's access";
#endif
  EXPECT_EQ(std::filesystem::file_size(region_path_for(path)), 4096u);

  // An open without the option joins the mode the pair is in.
  ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), test_options(), b), st::kSuccess);
  ASSERT_EQ(b->write(make_record(1)), st::kSuccess);
  const std::uint64_t seq = region_seq(path);
  EXPECT_EQ(seq % 2, 0u);
  EXPECT_GT(seq, 0u) << "the change moved seq";

  // Reads no longer wait for the operation lock: a holder of it does not stop them.
  os::File holder;
  ASSERT_EQ(os::File::open(index_path_for(path).c_str(), os::OpenMode::kReadWrite, holder), os::IoResult::kOk);
  ASSERT_TRUE(sharing::lock_operation(holder, "HOLDER", true).ok());
  auto read = std::async(std::launch::async, [&] {
    Bytes r = make_record(1);
    return a->read(0, r) == st::kSuccess && r == make_record(1);
  });
  const bool finished = read.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  sharing::unlock_operation(holder);
  EXPECT_TRUE(finished) << "a region-mode read waited for the operation lock";
  EXPECT_TRUE(read.get());

  ASSERT_EQ(a->close(), st::kSuccess);
  EXPECT_EQ(check_value_on_disk(path), ~legacy_value) << "b still uses the region";
  ASSERT_EQ(b->close(), st::kSuccess);
  const Bytes node0 = read_bytes(index_path_for(path));
  EXPECT_EQ(bytes::get_be32(node0.data(), 100), legacy_value) << "the last user restores legacy mode";
  EXPECT_EQ(bytes::get_be16(node0.data(), 6), 0) << "closed cleanly";
}

TEST(IndexedRegion, AUserOfTheByteRangeLocksKeepsThePairInLegacyMode) {
  TempDir dir;
  const std::string path = dir.file("KEEP.DAT");
  std::unique_ptr<IndexedFile> legacy, joined;
  ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), test_options(), legacy), st::kSuccess);
  const std::uint32_t legacy_value = check_value_on_disk(path);
  ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), region_options(), joined), st::kSuccess);
  EXPECT_EQ(check_value_on_disk(path), legacy_value) << "not alone: no switch";
  ASSERT_EQ(joined->write(make_record(2)), st::kSuccess);
  Bytes r = make_record(2);
  EXPECT_EQ(legacy->read(0, r), st::kSuccess);
}

TEST(IndexedRegion, ARebuildInRegionModeKeepsThePairInRegionMode) {
  TempDir dir;
  const std::string path = dir.file("REBUILD.DAT");
  std::unique_ptr<IndexedFile> a, b;
  ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), region_options(), a), st::kSuccess);
  const std::uint32_t region_value = check_value_on_disk(path);
  for (std::uint32_t id = 0; id < 30; ++id) ASSERT_EQ(a->write(make_record(id)), st::kSuccess);
  ASSERT_EQ(a->rebuild(), st::kSuccess);
  EXPECT_EQ(check_value_on_disk(path), region_value) << "its users still meet in the region";
  ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), test_options(), b), st::kSuccess);
  ASSERT_EQ(b->write(make_record(30)), st::kSuccess);
  Bytes r = make_record(30);
  EXPECT_EQ(a->read(0, r), st::kSuccess);
  EXPECT_TRUE(a->verify().ok());
  ASSERT_EQ(a->close(), st::kSuccess);
  ASSERT_EQ(b->close(), st::kSuccess);
  EXPECT_EQ(check_value_on_disk(path), ~region_value) << "back to legacy mode after the last user";
}

// --- a read that another user's change meets ------------------------------------------

// The reader's reads of whole records; at the first, another open rewrites
// record g_changed_id (outside the count).
IndexedFile* g_other_user = nullptr;
std::uint32_t g_changed_id = 0;
int g_record_reads = 0;
bool g_counting = false, g_changed = false;

int change_at_first_record_read(const os::File&, std::uint64_t, std::size_t length) {
  if (!g_counting || length < kStateRecord) return 0;
  ++g_record_reads;
  if (!g_changed) {
    g_changed = true;
    g_counting = false;
    EXPECT_EQ(g_other_user->rewrite(make_record(g_changed_id, 2)), st::kSuccess);
    g_counting = true;
  }
  return 0;
}

// A read whose nodes and slot no change wrote stands as read (taken as of
// the seq it started at); one that read what a change wrote is read again.
TEST(IndexedRegion, AReadThatAnotherUsersChangeMetStandsUnlessTheChangeWroteWhatItRead) {
  struct Case {
    std::uint32_t changed;
    int record_reads;
    std::uint32_t version_read;
  };
  for (const Case c : {Case{150, 1, 0}, Case{5, 2, 2}}) {
    SCOPED_TRACE(c.changed);
    TempDir dir;
    const std::string path = dir.file("MET.DAT");
    std::unique_ptr<IndexedFile> writer, reader;
    ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), region_options(), writer), st::kSuccess);
    for (std::uint32_t id = 0; id < 200; ++id) ASSERT_EQ(writer->write(make_record(id)), st::kSuccess);
    ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), region_options(), reader), st::kSuccess);
    g_other_user = writer.get();
    g_changed_id = c.changed;
    g_record_reads = 0;
    g_changed = false;
    g_counting = true;
    os::IoFaults faults;
    faults.read = &change_at_first_record_read;
    const os::IoFaults before = os::set_io_faults(faults);
    Bytes r = make_record(5);
    const FileStatus s = reader->read(0, r);
    os::set_io_faults(before);
    g_counting = false;
    EXPECT_EQ(s, st::kSuccess);
    EXPECT_TRUE(g_changed);
    EXPECT_EQ(g_record_reads, c.record_reads);
    EXPECT_EQ(r, make_record(5, c.version_read));
    // The reader's caches went on from where the read began: the next read
    // sees the change.
    Bytes later = make_record(c.changed);
    ASSERT_EQ(reader->read(0, later), st::kSuccess);
    EXPECT_EQ(later, make_record(c.changed, 2));
    EXPECT_TRUE(reader->verify().ok());
  }
}

// A change that lands while a reader reads node 0 afresh gives the reader a
// node 0 newer than the caches it keeps: such a read must not stand beside
// that change, or the reader keeps a stale node for good.
bool g_node0_armed = false;
int change_at_node0_read(const os::File&, std::uint64_t offset, std::size_t length) {
  if (!g_node0_armed || offset != 0 || length != 241) return 0;
  g_node0_armed = false;
  EXPECT_EQ(g_other_user->erase(make_record(5)), st::kSuccess);
  return 0;
}

TEST(IndexedRegion, AReadWhoseNode0CameFromALaterChangeIsReadAgain) {
  TempDir dir;
  const std::string path = dir.file("LATER.DAT");
  std::unique_ptr<IndexedFile> writer, reader;
  ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), region_options(), writer), st::kSuccess);
  for (std::uint32_t id = 0; id < 200; ++id) ASSERT_EQ(writer->write(make_record(id)), st::kSuccess);
  ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), region_options(), reader), st::kSuccess);
  Bytes r = make_record(5);
  ASSERT_EQ(reader->read(0, r), st::kSuccess);  // caches 5 and the leaf that holds it
  ASSERT_EQ(writer->rewrite(make_record(150, 1)), st::kSuccess);
  // The reader's next read reads node 0 again; record 5 goes meanwhile.
  g_other_user = writer.get();
  g_node0_armed = true;
  os::IoFaults faults;
  faults.read = &change_at_node0_read;
  const os::IoFaults before = os::set_io_faults(faults);
  r = make_record(100);
  const FileStatus s = reader->read(0, r);
  os::set_io_faults(before);
  ASSERT_FALSE(g_node0_armed) << "the change ran";
  EXPECT_EQ(s, st::kSuccess);
  EXPECT_EQ(r, make_record(100));
  r = make_record(5);
  EXPECT_EQ(reader->read(0, r), st::kNotFound) << "the reader still holds 5 as it was before the delete";
  EXPECT_TRUE(reader->verify().ok());
}

#if defined(KESTRILO_POSIX)
// --- writers killed while readers of other processes read ---------------------------

constexpr std::uint32_t kChanging = 10;  // ids 0..9: the writer changes some of them
constexpr std::uint32_t kRecords = 40;   // ids 10..39: never changed, always found
constexpr std::uint32_t kChurned = 50;   // ids 40..49: rewritten all the time, always found
constexpr std::uint32_t kToggled = 60;   // ids 50..59: written and deleted all the time

struct ReaderBoard {
  std::atomic<int> stop;
  std::atomic<int> failed;
  std::atomic<long> passes;
  std::atomic<int> frames_written;  // the dying writer's change reached the log (before its death)
  char why[200];
};

// The writer's hook: notes the write of the change's frames to the log (a
// write of file 3 past the log's header), then dies as planned.
ReaderBoard* g_writer_board = nullptr;
void note_frames_then_die(int number, int file, std::uint64_t offset, const void* data, std::size_t length) {
  if (number < death_plan().at_write && file == 3 && offset >= WriteAheadLog::kHeaderBytes)
    g_writer_board->frames_written.store(1);
  die_at_planned_write(number, file, offset, data, length);
}

[[noreturn]] void reader_loop(const std::string& path, ReaderBoard* board) {
  auto fail = [&](const std::string& why) {
    if (board->failed.exchange(1) == 0) std::snprintf(board->why, sizeof board->why, "%s", why.c_str());
    _exit(1);
  };
  std::unique_ptr<IndexedFile> file;
  if (IndexedFile::open(path, OpenMode::kUpdate, state_spec(), region_options(), file) != st::kSuccess)
    fail("reader: open failed: " + std::string(last_fault()));
  Bytes r(kStateRecord);
  while (board->stop.load() == 0) {
    for (std::uint32_t id = 0; id < kToggled; ++id) {
      r = make_record(id);
      const FileStatus s = file->read(0, r);
      if (id >= kRecords && id < kChurned && s != st::kSuccess)
        fail("reader: record " + std::to_string(id) + " always there, read as " + std::to_string(s.first) + "/" +
             std::to_string(s.second) + " " + std::string(last_fault()));
      if (id >= kChurned && s != st::kSuccess && s != st::kNotFound)
        fail("reader: record " + std::to_string(id) + ": status " + std::to_string(s.first) + "/" +
             std::to_string(s.second) + " " + std::string(last_fault()));
      if (id >= kChanging && id < kRecords && (s != st::kSuccess || r != make_record(id)))
        fail("reader: record " + std::to_string(id) + " never changed, read as " + std::to_string(s.first) + "/" +
             std::to_string(s.second) + " " + std::string(last_fault()));
      if (id < kChanging && s != st::kSuccess && s != st::kNotFound)
        fail("reader: record " + std::to_string(id) + ": status " + std::to_string(s.first) + "/" +
             std::to_string(s.second) + " " + std::string(last_fault()));
      if (s.ok() && !sound(r)) fail("reader: record " + std::to_string(id) + " half old and half new");
    }
    // A scan in the date key meets every record that never changed.
    std::uint32_t stable = 0;
    FileStatus s = file->start(2, StartMode::kNotLess, Bytes(kStateRecord, 0), 0);
    while (s.ok() && (s = file->read_next(r)).ok()) {
      if (!sound(r)) fail("reader: scan met a record half old and half new");
      std::uint32_t id = 0, version = 0;
      std::sscanf(reinterpret_cast<const char*>(r.data() + 97), "body %u v%u", &id, &version);
      if (id >= kChanging && id < kRecords) ++stable;
    }
    if (s != st::kAtEnd && s != st::kNotFound) fail("reader: scan ended with " + std::string(last_fault()));
    if (stable != kRecords - kChanging) fail("reader: scan met " + std::to_string(stable) + " unchanged records");
    board->passes.fetch_add(1);
  }
  file->close();
  _exit(0);
}

// Rewrites ids 40..49 in place and writes and deletes ids 50..59, without
// pause, so that readers keep meeting changes under way.
[[noreturn]] void churn_loop(const std::string& path, ReaderBoard* board) {
  std::unique_ptr<IndexedFile> file;
  if (IndexedFile::open(path, OpenMode::kUpdate, state_spec(), region_options(), file) != st::kSuccess) _exit(2);
  for (std::uint32_t round = 1; board->stop.load() == 0; ++round) {
    const std::uint32_t id = kRecords + round % (kChurned - kRecords);
    const std::uint32_t toggled = kChurned + round % (kToggled - kChurned);
    if (!file->rewrite(make_record(id, round)).ok()) _exit(5);
    const FileStatus s = (round / (kToggled - kChurned)) % 2 == 0 ? file->write(make_record(toggled))
                                                                    : file->erase(make_record(toggled));
    if (!s.ok() && s != st::kDuplicateKey && s != st::kNotFound) _exit(6);
  }
  file->close();
  _exit(0);
}


using Contents = std::map<std::uint32_t, std::uint32_t>;  // id -> version

Contents changing_records(IndexedFile& file) {
  Contents c;
  for (std::uint32_t id = 0; id < kChanging; ++id) {
    Bytes r = make_record(id);
    const FileStatus s = file.read(0, r);
    EXPECT_TRUE(s == st::kSuccess || s == st::kNotFound) << last_fault();
    if (!s.ok()) continue;
    EXPECT_TRUE(sound(r)) << "record " << id;
    std::uint32_t got = 0, version = 0;
    std::sscanf(reinterpret_cast<const char*>(r.data() + 97), "body %u v%u", &got, &version);
    c[id] = version;
  }
  return c;
}

TEST(IndexedRegion, AWriterKilledAtAnyWriteWhileReadersReadLosesNothingAndNoReaderSeesHalfAChange) {
  TempDir dir;
  const std::string path = dir.file("SEQ.DAT");
  std::unique_ptr<IndexedFile> keeper;  // keeps the pair in region mode throughout
  ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), region_options(), keeper), st::kSuccess);
  for (std::uint32_t id = 0; id < kChurned; ++id) {
    if (id == 8) continue;
    ASSERT_EQ(keeper->write(make_record(id)), st::kSuccess);
  }
  ASSERT_NE(check_value_on_disk(path), 0u);

  void* mem = ::mmap(nullptr, sizeof(ReaderBoard), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* board = new (mem) ReaderBoard{};
  std::vector<pid_t> readers;
  pid_t churn = -1;
  // Whatever ends the test, the readers and the churn end with it.
  struct Stop {
    ReaderBoard* board;
    std::vector<pid_t>& readers;
    pid_t& churn;
    ~Stop() {
      board->stop = 1;
      for (pid_t pid : readers) ::kill(pid, SIGKILL);
      if (churn > 0) ::kill(churn, SIGKILL);
      for (pid_t pid : readers) ::waitpid(pid, nullptr, 0);
      if (churn > 0) ::waitpid(churn, nullptr, 0);
      ::munmap(board, sizeof(ReaderBoard));
    }
  } stop_children{board, readers, churn};
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) reader_loop(path, board);
    readers.push_back(pid);
  }
  churn = ::fork();
  ASSERT_GE(churn, 0);
  if (churn == 0) churn_loop(path, board);

  Contents contents = changing_records(*keeper);
  enum class Kind { kRewriteInPlace, kToggle8, kToggle3 };
  int deaths_with_readers_first = 0;
  for (Kind kind : {Kind::kRewriteInPlace, Kind::kToggle8, Kind::kToggle3}) {
    int complete_after = -1;
    for (int k = 0; complete_after < 0 && k < 64 && board->failed.load() == 0; ++k) {
      for (bool torn : {false, true}) {
        const std::uint32_t id = kind == Kind::kRewriteInPlace ? 5 : kind == Kind::kToggle8 ? 8 : 3;
        const bool present = contents.count(id) != 0;
        const std::uint32_t version = present ? contents[id] + 1 : 0;
        Contents after = contents;
        if (kind == Kind::kRewriteInPlace) {
          after[id] = version;
        } else if (present) {
          after.erase(id);
        } else {
          after[id] = 0;
        }
        death_plan() = {k, torn, index_path_for(path), path, sums_path_for(path)};
        board->frames_written.store(0);
        const pid_t writer = ::fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
          std::unique_ptr<IndexedFile> f;
          if (IndexedFile::open(path, OpenMode::kUpdate, state_spec(), region_options(), f) != st::kSuccess) _exit(2);
          g_writer_board = board;
          set_commit_write_hook(&note_frames_then_die);
          FileStatus s = kind == Kind::kRewriteInPlace ? f->rewrite(make_record(id, version))
                         : present                       ? f->erase(make_record(id))
                                                         : f->write(make_record(id));
          _exit(s.ok() ? 1 : 4);  // every write done
        }
        int status = 0;
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        ASSERT_TRUE(WIFEXITED(status));
        const int code = WEXITSTATUS(status);
        ASSERT_TRUE(code == 0 || code == 1) << "write " << k << ": writer status " << code;
        if (code == 0) {
          // The writer died with seq odd. Let the other processes meet its
          // lock first: each reader completes a whole pass begun after the
          // death; a seq even by then was made so by a reader or the churn.
          const long passes = board->passes.load();
          for (int i = 0; i < 5000 && board->passes.load() < passes + 4 && board->failed.load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          if (region_seq(path) % 2 == 0) ++deaths_with_readers_first;
        }
        const Contents found = changing_records(*keeper);
        if (code == 1) {
          complete_after = k;
          ASSERT_EQ(found, after) << "write " << k << ": the change took place";
        } else if (board->frames_written.load() == 0) {
          // Before or in the write of its frames (a checkpoint may come first).
          ASSERT_EQ(found, contents) << "write " << k << (torn ? " (torn)" : "") << ": died before the log held it";
        } else {
          ASSERT_EQ(found, after) << "write " << k << (torn ? " (torn)" : "") << ": died after the log's write";
        }
        contents = found;
        const VerifyReport report = keeper->verify();
        ASSERT_TRUE(report.ok()) << "write " << k << (torn ? " torn: " : ": ") << report.problems.front();
        ASSERT_EQ(board->failed.load(), 0) << board->why;
      }
    }
    EXPECT_GE(complete_after, 3) << "a change writes log, slot or nodes, and node 0";
  }
  board->stop = 1;
  int churn_status = 0;
  ASSERT_EQ(::waitpid(churn, &churn_status, 0), churn);
  churn = -1;
  EXPECT_TRUE(WIFEXITED(churn_status) && WEXITSTATUS(churn_status) == 0) << WEXITSTATUS(churn_status);
  for (pid_t pid : readers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << board->why;
  }
  readers.clear();
  EXPECT_GT(board->passes.load(), 0);
  EXPECT_GT(deaths_with_readers_first, 0) << "no other process ever met a dead writer's lock first";
  RecordProperty("deaths_with_readers_first", deaths_with_readers_first);
}

TEST(IndexedRegion, AWriterThatDiesHoldingTheLockIsFinishedByTheNextUserBeforeItReads) {
  TempDir dir;
  const std::string path = dir.file("DEAD.DAT");
  std::unique_ptr<IndexedFile> a;
  ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), region_options(), a), st::kSuccess);
  for (std::uint32_t id = 0; id < 20; ++id) ASSERT_EQ(a->write(make_record(id)), st::kSuccess);
  const Bytes data_before = read_bytes(path);
  // Dies after the log (region mode sets no mark) and the record sums
  // (entries, header), half way through the record's bytes.
  death_plan() = {3, true, index_path_for(path), path, sums_path_for(path)};
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::unique_ptr<IndexedFile> f;
    if (IndexedFile::open(path, OpenMode::kUpdate, state_spec(), region_options(), f) != st::kSuccess) _exit(2);
    set_commit_write_hook(&die_at_planned_write);
    _exit(f->rewrite(make_record(5, 1)).ok() ? 1 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const Bytes node0_then = read_bytes(index_path_for(path));
  ASSERT_EQ(node0_then[232], 0) << "region mode: seq odd alone tells that the change is in flight";
  ASSERT_NE(read_bytes(path), data_before) << "the writer died with the record half written";
  ASSERT_EQ(region_seq(path) % 2, 1u) << "and seq odd";
  Bytes r = make_record(5);
  ASSERT_EQ(a->read(0, r), st::kSuccess);
  EXPECT_EQ(r, make_record(5, 1)) << "the dead writer's change is written whole from the log first";
  EXPECT_EQ(region_seq(path) % 2, 0u);
  ASSERT_EQ(a->rewrite(make_record(5, 2)), st::kSuccess) << "the lock is usable again";
  EXPECT_TRUE(a->verify().ok());
}

// A process that changed the pair in region mode and died without closing
// (its last act `last`), leaving the pair in region mode to the next opener.
template <class Last>
void die_in_region_mode(const std::string& path, Last last, int at_write = -1, bool torn = false) {
  death_plan() = {at_write, torn, index_path_for(path), path, sums_path_for(path)};
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::unique_ptr<IndexedFile> f;
    if (IndexedFile::open(path, OpenMode::kUpdate, state_spec(), region_options(), f) != st::kSuccess) _exit(2);
    last(*f);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
  ASSERT_NE(check_value_on_disk(path), 0u);
}

TEST(IndexedRegion, TheOnlyUserFinishesAChangeInFlightFromTheLogEvenWithTheRegionFileGone) {
  for (bool region_file_deleted : {false, true}) {
    TempDir dir;
    const std::string path = dir.file("GONE.DAT");
    die_in_region_mode(path, [](IndexedFile& f) {
      for (std::uint32_t id = 0; id < 20; ++id)
        if (f.write(make_record(id)) != st::kSuccess) _exit(3);
      set_commit_write_hook(&die_at_planned_write);
      if (!f.rewrite(make_record(5, 1)).ok()) _exit(3);
      _exit(4);  // not reached: dies at the record's first run of bytes
    }, 1, true);
    ASSERT_EQ(region_seq(path) % 2, 1u) << "the writer died inside its change";
    if (region_file_deleted) {
      ASSERT_TRUE(std::filesystem::remove(region_path_for(path)));
    }
    std::unique_ptr<IndexedFile> f;
    ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), region_options(), f), st::kSuccess);
    Bytes r = make_record(5);
    ASSERT_EQ(f->read(0, r), st::kSuccess);
    EXPECT_EQ(r, make_record(5, 1)) << (region_file_deleted ? "region file deleted: " : "") << "written from the log";
    EXPECT_TRUE(f->verify().ok());
  }
}

TEST(IndexedRegion, AChangeOfTheLogThatEndedIsNeverWrittenAgainOverALaterOne) {
  TempDir dir;
  const std::string path = dir.file("STALE.DAT");
  // A user whose log holds an older change of record 5 after later ones
  // (frames of the log's use before its last checkpoint, as a copy of the
  // file then), and that ends without closing.
  die_in_region_mode(path, [&path](IndexedFile& f) {
    for (std::uint32_t id = 0; id < 20; ++id)
      if (f.write(make_record(id)) != st::kSuccess) _exit(3);
    if (f.rewrite(make_record(5, 1)) != st::kSuccess) _exit(3);
    const Bytes older = read_bytes(log_path_for(path));
    if (f.rebuild() != st::kSuccess) _exit(3);  // a checkpoint: the log begins again
    if (f.rewrite(make_record(5, 2)) != st::kSuccess || f.rewrite(make_record(6, 1)) != st::kSuccess) _exit(3);
    const Bytes now = read_bytes(log_path_for(path));
    // The old frames past the new ones, whole.
    const std::size_t used = static_cast<std::size_t>(bytes::get_be32(read_bytes(index_path_for(path)).data(), 237));
    if (used >= older.size()) _exit(5);
    write_bytes(log_path_for(path), used, Bytes(older.begin() + static_cast<std::ptrdiff_t>(used), older.end()));
    (void)now;
  });
  std::unique_ptr<IndexedFile> f;
  ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), region_options(), f), st::kSuccess);
  Bytes r = make_record(5);
  ASSERT_EQ(f->read(0, r), st::kSuccess);
  EXPECT_EQ(r, make_record(5, 2));
  r = make_record(6);
  ASSERT_EQ(f->read(0, r), st::kSuccess);
  EXPECT_EQ(r, make_record(6, 1));
  EXPECT_TRUE(f->verify().ok());
}

TEST(IndexedRegion, AChangeOfTheLogThatEndedStandsBesideALaterOneInFlightThatIsFinished) {
  TempDir dir;
  const std::string path = dir.file("LATER.DAT");
  std::unique_ptr<IndexedFile> keeper;  // keeps the pair in region mode throughout
  ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), region_options(), keeper), st::kSuccess);
  for (std::uint32_t id = 0; id < 14; ++id) ASSERT_EQ(keeper->write(make_record(id)), st::kSuccess);
  ASSERT_EQ(keeper->rewrite(make_record(5, 1)), st::kSuccess);
  const std::uint64_t end = bytes::get_be64(read_bytes(index_path_for(path)).data(), 120);

  // The fifteenth record splits two roots: the change takes nodes from node
  // 0's end on. It dies before node 0, the roots already written.
  death_plan() = {3, false, index_path_for(path), path, sums_path_for(path)};
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::unique_ptr<IndexedFile> f;
    if (IndexedFile::open(path, OpenMode::kUpdate, state_spec(), region_options(), f) != st::kSuccess) _exit(2);
    set_commit_write_hook(&die_at_planned_write);
    _exit(f->write(make_record(100)).ok() ? 1 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
  ASSERT_EQ(region_seq(path) % 2, 1u) << "the writer died inside its change";
  ASSERT_EQ(bytes::get_be64(read_bytes(index_path_for(path)).data(), 120), end) << "node 0 as the rewrite left it";

  Bytes r = make_record(5);
  ASSERT_EQ(keeper->read(0, r), st::kSuccess);
  EXPECT_EQ(r, make_record(5, 1));
  r = make_record(100);
  EXPECT_EQ(keeper->read(0, r), st::kSuccess) << "the dead change is finished";
  EXPECT_EQ(r, make_record(100));
  const VerifyReport report = keeper->verify();
  EXPECT_TRUE(report.ok()) << report.problems.front();
}

// --- the region file spoilt while users run -------------------------------------------

// Runs `body` in a child process and tells how it ended: "ok", "failed"
// (body returned false), "signal N" (a crash) or "hung" (still at work after
// the watchdog's seconds: a wait without a limit).
template <class Body>
std::string in_child(Body body, unsigned watchdog_seconds = 20) {
  const pid_t pid = ::fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    ::alarm(watchdog_seconds);
    _exit(body() ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return "lost";
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGALRM ? "hung" : "signal " + std::to_string(WTERMSIG(status));
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "ok" : "failed";
}

// Writes record `id` and reads back every record of `ids` as written.
bool writes_and_reads(IndexedFile& f, std::uint32_t id, std::initializer_list<std::uint32_t> ids) {
  if (f.write(make_record(id)) != st::kSuccess) return false;
  for (std::uint32_t other : ids) {
    Bytes r = make_record(other);
    if (f.read(0, r) != st::kSuccess || r != make_record(other)) return false;
  }
  return true;
}

TEST(IndexedRegion, ARegionFileDeletedOverwrittenOrCutShortWhileInUseIsMendedAndItsUsersGoOnTogether) {
  enum class Harm { kDeleted, kOverwritten, kCutShort };
  for (Harm harm : {Harm::kDeleted, Harm::kOverwritten, Harm::kCutShort}) {
    SCOPED_TRACE(static_cast<int>(harm));
    TempDir dir;
    const std::string path = dir.file("HARM.DAT");
    const std::string region = region_path_for(path);
    std::unique_ptr<IndexedFile> a, b;
    ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), region_options(), a), st::kSuccess);
    for (std::uint32_t id = 0; id < 10; ++id) ASSERT_EQ(a->write(make_record(id)), st::kSuccess);
    switch (harm) {
      case Harm::kDeleted: std::filesystem::remove(region); break;
      case Harm::kOverwritten: write_bytes(region, 0, Bytes(4096, 0x5A)); break;
      case Harm::kCutShort: std::filesystem::resize_file(region, 0); break;
    }
    // Another opener meets a's writers under the writers' lock, which no
    // page holds: both go on, each seeing the other's changes.
    ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), region_options(), b), st::kSuccess)
        << last_fault();
    EXPECT_TRUE(writes_and_reads(*b, 10, {0, 9, 10}));
    EXPECT_TRUE(writes_and_reads(*a, 11, {0, 10, 11})) << last_fault();
    EXPECT_TRUE(writes_and_reads(*b, 12, {11, 12}));
    EXPECT_EQ(file_size(region), 4096u);
    ASSERT_EQ(a->close(), st::kSuccess);
    EXPECT_TRUE(b->verify().ok());
    ASSERT_EQ(b->close(), st::kSuccess);
  }
}

// A page cut short behind its users is made whole again before they touch
// it: by the next change's writers' lock, and by the next open (a request)
// of a parked open.
TEST(IndexedRegion, ARegionFileCutShortBeforeItsUserTouchesItAgainEndsNoProcess) {
  TempDir dir;
  const std::string path = dir.file("CUT.DAT");
  OpenOptions pooled = region_options();
  pooled.pooled = true;
  const std::string outcome = in_child([&] {
    std::unique_ptr<IndexedFile> a;
    if (IndexedFile::open(path, OpenMode::kUpdate, state_spec(), region_options(), a) != st::kSuccess) return false;
    if (a->write(make_record(1)) != st::kSuccess) return false;
    std::filesystem::resize_file(region_path_for(path), 0);
    if (!writes_and_reads(*a, 2, {1, 2})) return false;  // SIGBUS here without the size check
    if (a->close() != st::kSuccess) return false;
    for (std::uint32_t round = 0; round < 3; ++round) {
      // Parked between the requests, cut short meanwhile: after a request
      // that changed the pair, and after ones that only read (whose look at
      // the file no lock took for its own).
      if (IndexedFile::open(path, OpenMode::kUpdate, state_spec(), pooled, a) != st::kSuccess) return false;
      if (round >= 1) {
        Bytes r = make_record(3);
        if (a->read(0, r) != st::kSuccess || r != make_record(3)) return false;  // SIGBUS here without the check
      } else if (!writes_and_reads(*a, 3, {1, 2, 3})) {
        return false;
      }
      if (a->close() != st::kSuccess) return false;
      std::filesystem::resize_file(region_path_for(path), round == 1 ? 100 : 0);
    }
    if (IndexedFile::open(path, OpenMode::kUpdate, state_spec(), pooled, a) != st::kSuccess) return false;
    const bool sound = writes_and_reads(*a, 4, {1, 2, 3, 4}) && a->verify().ok();
    return a->close(true) == st::kSuccess && sound;
  });
  EXPECT_EQ(outcome, "ok");
}

// Another user who can write the region file writes what they like into it
// while the pair is in use, the writers' lock held or not: no user crashes,
// waits without end or lets two writers in, and nothing acknowledged is lost.
TEST(IndexedRegion, APageFedGarbageZerosPlantedValuesOrAHeldLockWordHarmsNoUser) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> spoil;
  };
  auto put64 = [](Bytes& page, std::size_t at, std::uint64_t v) { std::memcpy(page.data() + at, &v, 8); };
  const std::vector<Case> cases = {
      {"garbage", [](Bytes& page) {
         std::uint32_t x = 12345;
         for (auto& b : page) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
       }},
      {"zeros", [](Bytes& page) { std::fill(page.begin(), page.end(), 0); }},
      // Where an earlier build kept its mutex: a held lock word with a dead
      // owner, and robust-list links that point into the process.
      {"held lock word", [&](Bytes& page) {
         put64(page, 128, 1);
         put64(page, 136, 0x7FFFFFFFull);
       }},
      {"planted pointers", [&](Bytes& page) {
         for (std::size_t at = 128; at < 256; at += 8) put64(page, at, 0x00007FFF00001000ull + at);
       }},
      {"seq odd", [&](Bytes& page) { put64(page, 64, 12345); }},
      {"ring of lies", [&](Bytes& page) {
         for (std::size_t at = 256; at + 16 <= page.size(); at += 128) {
           put64(page, at, ~0ull - at);
           put64(page, at + 8, 1ull << 40);
         }
       }},
      {"one header byte", [](Bytes& page) { page[20] ^= 0x01; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("HOSTILE.DAT");
    // All of it watched: a wait without a limit, in any user, fails the case.
    const std::string outcome = in_child([&] {
      std::unique_ptr<IndexedFile> a;
      if (IndexedFile::open(path, OpenMode::kUpdate, state_spec(), region_options(), a) != st::kSuccess) return false;
      for (std::uint32_t id = 0; id < 8; ++id)
        if (a->write(make_record(id)) != st::kSuccess) return false;
      Bytes page = read_bytes(region_path_for(path));
      if (page.size() != 4096u) return false;
      c.spoil(page);
      write_bytes(region_path_for(path), 0, page);
      // Another process joins and changes the pair beside a.
      const std::string other = in_child([&] {
        std::unique_ptr<IndexedFile> b;
        if (IndexedFile::open(path, OpenMode::kUpdate, state_spec(), region_options(), b) != st::kSuccess)
          return false;
        return writes_and_reads(*b, 100, {0, 7, 100}) && b->close() == st::kSuccess;
      });
      if (other != "ok") return false;
      return writes_and_reads(*a, 8, {0, 7, 8, 100}) && a->verify().ok() && a->close() == st::kSuccess;
    });
    EXPECT_EQ(outcome, "ok");
  }
}

#endif  // KESTRILO_POSIX

TEST(IndexedRegion, TheWritersLockIsTheKernelsAndNothingWrittenInThePageGivesItAwayOrHangsAWaiter) {
  TempDir dir;
  const std::string path = dir.file("LOCK.DAT");
  std::unique_ptr<IndexedFile> keeper;
  ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), region_options(), keeper), st::kSuccess);
  os::File idx1, idx2;
  ASSERT_EQ(os::File::open(index_path_for(path).c_str(), os::OpenMode::kReadWrite, idx1), os::IoResult::kOk);
  ASSERT_EQ(os::File::open(index_path_for(path).c_str(), os::OpenMode::kReadWrite, idx2), os::IoResult::kOk);
  os::FileIdentity dat_id, idx_id;
  {
    os::File dat;
    ASSERT_EQ(os::File::open(path.c_str(), os::OpenMode::kReadOnly, dat), os::IoResult::kOk);
    ASSERT_EQ(dat.identity(dat_id), os::IoResult::kOk);
    ASSERT_EQ(idx1.identity(idx_id), os::IoResult::kOk);
  }
  Region one, two;
  ASSERT_TRUE(one.attach(region_path_for(path), idx1, dat_id, idx_id, false).ok()) << last_fault();
  ASSERT_TRUE(two.attach(region_path_for(path), idx2, dat_id, idx_id, false).ok()) << last_fault();
  ASSERT_EQ(one.lock(), Region::LockResult::kLocked);
  // The whole page cleared while held: the lock stays with its holder.
  write_bytes(region_path_for(path), 0, Bytes(4096, 0));
  EXPECT_EQ(two.lock(std::chrono::milliseconds(20)), Region::LockResult::kBusy) << "a waiter's wait has its limit";
  one.unlock();
  EXPECT_EQ(two.lock(std::chrono::milliseconds(20)), Region::LockResult::kMended) << "the header written again";
  EXPECT_TRUE(two.belongs_to(dat_id, idx_id));
  EXPECT_EQ(one.lock(std::chrono::milliseconds(20)), Region::LockResult::kBusy);
  two.unlock();
  EXPECT_EQ(one.lock(std::chrono::milliseconds(20)), Region::LockResult::kLocked);
  one.unlock();
}

#if defined(KESTRILO_POSIX)
// --- files beside the pair that are not what they should be ---------------------------

TEST(IndexedRegion, ASideFileThatIsALinkOrNoPlainFileIsReportedByNameAndNeverUsed) {
  struct Case {
    const char* side;
    bool link;  // else a directory
  };
  for (const Case c : {Case{"SHM", true}, Case{"SUM", true}, Case{"SHM", false}, Case{"SUM", false}}) {
    SCOPED_TRACE(std::string(c.side) + (c.link ? " link" : " directory"));
    TempDir dir, elsewhere;
    const std::string path = dir.file("LINKED.DAT");
    const std::string side = std::string(c.side) == "SHM" ? region_path_for(path) : sums_path_for(path);
    {
      std::unique_ptr<IndexedFile> create;
      ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), test_options(), create), st::kSuccess);
    }
    std::filesystem::remove(side);
    const std::string target = elsewhere.file("victim");
    std::ofstream(target, std::ios::binary) << std::string(16, 'v');
    ::chmod(target.c_str(), 0666);
    if (c.link) {
      std::filesystem::create_symlink(target, side);
    } else {
      std::filesystem::create_directory(side);
    }
    OpenOptions o = region_options();
    o.record_sums = true;
    std::unique_ptr<IndexedFile> f;
    EXPECT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), o, f), st::kNotPermitted);
    const std::string fault(last_fault());
    EXPECT_NE(fault.find(file_name_of(side)), std::string::npos) << fault;
    EXPECT_NE(fault.find(c.link ? "a symbolic link" : "not a plain file"), std::string::npos) << fault;
    EXPECT_EQ(read_bytes(target), Bytes(16, 'v')) << "the target untouched";
    EXPECT_EQ(std::filesystem::is_symlink(side), c.link) << "left where it was";
  }
}

// Another user's file is used only when that user shares the pair's group
// and the file has exactly the pair's access bits (as this library makes
// it for any user of the group).
TEST(IndexedRegion, ASideFileOfAnotherOwnerIsReportedByNameAndNeverUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give a file to another user";
  struct Case {
    const char* side;
    bool own_group;
    mode_t mode;
    bool used;
  };
  for (const Case c : {Case{"SHM", false, 0600, false}, Case{"SUM", false, 0600, false},
                       Case{"SHM", false, 0660, false}, Case{"SHM", true, 0600, false},
                       Case{"SHM", true, 0660, true}, Case{"SUM", true, 0660, true}}) {
    SCOPED_TRACE(std::string(c.side) + (c.own_group ? " pair's group " : " other group ") + std::to_string(c.mode));
    TempDir dir;
    const std::string path = dir.file("FOREIGN.DAT");
    const std::string file = std::string(c.side) == "SHM" ? region_path_for(path) : sums_path_for(path);
    OpenOptions o = region_options();
    o.record_sums = true;
    {
      std::unique_ptr<IndexedFile> create;
      ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), test_options(), create), st::kSuccess);
      ASSERT_EQ(create->write(make_record(1)), st::kSuccess);
    }
    ASSERT_EQ(::chmod(path.c_str(), 0660), 0);
    ASSERT_EQ(::chmod(index_path_for(path).c_str(), 0660), 0);
    struct stat pair {};
    ASSERT_EQ(::stat(index_path_for(path).c_str(), &pair), 0);
    std::ofstream(file, std::ios::binary | std::ios::app).flush();
    ASSERT_EQ(::chown(file.c_str(), 54321, c.own_group ? pair.st_gid : 54321), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    const Bytes before = read_bytes(file);
    std::unique_ptr<IndexedFile> f;
    if (c.used) {
      ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), o, f), st::kSuccess) << last_fault();
      ASSERT_EQ(f->write(make_record(2)), st::kSuccess);
      ASSERT_EQ(f->close(), st::kSuccess);
      continue;
    }
    EXPECT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), o, f), st::kNotPermitted);
    const std::string fault(last_fault());
    EXPECT_NE(fault.find(file_name_of(file)), std::string::npos) << fault;
    EXPECT_NE(fault.find("owned by another user"), std::string::npos) << fault;
    EXPECT_EQ(read_bytes(file), before);
    // Once it is gone, the pair is used again, and a file of the pair's owner is made.
    std::filesystem::remove(file);
    ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), o, f), st::kSuccess) << last_fault();
    ASSERT_EQ(f->write(make_record(2)), st::kSuccess);
    ASSERT_EQ(f->close(), st::kSuccess);
  }
}

TEST(IndexedRegion, SideFilesAreCreatedWithThePairsAccess) {
  TempDir dir;
  const std::string path = dir.file("MODE.DAT");
  {
    std::unique_ptr<IndexedFile> create;
    ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), test_options(), create), st::kSuccess);
  }
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(index_path_for(path).c_str(), 0600), 0);
  std::filesystem::remove(sums_path_for(path));
  OpenOptions o = region_options();
  o.record_sums = true;
  std::unique_ptr<IndexedFile> f;
  ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), o, f), st::kSuccess);
  ASSERT_EQ(f->write(make_record(1)), st::kSuccess);
  ASSERT_TRUE(f->verify().ok());  // makes the record sums afresh
  for (const std::string& side : {region_path_for(path), sums_path_for(path)}) {
    struct stat sb {};
    ASSERT_EQ(::lstat(side.c_str(), &sb), 0) << side;
    EXPECT_EQ(sb.st_mode & 0777, 0600u) << side;
  }
  ASSERT_EQ(f->close(), st::kSuccess);
}

#endif  // KESTRILO_POSIX

}  // namespace
}  // namespace kestrilo::indexed
