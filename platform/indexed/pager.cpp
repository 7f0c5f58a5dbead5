#include "platform/indexed/pager.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/bytes.h"
#include "platform/indexed/check.h"
#include "platform/indexed/crc32.h"
#include "platform/indexed/fault.h"
#include "platform/indexed/format.h"
#include "platform/indexed/region.h"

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
constexpr int kSumsFile = 2;  // for the commit-write hook
// A journal buffer kept from one change to the next at most this large.
constexpr std::size_t kKeptJournalBytes = 256u << 10;
// Pieces of one gathering write (the file layer's limit).
constexpr std::size_t kMostPieces = 8;
std::atomic<CommitWriteHook> commit_write_hook{nullptr};
// A record overwritten in place: runs of differing bytes closer than this are
// written as one. With more runs, or more than a quarter of the record
// changed, journalling the old bytes and writing the runs costs about what a
// new slot does (and past half of it, more): the image then takes one.
constexpr std::size_t kOverwriteGap = 64;
constexpr std::size_t kMostOverwriteRuns = 4;
constexpr std::size_t kMostOverwriteShare = 4;  // of the record: 1/4
// Nodes per key that the journal space past the index's end is kept for.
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

bool Pager::commit_sync(const os::File& file) { return !durable_ || sync(file).ok(); }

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
  image = spare_node();
  image.resize(g_.node_size);
  if (const os::IoResult r = idx_.read_at(off, image.data(), image.size()); r != os::IoResult::kOk) {
    keep_spare(std::move(image));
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
    std::vector<std::uint8_t> copy = spare_node();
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
    // A node below the committed end has bytes a rollback must restore.
    if (off < get_be64(header_.data(), f::kIndexEnd) && cache_.find(off) == cache_.end() &&
        originals_.find(off) == originals_.end()) {
      std::vector<std::uint8_t> image;
      if (FileStatus s = read_image(off, image); !s.ok()) return s;
      originals_.emplace(off, std::move(image));
    }
    std::vector<std::uint8_t> zeros = spare_node();
    zeros.assign(g_.node_size, 0);
    d = dirty_.emplace(off, std::move(zeros)).first;
  } else {
    std::fill(d->second.begin(), d->second.end(), 0);
  }
  out = d->second.data();
  return st::kSuccess;
}

std::vector<std::uint8_t> Pager::spare_node() {
  if (spare_nodes_.empty()) return {};
  std::vector<std::uint8_t> buffer = std::move(spare_nodes_.back());
  spare_nodes_.pop_back();
  return buffer;
}

void Pager::keep_spare(std::vector<std::uint8_t>&& buffer) {
  if (buffer.capacity() >= g_.node_size && spare_nodes_.size() < kSpareNodes) spare_nodes_.push_back(std::move(buffer));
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
  std::vector<std::uint8_t> whole = spare_record();
  whole.resize(g_.record_length);
  const FileStatus s = read_whole_for_leading(slot, whole.data());
  if (s.ok()) {
    records_.put_leading(slot, whole.data(), g_.record_length);
    std::memcpy(leading, whole.data(), length);
  }
  keep_spare_record(std::move(whole));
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
    if (w.own.capacity() < n) w.own = spare_record();
    w.own.assign(record, record + n);  // into kept room: no allocation, no zeros first
  }
  w.record = w.own.data();
}

std::vector<std::uint8_t> Pager::spare_record() {
  if (spare_records_.empty()) return {};
  std::vector<std::uint8_t> buffer = std::move(spare_records_.back());
  spare_records_.pop_back();
  return buffer;
}

void Pager::keep_spare_record(std::vector<std::uint8_t>&& buffer) {
  if (buffer.capacity() >= g_.record_length && spare_records_.size() < kSpareRecords)
    spare_records_.push_back(std::move(buffer));
}

