#include "platform/indexed/file/open_pool.h"

#include <cstring>
#include <mutex>
#include <array>
#include <atomic>
#include <vector>

#include "platform/fcd/bytes.h"
#include "platform/indexed/format/fault.h"
#include "platform/indexed/format/format.h"
#include "platform/indexed/format/layout.h"
#include "platform/indexed/integrity/recovery.h"
#include "platform/indexed/sharing/sharing.h"
#include "platform/os/host_os.h"
#include "platform/runtime/runtime.h"

namespace kestrilo::indexed {

namespace f = format;

Stamp stamp_now(const OpenOptions& options) {
  Stamp s{};
  if (options.stamp != nullptr) {
    options.stamp(s.text);
    return s;
  }
  char date[8], time[8];
  runtime::local_date(date);
  runtime::local_time(time);
  return stamp_from(date, time);
}

namespace {
FileStatus rebuild_in_doubt(OpenPair& p) {
  const Geometry& g = p.g;
  std::uint8_t node0[f::kHeaderBytes];
  const bool have_node0 = p.idx.read_at(0, node0, sizeof node0) == os::IoResult::kOk &&
                          index_header_consistent(node0, g.node_size, g.key_count());
  FileStatus s = rebuild_index(*p.pager, p.idx, p.dat, stamp_now(p.options), have_node0 ? node0 : nullptr);
  if (!s.ok()) return s;
  const VerifyReport report = verify_pair(*p.pager, p.idx, p.dat);
  if (report.structure_sound()) return platform::st::kSuccess;
  if (!report.system_error.empty())
    return failed("check of the rebuilt index: " + report.system_error, platform::st::kIoError);
  return damaged("the rebuilt index: " + report.problems.front());
}
}  // namespace

FileStatus region_change_in_flight(OpenPair& p, bool& found) {
  return p.pager->change_in_flight(p.pager->header(), found);
}

FileStatus lock_region(OpenPair& p, std::chrono::milliseconds limit) {
  Region& r = p.region;
  const Region::LockResult l = r.lock(limit);
  switch (l) {
    case Region::LockResult::kBusy:
      return failed(std::string(file_name_of(p.index_path)) + ": the writers' lock stayed held by another user for " +
                        std::to_string(Region::kWaitLimit.count() / 1000) + " s",
                    platform::st::kIoError);
    case Region::LockResult::kRefused: return r.refused();
    case Region::LockResult::kError:
      return failed(std::string(file_name_of(region_path_for(p.data_path))) + ": the writers' lock cannot be taken",
                    platform::st::kIoError);
    case Region::LockResult::kLocked:
    case Region::LockResult::kMended: break;
  }
  FileStatus s = platform::st::kSuccess;
  // A page written again tells nothing of the changes before it: a writer
  // may have died inside one, as an odd seq tells.
  const bool repair = l == Region::LockResult::kMended || (r.seq() & 1) != 0;
  if (repair || r.seq() != p.seen_seq) {
    bool journal = false;
    s = repair ? p.pager->refresh(journal) : p.pager->refresh_since(p.seen_seq, r.seq(), journal);
    // A writer that left seq odd may have been inside a change, which in
    // region mode its journal alone tells.
    if (s.ok() && !journal && repair) s = region_change_in_flight(p, journal);
    if (s.ok() && journal)
      s = p.writable ? p.pager->roll_back()
                     : damaged("node 0: a change that a user left unfinished must be rolled back, and the files are "
                               "read-only");
    // A journal that cannot be read back (its mark torn) leaves the index in
    // doubt: it is rebuilt from the records, as an opener alone would.
    if (journal && !s.ok() && s != platform::st::kIoError && p.writable && p.mode == OpenMode::kUpdate)
      s = rebuild_in_doubt(p);
    if (s.ok()) p.pager->end_writes();  // a dead writer's odd seq made even
    p.seen_seq = s.ok() ? r.seq() : Region::kNoSeq;
  }
  if (!s.ok()) r.unlock();
  return s;
}

namespace {
// The last user of a pair in region mode switches it back to legacy mode
// (today's check value), so that builds that know only the byte-range locks
// can use it again.
void finish_region_open(OpenPair& p) {
  // Where the process ends after the system has stopped its other threads,
  // a writers' lock that one of them held is never given back: the open is
  // then only closed, as by a user that died (see lock_operation_to_finish).
  const std::chrono::milliseconds limit = os::process_ending() ? std::chrono::milliseconds(0) : Region::kWaitLimit;
  if (!lock_region(p, limit).ok()) return;
  if (p.writable && sharing::users_alone(p.idx) && p.pager->header()[f::kJournalFlag] == 0 &&
      p.pager->checkpoint_if_used().ok()) {
    const std::uint16_t integrity =
        p.mode == OpenMode::kUpdate ? 0 : bytes::get_be16(p.pager->header(), f::kIntegrity);
    p.pager->write_header_direct(integrity, stamp_now(p.options), p.check_value);
  }
  p.region.unlock();
}
}  // namespace

namespace {
// Where the process ends after the system has stopped its other threads, an
// operation lock that one of them held is never given back: the open is then
// finished only when the lock is free at once, and otherwise just closed,
// as by a user that died (the next opener recovers).
bool lock_operation_to_finish(const OpenPair& p) {
  const os::File& idx = p.idx;
  if (!os::process_ending()) return sharing::lock_operation(idx, file_name_of(p.index_path), true).ok();
  return idx.lock(sharing::kOperationLock, 1, os::LockKind::kExclusive, false) == os::IoResult::kOk;
}
}  // namespace

void finish_open(OpenPair& p) {
  p.region.forget_found_whole();  // however long parked: the page is looked at again
  if (p.region_mode) {
    if (p.idx.is_open() && p.pager && lock_operation_to_finish(p)) finish_region_open(p);
  } else if (p.idx.is_open() && p.pager && lock_operation_to_finish(p)) {
    bool journal = false;
    FileStatus s = p.pager->refresh(journal);
    if (s.ok() && journal && p.writable) p.pager->roll_back();
    // The last user to leave empties the log (the pair alone is then
    // complete) and marks the pair closed cleanly.
    const bool last = s.ok() && p.writable && sharing::users_alone(p.idx) && p.pager->header()[f::kJournalFlag] == 0;
    if (last && p.pager->checkpoint_if_used().ok() && p.mode == OpenMode::kUpdate)
      p.pager->write_header_direct(0, stamp_now(p.options));
  }
  if (p.pager) p.pager->set_region(nullptr);
  p.region.detach();
  p.dat.close();
  p.idx.close();  // releases both locks
}

namespace pool {
namespace {

// More opens than this parked at once are ended, oldest first.
constexpr std::size_t kMostParked = 16;

// Whether both paths still name the files the open holds. A directory whose
// entries have not changed since both were last found so (and whose times
// are settled) answers for them with one look at it; otherwise each path is
// looked up, the directory's state taken first, so that a change in
// between shows at the next look.
std::atomic<std::uint64_t> g_name_lookups{0};

bool still_reached(OpenPair& p) {
  os::DirectoryState dir;
  const bool dir_known = os::directory_state_of(p.data_path.c_str(), dir) == os::IoResult::kOk;
  if (dir_known && dir.settled && p.names_checked && dir.same_as(p.names_at)) return true;
  g_name_lookups.fetch_add(1, std::memory_order_relaxed);
  os::FileIdentity dat, idx;
  // A file being deleted still stands at its name on Windows until its last
  // open ends: the parked open must end to let it go.
  const bool reached = p.data_names.identities(p.data_path.c_str(), p.index_path.c_str(), dat, idx, p.index_names) ==
                           os::IoResult::kOk &&
                       dat == p.dat_id && idx == p.idx_id && !p.dat.being_deleted() && !p.idx.being_deleted();
  // A name that is a link leads to another directory, whose changes this
  // one does not show.
  p.names_checked = reached && dir_known && !os::names_a_link(p.data_path.c_str()) &&
                    !os::names_a_link(p.index_path.c_str());
  p.names_at = dir;
  return reached;
}

// The pool's mutex is held for a look through a few entries: a thread that
// finds it held tries again a few hundred times before it sleeps, for a
// sleep and a wake-up cost far more than the wait.
class BriefMutex {
  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

