#include "platform/indexed/file/indexed_file.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/fcd/bytes.h"
#include "platform/indexed/core/btree.h"
#include "platform/indexed/format/check.h"
#include "platform/indexed/format/fault.h"
#include "platform/indexed/format/format.h"
#include "platform/indexed/core/free_lists.h"
#include "platform/indexed/format/layout.h"
#include "platform/indexed/file/open_pool.h"
#include "platform/indexed/core/pager.h"
#include "platform/indexed/format/pair_paths.h"
#include "platform/indexed/integrity/recovery.h"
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

FileStatus open_ended() { return failed("the open has ended", st::kIoError); }

FileStatus lock_operation(const OpenPair& p, bool exclusive) {
  return sharing::lock_operation(p.idx, file_name_of(p.index_path), exclusive);
}
FileStatus join_users(const OpenPair& p) { return sharing::join_users(p.idx, file_name_of(p.index_path)); }

// Reads a header at the start of a file: what the file holds of it (a file
// shorter than the header is read as far as it goes).
FileStatus read_head(const OpenPair& p, const os::File& file, std::uint64_t size, std::uint8_t* out,
                     std::size_t length) {
  if (size == 0) return st::kSuccess;
  const os::IoResult r = file.read_at(0, out, static_cast<std::size_t>(std::min<std::uint64_t>(size, length)));
  if (r == os::IoResult::kOk || r == os::IoResult::kShort) return st::kSuccess;
  return io_failed("read", p.pager->name_of(file), 0, r);
}

// What the headers of a pair tell (node 0 and the data header agreeing) is
// what the caller asks for: organisation, recording mode, record lengths,
// node size and number of keys.
bool headers_match(const Geometry& g, const HeaderFacts& facts, std::size_t node_size, std::size_t key_count) {
  return facts.organisation == f::kIndexedOrganisation && facts.recording_mode == 0 &&
         facts.max_record == g.record_length && facts.min_record == g.record_length && node_size == g.node_size &&
         key_count == g.key_count();
}

// Node 1 describes the keys the caller asks for (as many keys as asked).
bool keys_match(const Geometry& g, const std::vector<KeyDescription>& keys) {
  for (std::size_t k = 0; k < keys.size(); ++k)
    if (keys[k].duplicates || keys[k].compression != 0 || keys[k].components != g.keys[k].components) return false;
  return true;
}