void Pager::recycle(SlotWrite& w) {
  keep_spare_record(std::move(w.own));
  keep_spare_record(std::move(w.old_record));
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
  for (SavedNode& n : saved_nodes_) keep_spare(std::move(n.image));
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
    std::vector<std::uint8_t> image = spare_node();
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
        keep_spare(std::move(it->image));
      } else {
        dirty_.emplace(it->off, std::move(it->image));
      }
    } else if (d != dirty_.end()) {
      keep_spare(std::move(d->second));
      dirty_.erase(d);
    }
  }
  for (auto it = saved_slots_.rbegin(); it != saved_slots_.rend(); ++it) {
    SlotWrite* w = staged_slot(it->slot);
    if (it->had) {
      if (w != nullptr) {
        std::vector<std::uint8_t> replaced = std::move(w->old_record);
        keep_spare_record(std::move(w->own));
        *w = std::move(it->write);
        if (w->old_record.empty()) {
          w->old_record = std::move(replaced);
        } else {
          keep_spare_record(std::move(replaced));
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

std::uint64_t Pager::journal_reserve() const {
  // A rewrite's journal: the whole record (one that finds no room for
  // another slot is overwritten in place), two slot headers, node 0, and of
  // the nodes a rewrite changes in the trees and free lists (a few per key)
  // the bytes they hold and as many nodes taken at the end, below it. The
  // header is region mode's, which carries the new node 0 as well.
  const std::size_t entry = f::kJournalEntryHead;
  const std::size_t nodes = kReserveNodesPerKey * g_.key_count();
  const std::uint64_t bytes = f::kRegionJournalHeader + entry + g_.record_length + 2 * (entry + g_.record_header) + entry +
                              f::kHeaderBytes + nodes * (entry + 2 * g_.node_size);
  return (bytes + g_.node_size - 1) / g_.node_size * g_.node_size;
}

void Pager::keep_journal_space(bool file_cut) {
  if (file_cut) reserved_to_ = 0;
  const std::uint64_t end = get_be64(header_.data(), f::kIndexEnd);
  const std::uint64_t to = std::min(end + journal_reserve(), size_limit_);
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

// Before the slots are written: the new images' sums beside the present
// ones, and the header current with the counter node 0 is to carry. A write
// that fails leaves the rest unwritten: the sums fall behind node 0 and are
// untrusted, never wrong, and the change goes on.
bool Pager::commit_sums(int& number) {
  std::vector<SlotSums::Image> images;
  for (const auto& w : slot_writes_)
    if (w.record != nullptr)
      images.push_back({w.slot, w.record, w.runs.empty() ? nullptr : w.old_record.data(), w.runs});
  const auto writes = sums_.plan(header_.data(), get_be32(txn_header_.data(), f::kChangeCount), images);
  for (const auto& w : writes) {
    if (CommitWriteHook hook = commit_write_hook.load(std::memory_order_relaxed); hook != nullptr)
      hook(number, kSumsFile, w.offset, w.bytes.data(), w.bytes.size());
    ++number;
    if (sums_.file().write_at(w.offset, w.bytes.data(), w.bytes.size()) != os::IoResult::kOk) return false;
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
  for (auto& [off, image] : dirty_) keep_spare(std::move(image));
  for (auto& [off, image] : originals_) keep_spare(std::move(image));
  dirty_.clear();
  originals_.clear();
}

void Pager::build_journal(bool in_region, std::vector<std::uint8_t>& j) const {
  j.assign(in_region ? f::kRegionJournalHeader : f::kJournalHeader, 0);
  if (in_region) std::memcpy(j.data() + f::kJournalHeader, txn_header_.data(), f::kHeaderBytes);
  std::size_t expected = j.size() + f::kJournalEntryHead + f::kHeaderBytes;
  for (const auto& w : slot_writes_) {
    expected += f::kJournalEntryHead + 4;
    for (const auto& [from, to] : w.runs) expected += f::kJournalEntryHead + to - from;
  }
  j.reserve(expected + dirty_.size() * (f::kJournalEntryHead + g_.node_size));
  std::uint32_t count = 0;
  auto add = [&](std::uint8_t file, std::uint64_t offset, const std::uint8_t* data, std::size_t length) {
    const std::size_t at = j.size();
    j.resize(at + f::kJournalEntryHead, 0);
    j[at] = file;
    put_be64(j.data(), at + 4, offset);
    put_be32(j.data(), at + 12, static_cast<std::uint32_t>(length));
    j.insert(j.end(), data, data + length);  // no zeros written first
    ++count;
  };
  const std::uint64_t committed_index_end = get_be64(header_.data(), f::kIndexEnd);
  const std::uint64_t committed_data_end = get_be64(header_.data(), f::kDataEnd);
  // Of each existing node, the original bytes where the new image differs
  // (runs closer than 16 bytes joined).
  auto add_changes = [&](std::uint64_t off, const std::uint8_t* was, const std::uint8_t* now, std::size_t size) {
    std::size_t i = first_difference(was, now, 0, size);
    while (i < size) {
      // The run goes on while fewer than 16 equal bytes follow its last
      // differing one (an entry put in shifts the rest of the node: nearly
      // every byte differs there, so byte by byte, no call per byte).
      std::size_t end = i + 1;
      for (std::size_t p = end, same = 0; p < size && same < 16; ++p) {
        if (was[p] != now[p]) {
          end = p + 1;
          same = 0;
        } else {
          ++same;
        }
      }
      add(kIndexFile, off + i, was + i, end - i);
      i = first_difference(was, now, end, size);
    }
  };
  for (const auto& [off, image] : dirty_) {
    if (off >= committed_index_end) continue;  // a new node: nothing to restore
    auto c = cache_.find(off);
    if (c != cache_.end()) {
      add_changes(off, c->second.image.data(), image.data(), image.size());
    } else {
      auto o = originals_.find(off);
      if (o != originals_.end()) add_changes(off, o->second.data(), image.data(), image.size());
    }
  }
  for (const auto& w : slot_writes_) {
    if (w.slot >= committed_data_end) continue;
    if (!w.runs.empty()) {
      for (const auto& [from, to] : w.runs)
        add(kDataFile, w.slot + g_.record_header + from, w.old_record.data() + from, to - from);
      continue;
    }
    std::uint8_t head[4];
    write_record_header(head, g_.record_header, w.old_header);
    add(kDataFile, w.slot, head, g_.record_header);
  }
  add(kIndexFile, 0, header_.data(), header_.size());  // node 0 last: restored last
  std::memcpy(j.data(), in_region ? f::kRegionJournalMagic : f::kJournalMagic, 4);
  put_be32(j.data(), 4, static_cast<std::uint32_t>(j.size()));
  put_be32(j.data(), 8, count);
  put_be32(j.data(), 12, crc32(j.data() + f::kJournalHeader, j.size() - f::kJournalHeader));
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
  put_be64(txn_header_.data(), f::kJournalAt, 0);

  // Region mode: the journal itself tells that the change is in flight, until
  // node 0 reads back as the new image it carries. Node 0's last bytes then
  // hold the new change counter, so that a write of node 0 cut short never
  // reads back as that image.
  const bool in_region = region_ != nullptr;
  if (in_region) put_be64(txn_header_.data(), f::kJournalAt, get_be32(txn_header_.data(), f::kChangeCount));
  // The commit's buffers are the open's, kept from one change to the next.
  build_journal(in_region, journal_);
  const std::vector<std::uint8_t>& journal = journal_;
  const std::uint64_t at = get_be64(txn_header_.data(), f::kIndexEnd);
  if (at + journal.size() > size_limit_) {
    abort();
    return st::kBoundary;
  }
  std::uint8_t mark[9];
  mark[0] = durable_ ? f::kMarkDurable : f::kMarkJournalFirst;
  put_be64(mark, 1, at);

  // A region journal may be whole even when its write is reported failed.
  bool marked = in_region;
  auto fail = [&]() {
    // The write's own reason stands, whatever the rollback meets.
    const std::string why(last_fault());
    abort();
    // A change undone, or one whose mark never reached node 0, leaves the
    // pair stable; one that cannot be undone leaves it marked as changing,
    // for the next user to undo.
    if (!marked || roll_back().ok()) end_writes();
    clear_cache();
    return failed(why, st::kIoError);
  };
  begin_writes();
  // Nodes taken past the committed end lie outside the index until node 0
  // says otherwise, just below the journal: when they fill that space they
  // go out with the journal, before the mark.
  const std::uint64_t committed_end = get_be64(header_.data(), f::kIndexEnd);
  std::vector<os::File::Piece>& ahead = ahead_;
  ahead.clear();
  for (auto it = dirty_.lower_bound(committed_end); it != dirty_.end(); ++it)
    ahead.push_back({it->second.data(), it->second.size()});
  const bool with_journal = !ahead.empty() && ahead.size() < kMostPieces && committed_end + ahead.size() * n == at;
  if (!with_journal) ahead.clear();
  ahead.push_back({journal.data(), journal.size()});

  int written = 0;
  if (!commit_gathered(written, idx_, with_journal ? committed_end : at, ahead.data(), ahead.size())) return fail();
  if (!in_region && !commit_write(written, idx_, f::kJournalFlag, mark, sizeof mark)) {
    // A write that failed part way may have set the flag beside half an
    // offset: the committed bytes go back (within the file: no new room).
    (void)idx_.write_at(f::kJournalFlag, header_.data() + f::kJournalFlag, sizeof mark);
    return fail();
  }
  marked = true;
  // The sums go out under the mark, before any slot: in durable mode on
  // disk with the journal.
  const int before_sums = written;
  const bool sums_kept = commit_sums(written);
  if (sums_kept && written > before_sums && durable_ && !sync(sums_.file()).ok()) return fail();
  if (!commit_sync(idx_)) return fail();
  for (const auto& w : slot_writes_)
    if (!commit_slot(written, w)) return fail();
  bool nodes_in_place = false;
  // Nodes side by side go out in one write.
  os::File::Piece run[kMostPieces];
  std::size_t in_run = 0;
  std::uint64_t run_at = 0;
  for (const auto& [off, image] : dirty_) {
    if (with_journal && off >= committed_end) break;
    if (in_run > 0 && (off != run_at + in_run * n || in_run == kMostPieces)) {
      if (!commit_gathered(written, idx_, run_at, run, in_run)) return fail();
      in_run = 0;
    }
    if (in_run == 0) run_at = off;
    run[in_run++] = {image.data(), image.size()};
    nodes_in_place = true;
  }
  if (in_run > 0 && !commit_gathered(written, idx_, run_at, run, in_run)) return fail();
  // Durable: the change is on disk before node 0 says that it happened, and
  // node 0 before the change is acknowledged.
  if (!slot_writes_.empty() && !commit_sync(dat_)) return fail();
  if (nodes_in_place && !commit_sync(idx_)) return fail();
  if (!commit_write(written, idx_, 0, txn_header_.data(), txn_header_.size())) return fail();
  if (!commit_sync(idx_)) return fail();
  sums_.changed(sums_kept);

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
      keep_spare_record(records_.exchange(w.slot, std::move(w.own)));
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
  if (journal_.capacity() > kKeptJournalBytes) std::vector<std::uint8_t>().swap(journal_);
  // While there is room: the next change's journal finds its space.
  keep_journal_space();
  return st::kSuccess;
}

// --- recovery -------------------------------------------------------------------

FileStatus Pager::roll_back() {
  KESTRILO_CHECK(!in_txn_);
  std::uint8_t disk[f::kHeaderBytes];
  if (const os::IoResult r = idx_.read_at(0, disk, sizeof disk); r != os::IoResult::kOk)
    return io_failed("read", idx_name_, 0, r);
  if (disk[f::kJournalFlag] == 0) {
    std::vector<std::uint8_t> j;
    bool found = false;
    if (region_ != nullptr) {
      FileStatus s = change_in_flight(disk, found, j);
      if (!s.ok()) return s;
    }
    if (!found) {
      adopt_header(disk);
      return st::kSuccess;
    }
    return undo(disk, j, "region journal");
  }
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

FileStatus Pager::change_in_flight(const std::uint8_t* node0, bool& found, std::vector<std::uint8_t>& journal) {
  found = false;
  std::uint64_t index_size = 0;
  if (idx_.size(index_size) != os::IoResult::kOk) return io_failed("size", idx_name_);
  const std::uint32_t counter = get_be32(node0, f::kChangeCount);
  // A change's journal lies at its new logical end, at or past node 0's
  // (node 0 not yet written, or written with the new end), on a node
  // boundary; no node begins with the journal's magic (bytes in use).
  for (std::uint64_t at = get_be64(node0, f::kIndexEnd); at < index_size && index_size - at >= f::kRegionJournalHeader;
       at += g_.node_size) {
    std::uint8_t head[f::kRegionJournalHeader];
    if (const os::IoResult r = idx_.read_at(at, head, sizeof head); r != os::IoResult::kOk)
      return io_failed("read", idx_name_, at, r);
    if (std::memcmp(head, f::kRegionJournalMagic, 4) != 0) continue;
    const std::size_t total = get_be32(head, 4);
    if (total < f::kRegionJournalHeader || total > kLongestJournal || total > index_size - at) continue;
    const std::uint8_t* ends_with = head + f::kJournalHeader;
    const std::uint32_t after = get_be32(ends_with, f::kChangeCount);
    // A counter other than the one the change started from or ends with: an
    // older journal. Node 0 as the change left it: the change is over. Either
    // way a later change's journal may still lie further on (one that took
    // nodes past the end writes them after its journal).
    if (counter != after && counter != after - 1) continue;
    if (std::memcmp(ends_with, node0, f::kHeaderBytes) == 0) continue;
    std::vector<std::uint8_t> j(total);
    if (const os::IoResult r = idx_.read_at(at, j.data(), total); r != os::IoResult::kOk)
      return io_failed("read", idx_name_, at, r);
    if (crc32(j.data() + f::kJournalHeader, total - f::kJournalHeader) != get_be32(head, 12)) continue;
    found = true;
    journal = std::move(j);
    return st::kSuccess;
  }
  return st::kSuccess;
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