 public:
  void lock() {
    for (int i = 0; i < 256; ++i) {
      if (m_.try_lock()) return;
      for (int k = 0; k < 16; ++k) relax();
    }
    m_.lock();
  }
  void unlock() { m_.unlock(); }

 private:
  std::mutex m_;
};

// A thread mostly takes back the open it parked itself. Each thread parks
// its last open in a slot of its own (threads may share one), reached with
// one atomic exchange: threads that each keep an open never meet on the
// pool's mutex. Every other open waits in the shared list.
class ThreadSlots {
 public:
  static constexpr std::size_t kSlots = 16;

  // Parks `p` in the calling thread's slot when it is empty; else hands it back.
  std::unique_ptr<OpenPair> put(std::unique_ptr<OpenPair> p) {
    OpenPair* expected = nullptr;
    if (mine().compare_exchange_strong(expected, p.get(), std::memory_order_acq_rel)) p.release();
    return p;
  }
  std::unique_ptr<OpenPair> take_mine() {
    return std::unique_ptr<OpenPair>(mine().exchange(nullptr, std::memory_order_acq_rel));
  }
  void take_all(std::vector<std::unique_ptr<OpenPair>>& out) {
    for (auto& slot : slots_)
      if (OpenPair* p = slot.exchange(nullptr, std::memory_order_acq_rel)) out.emplace_back(p);
  }

