// The open and the close of a pair, and how the open meets the pair's other
// users (legacy or region mode).
#include "platform/indexed/file/indexed_file.h"

#include <cstring>

#include "platform/fcd/bytes.h"
#include "platform/indexed/core/btree.h"
#include "platform/indexed/file/indexed_file_frame.h"
#include "platform/indexed/file/open_pool.h"
#include "platform/indexed/format/fault.h"
#include "platform/indexed/format/format.h"
#include "platform/indexed/format/layout.h"
#include "platform/indexed/core/pager.h"
#include "platform/indexed/format/pair_paths.h"
#include "platform/indexed/sharing/region.h"
#include "platform/indexed/sharing/sharing.h"
#include "platform/os/shared_page.h"
#include "platform/runtime/runtime.h"

namespace kestrilo::indexed {

using namespace bytes;
namespace f = format;
namespace st = platform::st;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The status of a failed open of one of the pair's files.
FileStatus open_failed(const std::string& path, os::IoResult r) {
  if (r == os::IoResult::kNotFound) return st::kFileMissing;
  return io_failed("open", file_name_of(path));
}

FileStatus join_users(const OpenPair& p) { return sharing::join_users(p.idx, file_name_of(p.index_path)); }

}  // namespace

IndexedFile::~IndexedFile() {
  if (pair_) close();
}

const Geometry& IndexedFile::geometry() const { return pair_->g; }
OpenMode IndexedFile::mode() const { return pair_ ? pair_->mode : OpenMode::kInput; }

void IndexedFile::stamp_now(char out[14]) const {
  const Stamp s = indexed::stamp_now(pair_->options);
  std::memcpy(out, s.text, f::kStampLength);
}

// --- open and close ---------------------------------------------------------------

FileStatus IndexedFile::open(const std::string& data_path, OpenMode mode, const FileSpec& file_spec,
                             const OpenOptions& options, std::unique_ptr<IndexedFile>& out) {
  const std::string index_path = index_path_for(data_path);
  std::unique_ptr<IndexedFile> file(new IndexedFile());
  // A parked open of the same declaration has its geometry made already.
  if (options.pooled) {
    file->pair_ = pool::take(data_path, index_path, mode, file_spec);
    if (file->pair_) {
      file->pair_->options = options;
      file->pair_->pager->set_durable(options.durable);
      if (file->reuse_pair().ok()) {
        out = std::move(file);
        return st::kSuccess;
      }
      // Whatever it met, a fresh open tells it exactly.
      finish_open(*file->pair_);
    }
  }
  Geometry g;
  FileStatus s = make_geometry(file_spec, g);
  if (!s.ok()) return s;
  file->pair_ = std::make_unique<OpenPair>();
  OpenPair& p = *file->pair_;
  p.data_path = data_path;
  p.index_path = index_path;
  p.mode = mode;
  p.options = options;
  p.declaration = file_spec;
  p.g = std::move(g);
  p.pager = std::make_unique<Pager>(p.g, p.idx, p.dat, options.size_limit, file_name_of(p.index_path),
                                    file_name_of(p.data_path));
  p.pager->set_durable(options.durable);
  if (options.record_sums) p.pager->sums().set_path(sums_path_for(data_path));
  p.pager->set_log_path(log_path_for(data_path));
  p.pager->sums().set_mapped_writes(options.mapped_writes);
  s = file->open_pair();
  if (!s.ok()) {
    p.dat.close();
    p.idx.close();  // drops every lock of this open
    return s;
  }
  // Chosen (OpenOptions::mapped_writes): node writes, the journal, node 0
  // and records written in place become stores into the page cache. Another
  // open cuts the files only in a change of its own (compaction, rebuild),
  // which the pager notices before this open writes again (Pager::refresh);
  // a cut from outside the library is not noticed, and a store past it ends
  // the process: hence off by default.
  if (p.mode == OpenMode::kUpdate && p.writable && options.mapped_writes) {
    p.idx.map_writes();
    p.dat.map_writes();
  }
  out = std::move(file);
  return st::kSuccess;
}

