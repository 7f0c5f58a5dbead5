// The compaction of a pair (compact.h).
#include "platform/indexed/maintenance/compact.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "platform/fcd/bytes.h"
#include "platform/indexed/integrity/bulk_load.h"
#include "platform/indexed/format/format.h"
#include "platform/indexed/format/layout.h"
#include "platform/indexed/file/open_pool.h"
#include "platform/indexed/core/pager.h"
#include "platform/indexed/integrity/recovery.h"

namespace kestrilo::indexed {

using namespace bytes;
namespace f = format;
namespace st = platform::st;

namespace {

// The longest index whose every node change 1 may journal: a roll-back
// refuses a journal of more than 64 MiB.
constexpr std::uint64_t kLongestIndex = 48ull << 20;

// New tree nodes, laid out from the first node after the roots.
class Layout : public NodeTarget {
 public:
  explicit Layout(const Geometry& g) : g_(g), next_(g.first_free_node()) {}

  std::uint64_t end() const { return next_; }
  const std::vector<std::pair<std::uint64_t, Bytes>>& nodes() const { return nodes_; }

  // Bulk-loads key k from its entries (key bytes and slot, ascending), as a
  // rebuild lays a tree out.
  FileStatus tree(std::size_t k, Bytes entries) { return bulk_load_tree(g_, k, std::move(entries), *this); }

  std::uint64_t take() override {
    const std::uint64_t off = next_;
    next_ += g_.node_size;
    return off;
  }
  // A bulk load asks once for each node it fills.
  std::uint8_t* node(std::uint64_t off) override {
    nodes_.emplace_back(off, Bytes(g_.node_size, 0));
    return nodes_.back().second.data();
  }

 private:
  const Geometry& g_;
  std::uint64_t next_;
  std::vector<std::pair<std::uint64_t, Bytes>> nodes_;
};

// The nodes from `from` to `to` as a free-node list whose first node is a
// plain entry, never a list node (the journal of change 2 lands on it).
// Returns the list's head (0 for no node); `lists` gets the list nodes.
std::uint64_t free_node_list(const Geometry& g, std::uint64_t from, std::uint64_t to,
                             std::vector<std::pair<std::uint64_t, Bytes>>& lists) {
  const std::size_t n = g.node_size;
  const std::uint64_t count = (to - from) / n;
  if (count == 0) return 0;
  if (count == 1) {
    // One node: an empty list node is itself free.
    Bytes node(n);
    init_list_node(node.data(), n, f::kFreeNodeMark);
    lists.emplace_back(from, std::move(node));
    return from;
  }
  const std::size_t per = (n - f::kTrailerSize - f::kListEntries) / f::kPointer;
  std::uint64_t list_nodes = 1;
  while (list_nodes * per < count - list_nodes) ++list_nodes;
  std::vector<std::uint64_t> entries{from};
  for (std::uint64_t i = 1 + list_nodes; i < count; ++i) entries.push_back(from + i * n);
  std::size_t next_entry = 0;
  for (std::uint64_t i = 0; i < list_nodes; ++i) {
    Bytes node(n);
    init_list_node(node.data(), n, f::kFreeNodeMark);
    std::size_t here = 0;
    for (; here < per && next_entry < entries.size(); ++here, ++next_entry)
      put_be32(node.data(), f::kListEntries + here * f::kPointer, static_cast<std::uint32_t>(entries[next_entry]));
    put_be16(node.data(), 0, static_cast<std::uint16_t>(f::kListEntries + here * f::kPointer));
    put_be32(node.data(), f::kListNext, i + 1 < list_nodes ? static_cast<std::uint32_t>(from + (i + 2) * n) : 0);
    lists.emplace_back(from + (i + 1) * n, std::move(node));
  }
  return from + n;
}

}  // namespace

class Compactor {
 public:
  static FileStatus run(IndexedFile& file, CompactResult& out) {
    if (file.mode() != OpenMode::kUpdate) return st::kRewriteNotOpen;
    FileStatus s = file.begin_operation(true);  // a dead user's change is rolled back first
    if (!s.ok()) return s;
    Compactor c(file, out);
    s = c.compact();
    file.end_operation();
    return s;
  }

 private:
  Compactor(IndexedFile& file, CompactResult& out)
      : file_(file), p_(*file.pair_->pager), g_(file.geometry()), idx_(file.pair_->idx), dat_(file.pair_->dat), out_(out) {}

  FileStatus compact() {
    VerifyReport sound = verify_pair(p_, idx_, dat_);
    if (!sound.ok()) {
      out_.problems = std::move(sound.problems);
      return st::kCorruptIndex;
    }
    bool journal = false;
    FileStatus s = p_.refresh(journal);
    if (!s.ok()) return s;
    out_.data_before = p_.header_field(f::kDataEnd);
    out_.index_before = p_.header_field(f::kIndexEnd);
    if (out_.index_before > kLongestIndex) return st::kBoundary;

    s = scan();
    if (!s.ok()) return s;
    s = change_one();
    if (!s.ok()) return s;
    s = change_two();
    if (!s.ok()) return s;
    // The log's changes on disk in place and the log begun again, before
    // the files are cut outside it.
    s = p_.checkpoint();
    if (!s.ok()) return s;
    // Past the logical ends lies nothing of the pair.
    p_.begin_writes();
    const bool cut = idx_.truncate(p_.header_field(f::kIndexEnd)) == os::IoResult::kOk &&
                     dat_.truncate(p_.header_field(f::kDataEnd)) == os::IoResult::kOk;
    // "Everything" to the ring: every other open asks the files' sizes
    // anew before it writes through its mapping of them again.
    p_.end_writes();
    if (!cut) return st::kIoError;
    // The cut gave back the room kept for new nodes.
    p_.keep_node_room(true);
    out_.data_after = p_.header_field(f::kDataEnd);
    out_.index_after = p_.header_field(f::kIndexEnd);
    out_.problems = verify_pair(p_, idx_, dat_).problems;
    return out_.problems.empty() ? st::kSuccess : st::kCorruptIndex;
  }

