// Children killed with SIGKILL in the middle of writes, rewrites and deletes.
//
// A child announces each operation before it starts and again when it has
// returned; the parent kills it at a random point after a random
// announcement, reopens the pair, verifies it, and checks that the records
// are exactly those of every acknowledged operation, with the interrupted
// one either done or not. In some rounds the parent holds its own open of
// the pair while the child dies, so the roll-back falls to a live user.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>

#include "platform/indexed/core/death_plan.h"
#include "platform/indexed/format/fault.h"
#include "platform/indexed/core/pager.h"
#include "platform/indexed/file/test_pair.h"
#include "platform/indexed/sharing/write_ahead_log.h"

namespace kestrilo::indexed {
namespace {

using namespace testing;
namespace st = platform::st;
using Bytes = std::vector<std::uint8_t>;

enum class Op : std::uint8_t { kWrite, kRewrite, kDelete };

struct Notice {
  std::uint32_t seq;
  std::uint8_t done;  // 0 = about to start, 1 = returned
  Op op;
  std::uint8_t status0, status1;
  std::uint32_t id;
  std::uint32_t version;
};

using Contents = std::map<std::uint32_t, std::uint32_t>;  // record id -> version

Contents applied(Contents c, const Notice& m) {
  if (m.op == Op::kDelete) {
    c.erase(m.id);
  } else {
    c[m.id] = m.version;
  }
  return c;
}

[[noreturn]] void child_loop(const std::string& path, int fd, Contents contents, std::uint32_t seed,
                             std::uint32_t first_version) {
  std::unique_ptr<IndexedFile> file;
  if (IndexedFile::open(path, OpenMode::kUpdate, state_spec(), test_options(), file) != st::kSuccess) _exit(2);
  std::mt19937 gen(seed);
  auto rng = [&gen] { return static_cast<std::uint32_t>(gen()); };
  std::uint32_t version = first_version;
  for (std::uint32_t seq = 1; seq < 100000; ++seq) {
    const std::uint32_t id = rng() % 60;
    Notice m{seq, 0, Op::kWrite, 0, 0, id, ++version};
    if (contents.count(id)) m.op = rng() % 3 == 0 ? Op::kDelete : Op::kRewrite;
    if (::write(fd, &m, sizeof m) != sizeof m) _exit(3);
    const Bytes r = make_record(id, m.version);
    FileStatus s = m.op == Op::kWrite ? file->write(r) : m.op == Op::kRewrite ? file->rewrite(r) : file->erase(r);
    if (!s.ok()) _exit(4);
    contents = applied(contents, m);
    m.done = 1;
    m.status0 = s.first;
    m.status1 = s.second;
    if (::write(fd, &m, sizeof m) != sizeof m) _exit(3);
  }
  _exit(0);
}

Contents read_all(IndexedFile& file, bool& well_formed) {
  Contents c;
  well_formed = true;
  Bytes r(kStateRecord);
  EXPECT_EQ(file.start(0, StartMode::kNotLess, Bytes(kStateRecord, 0), 0), st::kSuccess);
  while (file.read_next(r) == st::kSuccess) {
    // Which record and version is it? The body names both.
    std::uint32_t id = 0, version = 0;
    if (std::sscanf(reinterpret_cast<const char*>(r.data() + 97), "body %u v%u", &id, &version) != 2) {
      well_formed = false;
      continue;
    }
    if (r != make_record(id, version)) well_formed = false;  // half old, half new
    c[id] = version;
  }
  return c;
}

TEST(IndexedCrash, KilledChildrenLoseNothingAcknowledged) {
  TempDir dir;
  const std::string path = dir.file("CRASH.DAT");
  {
    std::unique_ptr<IndexedFile> file;
    ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), test_options(), file), st::kSuccess);
  }
  std::mt19937 gen(20260102);
  auto rng = [&gen] { return static_cast<std::uint32_t>(gen()); };
  Contents contents;
  std::uint32_t version = 0;
  int interrupted_done = 0, interrupted_not_done = 0, rolled_back = 0;

  for (int round = 0; round < 60; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::uint32_t seed = rng();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      child_loop(path, fds[1], contents, seed, version + 1000000u * static_cast<std::uint32_t>(round + 1));
    }
    ::close(fds[1]);
    std::unique_ptr<IndexedFile> watcher;
    if (round % 3 == 1) {
      ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), test_options(), watcher), st::kSuccess);
    }

    // Kill after a random announcement, a random moment into the operation.
    const std::uint32_t kill_after = 1 + rng() % 40;
    const std::uint32_t spin = rng() % 300000;
    std::vector<Notice> log;
    Notice m{};
    std::uint32_t begun = 0;
    while (::read(fds[0], &m, sizeof m) == sizeof m) {
      log.push_back(m);
      if (m.done == 0 && ++begun == kill_after) {
        for (std::uint32_t i = 0; i < spin; ++i) std::atomic_signal_fence(std::memory_order_seq_cst);
        ::kill(pid, SIGKILL);
        break;
      }
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(wstatus)) << "child ended by itself: " << WEXITSTATUS(wstatus);
    while (::read(fds[0], &m, sizeof m) == sizeof m) log.push_back(m);
    ::close(fds[0]);

    // Acknowledged operations, and the one in flight.
    Contents acked = contents;
    const Notice* in_flight = nullptr;
    for (const auto& e : log) {
      if (e.done) {
        acked = applied(acked, e);
        in_flight = nullptr;
      } else {
        in_flight = &e;
      }
      version = std::max(version, e.version);
    }

    // Was the child inside a change (journal mark set in node 0)?
    if (read_bytes(index_path_for(path))[232] != 0) ++rolled_back;

    std::unique_ptr<IndexedFile> file;
    if (watcher) {
      file = std::move(watcher);  // its next operation rolls the dead child's change back
    } else {
      ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), test_options(), file), st::kSuccess)
          << "round " << round;
    }
    bool well_formed = true;
    const Contents found = read_all(*file, well_formed);
    EXPECT_TRUE(well_formed) << "round " << round << ": a record is not one that was written";
    const VerifyReport report = file->verify();
    ASSERT_TRUE(report.ok()) << "round " << round << ": " << report.problems.front();
    if (found == acked) {
      ++interrupted_not_done;
      contents = acked;
    } else {
      ASSERT_NE(in_flight, nullptr) << "round " << round << ": records differ with nothing in flight";
      ASSERT_EQ(found, applied(acked, *in_flight)) << "round " << round;
      ++interrupted_done;
      contents = found;
    }
    ASSERT_EQ(file->close(), st::kSuccess);
  }
  // How the kills fell (rounds in which a change was being applied are rolled
  // back; the death at every single write is the next test's).
  RecordProperty("interrupted_done", interrupted_done);
  RecordProperty("interrupted_not_done", interrupted_not_done);
  RecordProperty("rolled_back", rolled_back);
}


