#include "platform/indexed/core/pager.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/fcd/bytes.h"
#include "platform/indexed/format/check.h"
#include "platform/indexed/format/crc32.h"
#include "platform/indexed/format/fault.h"
#include "platform/indexed/format/format.h"
#include "platform/indexed/sharing/region.h"

namespace kestrilo::indexed {

using namespace bytes;
namespace f = format;
namespace st = platform::st;

namespace {
// The per-open node cache is dropped at the next refresh when it grows past this.
constexpr std::size_t kCacheBytes = 64u << 20;
// Node buffers kept for the images of later changes: more than a change of the
// state file's records writes.
constexpr std::size_t kSpareNodes = 64;
// A request stages a few records (a new session's three, their rewrites).
constexpr std::size_t kSpareRecords = 8;
// A journal longer than this is not one this handler wrote.
constexpr std::size_t kLongestJournal = 64u << 20;
constexpr std::uint8_t kIndexFile = 0;
constexpr std::uint8_t kDataFile = 1;
constexpr std::uint8_t kSumsFile = 2;
constexpr int kLogFile = 3;  // for the commit-write hook
// The frames' pieces of a change this large (a compaction) are not kept.
constexpr std::size_t kKeptFramePieces = 4096;
// Nodes side by side in one gathering write, at most this many.
constexpr std::size_t kMostPieces = 8;
std::atomic<CommitWriteHook> commit_write_hook{nullptr};
// A record overwritten in place: runs of differing bytes closer than this are
// written as one. With more runs, or more than a quarter of the record
// changed, journalling the old bytes and writing the runs costs about what a
// new slot does (and past half of it, more): the image then takes one.
constexpr std::size_t kOverwriteGap = 64;
constexpr std::size_t kMostOverwriteRuns = 4;
constexpr std::size_t kMostOverwriteShare = 4;  // of the record: 1/4
// Nodes per key that room past the index's end is kept for.
constexpr std::size_t kReserveNodesPerKey = 8;

// Runs of a record written in place that lie closer than this go out in one
// write, the unchanged bytes between them with them (they are in the journal
// too). A write costs about 0.5 us whatever its length up to tens of KiB;
// the bytes between cost about 0.1 ns each (copied into the journal, under
// its check value, written twice), so 4 KiB is about where the two meet
// (bench/write_gap_bench.cpp).
constexpr std::size_t kJoinedWriteGap = 4096;

bool same_word(const std::uint8_t* a, const std::uint8_t* b, std::size_t at) {
  std::uint64_t x, y;
  std::memcpy(&x, a + at, 8);
  std::memcpy(&y, b + at, 8);
  return x == y;
}

// The first position from `from` on where the two images differ (`size` when
// none). A change touches few bytes of a record or node, close together: the
// next 64 bytes are compared word by word, and when they are equal, the long
// equal stretch that likely follows by the library's comparison, a block at
// a time.
std::size_t first_difference(const std::uint8_t* a, const std::uint8_t* b, std::size_t from, std::size_t size) {
  std::size_t i = from;
  const std::size_t near = std::min(size, from + 64);
  while (i + 8 <= near && same_word(a, b, i)) i += 8;
  if (i + 8 > near) {
    for (std::size_t block : {std::size_t{2048}, std::size_t{128}})
      while (i + block <= size && std::memcmp(a + i, b + i, block) == 0) i += block;
    while (i + 8 <= size && same_word(a, b, i)) i += 8;
  }
  while (i < size && a[i] == b[i]) ++i;
  return i;
}

// Joins the runs [from, to) (ascending, apart) that lie less than `gap` apart.
void join_close_runs(std::vector<std::pair<std::size_t, std::size_t>>& runs, std::size_t gap) {
  std::size_t kept = 0;
  for (std::size_t i = 1; i < runs.size(); ++i) {
    if (runs[i].first - runs[kept].second < gap) {
      runs[kept].second = runs[i].second;
    } else {
      runs[++kept] = runs[i];
    }
  }
  if (!runs.empty()) runs.resize(kept + 1);
}
}  // namespace

void set_commit_write_hook(CommitWriteHook hook) { commit_write_hook = hook; }

bool Pager::commit_write(int& number, const os::File& file, std::uint64_t offset, const void* data,
                         std::size_t length) {
  if (CommitWriteHook hook = commit_write_hook.load(std::memory_order_relaxed); hook != nullptr)
    hook(number, &file == &dat_ ? kDataFile : kIndexFile, offset, data, length);
  ++number;
  const os::IoResult r = file.write_at(offset, data, length);
  if (r != os::IoResult::kOk) io_failed("write", name_of(file), offset, r);
  return r == os::IoResult::kOk;
}

FileStatus Pager::sync(const os::File& file) {
  if (const os::IoResult r = file.sync(); r != os::IoResult::kOk) return io_failed("sync", name_of(file));
  return st::kSuccess;
}


bool Pager::commit_gathered(int& number, const os::File& file, std::uint64_t offset, const os::File::Piece* pieces,
                            std::size_t count) {
  if (count == 1) return commit_write(number, file, offset, pieces[0].data, pieces[0].length);
  if (commit_write_hook.load(std::memory_order_relaxed) != nullptr) {
    // The hook sees each write as the bytes it puts in the file.
    std::vector<std::uint8_t> all;
    for (std::size_t i = 0; i < count; ++i) {
      const auto* d = static_cast<const std::uint8_t*>(pieces[i].data);
      all.insert(all.end(), d, d + pieces[i].length);
    }
    return commit_write(number, file, offset, all.data(), all.size());
  }
  ++number;
  const os::IoResult r = file.write_at(offset, pieces, count);
  if (r != os::IoResult::kOk) io_failed("write", name_of(file), offset, r);
  return r == os::IoResult::kOk;
}

Pager::Pager(const Geometry& g, const os::File& index, const os::File& data, std::uint64_t size_limit,
             std::string_view index_name, std::string_view data_name)
    : g_(g),
      idx_(index),
      dat_(data),
      size_limit_(size_limit),
      idx_name_(index_name),
      dat_name_(data_name),
      header_(f::kHeaderBytes, 0),
      spare_nodes_(kSpareNodes, g.node_size),
      spare_records_(kSpareRecords, g.record_length),
      sums_(g, data) {}

// --- node 0 -------------------------------------------------------------------

FileStatus Pager::refresh(bool& journal_active) { return refresh(journal_active, nullptr); }

FileStatus Pager::refresh_since(std::uint64_t seen, std::uint64_t now, bool& journal_active) {
  std::vector<std::uint64_t> written;
  const bool known = region_ != nullptr && seen != Region::kNoSeq && region_->places_written(seen, now, written);
  return refresh(journal_active, known ? &written : nullptr);
}

FileStatus Pager::refresh(bool& journal_active, const std::vector<std::uint64_t>* written) {
  KESTRILO_CHECK(!in_txn_);  // a refresh would drop the nodes a transaction builds on
  std::uint8_t image[f::kHeaderBytes];
  journal_active = false;
  if (const os::IoResult r = idx_.read_at(0, image, sizeof image); r != os::IoResult::kOk)
    return io_failed("read", idx_name_, 0, r);
  settle_handler_marks(image);
  if (!index_header_consistent(image, g_.node_size, g_.key_count()))
    return damaged("node 0: a fixed field or logical end holds a value this handler never writes");
  if (std::memcmp(image, header_.data(), sizeof image) != 0 ||
      cache_.size() * g_.node_size > kCacheBytes) {
    if (written != nullptr && cache_.size() * g_.node_size <= kCacheBytes) {
      std::vector<std::uint64_t> slots;
      for (std::uint64_t place : *written) {
        if ((place & Region::kSlotTag) != 0) {
          records_.drop(place & ~Region::kSlotTag);
          slots.push_back(place & ~Region::kSlotTag);
        } else {
          cache_.erase(place);
        }
      }
      // Another user's change moved the sums' header on: read afresh (the
      // sums of records it did not write stay known).
      sums_.others_wrote(slots);
    } else {
      // The changes may have been a compaction or a rebuild, which cut the
      // files (and say so to the ring as "everything").
      idx_.recheck_mapped_size();
      dat_.recheck_mapped_size();
      clear_cache();
    }
    std::memcpy(header_.data(), image, sizeof image);
  }
  journal_active = image[f::kJournalFlag] != 0;
  return st::kSuccess;
}

void Pager::settle_handler_marks(std::uint8_t* image) const {
  if (!check_known_ || check_value_matches(get_be32(image, f::kKeyDescCrc), check_)) return;
  std::uint8_t* marks = image + f::kJournalFlag;
  const std::size_t length = f::kHeaderBytes - f::kJournalFlag;
  if (std::all_of(marks, marks + length, [](std::uint8_t b) { return b == 0; })) return;
  // This handler's first change of such a pair, cut short: its mark stands.
  if (marks[0] == f::kMarkLog) return;
  if (marks[0] != 0 && journal_of_ours_at(get_be64(image, f::kJournalAt))) return;
  std::fill(marks, marks + length, 0);
}

// Whether a journal of this handler's lies at `at`, as its commit writes one
// before it sets the mark. A read the system fails keeps the mark: the roll
// back then reports it.
bool Pager::journal_of_ours_at(std::uint64_t at) const {
  std::uint64_t size = 0;
  if (idx_.size(size) != os::IoResult::kOk) return true;
  if (at == 0 || at >= size || size - at < f::kJournalHeader) return false;
  std::uint8_t head[f::kJournalHeader];
  if (const os::IoResult r = idx_.read_at(at, head, sizeof head); r != os::IoResult::kOk)
    return r != os::IoResult::kShort;
  if (std::memcmp(head, f::kJournalMagic, 4) != 0) return false;
  const std::size_t total = get_be32(head, 4);
  if (total < f::kJournalHeader || total > kLongestJournal || total > size - at) return false;
  std::vector<std::uint8_t> j(total);
  if (const os::IoResult r = idx_.read_at(at, j.data(), total); r != os::IoResult::kOk)
    return r != os::IoResult::kShort;
  return crc32(j.data() + f::kJournalHeader, total - f::kJournalHeader) == get_be32(head, 12);
}

void Pager::set_check_field(std::uint32_t value) {
  KESTRILO_CHECK(in_txn_);
  put_be32(txn_header_.data(), f::kKeyDescCrc, value);
}

void Pager::adopt_header(const std::uint8_t* image) {
  KESTRILO_CHECK(!in_txn_);
  std::memcpy(header_.data(), image, f::kHeaderBytes);
  // As in refresh(): the new node 0 may follow a compaction.
  idx_.recheck_mapped_size();
  dat_.recheck_mapped_size();
  clear_cache();
}

std::uint64_t Pager::header_field(std::size_t offset) const { return get_be64(header(), offset); }

void Pager::set_header_field(std::size_t offset, std::uint64_t v) {
  KESTRILO_CHECK(in_txn_);
  put_be64(txn_header_.data(), offset, v);
}

FileStatus Pager::write_header_direct(std::uint16_t integrity, const Stamp& stamp) {
  return write_header_direct(integrity, stamp, get_be32(header_.data(), f::kKeyDescCrc));
}

FileStatus Pager::write_header_direct(std::uint16_t integrity, const Stamp& stamp, std::uint32_t check_value) {
  KESTRILO_CHECK(!in_txn_);
  std::vector<std::uint8_t> next = header_;
  put_be16(next.data(), f::kIntegrity, integrity);
  std::memcpy(next.data() + f::kStamp, stamp.text, f::kStampLength);
  put_be32(next.data(), f::kChangeCount, get_be32(next.data(), f::kChangeCount) + 1);
  put_be32(next.data(), f::kKeyDescCrc, check_value);
  begin_writes();
  const os::IoResult r = idx_.write_at(0, next.data(), next.size());
  if (r == os::IoResult::kOk) {
    sums_.carry(header_.data(), get_be32(next.data(), f::kChangeCount));
    header_ = std::move(next);
  }
  // One write of node 0: after a failed one it is read afresh by everyone.
  end_writes(std::span<const std::uint64_t>{});
  if (r != os::IoResult::kOk) return io_failed("write", idx_name_, 0, r);
  return st::kSuccess;
}

void Pager::begin_writes() {
  if (region_ != nullptr) region_->begin_writes();
}

void Pager::end_writes() {
  if (region_ != nullptr) region_->end_writes(get_be32(header_.data(), f::kChangeCount));
}

void Pager::end_writes(std::span<const std::uint64_t> written) {
  if (region_ != nullptr) region_->end_writes(get_be32(header_.data(), f::kChangeCount), written);
}

// --- nodes ----------------------------------------------------------------------

bool Pager::valid_node_offset(std::uint64_t off) const {
  const std::uint64_t n = g_.node_size;
  return off % n == 0 && off >= 2 * n && off + n <= header_field(f::kIndexEnd);
}

FileStatus Pager::load(std::uint64_t off, CachedNode*& out) {
  auto it = cache_.find(off);
  if (it == cache_.end()) {
    std::vector<std::uint8_t> image;
    log_read(off);
    if (FileStatus s = read_image(off, image); !s.ok()) return s;
    it = cache_.emplace(off, CachedNode{std::move(image)}).first;
  }
  out = &it->second;
  return st::kSuccess;
}

FileStatus Pager::read_image(std::uint64_t off, std::vector<std::uint8_t>& image) {
  image = spare_nodes_.take();
  image.resize(g_.node_size);
  if (const os::IoResult r = idx_.read_at(off, image.data(), image.size()); r != os::IoResult::kOk) {
    spare_nodes_.keep(std::move(image));
    return io_failed("read", idx_name_, off, r);
  }
  return st::kSuccess;
}

FileStatus Pager::outside_nodes(std::uint64_t off) const {
  return damaged(node_place(off, g_.node_size) + ": reached, but no node in use by the trees or lists");
}

FileStatus Pager::read(std::uint64_t off, const std::uint8_t*& out) {
  bool* checked = nullptr;
  return read(off, out, checked);
}

FileStatus Pager::read(std::uint64_t off, const std::uint8_t*& out, bool*& checked) {
  checked = nullptr;
  if (!valid_node_offset(off)) return outside_nodes(off);
  if (in_txn_) {
    auto d = dirty_.find(off);
    if (d != dirty_.end()) {
      out = d->second.data();
      return st::kSuccess;
    }
  }
  CachedNode* cached = nullptr;
  FileStatus s = load(off, cached);
  if (!s.ok()) return s;
  out = cached->image.data();
  checked = &cached->checked;
  return s;
}

FileStatus Pager::modify(std::uint64_t off, std::uint8_t*& out) {
  KESTRILO_CHECK(in_txn_);
  if (!valid_node_offset(off)) return outside_nodes(off);
  if (marking_) save_node(off);
  auto d = dirty_.find(off);
  if (d == dirty_.end()) {
    CachedNode* cached = nullptr;
    FileStatus s = load(off, cached);
    if (!s.ok()) return s;
    std::vector<std::uint8_t> copy = spare_nodes_.take();
    copy.assign(cached->image.begin(), cached->image.end());
    d = dirty_.emplace(off, std::move(copy)).first;
  }
  out = d->second.data();
  return st::kSuccess;
}

FileStatus Pager::fresh(std::uint64_t off, std::uint8_t*& out) {
  KESTRILO_CHECK(in_txn_);
  if (!valid_node_offset(off)) return outside_nodes(off);
  if (marking_) save_node(off);
  auto d = dirty_.find(off);
  if (d == dirty_.end()) {
    std::vector<std::uint8_t> zeros = spare_nodes_.take();
    zeros.assign(g_.node_size, 0);
    d = dirty_.emplace(off, std::move(zeros)).first;
  } else {
    std::fill(d->second.begin(), d->second.end(), 0);
  }
  out = d->second.data();
  return st::kSuccess;
}

void Pager::clear_cache() {
  cache_.clear();
  records_.clear();
  sums_.drop();
}

bool Pager::take_record(std::uint64_t slot, std::vector<std::uint8_t>& out) {
  KESTRILO_CHECK(in_txn_);
  // A record this transaction staged is the one it reads.
  if (const SlotWrite* w = staged_slot(slot); w != nullptr) {
    if (w->record == nullptr) return false;
    out.assign(w->record, w->record + g_.record_length);
    return true;
  }
  return records_.take(slot, out) && out.size() == g_.record_length;
}

// --- data slots -----------------------------------------------------------------

bool Pager::valid_slot_offset(std::uint64_t slot) const {
  return slot >= f::kDataHeaderSize && (slot - f::kDataHeaderSize) % g_.slot_size == 0 &&
         slot + g_.slot_size <= header_field(f::kDataEnd);
}

FileStatus Pager::read_slot_start(std::uint64_t slot, RecordHeader& header, std::uint8_t* buf,
                                  std::size_t length) {
  if (!valid_slot_offset(slot)) return outside_slots(slot);
  if (const SlotWrite* w = staged_slot(slot); w != nullptr) {
    header = w->record != nullptr ? live_slot_header(g_) : free_slot_header(g_);
    if (w->record != nullptr && length > 0) std::memcpy(buf, w->record, std::min(length, g_.record_length));
    return st::kSuccess;
  }
  if (const std::uint8_t* kept = records_.find(slot); kept != nullptr && length <= g_.record_length) {
    header = live_slot_header(g_);
    std::memcpy(buf, kept, length);
    return st::kSuccess;
  }
  if (const std::uint8_t* start = records_.find_start(slot, length); start != nullptr && length > 0) {
    header = live_slot_header(g_);
    std::memcpy(buf, start, length);
    return st::kSuccess;
  }
  std::uint8_t head[4];
  if (length == 0 && records_.known_free(slot)) {
    header = free_slot_header(g_);
    return st::kSuccess;
  }
  log_read(slot | Region::kSlotTag);
  if (length == 0) {
    if (const os::IoResult r = dat_.read_at(slot, head, g_.record_header); r != os::IoResult::kOk)
      return io_failed("read", dat_name_, slot, r);
    header = read_record_header(head, g_.record_header);
    return st::kSuccess;
  }
  std::vector<std::uint8_t> tmp(g_.record_header + length);
  if (const os::IoResult r = dat_.read_at(slot, tmp.data(), tmp.size()); r != os::IoResult::kOk)
    return io_failed("read", dat_name_, slot, r);
  header = read_record_header(tmp.data(), g_.record_header);
  std::memcpy(buf, tmp.data() + g_.record_header, length);
  if (header == live_slot_header(g_)) records_.put_start(slot, buf, length);
  return st::kSuccess;
}

FileStatus Pager::outside_slots(std::uint64_t slot) const {
  return damaged(slot_place(slot, g_.slot_size) + ": reached, but no slot below the data file's logical end");
}

FileStatus Pager::not_live(std::uint64_t slot, RecordHeader header) const {
  return damaged(slot_place(slot, g_.slot_size) + ": reached as a live record, but its header has type " +
                 std::to_string(header.type) + " and length " + std::to_string(header.length));
}

FileStatus Pager::read_record(std::uint64_t slot, std::uint8_t* record) {
  if (!valid_slot_offset(slot)) return outside_slots(slot);
  if (const SlotWrite* w = staged_slot(slot); w != nullptr) {
    if (w->record == nullptr) return not_live(slot, free_slot_header(g_));
    std::memcpy(record, w->record, g_.record_length);
    return st::kSuccess;
  }
  if (const std::uint8_t* kept = records_.find(slot); kept != nullptr) {
    std::memcpy(record, kept, g_.record_length);
    return st::kSuccess;
  }
  // The header apart, the body straight into the caller's area.
  std::uint8_t head[4];
  log_read(slot | Region::kSlotTag);
  if (const os::IoResult r = dat_.read_at(slot, head, g_.record_header, record, g_.record_length);
      r != os::IoResult::kOk)
    return io_failed("read", dat_name_, slot, r);
  const RecordHeader header = read_record_header(head, g_.record_header);
  if (header != live_slot_header(g_)) return not_live(slot, header);
  if (FileStatus s = sums_.check(header_.data(), slot, record); !s.ok()) return s;
  records_.put(slot, record, g_.record_length);
  return st::kSuccess;
}

FileStatus Pager::read_record_start(std::uint64_t slot, std::uint8_t* leading, std::size_t length) {
  if (length >= g_.record_length) return read_record(slot, leading);
  if (!valid_slot_offset(slot)) return outside_slots(slot);
  if (const SlotWrite* w = staged_slot(slot); w != nullptr) {
    if (w->record == nullptr) return not_live(slot, free_slot_header(g_));
    std::memcpy(leading, w->record, length);
    return st::kSuccess;
  }
  const std::uint8_t* kept = records_.find_leading(slot, length);
  if (kept == nullptr) kept = records_.find(slot);
  if (kept != nullptr) {
    std::memcpy(leading, kept, length);
    return st::kSuccess;
  }
  // Read and checked whole, but kept only by its leading bytes: a walk over
  // many records leaves the few whole images of the road's own records be.
  // The whole record goes into a spare image's room, handed back after.
  std::vector<std::uint8_t> whole = spare_records_.take();
  whole.resize(g_.record_length);
  const FileStatus s = read_whole_for_leading(slot, whole.data());
  if (s.ok()) {
    records_.put_leading(slot, whole.data(), g_.record_length);
    std::memcpy(leading, whole.data(), length);
  }
  spare_records_.keep(std::move(whole));
  return s;
}

FileStatus Pager::read_whole_for_leading(std::uint64_t slot, std::uint8_t* whole) {
  std::uint8_t head[4];
  log_read(slot | Region::kSlotTag);
  if (const os::IoResult r = dat_.read_at(slot, head, g_.record_header, whole, g_.record_length);
      r != os::IoResult::kOk)
    return io_failed("read", dat_name_, slot, r);
  const RecordHeader header = read_record_header(head, g_.record_header);
  if (header != live_slot_header(g_)) return not_live(slot, header);
  return sums_.check(header_.data(), slot, whole);
}

Pager::SlotWrite* Pager::staged_slot(std::uint64_t slot) {
  if (!in_txn_) return nullptr;
  for (SlotWrite& w : slot_writes_)
    if (w.slot == slot) return &w;
  return nullptr;
}

const Pager::SlotWrite* Pager::staged_slot(std::uint64_t slot) const {
  return const_cast<Pager*>(this)->staged_slot(slot);
}

bool Pager::has_changes() const {
  return in_txn_ && (!dirty_.empty() || !slot_writes_.empty() ||
                     std::memcmp(txn_header_.data(), header_.data(), header_.size()) != 0);
}

void Pager::take_image(SlotWrite& w, const std::uint8_t* record) {
  const std::size_t n = g_.record_length;
  if (record != w.own.data()) {
    if (w.own.capacity() < n) w.own = spare_records_.take();
    w.own.assign(record, record + n);  // into kept room: no allocation, no zeros first
  }
  w.record = w.own.data();
}

void Pager::recycle(SlotWrite& w) {
  spare_records_.keep(std::move(w.own));
  spare_records_.keep(std::move(w.old_record));
}

void Pager::release_slot_writes() {
  for (SlotWrite& w : slot_writes_) recycle(w);
  slot_writes_.clear();
}

void Pager::drop_staged(SlotWrite& w) {
  // An operation's mark that saved this write without the record it
  // replaces (which stays with the staged write) takes it now.
  if (marking_) {
    for (SavedSlot& saved : saved_slots_) {
      if (saved.slot != w.slot || !saved.had || !saved.write.old_record.empty()) continue;
      saved.write.old_record = std::move(w.old_record);
      break;
    }
  }
  recycle(w);
  slot_writes_.erase(slot_writes_.begin() + (&w - slot_writes_.data()));
}

FileStatus Pager::stage_record(std::uint64_t slot, const std::uint8_t* record, RecordHeader old_header) {
  KESTRILO_CHECK(in_txn_);
  if (marking_) save_slot(slot);
  SlotWrite* staged = staged_slot(slot);
  if (staged == nullptr) {
    SlotWrite w{slot, {}, record, old_header, {}, {}, {}};
    write_record_header(w.header, g_.record_header, live_slot_header(g_));
    if (copy_images_) take_image(w, record);
    slot_writes_.push_back(std::move(w));
    return st::kSuccess;
  }
  // A slot this transaction freed (or took and freed) taken again.
  SlotWrite& w = *staged;
  write_record_header(w.header, g_.record_header, live_slot_header(g_));
  const bool was_live =
      slot + g_.slot_size <= get_be64(header_.data(), f::kDataEnd) && w.old_header == live_slot_header(g_);
  if (!was_live) {
    w.runs.clear();
    take_image(w, record);
    return st::kSuccess;
  }
  // The record the slot held when the transaction began stays undoable: the
  // new bytes go over it in place, under the journal.
  if (w.old_record.size() != g_.record_length) {
    w.old_record.resize(g_.record_length);
    std::uint8_t head[4];
    if (const os::IoResult r = dat_.read_at(slot, head, g_.record_header, w.old_record.data(), g_.record_length);
        r != os::IoResult::kOk)
      return io_failed("read", dat_name_, slot, r);
  }
  w.over_live = true;
  overwrite_runs(w.old_record.data(), record, true, w.runs);
  if (w.runs.empty()) {
    // The record as it stood: nothing to write.
    drop_staged(w);
    return st::kSuccess;
  }
  take_image(w, record);
  return st::kSuccess;
}

void Pager::stage_free(std::uint64_t slot) {
  KESTRILO_CHECK(in_txn_);
  if (marking_) save_slot(slot);
  if (SlotWrite* w = staged_slot(slot); w != nullptr) {
    write_record_header(w->header, g_.record_header, free_slot_header(g_));
    w->record = nullptr;
    w->runs.clear();
    return;
  }
  SlotWrite w{slot, {}, nullptr, live_slot_header(g_), {}, {}, {}};
  write_record_header(w.header, g_.record_header, free_slot_header(g_));
  slot_writes_.push_back(std::move(w));
}

// An image the same as the live record writes nothing: the record as it
// stands, handed over by take_record(), is kept again.
bool Pager::unchanged(std::uint64_t slot, std::vector<std::uint8_t>& old_record) {
  records_.adopt(slot, std::move(old_record));
  return true;
}

bool Pager::overwrite_runs(const std::uint8_t* was, const std::uint8_t* record, bool whatever_it_costs,
                           std::vector<std::pair<std::size_t, std::size_t>>& out) const {
  const std::size_t size = g_.record_length;
  out.clear();
  if (whatever_it_costs) {
    std::size_t first = first_difference(was, record, 0, size);
    if (first == size) return true;
    std::size_t last = size;
    while (was[last - 1] == record[last - 1]) --last;
    out.emplace_back(first, last);
    return true;
  }
  const std::size_t most_bytes = size / kMostOverwriteShare;
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  std::size_t bytes = 0;
  for (std::size_t i = first_difference(was, record, 0, size); i < size;) {
    if (runs.size() == kMostOverwriteRuns) return false;
    std::size_t last = i;  // the run's last differing byte so far
    for (std::size_t p = i + 1; p < size && p - last <= kOverwriteGap;) {
      if (p + 8 <= size) {
        std::uint64_t x, y;
        std::memcpy(&x, was + p, 8);
        std::memcpy(&y, record + p, 8);
        const std::uint64_t d = x ^ y;
        const bool some_byte_same = ((d - 0x0101010101010101ull) & ~d & 0x8080808080808080ull) != 0;
        if (d == 0 || !some_byte_same) {
          if (d != 0) last = p + 7;  // all eight differ
          p += 8;
          if (last + 1 - i + bytes > most_bytes) return false;
          continue;
        }
      }
      if (was[p] != record[p]) last = p;
      ++p;
      if (last + 1 - i + bytes > most_bytes) return false;
    }
    runs.emplace_back(i, last + 1);
    bytes += last + 1 - i;
    i = first_difference(was, record, last + 1, size);
  }
  // Whether it goes in place is settled by the bytes that differ; the
  // writes carry the bytes between close runs as well.
  join_close_runs(runs, kJoinedWriteGap);
  out = std::move(runs);
  return true;
}

bool Pager::stage_overwrite(std::uint64_t slot, const std::uint8_t* record, std::vector<std::uint8_t>& old_record,
                            bool whatever_it_costs) {
  KESTRILO_CHECK(in_txn_);
  if (SlotWrite* staged = staged_slot(slot); staged != nullptr) {
    SlotWrite& w = *staged;
    if (w.record == nullptr) return false;  // a freed slot is reached by no key
    if (!w.over_live) {
      // The transaction's own new record: nothing on disk to keep.
      if (marking_) save_slot(slot);
      take_image(*staged_slot(slot), record);
      return true;
    }
    // Over a live record again: the runs from the record as it was when the
    // transaction began.
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    if (!overwrite_runs(w.old_record.data(), record, whatever_it_costs, runs)) return false;
    if (marking_) save_slot(slot);
    SlotWrite& again = *staged_slot(slot);
    if (runs.empty()) {
      // Back to the record as it stands: nothing to write.
      drop_staged(again);
      return true;
    }
    again.runs = std::move(runs);
    take_image(again, record);
    return true;
  }
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  if (!overwrite_runs(old_record.data(), record, whatever_it_costs, runs)) return false;
  if (runs.empty()) return unchanged(slot, old_record);
  if (marking_) save_slot(slot);
  SlotWrite w{slot, {}, record, live_slot_header(g_), std::move(old_record), std::move(runs), {}};
  w.over_live = true;
  write_record_header(w.header, g_.record_header, live_slot_header(g_));
  if (copy_images_) take_image(w, record);
  slot_writes_.push_back(std::move(w));
  return true;
}

// --- the mark of one operation -------------------------------------------------------

void Pager::mark() {
  KESTRILO_CHECK(in_txn_);
  forget_mark();
  marking_ = true;
  saved_header_ = txn_header_;
}

void Pager::drop_mark() {
  marking_ = false;
  forget_mark();
}

void Pager::forget_mark() {
  for (SavedNode& n : saved_nodes_) spare_nodes_.keep(std::move(n.image));
  for (SavedSlot& saved : saved_slots_) recycle(saved.write);
  saved_nodes_.clear();
  saved_slots_.clear();
}

void Pager::save_node(std::uint64_t off) {
  for (const SavedNode& n : saved_nodes_)
    if (n.off == off) return;
  auto d = dirty_.find(off);
  if (d == dirty_.end()) {
    saved_nodes_.push_back({off, false, {}});
  } else {
    std::vector<std::uint8_t> image = spare_nodes_.take();
    image.assign(d->second.begin(), d->second.end());
    saved_nodes_.push_back({off, true, std::move(image)});
  }
}

// The staged write as it was, its new image handed over rather than copied:
// the operation that saves it gives the staged write a new image (or none)
// before it reads it again. The record the slot held when the transaction
// began stays with the staged write, which still compares with it; should
// the operation drop the staged write, drop_staged() hands it here.
void Pager::save_slot(std::uint64_t slot) {
  for (const SavedSlot& s : saved_slots_)
    if (s.slot == slot) return;
  SlotWrite* w = staged_slot(slot);
  if (w == nullptr) {
    saved_slots_.push_back({slot, false, {}});
    return;
  }
  SlotWrite saved{w->slot, {}, w->record, w->old_header, {}, w->runs, std::move(w->own)};
  std::memcpy(saved.header, w->header, sizeof saved.header);
  saved.over_live = w->over_live;
  w->own.clear();
  saved_slots_.push_back({slot, true, std::move(saved)});
}

void Pager::back_to_mark() {
  KESTRILO_CHECK(in_txn_ && marking_);
  marking_ = false;
  for (auto it = saved_nodes_.rbegin(); it != saved_nodes_.rend(); ++it) {
    auto d = dirty_.find(it->off);
    if (it->had) {
      if (d != dirty_.end()) {
        std::memcpy(d->second.data(), it->image.data(), it->image.size());
        spare_nodes_.keep(std::move(it->image));
      } else {
        dirty_.emplace(it->off, std::move(it->image));
      }
    } else if (d != dirty_.end()) {
      spare_nodes_.keep(std::move(d->second));
      dirty_.erase(d);
    }
  }
  for (auto it = saved_slots_.rbegin(); it != saved_slots_.rend(); ++it) {
    SlotWrite* w = staged_slot(it->slot);
    if (it->had) {
      if (w != nullptr) {
        std::vector<std::uint8_t> replaced = std::move(w->old_record);
        spare_records_.keep(std::move(w->own));
        *w = std::move(it->write);
        if (w->old_record.empty()) {
          w->old_record = std::move(replaced);
        } else {
          spare_records_.keep(std::move(replaced));
        }
      } else {
        slot_writes_.push_back(std::move(it->write));
      }
    } else if (w != nullptr) {
      recycle(*w);
      slot_writes_.erase(slot_writes_.begin() + (w - slot_writes_.data()));
    }
  }
  txn_header_ = saved_header_;
  saved_nodes_.clear();
  saved_slots_.clear();
}

// --- room on the device ------------------------------------------------------------

std::uint64_t Pager::node_reserve() const {
  // Of the nodes a rewrite changes in the trees and free lists (a few per
  // key), as many taken at the end.
  return static_cast<std::uint64_t>(kReserveNodesPerKey) * g_.key_count() * g_.node_size;
}

void Pager::keep_node_room(bool file_cut) {
  if (file_cut) reserved_to_ = 0;
  const std::uint64_t end = get_be64(header_.data(), f::kIndexEnd);
  const std::uint64_t to = std::min(end + node_reserve(), size_limit_);
  if (to <= reserved_to_ || to <= end) return;
  // Only a full device is tried again: a host that cannot allocate would
  // fail every time.
  if (idx_.allocate(end, to - end) != os::IoResult::kNoSpace) reserved_to_ = to;
}

bool Pager::room_for_slot(std::uint64_t slot) const {
  return dat_.allocate(slot, g_.slot_size) != os::IoResult::kNoSpace;
}

bool Pager::commit_slot(int& number, const SlotWrite& w) {
  if (w.record == nullptr && w.slot + g_.slot_size <= get_be64(header_.data(), f::kDataEnd))
    return commit_write(number, dat_, w.slot, w.header, g_.record_header);
  if (w.record == nullptr) {
    // A slot taken at the end and freed by the same transaction: the file
    // reaches the slot's end all the same.
    std::vector<std::uint8_t> image(g_.slot_size, 0);
    std::memcpy(image.data(), w.header, g_.record_header);
    return commit_write(number, dat_, w.slot, image.data(), image.size());
  }
  // The header stays that of a live record: only the record bytes change.
  if (!w.runs.empty()) {
    for (const auto& [from, to] : w.runs)
      if (!commit_write(number, dat_, w.slot + g_.record_header + from, w.record + from, to - from)) return false;
    return true;
  }
  static const std::uint8_t kPadding[4] = {0, 0, 0, 0};
  const std::size_t pad = g_.slot_size - g_.record_header - g_.record_length;
  if (commit_write_hook.load(std::memory_order_relaxed) != nullptr) {
    std::vector<std::uint8_t> image(g_.slot_size, 0);
    std::memcpy(image.data(), w.header, g_.record_header);
    std::memcpy(image.data() + g_.record_header, w.record, g_.record_length);
    return commit_write(number, dat_, w.slot, image.data(), image.size());
  }
  ++number;
  const os::File::Piece pieces[3] = {{w.header, g_.record_header}, {w.record, g_.record_length}, {kPadding, pad}};
  const os::IoResult r = dat_.write_at(w.slot, pieces, pad > 0 ? 3 : 2);
  if (r != os::IoResult::kOk) io_failed("write", dat_name_, w.slot, r);
  return r == os::IoResult::kOk;
}

// New images of whole slots side by side (a new session's records, taken
// together at the data file's end or from neighbouring free slots) go out
// in one gathering write; every other slot write as commit_slot() makes it.
bool Pager::commit_slots(int& number) {
  whole_slots_.clear();
  for (const SlotWrite& w : slot_writes_) {
    if (w.record != nullptr && w.runs.empty()) {
      whole_slots_.push_back(&w);
    } else if (!commit_slot(number, w)) {
      return false;
    }
  }
  std::sort(whole_slots_.begin(), whole_slots_.end(),
            [](const SlotWrite* a, const SlotWrite* b) { return a->slot < b->slot; });
  static const std::uint8_t kPadding[4] = {0, 0, 0, 0};
  const std::size_t pad = g_.slot_size - g_.record_header - g_.record_length;
  const std::size_t per_slot = pad > 0 ? 3 : 2;
  const std::size_t most_slots = os::File::kMostPieces / per_slot;
  os::File::Piece pieces[os::File::kMostPieces];
  for (std::size_t first = 0; first < whole_slots_.size();) {
    std::size_t count = 0, in = 0;
    for (; first + count < whole_slots_.size() && count < most_slots; ++count) {
      const SlotWrite& w = *whole_slots_[first + count];
      if (count > 0 && w.slot != whole_slots_[first]->slot + count * g_.slot_size) break;
      pieces[in++] = {w.header, g_.record_header};
      pieces[in++] = {w.record, g_.record_length};
      if (pad > 0) pieces[in++] = {kPadding, pad};
    }
    if (!commit_gathered(number, dat_, whole_slots_[first]->slot, pieces, in)) return false;
    first += count;
  }
  return true;
}

// --- transaction ----------------------------------------------------------------

void Pager::begin() {
  KESTRILO_CHECK(!in_txn_);  // transactions do not nest
  in_txn_ = true;
  marking_ = false;
  txn_header_ = header_;
  release_staged();
  release_slot_writes();
}

void Pager::abort() {
  in_txn_ = false;
  marking_ = false;
  forget_mark();
  release_staged();
  release_slot_writes();
}

void Pager::release_staged() {
  for (auto& [off, image] : dirty_) spare_nodes_.keep(std::move(image));
  dirty_.clear();
}

// --- the redo log ----------------------------------------------------------------

void Pager::set_log_path(const std::string& path) { log_.set_path(path); }

bool Pager::log_write(int& number, std::uint64_t offset, const void* data, std::size_t length) {
  if (CommitWriteHook hook = commit_write_hook.load(std::memory_order_relaxed); hook != nullptr)
    hook(number, kLogFile, offset, data, length);
  ++number;
  return true;
}

FileStatus Pager::open_log(bool create, bool& present) {
  present = log_.is_open();
  if (present) return st::kSuccess;
  FileStatus s = log_.open(idx_, create, present);
  log_salt_known_ = false;
  return s;
}

FileStatus Pager::current_log_salt(std::uint32_t& salt, bool& valid) {
  if (log_salt_known_) {
    salt = log_salt_;
    valid = log_salt_valid_;
    return st::kSuccess;
  }
  FileStatus s = log_.read_salt(salt, valid, &log_appendable_);
  if (!s.ok()) return s;
  log_salt_ = salt;
  log_salt_valid_ = valid;
  log_salt_known_ = true;
  return st::kSuccess;
}

FileStatus Pager::sync_pair_files() {
  if (FileStatus s = sync(dat_); !s.ok()) return s;
  if (const os::IoResult r = sums_.sync_to_disk(); r != os::IoResult::kOk) return io_failed("sync", sums_.name());
  return sync(idx_);
}

// Node 0's ties to the log, written in place alone (no change counter
// moved: nothing of the pair's content changes).
FileStatus Pager::write_log_fields(int& number, std::uint32_t salt, std::uint32_t end) {
  std::uint8_t fields[8];
  put_be32(fields, 0, salt);
  put_be32(fields, 4, end);
  if (!commit_write(number, idx_, f::kLogSalt, fields, sizeof fields)) return failed(std::string(last_fault()), st::kIoError);
  std::memcpy(header_.data() + f::kLogSalt, fields, sizeof fields);
  if (in_txn_) std::memcpy(txn_header_.data() + f::kLogSalt, fields, sizeof fields);
  return st::kSuccess;
}

// Every change the log holds is on disk in place first; then node 0 tells
// the new salt (on disk before the log's header does), then the header: a
// loss of power anywhere leaves either the old log, all of whose changes
// are on disk in place already (replaying all of them again changes
// nothing), or a log that node 0 does not belong to, which is not replayed.
FileStatus Pager::checkpoint() {
  int number = 0;
  return checkpoint(number);
}

FileStatus Pager::checkpoint(int& number) {
  bool present = false;
  if (FileStatus s = open_log(true, present); !s.ok()) return s;
  std::uint32_t old_salt = 0;
  bool valid = false;
  if (FileStatus s = current_log_salt(old_salt, valid); !s.ok()) return s;
  if (!valid) old_salt = 0;
  if (FileStatus s = sync_pair_files(); !s.ok()) return s;
  const std::uint32_t salt = WriteAheadLog::next_salt(old_salt);
  log_salt_known_ = false;
  if (FileStatus s = write_log_fields(number, salt, WriteAheadLog::kHeaderBytes); !s.ok()) return s;
  if (FileStatus s = sync(idx_); !s.ok()) return s;
  std::uint8_t header[WriteAheadLog::kHeaderBytes];
  WriteAheadLog::header_for(salt, header);
  log_write(number, 0, header, sizeof header);
  if (const os::IoResult r = log_.file().write_at(0, header, sizeof header); r != os::IoResult::kOk)
    return io_failed("write", log_.name(), 0, r);
  if (const os::IoResult r = log_.file().sync(); r != os::IoResult::kOk) return io_failed("sync", log_.name());
  log_salt_ = salt;
  log_salt_valid_ = true;
  log_appendable_ = true;
  log_salt_known_ = true;
  return st::kSuccess;
}

// The log holds changes since its last checkpoint that belong to node 0
// (its salt): node 0 tells of some, and the log's first frame after the
// header is of that salt. A log of another salt is never written again
// over the pair: it needs no checkpoint.
bool Pager::log_in_use() {
  if (get_be32(header_.data(), f::kLogEnd) <= WriteAheadLog::kHeaderBytes) return false;
  bool present = false;
  if (!open_log(false, present).ok() || !present) return false;
  std::uint32_t salt = 0;
  bool valid = false;
  const std::uint32_t node_salt = get_be32(header_.data(), f::kLogSalt);
  if (log_salt_known_ && log_salt_ != node_salt) log_salt_known_ = false;
  if (!current_log_salt(salt, valid).ok()) return true;
  return valid && salt == node_salt && log_.begins_with_frame_of(salt);
}

FileStatus Pager::checkpoint_if_used() { return log_in_use() ? checkpoint() : FileStatus(st::kSuccess); }

// Where this change's frames go: after the last change, while node 0 and
// the log's header share a salt and the frames fit in the room left;
// otherwise the log is checkpointed and begins again.
FileStatus Pager::log_place(std::size_t bytes, std::uint64_t& at, std::uint32_t& salt, int& number) {
  bool present = false;
  if (FileStatus s = open_log(true, present); !s.ok()) return s;
  log_.keep_room();
  const std::uint32_t node_salt = get_be32(header_.data(), f::kLogSalt);
  const std::uint64_t end = get_be32(header_.data(), f::kLogEnd);
  bool valid = false;
  if (log_salt_known_ && log_salt_ != node_salt) log_salt_known_ = false;  // another user began it again
  if (FileStatus s = current_log_salt(salt, valid); !s.ok()) return s;
  // A log of the earlier version is begun again before anything is appended.
  const bool ours = valid && log_appendable_ && salt == node_salt && end >= WriteAheadLog::kHeaderBytes;
  if (ours && (end + bytes <= WriteAheadLog::room() || end == WriteAheadLog::kHeaderBytes)) {
    at = end;
    return st::kSuccess;
  }
  if (FileStatus s = checkpoint(number); !s.ok()) return s;
  salt = log_salt_;
  at = WriteAheadLog::kHeaderBytes;
  return st::kSuccess;
}

void Pager::gather_writes(std::vector<WriteAheadLog::Write>& out) {
  out.clear();
  for (const auto& w : sums_writes_) out.push_back({kSumsFile, w.offset, w.bytes.data(), w.bytes.size()});
  for (const auto& w : slot_writes_) {
    if (w.record == nullptr && w.slot + g_.slot_size <= get_be64(header_.data(), f::kDataEnd)) {
      out.push_back({kDataFile, w.slot, w.header, g_.record_header});
    } else if (w.record == nullptr) {
      if (empty_slot_.size() != g_.slot_size) empty_slot_.assign(g_.slot_size, 0);
      out.push_back({kDataFile, w.slot, w.header, g_.record_header});
      out.push_back({kDataFile, w.slot + g_.record_header, empty_slot_.data(), g_.slot_size - g_.record_header});
    } else if (!w.runs.empty()) {
      for (const auto& [from, to] : w.runs)
        out.push_back({kDataFile, w.slot + g_.record_header + from, w.record + from, to - from});
    } else {
      if (empty_slot_.size() != g_.slot_size) empty_slot_.assign(g_.slot_size, 0);
      const std::size_t pad = g_.slot_size - g_.record_header - g_.record_length;
      out.push_back({kDataFile, w.slot, w.header, g_.record_header});
      // The record's frame chains on the sum the record sums computed for it.
      WriteAheadLog::Write record{kDataFile, w.slot + g_.record_header, w.record, g_.record_length};
      record.summed = sums_.planned_sum(w.slot, record.sum);
      out.push_back(record);
      if (pad > 0) out.push_back({kDataFile, w.slot + g_.record_header + g_.record_length, empty_slot_.data(), pad});
    }
  }
  for (const auto& [off, image] : dirty_) out.push_back({kIndexFile, off, image.data(), image.size()});
}

// The bytes a change in progress writes over, as they were: the records'
// runs, the slots' headers and the nodes below the committed ends, and node
// 0 (its mark cleared). What lies past the committed ends, and a listed
// free node, is no part of the pair. False when a write fails.
bool Pager::put_back_in_place() {
  const std::uint64_t data_end = get_be64(header_.data(), f::kDataEnd);
  const std::uint64_t index_end = get_be64(header_.data(), f::kIndexEnd);
  for (const auto& w : slot_writes_) {
    if (w.slot + g_.slot_size > data_end) continue;
    if (!w.runs.empty()) {
      for (const auto& [from, to] : w.runs)
        if (dat_.write_at(w.slot + g_.record_header + from, w.old_record.data() + from, to - from) != os::IoResult::kOk)
          return false;
      continue;
    }
    std::uint8_t head[4];
    write_record_header(head, g_.record_header, w.old_header);
    if (dat_.write_at(w.slot, head, g_.record_header) != os::IoResult::kOk) return false;
  }
  for (const auto& [off, image] : dirty_) {
    if (off >= index_end) continue;
    const auto c = cache_.find(off);
    if (c == cache_.end()) continue;  // a listed free node taken (fresh()): its bytes are no part of the pair
    if (idx_.write_at(off, c->second.image.data(), c->second.image.size()) != os::IoResult::kOk) return false;
  }
  return idx_.write_at(0, header_.data(), header_.size()) == os::IoResult::kOk;
}

// The built frames in one gathering write, straight from the staged
// images; a commit hook (tests) sees them as the one write they make.
FileStatus Pager::append_frames(int& number, std::uint64_t at) {
  if (commit_write_hook.load(std::memory_order_relaxed) == nullptr) {
    ++number;
    return log_.append(at, frames_);
  }
  std::vector<std::uint8_t> flat;
  WriteAheadLog::flatten(frames_, flat);
  log_write(number, at, flat.data(), flat.size());
  return log_.append(at, flat);
}

FileStatus Pager::commit(const Stamp& stamp) {
  KESTRILO_CHECK(in_txn_);
  marking_ = false;
  if (dirty_.empty() && slot_writes_.empty() &&
      std::memcmp(txn_header_.data(), header_.data(), header_.size()) == 0) {
    abort();
    return st::kSuccess;
  }
  // Each tree node carries a flag that changes with every rewrite.
  const std::size_t n = g_.node_size;
  for (auto& [off, image] : dirty_) {
    if (image[n - 4] == f::kNotTree) continue;
    bool was = false;
    if (auto c = cache_.find(off); c != cache_.end()) was = node_flag(c->second.image.data());
    const std::uint16_t used = static_cast<std::uint16_t>(get_be16(image.data(), 0) & 0x7FFF);
    put_be16(image.data(), 0, static_cast<std::uint16_t>(used | (was ? 0 : f::kUsedFlag)));
    image[n - 3] = static_cast<std::uint8_t>((image[n - 3] & 0x7F) | (was ? 0 : f::kLevelFlag));
  }
  put_be32(txn_header_.data(), f::kChangeCount, get_be32(txn_header_.data(), f::kChangeCount) + 1);
  std::memcpy(txn_header_.data() + f::kStamp, stamp.text, f::kStampLength);
  txn_header_[f::kJournalFlag] = 0;

  // The new images' sums beside the present ones, and the sums' header
  // current with the counter node 0 is to carry (slot_sums.h).
  std::vector<SlotSums::Image> images;
  for (const auto& w : slot_writes_)
    if (w.record != nullptr)
      images.push_back({w.slot, w.record, w.runs.empty() ? nullptr : w.old_record.data(), w.runs});
  sums_writes_ = sums_.plan(header_.data(), get_be32(txn_header_.data(), f::kChangeCount), images);
  gather_writes(writes_);
  std::size_t bytes = WriteAheadLog::kFrameHead + f::kHeaderBytes;
  for (const auto& w : writes_) bytes += WriteAheadLog::kFrameHead + w.length;

  // The log first: until its commit frame is whole (in durable mode, on
  // disk) nothing is written in place, and a change that fails before then
  // never happened.
  begin_writes();
  auto fail_before_commit = [&](FileStatus why) {
    const std::string reason(last_fault());
    abort();
    end_writes();
    clear_cache();
    return failed(reason, why.first == '9' ? why : st::kIoError);
  };
  std::uint64_t at = 0;
  std::uint32_t salt = 0;
  int written = 0;
  if (FileStatus s = log_place(bytes, at, salt, written); !s.ok()) return fail_before_commit(s);
  put_be32(txn_header_.data(), f::kLogSalt, salt);
  put_be32(txn_header_.data(), f::kLogEnd, static_cast<std::uint32_t>(at + bytes));
  WriteAheadLog::build(salt, at, writes_, txn_header_.data(), txn_header_.size(), frames_);
  FileStatus appended = append_frames(written, at);
  if (appended.ok() && durable_)
    if (const os::IoResult r = log_.file().sync(); r != os::IoResult::kOk) appended = io_failed("sync", log_.name());
  if (!appended.ok()) {
    // Frames that may have reached the file whole are made void: the
    // change must never be taken for one that happened.
    const std::uint8_t zeros[WriteAheadLog::kFrameHead] = {};
    (void)log_.file().write_at(at, zeros, sizeof zeros);
    return fail_before_commit(appended);
  }
  // Legacy mode: the mark tells the next user that a change of the log may
  // be half written in place (region mode: seq, odd from here on).
  if (region_ == nullptr) {
    // The mark with the ties to the log as they are (bytes 232..240, as
    // earlier builds wrote their mark): a write cut short changes nothing else.
    std::uint8_t mark[f::kHeaderBytes - f::kJournalFlag];
    std::memcpy(mark, header_.data() + f::kJournalFlag, sizeof mark);
    mark[0] = f::kMarkLog;
    if (!commit_write(written, idx_, f::kJournalFlag, mark, sizeof mark)) {
      const std::uint8_t zeros[WriteAheadLog::kFrameHead] = {};
      (void)log_.file().write_at(at, zeros, sizeof zeros);
      (void)idx_.write_at(f::kJournalFlag, header_.data() + f::kJournalFlag, sizeof mark);
      return fail_before_commit(st::kIoError);
    }
  }
  // A write in place that fails: the bytes the change wrote over are put
  // back, then its frames made void, and the change never happened. Should
  // that fail too, the change stands in the log, for the next user to write
  // again (the mark, or seq odd, stays).
  auto fail_in_place = [&]() {
    const std::string reason(last_fault());
    const bool undone = put_back_in_place();
    if (undone) {
      const std::uint8_t zeros[WriteAheadLog::kFrameHead] = {};
      (void)log_.file().write_at(at, zeros, sizeof zeros);
    }
    abort();
    if (undone) end_writes();
    clear_cache();
    return failed(reason, st::kIoError);
  };
  bool sums_kept = true;
  for (const auto& w : sums_writes_) {
    if (CommitWriteHook hook = commit_write_hook.load(std::memory_order_relaxed); hook != nullptr)
      hook(written, kSumsFile, w.offset, w.bytes.data(), w.bytes.size());
    ++written;
    if (sums_.file().write_at(w.offset, w.bytes.data(), w.bytes.size()) != os::IoResult::kOk) {
      sums_kept = false;
      break;
    }
  }
  if (!commit_slots(written)) return fail_in_place();
  // Nodes side by side go out in one write.
  os::File::Piece run[kMostPieces];
  std::size_t in_run = 0;
  std::uint64_t run_at = 0;
  for (const auto& [off, image] : dirty_) {
    if (in_run > 0 && (off != run_at + in_run * n || in_run == kMostPieces)) {
      if (!commit_gathered(written, idx_, run_at, run, in_run)) return fail_in_place();
      in_run = 0;
    }
    if (in_run == 0) run_at = off;
    run[in_run++] = {image.data(), image.size()};
  }
  if (in_run > 0 && !commit_gathered(written, idx_, run_at, run, in_run)) return fail_in_place();
  if (!commit_write(written, idx_, 0, txn_header_.data(), txn_header_.size())) return fail_in_place();
  sums_.changed(sums_kept);
  sums_writes_.clear();

  for (auto& [off, image] : dirty_) {
    CachedNode& cached = cache_[off];
    std::swap(cached.image, image);
    cached.checked = false;
  }
  // The records this change wrote are known as it left them.
  for (auto& w : slot_writes_) {
    if (w.record == nullptr) {
      records_.mark_free(w.slot);
      sums_.forget(w.slot);
    } else if (w.record == w.own.data()) {
      // The staged copy itself is kept: no copy; the image it replaces is
      // room for a later one.
      spare_records_.keep(records_.exchange(w.slot, std::move(w.own)));
    } else {
      // The replaced image's room takes the new one: no allocation.
      records_.put(w.slot, w.record, g_.record_length, std::move(w.old_record));
    }
  }
  header_ = txn_header_;
  // Other opens drop only what this change wrote.
  std::vector<std::uint64_t>& places = places_;
  places.clear();
  if (region_ != nullptr) {
    for (const auto& [off, image] : dirty_) places.push_back(off);
    for (const auto& w : slot_writes_) places.push_back(w.slot | Region::kSlotTag);
  }
  end_writes(places);
  in_txn_ = false;
  // The images the cache held before this change.
  release_staged();
  release_slot_writes();
  // The buffer of a large change (a compaction) is not kept.
  if (frames_.pieces.capacity() > kKeptFramePieces) frames_ = WriteAheadLog::Frames{};
  // While there is room: the nodes a later change takes at the end find it.
  keep_node_room();
  return st::kSuccess;
}

// --- recovery -------------------------------------------------------------------

FileStatus Pager::read_node0_on_disk(std::uint8_t* disk) const {
  if (const os::IoResult r = idx_.read_at(0, disk, f::kHeaderBytes); r != os::IoResult::kOk)
    return io_failed("read", idx_name_, 0, r);
  return st::kSuccess;
}

FileStatus Pager::roll_back() {
  KESTRILO_CHECK(!in_txn_);
  std::uint8_t disk[f::kHeaderBytes];
  if (FileStatus s = read_node0_on_disk(disk); !s.ok()) return s;
  if (disk[f::kJournalFlag] == f::kMarkJournalFirst || disk[f::kJournalFlag] == f::kMarkDurable)
    return roll_back_earlier_build(disk);
  return roll_forward(disk, false);
}

// Whether `t`, the last change of the log, is yet to be written whole over
// the pair whose node 0 on disk is `disk`: node 0 not yet written (its
// counter the one the change started from), or written only in part. A
// node 0 moved on since (another rewrite of node 0 alone) tells that the
// change was done.
bool Pager::still_to_write(const WriteAheadLog::Transaction& t, const std::uint8_t* disk) const {
  const std::uint8_t* image = t.writes.back().data;
  const std::uint32_t was = get_be32(disk, f::kChangeCount);
  const std::uint32_t now = get_be32(image, f::kChangeCount);
  if (was + 1 == now) return true;
  if (was != now) return false;
  std::uint8_t a[f::kHeaderBytes], b[f::kHeaderBytes];
  std::memcpy(a, disk, sizeof a);
  std::memcpy(b, image, sizeof b);
  for (std::uint8_t* x : {a, b}) {
    x[f::kJournalFlag] = 0;
    x[f::kIntegrity] = x[f::kIntegrity + 1] = 0;
  }
  return std::memcmp(a, b, sizeof a) != 0;
}

// The log's changes, and whether they belong to the pair as node 0 on disk
// (`disk`) tells: the same salt. A log that ended on damage is reported
// (last_log_damage()), never read past.
FileStatus Pager::read_log(const std::uint8_t* disk, WriteAheadLog::Contents& contents, bool& belongs) {
  belongs = false;
  contents = WriteAheadLog::Contents{};
  bool present = false;
  if (FileStatus s = open_log(false, present); !s.ok() || !present) return s;
  if (FileStatus s = log_.read_all(contents); !s.ok()) return s;
  log_salt_ = contents.salt;
  log_salt_valid_ = contents.header_valid;
  log_appendable_ = contents.header_valid && contents.version == WriteAheadLog::kVersion;
  log_salt_known_ = true;
  if (!contents.damage.empty()) {
    // Told as the reason of the call, which goes on: nothing past it is used.
    log_damage_ = contents.damage + ": the log ends there";
    (void)failed(log_damage_, st::kSuccess);
  }
  belongs = contents.header_valid && get_be32(disk, f::kLogSalt) == contents.salt;
  return st::kSuccess;
}

FileStatus Pager::change_in_flight(const std::uint8_t* node0, bool& found) {
  found = false;
  WriteAheadLog::Contents contents;
  bool belongs = false;
  if (FileStatus s = read_log(node0, contents, belongs); !s.ok()) return s;
  found = belongs && !contents.transactions.empty() && still_to_write(contents.transactions.back(), node0);
  return st::kSuccess;
}

FileStatus Pager::replay_log_alone() {
  KESTRILO_CHECK(!in_txn_);
  std::uint8_t disk[f::kHeaderBytes];
  if (FileStatus s = read_node0_on_disk(disk); !s.ok()) return s;
  bool replayed = false;
  if (FileStatus s = roll_forward(disk, true, &replayed); !s.ok()) return s;
  // A log that holds none of node 0's changes waits for the next change to
  // begin it again: an open that finds nothing to do writes nothing.
  return replayed ? checkpoint() : FileStatus(st::kSuccess);
}

// Writes the log's last change again (`every`: all its changes, in order,
// as after a loss of power, when any of them may have reached the disk in
// place only in part), then node 0 as the last one left it, keeping the
// present integrity count and attribute check value (the mode the users
// are in). The mark of legacy mode is cleared with it.
FileStatus Pager::roll_forward(const std::uint8_t* disk, bool every, bool* replayed) {
  WriteAheadLog::Contents contents;
  bool belongs = false;
  if (FileStatus s = read_log(disk, contents, belongs); !s.ok()) return s;
  std::vector<const WriteAheadLog::Transaction*> replay;
  if (belongs && !contents.transactions.empty()) {
    if (every) {
      for (const auto& t : contents.transactions) replay.push_back(&t);
    } else if (still_to_write(contents.transactions.back(), disk)) {
      replay.push_back(&contents.transactions.back());
    }
  }
  if (replayed != nullptr) *replayed = !replay.empty();
  if (replay.empty()) {
    if (disk[f::kJournalFlag] == f::kMarkLog)
      return damaged("node 0: a change of the redo log was being written in place, but " + std::string(log_.name()) +
                     " holds no such change" + (log_damage_.empty() ? "" : " (" + log_damage_ + ")"));
    adopt_header(disk);
    return st::kSuccess;
  }
  (void)sums_.trusted(disk);  // opens the sums file, when there is one
  begin_writes();
  bool sums_written = false;
  for (const WriteAheadLog::Transaction* t : replay) {
    for (std::size_t i = 0; i + 1 < t->writes.size(); ++i) {
      const WriteAheadLog::Write& w = t->writes[i];
      const os::File* file = w.file == kIndexFile ? &idx_ : w.file == kDataFile ? &dat_ : &sums_.file();
      if (!file->is_open()) continue;  // no sums file beside the pair: its sums were never trusted
      if (const os::IoResult r = file->write_at(w.offset, w.data, w.length); r != os::IoResult::kOk)
        return io_failed("write", file == &sums_.file() ? sums_.name() : name_of(*file), w.offset, r);
      sums_written = sums_written || file == &sums_.file();
    }
  }
  std::vector<std::uint8_t> restored(replay.back()->writes.back().data,
                                     replay.back()->writes.back().data + f::kHeaderBytes);
  restored[f::kJournalFlag] = 0;
  std::memcpy(restored.data() + f::kIntegrity, disk + f::kIntegrity, 2);
  std::memcpy(restored.data() + f::kKeyDescCrc, disk + f::kKeyDescCrc, 4);
  // Durable (this open), or all of them: on disk before node 0 says so.
  if (durable_ || every) {
    if (FileStatus s = sync(dat_); !s.ok()) return s;
    if (sums_written)
      if (const os::IoResult r = sums_.file().sync(); r != os::IoResult::kOk) return io_failed("sync", sums_.name());
  }
  if (const os::IoResult r = idx_.write_at(0, restored.data(), restored.size()); r != os::IoResult::kOk)
    return io_failed("write", idx_name_, 0, r);
  if (durable_ || every)
    if (FileStatus s = sync(idx_); !s.ok()) return s;
  adopt_header(restored.data());
  end_writes();
  return st::kSuccess;
}

// A change that an earlier build left unfinished under its undo journal:
// rolled back once.
FileStatus Pager::roll_back_earlier_build(const std::uint8_t* disk) {
  const std::uint64_t at = get_be64(disk, f::kJournalAt);
  const std::string where = "undo journal at offset " + std::to_string(at);
  if (at == 0) return damaged("node 0: the journal mark is set, but no journal offset");
  // The offset comes from a node 0 that may be damaged: one past the file's
  // end (even past what the system can address) is damage, never handed
  // to a read that would report it as an error of the system.
  std::uint64_t index_size = 0;
  if (idx_.size(index_size) != os::IoResult::kOk) return io_failed("size", idx_name_);
  if (at >= index_size || index_size - at < f::kJournalHeader) return damaged(where + ": past the end of the index file");
  std::uint8_t head[f::kJournalHeader];
  if (const os::IoResult r = idx_.read_at(at, head, sizeof head); r != os::IoResult::kOk)
    return r == os::IoResult::kShort ? damaged(where + ": past the end of the index file")
                                     : io_failed("read", idx_name_, at, r);
  if (std::memcmp(head, f::kJournalMagic, 4) != 0) return damaged(where + ": no journal mark");
  const std::size_t total = get_be32(head, 4);
  if (total < f::kJournalHeader || total > kLongestJournal || total > index_size - at)
    return damaged(where + ": length out of range");
  std::vector<std::uint8_t> j(total);
  if (const os::IoResult r = idx_.read_at(at, j.data(), total); r != os::IoResult::kOk)
    return r == os::IoResult::kShort ? damaged(where + ": cut short") : io_failed("read", idx_name_, at, r);
  if (crc32(j.data() + f::kJournalHeader, total - f::kJournalHeader) != get_be32(head, 12))
    return damaged(where + ": check value does not match");
  return undo(disk, j, where);
}

FileStatus Pager::undo(const std::uint8_t* disk, const std::vector<std::uint8_t>& j, const std::string& where) {
  const std::size_t total = j.size();
  const std::size_t count = get_be32(j.data(), 8);
  struct Entry {
    std::uint8_t file;
    std::uint64_t offset;
    const std::uint8_t* data;
    std::size_t length;
  };
  std::vector<Entry> entries;
  std::size_t pos = std::memcmp(j.data(), f::kRegionJournalMagic, 4) == 0 ? f::kRegionJournalHeader : f::kJournalHeader;
  for (std::size_t i = 0; i < count; ++i) {
    if (pos + f::kJournalEntryHead > total) return damaged(where + ": entries run past its length");
    Entry e{j[pos], get_be64(j.data(), pos + 4), nullptr, get_be32(j.data(), pos + 12)};
    pos += f::kJournalEntryHead;
    if (e.length > total - pos || e.file > kDataFile) return damaged(where + ": an entry is malformed");
    e.data = j.data() + pos;
    pos += e.length;
    entries.push_back(e);
  }
  if (pos != total || entries.empty()) return damaged(where + ": entries do not fill its length");
  const Entry& last = entries.back();
  if (last.file != kIndexFile || last.offset != 0 || last.length != f::kHeaderBytes)
    return damaged(where + ": the last entry is not node 0");
  // A durable change's mark may have reached the disk without its journal:
  // what lies there then is an older change's journal at the same offset,
  // told by the change counter of node 0 it keeps (node 0 is rewritten only
  // by the change itself, after the journal was on disk). Nothing was
  // written in place yet, but the index is in doubt like after any journal
  // that does not read back.
  if (disk[f::kJournalFlag] == f::kMarkDurable &&
      get_be32(last.data, f::kChangeCount) != get_be32(disk, f::kChangeCount))
    return damaged(where + ": the journal of an earlier change");

  begin_writes();
  bool data_restored = false, index_restored = false;
  for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
    const Entry& e = entries[i];
    const os::File& file = e.file == kIndexFile ? idx_ : dat_;
    if (const os::IoResult r = file.write_at(e.offset, e.data, e.length); r != os::IoResult::kOk)
      return io_failed("write", name_of(file), e.offset, r);
    (e.file == kIndexFile ? index_restored : data_restored) = true;
  }
  // Durable (this open, or the change's): the restored bytes are on disk
  // before the mark is cleared.
  const bool durable = durable_ || disk[f::kJournalFlag] == f::kMarkDurable;
  if (durable && data_restored)
    if (FileStatus s = sync(dat_); !s.ok()) return s;
  if (durable && index_restored)
    if (FileStatus s = sync(idx_); !s.ok()) return s;
  // Node 0 last, with the mark cleared and the counter moved past every value
  // that the interrupted change may have shown, its new one included (so
  // that its region journal is an older one from now on).
  std::vector<std::uint8_t> restored(last.data, last.data + last.length);
  const std::uint32_t count_then = std::max(get_be32(restored.data(), f::kChangeCount),
                                            get_be32(disk, f::kChangeCount));
  put_be32(restored.data(), f::kChangeCount, count_then + 2);
  restored[f::kJournalFlag] = 0;
  put_be64(restored.data(), f::kJournalAt, 0);
  // The integrity count of the users still open is the present one.
  std::memcpy(restored.data() + f::kIntegrity, disk + f::kIntegrity, 2);
  if (const os::IoResult r = idx_.write_at(0, restored.data(), restored.size()); r != os::IoResult::kOk)
    return io_failed("write", idx_name_, 0, r);
  sums_.carry(last.data, count_then + 2, true);
  // And the cleared mark before the next change writes its journal over this one.
  if (durable)
    if (FileStatus s = sync(idx_); !s.ok()) return s;
  adopt_header(restored.data());
  end_writes();
  return st::kSuccess;
}

}  // namespace kestrilo::indexed