// A parked open is still one of the pair's users, as an open one is: no
// integrity count is left to recover. When node 0 is as the open last saw
// it, no user has changed the pair since (its headers are never rewritten
// apart from node 0); else the headers are read and checked as a fresh open
// reads them, and a dead user's change is rolled back.
//
// In region mode nothing needs reading here: the pair cannot leave region
// mode while this open is one of its users, and the next operation compares
// seq with the value its cache was built under, as every operation does.
FileStatus IndexedFile::reuse_pair() {
  if (pair_->region_mode) {
    // A page cut short, deleted or garbled is mended under the writers' lock.
    if (!pair_->region.belongs_to(pair_->dat_id, pair_->idx_id)) {
      if (FileStatus s = lock_region(*pair_); !s.ok()) return s;
      pair_->region.unlock();
    }
    pair_->region.found_whole();  // by this request's look: its first change asks no more
    if (pair_->mode == OpenMode::kUpdate && get_be16(pair_->pager->header(), f::kIntegrity) == 0)
      return damaged("node 0: an open for update found the integrity count 0");  // a fresh open tells it exactly
    return st::kSuccess;
  }
  if (FileStatus s = lock_operation(*pair_, true); !s.ok()) return s;
  std::uint8_t node0[f::kHeaderBytes];
  FileStatus s = st::kSuccess;
  if (pair_->idx.read_at(0, node0, sizeof node0) != os::IoResult::kOk ||
      std::memcmp(node0, pair_->pager->header(), sizeof node0) != 0 || node0[f::kJournalFlag] != 0) {
    bool blank = false;
    s = inspect(blank);
    if (s.ok() && blank) s = damaged("node 0: all zero, the pair was emptied while open");
    if (s.ok() && pair_->region_on_disk) s = damaged("node 0: the pair went over to region mode while open");
    if (s.ok()) s = recover_if_needed(false);
  }
  if (s.ok() && pair_->mode == OpenMode::kUpdate && get_be16(pair_->pager->header(), f::kIntegrity) == 0)
    s = pair_->pager->write_header_direct(1, indexed::stamp_now(pair_->options));
  sharing::unlock_operation(pair_->idx);
  return s;
}

FileStatus IndexedFile::open_pair() {
  const OpenMode mode = pair_->mode;
  if (mode == OpenMode::kUpdate) {
    os::IoResult r = os::File::open(pair_->data_path.c_str(), os::OpenMode::kReadWriteCreate, pair_->dat);
    if (r != os::IoResult::kOk) return open_failed(pair_->data_path, r);
    r = os::File::open(pair_->index_path.c_str(), os::OpenMode::kReadWriteCreate, pair_->idx);
    if (r != os::IoResult::kOk) return open_failed(pair_->index_path, r);
    pair_->writable = true;
  } else {
    // Open for input may still need to roll back a crashed user's change.
    pair_->writable = true;
    for (auto [path, file] : {std::pair{&pair_->data_path, &pair_->dat}, std::pair{&pair_->index_path, &pair_->idx}}) {
      os::IoResult r = os::File::open(path->c_str(), os::OpenMode::kReadWrite, *file);
      if (r == os::IoResult::kDenied) {
        pair_->writable = false;
        r = os::File::open(path->c_str(), os::OpenMode::kReadOnly, *file);
      }
      if (r != os::IoResult::kOk) return open_failed(*path, r);
    }
  }
  if (FileStatus s = refuse_unusable_side_files(pair_->data_path, pair_->idx); !s.ok()) return s;
  // Opens and closes serialise on the operation lock in both modes; in region
  // mode the operations themselves no longer take it.
  if (FileStatus s = lock_operation(*pair_, true); !s.ok()) return s;
  FileStatus s = region_marked() ? join_region_mode() : open_legacy();
  if (!s.ok()) return s;
  sharing::unlock_operation(pair_->idx);
  return st::kSuccess;
}

// Whether node 0 carries the region mode's check value. Read without the
// writers' lock, while region-mode writers may be rewriting node 0: but the
// bytes it uses (the fixed attributes, node 1 and the check value itself)
// are the same in every image of node 0 written in one mode, and the mode
// changes only under the exclusive operation lock, which this opener holds.
bool IndexedFile::region_marked() const {
  if (!os::kHasSharedPages) return false;
  std::uint8_t node0[f::kHeaderBytes];
  if (pair_->idx.read_at(0, node0, sizeof node0) != os::IoResult::kOk || !recognised_header(node0)) return false;
  const std::size_t n = declared_node_size(node0);
  if (n != pair_->g.node_size) return false;
  Bytes node1(n);
  if (pair_->idx.read_at(n, node1.data(), n) != os::IoResult::kOk) return false;
  std::vector<KeyDescription> keys;
  std::size_t used = 0;
  if (!parse_key_description_node(node1, keys, used)) return false;
  return get_be32(node0, f::kKeyDescCrc) == region_check_value(attribute_check(node0, node1.data(), used));
}