// --- dying at each write of one change -----------------------------------------

std::map<Bytes, Bytes> all_records(IndexedFile& file) {
  std::map<Bytes, Bytes> out;
  Bytes r(kStateRecord);
  const FileStatus s = file.start(0, StartMode::kNotLess, Bytes(kStateRecord, 0), 0);
  EXPECT_TRUE(s == st::kSuccess || s == st::kNotFound);
  while (s.ok() && file.read_next(r) == st::kSuccess) out[key_of(0, r)] = r;
  return out;
}


TEST(IndexedCrash, DeathAtAnyWriteOfAChangeLeavesItNotBegunOrWhollyDone) {
  struct Change {
    const char* what;
    std::uint32_t records;  // written first
    std::uint32_t deleted;  // then records 0 .. deleted-1 deleted again: listed free slots
    FileStatus (*apply)(IndexedFile&);
    Bytes replaced = {};     // a rewrite: the record it replaces,
    Bytes replacement = {};  // the new image,
    bool in_place = false;   // found in the old one's slot once the change is done
  };
  // Keys unchanged, the whole record past them new: too much for an overwrite.
  static const Bytes kNewBody = [] {
    Bytes r = make_record(5, 97);
    std::fill(r.begin() + 120, r.end() - 1, 'x');
    return r;
  }();
  // Keys and most bytes unchanged, but changed in five places far apart: also into another slot.
  static const Bytes kFivePlaces = [] {
    Bytes r = make_record(5);
    for (std::size_t at : {1000, 3000, 5000, 7000, 9000}) r[at] = 'x';
    return r;
  }();
  static const Bytes kFourPlaces = [] {
    Bytes r = make_record(5);
    for (std::size_t at : {1000, 3000, 5000, 7000}) r[at] = 'x';
    return r;
  }();
  const Change changes[] = {
      {"write at the end", 40, 0, [](IndexedFile& f) { return f.write(make_record(100)); }},
      {"write into a free slot", 40, 3, [](IndexedFile& f) { return f.write(make_record(100)); }},
      {"write splitting the roots", 14, 0, [](IndexedFile& f) { return f.write(make_record(100)); }},
      {"rewrite in place, keys unchanged", 40, 0, [](IndexedFile& f) { return f.rewrite(make_record(5, 97)); },
       make_record(5), make_record(5, 97), true},
      {"rewrite in place, key 2 changed, free slots listed", 40, 3,
       [](IndexedFile& f) { return f.rewrite(make_record(6, 1)); }, make_record(6), make_record(6, 1), true},
      {"rewrite into a free slot, whole body changed", 40, 3, [](IndexedFile& f) { return f.rewrite(kNewBody); },
       make_record(5), kNewBody, false},
      {"rewrite at the end, whole body changed", 40, 0, [](IndexedFile& f) { return f.rewrite(kNewBody); },
       make_record(5), kNewBody, false},
      {"rewrite in place, four places changed", 40, 0, [](IndexedFile& f) { return f.rewrite(kFourPlaces); },
       make_record(5), kFourPlaces, true},
      {"rewrite at the end, five places changed", 40, 0, [](IndexedFile& f) { return f.rewrite(kFivePlaces); },
       make_record(5), kFivePlaces, false},
      {"delete", 40, 0, [](IndexedFile& f) { return f.erase(make_record(7)); }},
      {"delete emptying the pair", 1, 0, [](IndexedFile& f) { return f.erase(make_record(0)); }},
  };
  // Where a record's bytes lie in the data file (npos when nowhere).
  auto offset_of = [](const std::string& path, const Bytes& record) {
    const Bytes all = read_bytes(path);
    const auto at = std::search(all.begin(), all.end(), record.begin(), record.end());
    return at == all.end() ? std::string::npos : static_cast<std::size_t>(at - all.begin());
  };
  // The change goes to the redo log first, in one write: a death before it
  // or inside it leaves the pair as before; a death at any later write (the
  // mark of legacy mode, the writes in place) leaves the change for the next
  // opener (alone: it writes the log's changes again) to finish.
  for (bool region : {false, true}) {
  OpenOptions options = test_options();
  options.shared_region = region;
  const char* const mode = region ? " (region mode)" : "";
  for (const Change& change : changes) {
    int complete_after = -1;
    // What each death left, by write number (plain, torn), and the records before.
    std::vector<std::pair<std::map<Bytes, Bytes>, std::map<Bytes, Bytes>>> left;
    std::map<Bytes, Bytes> before;
    for (int k = 0; complete_after < 0 && k < 64; ++k) {
      left.emplace_back();
      for (bool torn : {false, true}) {
        TempDir dir;
        const std::string path = dir.file("DEATH.DAT");
        std::unique_ptr<IndexedFile> file;
        ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), options, file), st::kSuccess);
        for (std::uint32_t n = 0; n < change.records; ++n) ASSERT_EQ(file->write(make_record(n)), st::kSuccess);
        for (std::uint32_t n = 0; n < change.deleted; ++n) ASSERT_EQ(file->erase(make_record(n)), st::kSuccess);
        before = all_records(*file);
        file.reset();
        const std::size_t replaced_at = change.replaced.empty() ? 0 : offset_of(path, change.replaced);
        ASSERT_NE(replaced_at, std::string::npos) << change.what;

        death_plan() = {k, torn, index_path_for(path), path, sums_path_for(path)};
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
          std::unique_ptr<IndexedFile> f;
          if (IndexedFile::open(path, OpenMode::kUpdate, state_spec(), options, f) != st::kSuccess) _exit(2);
          set_commit_write_hook(&die_at_planned_write);
          const FileStatus s = change.apply(*f);
          _exit(s.ok() ? 1 : 4);  // every write done
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        const int code = WEXITSTATUS(status);
        ASSERT_TRUE(code == 0 || code == 1) << change.what << mode << " write " << k << ": child status " << code;

        ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), options, file), st::kSuccess)
            << change.what << mode << " write " << k;
        const VerifyReport report = file->verify();
        ASSERT_TRUE(report.ok()) << change.what << mode << " write " << k << (torn ? " torn: " : ": ")
                                 << report.problems.front();
        const auto after = all_records(*file);
        (torn ? left.back().second : left.back().first) = after;
        if (code == 1) {
          complete_after = k;
          EXPECT_NE(after, before) << change.what << ": the change took place";
          // In place, every death above fell before or inside the writes over the live record.
          if (!change.replaced.empty()) {
            EXPECT_EQ(offset_of(path, change.replacement) == replaced_at, change.in_place) << change.what;
          }
        }
      }
    }
    ASSERT_GE(complete_after, 0) << change.what << mode;
    const std::map<Bytes, Bytes>& changed = left.back().first;
    for (int k = 0; k < complete_after; ++k) {
      // Write 0 is the log's: a death at it, even half way, loses the change; any later one finishes it.
      const std::map<Bytes, Bytes>& expected = k == 0 ? before : changed;
      EXPECT_TRUE(left[k].first == expected) << change.what << mode << " died at write " << k;
      EXPECT_TRUE(left[k].second == expected) << change.what << mode << " died at write " << k << " (torn)";
    }
    if (region) {
      EXPECT_GE(complete_after, 4) << change.what << mode << ": a change writes log, slot, nodes and node 0";
    } else {
      EXPECT_GE(complete_after, 5) << change.what << ": a change writes log, mark, slot, nodes and node 0";
    }
  }
  }
}