bool all_zero(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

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

FileStatus IndexedFile::inspect(bool& blank) {
  const Geometry& g = pair_->g;
  blank = false;
  const std::string_view dat_name = pair_->pager->name_of(pair_->dat);
  const std::string_view idx_name = pair_->pager->name_of(pair_->idx);
  std::uint64_t dsize = 0, isize = 0;
  if (pair_->dat.size(dsize) != os::IoResult::kOk) return io_failed("size", dat_name);
  if (pair_->idx.size(isize) != os::IoResult::kOk) return io_failed("size", idx_name);
  std::uint8_t dhead[f::kDataHeaderSize] = {};
  std::uint8_t node0[f::kHeaderBytes] = {};
  FileStatus s = read_head(*pair_, pair_->dat, dsize, dhead, sizeof dhead);
  if (s.ok()) s = read_head(*pair_, pair_->idx, isize, node0, sizeof node0);
  if (!s.ok()) return s;

  // A pair is created data header first and node 0 last: an index without
  // node 0 beside a data file without records was never finished.
  const bool index_blank = all_zero(node0, sizeof node0);
  const bool data_blank =
      dsize <= f::kDataHeaderSize && (all_zero(dhead, sizeof dhead) || recognised_header(dhead));
  if (index_blank && data_blank) {
    blank = true;
    return st::kSuccess;
  }
  if (dsize < f::kDataHeaderSize) return damaged("data file: shorter than its header (truncated)");
  if (!recognised_header(dhead)) return damaged("data file header: no header of an indexed file of this kind");
  if (index_blank) {
    // Records without an index: the index is rebuilt from them when the data
    // file is one of this shape.
    const HeaderFacts d = header_facts(dhead);
    if (d.organisation != f::kIndexedOrganisation || d.max_record != g.record_length ||
        d.min_record != g.record_length)
      return damaged("node 0: all zero, and the data file is not one of this record length");
    if (pair_->mode != OpenMode::kUpdate) return damaged("node 0: all zero; an open for input does not rebuild the index");
    Stamp stamp{};
    stamp_now(stamp.text);
    const FileStatus rebuilt = rebuild_index(*pair_->pager, pair_->idx, pair_->dat, stamp, nullptr);
    // The rebuilt node 0 carries the check value of the mode the open is in.
    const std::uint32_t stored = get_be32(pair_->pager->header(), f::kKeyDescCrc);
    pair_->region_on_disk = pair_->pager->region() != nullptr;
    pair_->check_value = pair_->region_on_disk ? region_check_value(stored) : stored;
    pair_->pager->set_check_value(pair_->check_value);
    return rebuilt;
  }
  if (isize < f::kHeaderBytes) return damaged("index file: shorter than node 0's header (truncated)");
  if (!recognised_header(node0)) return damaged("node 0: no header of an indexed file of this kind");

  const std::size_t n = declared_node_size(node0);
  if (n == 0) return damaged("node 0: no node size at offset 144");
  if (isize < 2 * n) return damaged("index file: ends before node 1 (truncated)");
  Bytes node1(n);
  if (const os::IoResult r = pair_->idx.read_at(n, node1.data(), n); r != os::IoResult::kOk)
    return io_failed("read", idx_name, n, r);
  std::vector<KeyDescription> keys;
  std::size_t used = 0;
  if (!parse_key_description_node(node1, keys, used)) return damaged("node 1: the key descriptions are malformed");
  // The attributes are those that the two headers and node 1 tell together;
  // one place alone telling another shape is damage, never "39" (on which
  // the caller deletes the pair).
  if (const std::string why = shape_disagreement(dhead, node0, n, keys); !why.empty()) return damaged(why);
  const std::uint32_t check = attribute_check(node0, node1.data(), used);
  const std::uint32_t stored = get_be32(node0, f::kKeyDescCrc);
  const bool sealed = check_value_matches(stored, check);
  const bool headers_as_asked = headers_match(g, header_facts(node0), n, keys.size());
  if (!headers_as_asked || !keys_match(g, keys)) {
    // Keys that differ while all else is as asked rest on node 1 alone: the
    // pair is taken for another file's only when this handler sealed node 1,
    // or when it holds no record (recreating it then loses nothing).
    const bool holds_nothing = get_be64(node0, f::kDataEnd) == f::kDataHeaderSize && dsize <= f::kDataHeaderSize;
    if (headers_as_asked && !sealed && !holds_nothing)
      return damaged("node 1: describes other keys than asked, and its check value at offset 100 of node 0 does not "
                     "match");
    return st::kAttributes;
  }
  // A value at offset 100 in neither of this handler's forms is another
  // handler's: the pair is used, and sealed at its next change.
  pair_->check_value = check;
  pair_->region_on_disk = sealed && stored != check;
  pair_->pager->set_check_value(check);
  pair_->pager->settle_handler_marks(node0);

  // Files shorter than node 0's logical ends are damage, unless the log
  // finishes a change that makes them longer: checked after recovery
  // (ends_within_files()).
  const std::uint64_t data_end = get_be64(node0, f::kDataEnd);
  if ((data_end - f::kDataHeaderSize) % g.slot_size != 0)
    return damaged("node 0: the data file's logical end " + std::to_string(data_end) + " is no slot boundary");
  // A reused open keeps its cached nodes while node 0 is unchanged.
  if (std::memcmp(pair_->pager->header(), node0, sizeof node0) != 0) pair_->pager->adopt_header(node0);
  return st::kSuccess;
}

FileStatus IndexedFile::create_pair() {
  const Geometry& g = pair_->g;
  const std::string_view dat_name = pair_->pager->name_of(pair_->dat);
  const std::string_view idx_name = pair_->pager->name_of(pair_->idx);
  if (!pair_->writable) return failed(std::string(idx_name) + ": to be created, but open for reading only", st::kIoError);
  Stamp stamp{};
  stamp_now(stamp.text);
  if (const os::IoResult r = pair_->dat.truncate(0); r != os::IoResult::kOk) return io_failed("truncate", dat_name, 0, r);
  if (const os::IoResult r = pair_->idx.truncate(0); r != os::IoResult::kOk) return io_failed("truncate", idx_name, 0, r);
  const Bytes dhead = build_data_header(g, stamp);
  if (const os::IoResult r = pair_->dat.write_at(0, dhead.data(), dhead.size()); r != os::IoResult::kOk)
    return io_failed("write", dat_name, 0, r);
  const std::size_t n = g.node_size;
  Bytes image((2 + g.key_count()) * n, 0);
  const Bytes node1 = build_key_description_node(g);
  std::memcpy(image.data() + n, node1.data(), n);
  for (std::size_t k = 0; k < g.key_count(); ++k) {
    const Bytes root = empty_tree_node(g, k);
    std::memcpy(image.data() + g.root_of(k), root.data(), n);
  }
  // Everything but node 0 first, then node 0: the pair exists from that write on.
  if (const os::IoResult r = pair_->idx.write_at(n, image.data() + n, image.size() - n); r != os::IoResult::kOk)
    return io_failed("write", idx_name, n, r);
  // Durable: on disk too before node 0, and node 0 and the two names after it.
  Pager& pager = *pair_->pager;
  if (pager.durable()) {
    if (FileStatus s = pager.sync(pair_->dat); !s.ok()) return s;
    if (FileStatus s = pager.sync(pair_->idx); !s.ok()) return s;
  }
  Bytes node0 = build_index_header(g, stamp);
  pair_->check_value = attribute_check(node0.data(), node1.data(), get_be16(node1.data(), 0));
  pair_->region_on_disk = false;
  pair_->pager->set_check_value(pair_->check_value);
  put_be32(node0.data(), f::kKeyDescCrc, pair_->check_value);
  pair_->pager->sums().start(node0.data());
  if (const os::IoResult r = pair_->idx.write_at(0, node0.data(), node0.size()); r != os::IoResult::kOk)
    return io_failed("write", idx_name, 0, r);
  if (pager.durable()) {
    if (FileStatus s = pager.sync(pair_->idx); !s.ok()) return s;
    if (os::sync_directory_of(pair_->data_path.c_str()) != os::IoResult::kOk)
      return io_failed("sync of the directory of", dat_name);
  }
  pager.adopt_header(node0.data());
  return st::kSuccess;
}

namespace {
// The files reach node 0's logical ends.
FileStatus ends_within_files(OpenPair& p) {
  std::uint64_t dsize = 0, isize = 0;
  if (p.dat.size(dsize) != os::IoResult::kOk) return io_failed("size", p.pager->name_of(p.dat));
  if (p.idx.size(isize) != os::IoResult::kOk) return io_failed("size", p.pager->name_of(p.idx));
  const std::uint64_t index_end = get_be64(p.pager->header(), f::kIndexEnd);
  const std::uint64_t data_end = get_be64(p.pager->header(), f::kDataEnd);
  if (index_end > isize)
    return damaged("index file: shorter than node 0's logical end " + std::to_string(index_end) + " (truncated)");
  if (data_end > dsize)
    return damaged("data file: shorter than node 0's logical end " + std::to_string(data_end) + " (truncated)");
  return st::kSuccess;
}
}  // namespace

FileStatus IndexedFile::recover_if_needed(bool alone) {
  const Geometry& g = pair_->g;
  // Node 0 as inspect(), create_pair() or the rebuild just read or wrote it,
  // under the exclusive operation lock held since.
  bool journal = pair_->pager->header()[f::kJournalFlag] != 0;
  FileStatus s = st::kSuccess;
  bool suspect = false;
  // The only user that may write writes every change of the log again
  // below: the users before may have died, or the power failed, with
  // changes on disk in place in part only (a mark of the log among them).
  const bool log_mark = pair_->pager->header()[f::kJournalFlag] == f::kMarkLog;
  if (journal && !(log_mark && alone && pair_->writable)) {
    if (!pair_->writable) return unfinished_change_read_only();
    // A change that cannot be finished leaves the index in doubt.
    s = pair_->pager->roll_back();
    if (s == st::kIoError) return s;
    suspect = !s.ok();
  }
  if (!suspect && alone) {
    if (pair_->writable) {
      s = pair_->pager->replay_log_alone();
      if (s == st::kIoError) return s;
      suspect = !s.ok();
    } else {
      s = pair_->pager->change_in_flight(pair_->pager->header(), journal);
      if (!s.ok()) return s;
      if (journal) return unfinished_change_read_only();
    }
  }
  if (!suspect) {
    s = ends_within_files(*pair_);
    if (!s.ok()) return s;
  }
  if (!suspect && !(alone && get_be16(pair_->pager->header(), f::kIntegrity) > 0)) return st::kSuccess;
  // Left open by a user that is gone: check the whole pair before using it.
  if (!suspect) {
    // A record whose bytes do not match their sum reads as damage itself:
    // it neither keeps the pair from opening nor calls for a new index.
    const VerifyReport report = verify_pair(*pair_->pager, pair_->idx, pair_->dat);
    if (report.structure_sound()) return st::kSuccess;
    if (!report.system_error.empty()) return failed("check of a pair left open: " + report.system_error, st::kIoError);
    s = damaged("left open by a user that ended: " + report.problems.front());
  }
  // The reason found stands when the index is not rebuilt here.
  if (!pair_->writable || pair_->mode != OpenMode::kUpdate) return s;
  Stamp stamp{};
  stamp_now(stamp.text);
  std::uint8_t node0[f::kHeaderBytes];
  const bool have_node0 = pair_->idx.read_at(0, node0, sizeof node0) == os::IoResult::kOk &&
                          index_header_consistent(node0, g.node_size, g.key_count());
  s = rebuild_index(*pair_->pager, pair_->idx, pair_->dat, stamp, have_node0 ? node0 : nullptr);
  if (!s.ok()) return s;
  const VerifyReport report = verify_pair(*pair_->pager, pair_->idx, pair_->dat);
  if (report.structure_sound()) return st::kSuccess;
  if (!report.system_error.empty()) return failed("check of the rebuilt index: " + report.system_error, st::kIoError);
  return damaged("the rebuilt index: " + report.problems.front());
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

namespace {
// Region-mode reads first run without any lock, this many times at most,
// before one runs under the writers' lock: a stream of writers must not
// starve a reader.
constexpr int kUnlockedReads = 4;
}  // namespace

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
      FileStatus s = st::kSuccess;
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

// --- record operations ------------------------------------------------------------

namespace {
// Key bytes a record operation gathers: in place for keys of the usual
// sizes, on the heap only past them, so that the operations of a request
// allocate nothing for their keys.
class KeyBytes {
 public:
  explicit KeyBytes(std::size_t size) : size_(size) {
    if (size > kInPlace) heap_.resize(size);
  }
  KeyBytes(const KeyBytes&) = delete;
  KeyBytes& operator=(const KeyBytes&) = delete;
  std::uint8_t* data() { return size_ > kInPlace ? heap_.data() : in_place_.data(); }
  const std::uint8_t* data() const { return size_ > kInPlace ? heap_.data() : in_place_.data(); }
  std::size_t size() const { return size_; }
  bool operator==(const KeyBytes& other) const {
    return size_ == other.size_ && std::memcmp(data(), other.data(), size_) == 0;
  }
  void copy_to(Bytes& out) const { out.assign(data(), data() + size_); }

 private:
  static constexpr std::size_t kInPlace = 1024;
  std::array<std::uint8_t, kInPlace> in_place_;
  std::vector<std::uint8_t> heap_;
  std::size_t size_;
};

// Every key of one record, one after the other.
class RecordKeys {
 public:
  explicit RecordKeys(const Geometry& g) : bytes_(total_length(g)) {
    KESTRILO_CHECK(g.key_count() < starts_.size());
    std::size_t at = 0;
    for (std::size_t k = 0; k < g.key_count(); ++k) {
      starts_[k] = at;
      at += g.keys[k].length;
    }
    starts_[g.key_count()] = at;
  }
  void gather(const Geometry& g, std::size_t k, const std::uint8_t* record) { extract_key(g, k, record, at(k)); }
  std::uint8_t* at(std::size_t k) { return bytes_.data() + starts_[k]; }
  bool same(std::size_t k, const RecordKeys& other) const {
    return std::memcmp(bytes_.data() + starts_[k], other.bytes_.data() + starts_[k], starts_[k + 1] - starts_[k]) ==
           0;
  }

 private:
  static std::size_t total_length(const Geometry& g) {
    std::size_t total = 0;
    for (const KeyShape& k : g.keys) total += k.length;
    return total;
  }
  KeyBytes bytes_;
  std::array<std::size_t, 66> starts_{};  // a file has at most 64 keys
};
}  // namespace

FileStatus IndexedFile::write(std::span<const std::uint8_t> record) {
  if (!pair_) return open_ended();
  const Geometry& g = pair_->g;
  if (pair_->mode != OpenMode::kUpdate) return st::kWriteNotOpen;
  if (record.size() != g.record_length) return st::kRecordLength;
  return failing_the_request(changing([&]() -> FileStatus {
    const std::size_t nk = g.key_count();
    RecordKeys keys(g);
    // Each key's search leaves its way down for the insert that follows.
    std::array<Tree::Place, 4> near_places;
    std::vector<Tree::Place> far_places(nk > near_places.size() ? nk : 0);
    Tree::Place* places = nk > near_places.size() ? far_places.data() : near_places.data();
    for (std::size_t k = 0; k < nk; ++k) {
      keys.gather(g, k, record.data());
      bool found = false;
      std::uint64_t slot = 0;
      FileStatus s = Tree(*pair_->pager, k).find(keys.at(k), found, slot, places[k]);
      if (!s.ok()) return s;
      if (found) return st::kDuplicateKey;
    }
    std::uint64_t slot = 0;
    RecordHeader old_header;
    FileStatus s = allocate_slot(*pair_->pager, slot, old_header);
    if (!s.ok()) return s;
    s = pair_->pager->stage_record(slot, record.data(), old_header);
    if (!s.ok()) return s;
    for (std::size_t k = 0; k < nk; ++k) {
      s = Tree(*pair_->pager, k).insert(keys.at(k), slot, places[k]);
      if (!s.ok()) return s;
    }
    return st::kSuccess;
  }));
}

namespace {
FileStatus key_differs(const Geometry& g, std::size_t key, std::uint64_t slot) {
  return damaged("key " + std::to_string(key) + ": the entry for " + slot_place(slot, g.slot_size) +
                 " holds other key bytes than its record");
}

// Finds the live slot of a prime key and the bytes stored in it: the key
// bytes, or with `whole` the whole record.
FileStatus locate_prime(Pager& p, const Geometry& g, const std::uint8_t* prime, bool whole, bool& found,
                        std::uint64_t& slot, Bytes& stored, Tree::Place& place) {
  FileStatus s = Tree(p, 0).find(prime, found, slot, place);
  if (s.ok() && !found) s = Tree(p, 0).vouch_absent(prime);  // a rewrite or delete answers "23"
  if (!s.ok() || !found) return s;
  if (whole) {
    // The record a read of this open has just read, when nothing changed since.
    if (!p.take_record(slot, stored)) {
      stored.resize(g.record_length);
      s = p.read_record(slot, stored.data());
      if (!s.ok()) return s;
    }
  } else {
    stored.resize(g.key_extent);
    RecordHeader header;
    s = p.read_slot_start(slot, header, stored.data(), stored.size());
    if (!s.ok()) return s;
    if (header != live_slot_header(g)) return p.not_live(slot, header);
  }
  KeyBytes key(g.keys[0].length);
  extract_key(g, 0, stored.data(), key.data());
  if (std::memcmp(key.data(), prime, key.size()) != 0) return key_differs(g, 0, slot);
  return st::kSuccess;
}
}  // namespace

FileStatus IndexedFile::rewrite(std::span<const std::uint8_t> record) {
  if (!pair_) return open_ended();
  const Geometry& g = pair_->g;
  if (pair_->mode != OpenMode::kUpdate) return st::kRewriteNotOpen;
  if (record.size() != g.record_length) return st::kRecordLength;
  return failing_the_request(changing([&]() -> FileStatus {
    const std::size_t nk = g.key_count();
    RecordKeys now(g), before(g);
    for (std::size_t k = 0; k < nk; ++k) now.gather(g, k, record.data());
    bool found = false;
    std::uint64_t slot = 0;
    Bytes stored;
    Tree::Place prime_place;
    FileStatus s = locate_prime(*pair_->pager, g, now.at(0), true, found, slot, stored, prime_place);
    if (!s.ok()) return s;
    if (!found) return st::kNotFound;
    for (std::size_t k = 1; k < nk; ++k) {
      before.gather(g, k, stored.data());
      if (before.same(k, now)) continue;
      bool taken = false;
      std::uint64_t other = 0;
      s = Tree(*pair_->pager, k).find(now.at(k), taken, other);
      if (!s.ok()) return s;
      if (taken) return st::kDuplicateKey;
    }
    // Records are of one length, so the new image fits the live slot: when
    // it differs in a few places it is written over the old one, which the
    // journal keeps for the undo, and every entry keeps pointing at the slot.
    // Otherwise it goes into another slot and the old one is freed.
    const std::uint64_t old_slot = slot;
    Pager& p = *pair_->pager;
    bool in_place = p.stage_overwrite(slot, record.data(), stored);
    if (!in_place) {
      RecordHeader old_header;
      const std::uint64_t data_end = p.header_field(f::kDataEnd);
      s = allocate_slot(p, slot, old_header);
      if (!s.ok()) return s;
      if (slot >= data_end && !p.room_for_slot(slot)) {
        // A full device: the image goes over the live record after all,
        // under the journal, whose space is kept for a whole record.
        p.set_header_field(f::kDataEnd, data_end);
        slot = old_slot;
        in_place = p.stage_overwrite(slot, record.data(), stored, true);
      } else {
        s = p.stage_record(slot, record.data(), old_header);
        if (!s.ok()) return s;
      }
    }
    for (std::size_t k = 0; k < nk; ++k) {
      Tree t(*pair_->pager, k);
      if (k == 0 || before.same(k, now)) {
        s = in_place ? st::kSuccess : t.repoint(now.at(k), old_slot, slot);
      } else {
        s = t.erase(before.at(k), old_slot);
        if (s.ok()) s = t.insert(now.at(k), slot);
      }
      if (!s.ok()) return s;
    }
    return in_place ? st::kSuccess : release_slot(*pair_->pager, old_slot);
  }));
}

namespace {
// Whether the live record in `slot` fails its sum: its own bytes were
// damaged where they lie, so its key bytes there cannot be trusted.
bool fails_its_sum(Pager& p, const Geometry& g, std::uint64_t slot) {
  Bytes whole(g.record_length);
  RecordHeader header;
  // Only a live slot: read_record() reports a slot of another type as damage too.
  if (!p.read_slot_start(slot, header, whole.data(), 1).ok() || header != live_slot_header(g)) return false;
  return p.read_record(slot, whole.data()) == st::kCorruptIndex;
}

// Deletes key k's entry for `slot`: found by `key`, the key as the record
// holds it; for a record whose bytes fail their sum, whose key bytes may be
// the damaged ones, by walking the key's entries to the one that points at
// the slot (the index alone knows its key then).
FileStatus erase_entry(Pager& p, const Geometry& g, std::size_t k, const std::uint8_t* key, std::uint64_t slot) {
  const FileStatus s = Tree(p, k).erase(key, slot);
  if (s != st::kCorruptIndex || !fails_its_sum(p, g, slot)) return s;
  const std::size_t length = g.keys[k].length;
  Bytes from(length, 0), at(length, 0);
  for (Seek how = Seek::kAtOrAfter;; how = Seek::kAfter) {
    bool found = false;
    std::uint64_t pointed = 0;
    if (FileStatus walk = Tree(p, k).seek(from.data(), how, found, at.data(), pointed); !walk.ok()) return walk;
    if (!found) return s;
    if (pointed == slot) return Tree(p, k).erase(at.data(), slot);
    from = at;
  }
}
}  // namespace

FileStatus IndexedFile::erase(std::span<const std::uint8_t> record) {
  if (!pair_) return open_ended();
  const Geometry& g = pair_->g;
  if (pair_->mode != OpenMode::kUpdate) return st::kRewriteNotOpen;
  if (record.size() != g.record_length) return st::kRecordLength;
  KeyBytes ref_key(g.keys[key_ref_].length);
  FileStatus result = changing([&]() -> FileStatus {
    KeyBytes prime(g.keys[0].length);
    extract_key(g, 0, record.data(), prime.data());
    bool found = false;
    std::uint64_t slot = 0;
    Bytes stored;
    Tree::Place prime_place;
    FileStatus s = locate_prime(*pair_->pager, g, prime.data(), false, found, slot, stored, prime_place);
    // A record whose stored prime key differs from its entry's goes by the
    // entry's key when its own bytes fail their sum: they are the damage.
    if (s == st::kCorruptIndex && found && stored.size() == g.key_extent &&
        fails_its_sum(*pair_->pager, g, slot)) {
      s = Tree(*pair_->pager, 0).find(prime.data(), found, slot, prime_place);
    }
    if (!s.ok()) return s;
    if (!found) return st::kNotFound;
    RecordKeys keys(g);
    for (std::size_t k = 0; k < g.key_count(); ++k) {
      keys.gather(g, k, stored.data());
      if (k == 0) std::memcpy(keys.at(0), prime.data(), prime.size());
      if (k == key_ref_) std::memcpy(ref_key.data(), keys.at(k), ref_key.size());
      // The prime key's search above found the way down to its entry.
      s = k == 0 ? Tree(*pair_->pager, k).erase(keys.at(k), slot, prime_place)
                 : erase_entry(*pair_->pager, g, k, keys.at(k), slot);
      if (!s.ok()) return s;
    }
    return release_slot(*pair_->pager, slot);
  });
  if (result.ok()) {
    // Read next / previous go on with the deleted record's neighbours.
    position_ = Position::kAt;
    ref_key.copy_to(position_key_);
  }
  return result;
}

FileStatus IndexedFile::read(std::size_t key, std::span<std::uint8_t> record) {
  if (!pair_) return open_ended();
  const Geometry& g = pair_->g;
  if (key >= g.key_count()) return st::kNotFound;
  if (record.size() != g.record_length) return st::kRecordLength;
  KeyBytes sought(g.keys[key].length);
  extract_key(g, key, record.data(), sought.data());
  FileStatus result = reading([&]() -> FileStatus {
    bool found = false;
    std::uint64_t slot = 0;
    FileStatus s = Tree(*pair_->pager, key).lookup(sought.data(), found, slot);
    if (!s.ok()) return s;
    if (!found) return st::kNotFound;
    s = pair_->pager->read_record(slot, record.data());
    if (!s.ok()) return s;
    KeyBytes got(sought.size());
    extract_key(g, key, record.data(), got.data());
    return got == sought ? st::kSuccess : key_differs(g, key, slot);
  });
  cursor_valid_ = false;
  if (result.ok()) {
    key_ref_ = key;
    position_ = Position::kAt;
    sought.copy_to(position_key_);
  }
  return result;
}

FileStatus IndexedFile::start(std::size_t key, StartMode mode, std::span<const std::uint8_t> record,
                              std::size_t leading) {
  if (!pair_) return open_ended();
  const Geometry& g = pair_->g;
  if (key >= g.key_count()) return st::kNotFound;
  if (record.size() != g.record_length) return st::kRecordLength;
  const std::size_t klen = g.keys[key].length;
  if (leading == 0 || leading > klen) leading = klen;
  // Leading bytes compared, the rest as low as a key can be: the first key
  // not less than it is the first whose leading bytes are not less, and the
  // last key less than it the last whose leading bytes are less.
  KeyBytes sought(klen);
  extract_key(g, key, record.data(), sought.data());
  std::fill(sought.data() + leading, sought.data() + klen, 0);
  KeyBytes found_key(klen);
  bool found = false;
  FileStatus result = reading([&]() -> FileStatus {
    std::uint64_t slot = 0;
    return Tree(*pair_->pager, key).start(sought.data(), mode == StartMode::kNotLess ? Seek::kAtOrAfter : Seek::kBefore,
                                    found, found_key.data(), slot);
  });
  cursor_valid_ = false;
  // An unsuccessful start leaves no position at all: a read next or
  // previous after it fails, rather than answer from wherever the file
  // stood before.
  if (!result.ok()) {
    position_ = Position::kNone;
    return result;
  }
  key_ref_ = key;
  if (!found) {
    position_ = Position::kNone;
    return st::kNotFound;
  }
  position_ = Position::kFound;
  found_key.copy_to(position_key_);
  return st::kSuccess;
}

FileStatus IndexedFile::read_next(std::span<std::uint8_t> record, std::size_t leading) {
  return read_sequential(true, record, leading);
}
FileStatus IndexedFile::read_previous(std::span<std::uint8_t> record, std::size_t leading) {
  return read_sequential(false, record, leading);
}

FileStatus IndexedFile::read_sequential(bool forward, std::span<std::uint8_t> record, std::size_t leading) {
  if (!pair_) return open_ended();
  const Geometry& g = pair_->g;
  if (record.size() != g.record_length) return st::kRecordLength;
  if (position_ == Position::kNone) return st::kNoValidNext;
  if (position_ == Position::kStartOfFile && !forward) return st::kAtEnd;
  const std::size_t klen = g.keys[key_ref_].length;
  KeyBytes from(klen);
  std::fill(from.data(), from.data() + klen, 0);
  if (position_ != Position::kStartOfFile)
    std::memcpy(from.data(), position_key_.data(), std::min(klen, position_key_.size()));
  Seek how = Seek::kAtOrAfter;
  if (position_ == Position::kAt) how = forward ? Seek::kAfter : Seek::kBefore;
  if (position_ == Position::kFound) how = forward ? Seek::kAtOrAfter : Seek::kAtOrBefore;
  KeyBytes found_key(klen);
  bool found = false;
  bool record_damaged = false;
  // A short read takes at least the bytes that hold every key, so that the
  // record is checked against its index entry as a whole read checks it.
  const bool short_read = leading != 0 && leading < g.record_length;
  if (short_read) leading = std::max(leading, g.key_extent);
  if (!cursor_) cursor_ = std::make_unique<TreeCursor>();
  // From the last read's place while nothing can have moved the tree since.
  const bool may_step = in_request_ && cursor_valid_ && cursor_request_ == requests_ &&
                        cursor_changes_ == changes_ && cursor_key_ == key_ref_ && position_ == Position::kAt;
  cursor_valid_ = false;
  FileStatus result = reading([&]() -> FileStatus {
    std::uint64_t slot = 0;
    record_damaged = false;
    Tree tree(*pair_->pager, key_ref_);
    bool lost = true;
    FileStatus s = st::kSuccess;
    if (may_step && in_request_) s = tree.step(*cursor_, from.data(), forward, lost, found, found_key.data(), slot);
    if (s.ok() && lost) s = tree.seek(from.data(), how, found, found_key.data(), slot, *cursor_);
    if (!s.ok() || !found) return s;
    s = short_read ? pair_->pager->read_record_start(slot, record.data(), leading)
                   : pair_->pager->read_record(slot, record.data());
    if (s.ok()) {
      KeyBytes got(klen);
      extract_key(g, key_ref_, record.data(), got.data());
      if (!(got == found_key)) s = key_differs(g, key_ref_, slot);
    }
    record_damaged = s == st::kCorruptIndex;
    return s;
  });
  if ((result.ok() || record_damaged) && found && in_request_) {
    cursor_valid_ = true;
    cursor_request_ = requests_;
    cursor_changes_ = changes_;
    cursor_key_ = key_ref_;
  }
  if (record_damaged) {
    // The index led to a record that cannot be read as it stands. The
    // record area holds none of its bytes, only the key that the index
    // gives it, so that the caller can name it or delete it by that key
    // (a delete needs only the key); the next read goes on beyond it.
    std::fill(record.begin(), record.end(), 0);
    place_key(g, key_ref_, found_key.data(), record.data());
    position_ = Position::kAt;
    found_key.copy_to(position_key_);
    return result;
  }
  if (!result.ok()) return result;
  if (!found) return st::kAtEnd;
  position_ = Position::kAt;
  found_key.copy_to(position_key_);
  return st::kSuccess;
}

VerifyReport IndexedFile::verify() {
  VerifyReport report;
  FileStatus s = end_request();
  if (s.ok()) s = begin_operation(false);
  if (!s.ok()) {
    report.problems.push_back("the pair cannot be read: status " + std::string(1, static_cast<char>(s.first)) +
                              "/" + std::to_string(s.second) + ": " + std::string(last_fault()));
    report.structure_problems = 1;
    return report;
  }
  report = verify_pair(*pair_->pager, pair_->idx, pair_->dat);
  end_operation();
  return report;
}

FileStatus IndexedFile::rebuild() {
  if (!pair_) return open_ended();
  const Geometry& g = pair_->g;
  if (pair_->mode != OpenMode::kUpdate) return st::kRewriteNotOpen;
  if (FileStatus s = end_request(); !s.ok()) return s;
  if (pair_->region_mode) {
    if (FileStatus s = lock_region(*pair_); !s.ok()) return s;
  } else if (FileStatus s = lock_operation(*pair_, true); !s.ok()) {
    return s;
  }
  Stamp stamp{};
  stamp_now(stamp.text);
  std::uint8_t node0[f::kHeaderBytes];
  const bool have_node0 = pair_->idx.read_at(0, node0, sizeof node0) == os::IoResult::kOk &&
                          index_header_consistent(node0, g.node_size, g.key_count());
  FileStatus s = rebuild_index(*pair_->pager, pair_->idx, pair_->dat, stamp, have_node0 ? node0 : nullptr);
  if (pair_->region_mode) pair_->seen_seq = pair_->region.seq();
  end_operation();
  return s;
}

}  // namespace kestrilo::indexed
