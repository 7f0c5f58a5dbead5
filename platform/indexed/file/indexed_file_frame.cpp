// The frame of every operation: its lock, a dead user's change undone before
// it, and the request that gathers an open's changes into one.
#include "platform/indexed/file/indexed_file.h"

#include <algorithm>

#include "platform/fcd/bytes.h"
#include "platform/indexed/file/indexed_file_frame.h"
#include "platform/indexed/file/open_pool.h"
#include "platform/indexed/format/fault.h"
#include "platform/indexed/format/format.h"
#include "platform/indexed/format/layout.h"
#include "platform/indexed/core/pager.h"
#include "platform/indexed/sharing/region.h"
#include "platform/indexed/sharing/sharing.h"

namespace kestrilo::indexed {

using namespace bytes;
namespace f = format;
namespace st = platform::st;
using Bytes = std::vector<std::uint8_t>;

// --- operation frame --------------------------------------------------------------

FileStatus IndexedFile::unfinished_change_read_only() const {
  return damaged("node 0: a change that a user left unfinished must be rolled back, and the files are read-only");
}

FileStatus IndexedFile::begin_operation(bool exclusive) {
  if (!pair_) return open_ended();
  if (pair_->region_mode) return lock_region(*pair_);
  if (FileStatus l = lock_operation(*pair_, exclusive); !l.ok()) return l;
  bool journal = false;
  FileStatus s = pair_->pager->refresh(journal);
  if (s.ok() && journal) {
    // A user died in the middle of a change: undo it before going on.
    if (!exclusive) {
      sharing::unlock_operation(pair_->idx);
      if (FileStatus l = lock_operation(*pair_, true); !l.ok()) return l;
      s = pair_->pager->refresh(journal);
    }
    if (s.ok() && journal) s = pair_->writable ? pair_->pager->roll_back() : unfinished_change_read_only();
  }
  if (!s.ok()) sharing::unlock_operation(pair_->idx);
  return s;
}

FileStatus IndexedFile::exclusively(const std::function<FileStatus()>& body) {
  // A tool's whole-pair operation ends the request first.
  FileStatus s = end_request();
  if (!s.ok()) return s;
  s = begin_operation(true);
  if (!s.ok()) return s;
  s = body();
  end_operation();
  return s;
}

void IndexedFile::end_operation() {
  if (pair_->region_mode) {
    pair_->region.unlock();
  } else {
    sharing::unlock_operation(pair_->idx);
  }
}

// A read that other users' changes met (seq went from `before` to `after`)
// stands when none of those changes wrote a node or slot that the read took
// from the files: it began from caches and a node 0 wholly of `before`, so
// all it used was as of `before`, and the caches stay those of `before`
// (the next operation drops what the changes wrote). The ring must tell
// every one of them, and still be whole once read.
bool IndexedFile::read_stands(std::uint64_t before, std::uint64_t after, const std::vector<std::uint64_t>& read) {
  OpenPair& p = *pair_;
  if ((after & 1) != 0 || after < before) return false;
  std::vector<std::uint64_t> written;
  if (!p.region.places_written(before, after, written) || p.region.seq_after_reads() != after) return false;
  for (std::uint64_t place : read)
    if (std::find(written.begin(), written.end(), place) != written.end()) return false;
  return true;
}

// A write or rewrite that failed ends its request with an error (the state
// operations test them), so none of the request may stand. A delete's
// status is not always tested (the purge and the session rules pass over a
// delete that failed), so a failed delete leaves the rest of the request.
FileStatus IndexedFile::failing_the_request(FileStatus s) {
  if (in_request_ && (s.first == '3' || s.first == '9')) request_failed_ = true;
  return s;
}

bool IndexedFile::request_mode() const {
  return pair_ && pair_->options.request_transaction && pair_->mode == OpenMode::kUpdate;
}

// The request's first change: the lock of a change (the region's writers'
// lock, or the operation lock exclusively), a dead writer's change undone,
// and the change begun, which the operations stage into until the close.
// Every read after it is made under the same lock, so what the request
// decides on what it read from then on (the session rules, which run after
// the new session's LINK record is written) still holds when it commits.
FileStatus IndexedFile::enter_request() {
  if (in_request_) return st::kSuccess;
  FileStatus s = begin_operation(true);
  if (!s.ok()) return s;
  pair_->pager->begin();
  pair_->pager->copy_images(true);
  in_request_ = true;
  ++requests_;
  request_failed_ = false;
  return st::kSuccess;
}

// The close of a request: its change committed (nothing written when it
// changed nothing, or when a write or rewrite of it failed: the request
// answered that failure, so none of it stands), the lock let go.
FileStatus IndexedFile::end_request() {
  if (!in_request_) return st::kSuccess;
  in_request_ = false;
  Pager& p = *pair_->pager;
  p.copy_images(false);
  FileStatus s = st::kSuccess;
  bool commit_failed = false;
  if (p.has_changes() && !request_failed_) {
    seal_node0();
    Stamp stamp{};
    stamp_now(stamp.text);
    s = p.commit(stamp);
    commit_failed = !s.ok();
  } else {
    p.abort();
  }
  if (pair_->region_mode) pair_->seen_seq = commit_failed ? Region::kNoSeq : pair_->region.seq();
  end_operation();
  return s;
}

// A pair that another handler sealed (offset 100 in neither of this
// handler's forms) is sealed with this handler's value, in the form of the
// mode it is in, by its next change: under that change's lock and in its
// write of node 0. Its journal mark is this handler's from then on.
void IndexedFile::seal_node0() {
  const std::uint32_t stored = get_be32(pair_->pager->header(), f::kKeyDescCrc);
  if (check_value_matches(stored, pair_->check_value)) return;
  pair_->pager->set_check_field(pair_->region_mode ? region_check_value(pair_->check_value) : pair_->check_value);
}

}  // namespace kestrilo::indexed
