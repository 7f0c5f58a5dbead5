// The headers of a pair checked at its open, a new pair created, a pair left
// by a user that ended recovered, and the verifier and the rebuild of the
// index on an open pair.
#include "platform/indexed/file/indexed_file.h"

#include <algorithm>
#include <cstring>

#include "platform/fcd/bytes.h"
#include "platform/indexed/file/indexed_file_frame.h"
#include "platform/indexed/file/open_pool.h"
#include "platform/indexed/format/fault.h"
#include "platform/indexed/format/format.h"
#include "platform/indexed/format/layout.h"
#include "platform/indexed/core/pager.h"
#include "platform/indexed/integrity/recovery.h"
#include "platform/indexed/sharing/region.h"

namespace kestrilo::indexed {

using namespace bytes;
namespace f = format;
namespace st = platform::st;
using Bytes = std::vector<std::uint8_t>;

namespace {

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