 private:
  std::atomic<OpenPair*>& mine() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slots_[index];
  }
  std::array<std::atomic<OpenPair*>, kSlots> slots_{};
};

bool fits(const OpenPair& c, std::uint64_t me, const std::string& data_path, const std::string& index_path,
          OpenMode mode, const FileSpec& declaration) {
  return c.process == me && c.data_path == data_path && c.index_path == index_path && c.mode == mode &&
         c.declaration == declaration;
}

class Pool {
 public:
  void park(std::unique_ptr<OpenPair> p) {
    p = slots_.put(std::move(p));
    if (!p) return;
    park_listed(std::move(p));
  }

  void park_listed(std::unique_ptr<OpenPair> p) {
    std::unique_ptr<OpenPair> evicted;
    {
      std::lock_guard<BriefMutex> hold(mutex_);
      parked_.push_back(std::move(p));
      if (parked_.size() > kMostParked) {
        evicted = std::move(parked_.front());
        parked_.erase(parked_.begin());
      }
    }
    if (evicted && evicted->process == os::current_process()) finish_open(*evicted);
  }

  std::unique_ptr<OpenPair> take(const std::string& data_path, const std::string& index_path, OpenMode mode,
                                 const FileSpec& declaration) {
    const std::uint64_t me = os::current_process();
    if (std::unique_ptr<OpenPair> mine = slots_.take_mine()) {
      if (fits(*mine, me, data_path, index_path, mode, declaration)) {
        if (still_reached(*mine)) return mine;
        finish_open(*mine);  // its files were replaced: the list's opens of them go below
      } else {
        park_listed(std::move(mine));
      }
    }
    for (;;) {
      // One usable open is taken out; the others of the same path stay
      // parked for the opens of other threads, and those that no longer fit
      // (another mode or shape) are ended.
      std::unique_ptr<OpenPair> found;
      std::vector<std::unique_ptr<OpenPair>> unfit;
      {
        std::lock_guard<BriefMutex> hold(mutex_);
        for (auto it = parked_.begin(); it != parked_.end();) {
          OpenPair& c = **it;
          if (c.process != me || c.data_path != data_path || c.index_path != index_path) {
            ++it;
          } else if (c.mode != mode || c.declaration != declaration) {
            unfit.push_back(std::move(*it));
            it = parked_.erase(it);
          } else if (!found) {
            found = std::move(*it);
            it = parked_.erase(it);
          } else {
            ++it;
          }
        }
      }
      // Ends and identity checks outside the mutex: they are calls of the host.
      for (auto& c : unfit) finish_open(*c);
      if (!found || still_reached(*found)) return found;
      finish_open(*found);  // its files were replaced: so were those of the others
    }
  }

  void close_all() {
    std::vector<std::unique_ptr<OpenPair>> all;
    {
      std::lock_guard<BriefMutex> hold(mutex_);
      all.swap(parked_);
    }
    slots_.take_all(all);
    for (auto& p : all)
      if (p->process == os::current_process()) finish_open(*p);
  }

 private:
  ThreadSlots slots_;
  BriefMutex mutex_;
  std::vector<std::unique_ptr<OpenPair>> parked_;  // oldest first
};

// Never destroyed: the termination entry and the library's unload hook may
// still close files after the static destructors have run.
Pool& the_pool() {
  static Pool* pool = new Pool;
  return *pool;
}

// Process exit or library unload ends the parked opens for good.
struct EndParkedOpensAtExit {
  ~EndParkedOpensAtExit() { the_pool().close_all(); }
} end_parked_opens_at_exit;

}  // namespace

void park(std::unique_ptr<OpenPair> p) {
  // An open's files stay the same files: their identity is asked once.
  if (p->process != os::current_process()) {
    p->process = os::current_process();
    if (p->dat.identity(p->dat_id) != os::IoResult::kOk || p->idx.identity(p->idx_id) != os::IoResult::kOk) {
      finish_open(*p);
      return;
    }
  }
  the_pool().park(std::move(p));
}

std::unique_ptr<OpenPair> take(const std::string& data_path, const std::string& index_path, OpenMode mode,
                               const FileSpec& declaration) {
  return the_pool().take(data_path, index_path, mode, declaration);
}

std::uint64_t name_lookups() { return g_name_lookups.load(std::memory_order_relaxed); }

}  // namespace pool

void close_pooled_opens() { pool::the_pool().close_all(); }

}  // namespace kestrilo::indexed