// A change that no longer fits in the log's room checkpoints first (the
// pair's files synced, node 0 given the next salt, the log's header written):
// a death at any write of that checkpoint, or torn in it, leaves the change
// before it standing and this one not begun; a death once its frames are in
// the log leaves it for the next opener to finish. In both sharing modes.
std::atomic<int>* g_frames_written = nullptr;
void note_frames_then_die(int number, int file, std::uint64_t offset, const void* data, std::size_t length) {
  if (number < death_plan().at_write && file == 3 && offset >= WriteAheadLog::kHeaderBytes) g_frames_written->store(1);
  die_at_planned_write(number, file, offset, data, length);
}

TEST(IndexedCrash, DeathAtAnyWriteOfACheckpointLeavesTheChangeBeforeItStanding) {
  void* mem = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* frames_written = new (mem) std::atomic<int>{0};
  // The second change's body wholly new: a whole record in the log, past the room left.
  Bytes whole = make_record(2, 1);
  std::fill(whole.begin() + 120, whole.end() - 1, 'w');
  for (bool region : {false, true}) {
    OpenOptions options = test_options();
    options.shared_region = region;
    const char* const mode = region ? " (region mode)" : "";
    int complete_after = -1, first_finished = -1, checkpoint_writes = 0;
    for (int k = 0; complete_after < 0 && k < 64; ++k) {
      for (bool torn : {false, true}) {
        TempDir dir;
        const std::string path = dir.file("CKPT.DAT");
        std::unique_ptr<IndexedFile> file;
        ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), options, file), st::kSuccess);
        for (std::uint32_t n = 0; n < 10; ++n) ASSERT_EQ(file->write(make_record(n)), st::kSuccess);
        file.reset();
        death_plan() = {k, torn, index_path_for(path), path, sums_path_for(path)};
        frames_written->store(0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
          WriteAheadLog::set_room_for_tests(16u << 10);
          std::unique_ptr<IndexedFile> f;
          if (IndexedFile::open(path, OpenMode::kUpdate, state_spec(), options, f) != st::kSuccess) _exit(2);
          if (f->rewrite(make_record(1, 1)) != st::kSuccess) _exit(3);  // a few runs: fits
          g_frames_written = frames_written;
          set_commit_write_hook(&note_frames_then_die);
          _exit(f->rewrite(whole).ok() ? 1 : 4);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        const int code = WEXITSTATUS(status);
        ASSERT_TRUE(code == 0 || code == 1) << mode << " write " << k << ": child status " << code;

        ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), options, file), st::kSuccess)
            << mode << " write " << k << ": " << last_fault();
        const VerifyReport report = file->verify();
        ASSERT_TRUE(report.ok()) << mode << " write " << k << (torn ? " torn: " : ": ") << report.problems.front();
        Bytes r = make_record(1);
        ASSERT_EQ(file->read(0, r), st::kSuccess);
        EXPECT_EQ(r, make_record(1, 1)) << mode << " write " << k << ": the change before stands";
        r = make_record(2);
        ASSERT_EQ(file->read(0, r), st::kSuccess);
        const bool done = code == 1 || frames_written->load() != 0;
        EXPECT_EQ(r, done ? whole : make_record(2)) << mode << " write " << k << (torn ? " (torn)" : "");
        if (code == 1) complete_after = k;
        if (done && first_finished < 0) first_finished = k;
        if (!done && code == 0) checkpoint_writes = k + 1;
      }
    }
    ASSERT_GE(complete_after, 0) << mode;
    // The checkpoint's writes (node 0's ties to the log, the log's header) and the frames' own came first.
    EXPECT_GE(checkpoint_writes, 3) << mode << ": no checkpoint came before the change";
    EXPECT_GT(first_finished, 0) << mode;
  }
  ::munmap(mem, sizeof(std::atomic<int>));
}

}  // namespace
}  // namespace kestrilo::indexed