  // Which slots are live, their keys, and where each record ends up.
  FileStatus scan() {
    const std::uint64_t slots = (out_.data_before - f::kDataHeaderSize) / g_.slot_size;
    Bytes buf(g_.record_header + g_.key_extent);
    std::vector<std::uint64_t> free_below;
    for (std::uint64_t i = 0; i < slots; ++i) {
      const std::uint64_t slot = f::kDataHeaderSize + i * g_.slot_size;
      if (dat_.read_at(slot, buf.data(), buf.size()) != os::IoResult::kOk) return st::kIoError;
      if (!(read_record_header(buf.data(), g_.record_header) == live_slot_header(g_))) {
        free_slots_.push_back(slot);
        continue;
      }
      live_.push_back(slot);
      extents_.emplace_back(buf.begin() + static_cast<std::ptrdiff_t>(g_.record_header), buf.end());
    }
    out_.records = live_.size();
    new_data_end_ = f::kDataHeaderSize + live_.size() * g_.slot_size;
    // The records past the new end fill the free slots below it, lowest first.
    std::vector<std::uint64_t> targets;
    for (std::uint64_t slot : free_slots_)
      if (slot < new_data_end_) targets.push_back(slot);
    final_ = live_;
    std::size_t next = 0;
    for (std::size_t i = 0; i < live_.size(); ++i) {
      if (live_[i] < new_data_end_) continue;
      final_[i] = targets[next++];
      Bytes image(g_.record_length);
      FileStatus s = p_.read_record(live_[i], image.data());
      if (!s.ok()) return s;
      moves_.emplace_back(final_[i], std::move(image));
    }
    out_.moved = moves_.size();
    return st::kSuccess;
  }

  // Change 1: the records moved, the index laid out anew, the data end lowered.
  FileStatus change_one() {
    Layout layout(g_);
    for (std::size_t k = 0; k < g_.key_count(); ++k) {
      const KeyShape& shape = g_.keys[k];
      std::vector<std::size_t> order(live_.size());
      std::iota(order.begin(), order.end(), 0);
      std::vector<Bytes> keys(live_.size(), Bytes(shape.length));
      // The extent read from each slot holds every key byte of its record.
      for (std::size_t i = 0; i < live_.size(); ++i) extract_key(g_, k, extents_[i].data(), keys[i].data());
      std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
      Bytes entries(live_.size() * shape.entry_size);
      for (std::size_t j = 0; j < order.size(); ++j) {
        std::uint8_t* e = entries.data() + j * shape.entry_size;
        std::memcpy(e, keys[order[j]].data(), shape.length);
        put_be32(e, shape.length, static_cast<std::uint32_t>(final_[order[j]]));
      }
      FileStatus s = layout.tree(k, std::move(entries));
      if (!s.ok()) return s;
    }
    new_index_end_ = layout.end();
    const std::uint64_t kept_end = std::max(out_.index_before, new_index_end_);
    std::vector<std::pair<std::uint64_t, Bytes>> lists;
    const std::uint64_t free_head =
        new_index_end_ < out_.index_before ? free_node_list(g_, new_index_end_, out_.index_before, lists) : 0;

    p_.begin();
    p_.set_header_field(f::kIndexEnd, kept_end);
    p_.set_header_field(f::kDataEnd, new_data_end_);
    p_.set_header_field(f::kFreeSlotHead, 0);
    p_.set_header_field(f::kFreeNodeHead, free_head);
    for (const auto& [slot, image] : moves_) {
      if (FileStatus s = p_.stage_record(slot, image.data(), free_slot_header(g_)); !s.ok()) {
        p_.abort();
        return s;
      }
    }
    const std::vector<std::pair<std::uint64_t, Bytes>>* groups[] = {&layout.nodes(), &lists};
    for (const auto* group : groups) {
      for (const auto& [off, image] : *group) {
        std::uint8_t* node = nullptr;
        FileStatus s = p_.fresh(off, node);
        if (!s.ok()) {
          p_.abort();
          return s;
        }
        std::memcpy(node, image.data(), image.size());
      }
    }
    lists_alone_ = lists.size() == 1 && free_head == new_index_end_;
    return p_.commit(indexed::stamp_now(file_.pair_->options));
  }

  // Change 2: the index end lowered past the free nodes of change 1.
  FileStatus change_two() {
    // A single free node is a list node, on which this change's journal
    // would land: it stays.
    if (new_index_end_ >= out_.index_before || lists_alone_) return st::kSuccess;
    p_.begin();
    p_.set_header_field(f::kIndexEnd, new_index_end_);
    p_.set_header_field(f::kFreeNodeHead, 0);
    return p_.commit(indexed::stamp_now(file_.pair_->options));
  }

  IndexedFile& file_;
  Pager& p_;
  const Geometry& g_;
  const os::File& idx_;
  const os::File& dat_;
  CompactResult& out_;

  std::vector<std::uint64_t> live_, free_slots_, final_;
  std::vector<Bytes> extents_;
  std::vector<std::pair<std::uint64_t, Bytes>> moves_;
  std::uint64_t new_data_end_ = 0;
  std::uint64_t new_index_end_ = 0;
  bool lists_alone_ = false;
};

FileStatus compact_pair(IndexedFile& file, CompactResult& out) { return Compactor::run(file, out); }

}  // namespace kestrilo::indexed
