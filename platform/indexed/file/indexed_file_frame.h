// The frame of an IndexedFile operation, shared by the files that make up
// the class (indexed_file*.cpp): a read runs through reading(), a change
// through changing().
#pragma once

#include <cstdint>
#include <vector>

#include "platform/indexed/core/pager.h"
#include "platform/indexed/file/indexed_file.h"
#include "platform/indexed/file/open_pool.h"
#include "platform/indexed/format/fault.h"
#include "platform/indexed/sharing/region.h"
#include "platform/indexed/sharing/sharing.h"

namespace kestrilo::indexed {

inline FileStatus open_ended() { return failed("the open has ended", platform::st::kIoError); }

inline FileStatus lock_operation(const OpenPair& p, bool exclusive) {
  return sharing::lock_operation(p.idx, file_name_of(p.index_path), exclusive);
}

// Region-mode reads first run without any lock, this many times at most,
// before one runs under the writers' lock: a stream of writers must not
// starve a reader.
inline constexpr int kUnlockedReads = 4;

// In region mode a read takes no lock: it notes seq, reads (node 0 again
// only when seq moved since the cache was built), and keeps what it read
// when seq is still that even value afterwards, or when the changes that
// moved it (waited for, when one is at work as the read ends) wrote none of
// the nodes and slots it read from the files (read_stands). Otherwise it is
// repeated, its failures included (a torn node looks damaged); a failure
// seen while seq stood still, or beside changes elsewhere, is real. The
// body publishes nothing itself: the callers store positions only after the
// read is kept.
template <class Body>
FileStatus IndexedFile::reading(Body&& body) {
  if (!pair_) return open_ended();
  // Once the request has changed something: under its lock, on what its
  // operations staged. Before, as any read (a request that only reads takes
  // no lock).
  if (in_request_) return body();
  if (pair_->region_mode) {
    OpenPair& p = *pair_;
    // A page garbled is never read without the lock, under which it is
    // mended (as one cut short or deleted is, at the open or the next change).
    const int unlocked_reads = p.region.header_intact() ? kUnlockedReads : 0;
    for (int attempt = 0; attempt < unlocked_reads; ++attempt) {
      const std::uint64_t before = p.region.seq();
      if ((before & 1) != 0) {
        // A writer is at work, or died at work: wait for it on its lock,
        // which hands a dead writer's change to the first waiter to undo.
        FileStatus s = lock_region(p);
        if (!s.ok()) return s;
        p.region.unlock();
        continue;
      }
      FileStatus s = platform::st::kSuccess;
      bool journal = false;
      if (before != p.seen_seq) {
        s = p.pager->refresh_since(p.seen_seq, before, journal);
        // Node 0 and the ring as the refresh read them are those of
        // `before` only while seq still is: a read that is to stand beside
        // later changes must start from caches wholly of `before`.
        if (s.ok() && p.region.seq_after_reads() != before) {
          p.pager->clear_cache();
          p.seen_seq = Region::kNoSeq;
          continue;
        }
        if (s.ok()) p.seen_seq = before;
      }
      if (s.ok() && journal) {
        p.seen_seq = Region::kNoSeq;  // a change left marked: undone under the lock
        break;
      }
      p.pager->start_read_log();
      if (s.ok()) s = body();
      const std::vector<std::uint64_t>& read = p.pager->read_log();
      std::uint64_t after = p.region.seq_after_reads();
      if (after == before) return s;
      // A writer at work as the read ended: what it writes is known once it is done.
      if ((after & 1) != 0) after = p.region.seq_once_settled();
      if (read_stands(before, after, read)) return s;
      p.pager->clear_cache();
      p.seen_seq = Region::kNoSeq;
    }
    FileStatus s = lock_region(p);
    if (!s.ok()) return s;
    s = body();
    p.region.unlock();
    return s;
  }
  FileStatus s = begin_operation(false);
  if (!s.ok()) return s;
  s = body();
  end_operation();
  return s;
}

template <class Body>
FileStatus IndexedFile::changing(Body&& body) {
  ++changes_;
  if (request_mode()) {
    FileStatus s = enter_request();
    if (!s.ok()) return s;
    pair_->pager->mark();
    s = body();
    if (s.ok()) {
      pair_->pager->drop_mark();
    } else {
      pair_->pager->back_to_mark();
    }
    return s;
  }
  FileStatus s = begin_operation(true);
  if (!s.ok()) return s;
  pair_->pager->begin();
  s = body();
  bool commit_failed = false;
  if (s.ok()) {
    seal_node0();
    Stamp stamp{};
    stamp_now(stamp.text);
    s = pair_->pager->commit(stamp);
    commit_failed = !s.ok();
  } else {
    pair_->pager->abort();
  }
  // The cache and node 0 copy are those of the pair as this change left it;
  // a failed commit dropped the cache.
  if (pair_->region_mode) pair_->seen_seq = commit_failed ? Region::kNoSeq : pair_->region.seq();
  end_operation();
  return s;
}

}  // namespace kestrilo::indexed