// Legacy mode: every user takes the byte-range locks. The only user may
// switch the pair to region mode.
FileStatus IndexedFile::open_legacy() {
  const OpenMode mode = pair_->mode;
  bool blank = false;
  FileStatus s = inspect(blank);
  if (s.ok() && blank) s = mode == OpenMode::kInput ? st::kFileMissing : create_pair();
  if (!s.ok()) return s;
  if (pair_->region_on_disk)
    return damaged("node 0: the pair is in use through its region file, which this host does not map");

  const bool alone = sharing::users_alone(pair_->idx);
  // Another handler's value at offset 100 tells nothing of the mode the
  // pair's other users are in: they may meet in the region, where a legacy
  // user's changes would run beside theirs. Only a user alone takes such a
  // pair over (and on a host with a region seals it at once below).
  if (!alone && pair_->options.shared_region &&
      !check_value_matches(get_be32(pair_->pager->header(), f::kKeyDescCrc), pair_->check_value))
    return damaged("node 0: another handler's value at offset 100, and other users have the pair open");
  s = recover_if_needed(alone);
  if (!s.ok()) return s;
  if (alone && pair_->options.shared_region && os::kHasSharedPages && mode == OpenMode::kUpdate &&
      pair_->writable) {
    s = switch_to_region_mode();
    if (!s.ok()) return s;
  }
  if (FileStatus j = join_users(*pair_); !j.ok()) return j;
  if (mode == OpenMode::kUpdate && get_be16(pair_->pager->header(), f::kIntegrity) == 0) {
    Stamp stamp{};
    stamp_now(stamp.text);
    s = pair_->pager->write_header_direct(1, stamp);
    if (!s.ok()) return s;
  }
  return st::kSuccess;
}

// The pair's only user, open for update (exclusive operation lock and users'
// lock held), on a host that maps shared pages: sets the region up and marks
// node 0, with the integrity count of an open for update. A region that
// cannot be set up leaves the pair in legacy mode.
FileStatus IndexedFile::switch_to_region_mode() {
  OpenPair& p = *pair_;
  if (p.dat.identity(p.dat_id) != os::IoResult::kOk || p.idx.identity(p.idx_id) != os::IoResult::kOk)
    return st::kSuccess;
  if (!p.region.attach(region_path_for(p.data_path), p.idx, p.dat_id, p.idx_id, true).ok()) {
    clear_fault();
    return st::kSuccess;
  }
  p.pager->set_region(&p.region);
  Stamp stamp{};
  stamp_now(stamp.text);
  FileStatus s = p.pager->write_header_direct(1, stamp, region_check_value(p.check_value));
  if (!s.ok()) {
    p.pager->set_region(nullptr);
    p.region.detach();
    return s;
  }
  p.region_mode = true;
  p.region_on_disk = true;
  p.seen_seq = p.region.seq();
  p.region.found_whole();  // set up just now by this open
  return st::kSuccess;
}

// Region mode: the region must already be set up for this pair unless this
// opener is its only user (a pair left in region mode by users that all
// ended). Headers and recovery as in legacy mode, under the writers' lock.
FileStatus IndexedFile::join_region_mode() {
  OpenPair& p = *pair_;
  if (p.dat.identity(p.dat_id) != os::IoResult::kOk) return io_failed("identity", file_name_of(p.data_path));
  if (p.idx.identity(p.idx_id) != os::IoResult::kOk) return io_failed("identity", file_name_of(p.index_path));
  const bool alone = sharing::users_alone(p.idx);
  FileStatus s = p.region.attach(region_path_for(p.data_path), p.idx, p.dat_id, p.idx_id, alone);
  if (!s.ok()) return s;
  p.pager->set_region(&p.region);
  p.region_mode = true;
  s = lock_region(p);
  if (!s.ok()) return s;
  bool blank = false;
  s = inspect(blank);
  if (s.ok() && (blank || !p.region_on_disk)) s = damaged("node 0: changed its mode while the operation lock was held");
  if (s.ok()) s = recover_if_needed(alone);
  if (s.ok()) s = join_users(p);
  if (s.ok() && p.mode == OpenMode::kUpdate && get_be16(p.pager->header(), f::kIntegrity) == 0) {
    Stamp stamp{};
    stamp_now(stamp.text);
    s = p.pager->write_header_direct(1, stamp);
  }
  p.seen_seq = s.ok() ? p.region.seq() : Region::kNoSeq;
  p.region.unlock();
  if (s.ok()) p.region.found_whole();  // the lock's mend looked at it just now
  return s;
}

FileStatus IndexedFile::close(bool for_good) {
  if (!pair_) return st::kCloseNotOpen;
  const FileStatus committed = end_request();
  pair_->region.forget_found_whole();  // the next request looks again
  // A parked open would keep a deleted pair's names alive where a delete
  // does not free them at once: there every close ends the open (Windows
  // frees them through delete_file's rename).
  if (pair_->options.pooled && !for_good && os::kDeleteFreesNameAtOnce) {
    pool::park(std::move(pair_));
  } else {
    finish_open(*pair_);
    pair_.reset();
  }
  return committed;
}

}  // namespace kestrilo::indexed
