// The rebuild of an index from the data file (recovery.h).
#include <algorithm>
#include <cstring>

#include "platform/fcd/bytes.h"
#include "platform/indexed/integrity/bulk_load.h"
#include "platform/indexed/format/fault.h"
#include "platform/indexed/format/format.h"
#include "platform/indexed/integrity/recovery.h"

namespace kestrilo::indexed {

using namespace bytes;
namespace f = format;
namespace st = platform::st;

namespace {

// The new index image, node by node.
class Builder : public NodeTarget {
 public:
  explicit Builder(const Geometry& g)
      : g_(g), next_(g.first_free_node()), image_(static_cast<std::size_t>(g.first_free_node()), 0) {}

  std::uint64_t end() const { return next_; }
  std::vector<std::uint8_t>& image() { return image_; }

  std::uint8_t* node(std::uint64_t off) override { return image_.data() + off; }

  std::uint64_t take() override {
    const std::uint64_t off = next_;
    next_ += g_.node_size;
    image_.resize(static_cast<std::size_t>(next_), 0);
    return off;
  }

  // Key k's tree from its entries (key bytes and pointer, ascending).
  FileStatus tree(std::size_t k, std::vector<std::uint8_t> entries) {
    return bulk_load_tree(g_, k, std::move(entries), *this);
  }

  // The free-slot list: chained list nodes, first slots nearest the head.
  std::uint64_t free_slot_list(const std::vector<std::uint64_t>& slots) {
    const std::size_t per = (g_.node_size - f::kTrailerSize - f::kListEntries) / f::kPointer;
    std::uint64_t head = 0;
    for (std::size_t start = 0; start < slots.size(); start += per) {
      const std::uint64_t off = take();
      std::uint8_t* n = node(off);
      init_list_node(n, g_.node_size, f::kFreeSlotMark);
      const std::size_t here = std::min(per, slots.size() - start);
      for (std::size_t i = 0; i < here; ++i)
        put_be32(n, f::kListEntries + i * f::kPointer, static_cast<std::uint32_t>(slots[start + i]));
      put_be16(n, 0, static_cast<std::uint16_t>(f::kListEntries + here * f::kPointer));
      put_be32(n, f::kListNext, static_cast<std::uint32_t>(head));
      head = off;
    }
    return head;
  }

 private:
  const Geometry& g_;
  std::uint64_t next_;
  std::vector<std::uint8_t> image_;
};

// What the scan of the data file found: the slots below its logical end,
// which hold a live record, which a free slot's header, and every key of each
// live record.
struct Scan {
  std::uint64_t data_end = 0;
  std::size_t slots = 0;
  std::vector<bool> live;
  std::vector<bool> free_header;
  std::vector<std::vector<std::uint8_t>> keys;  // per key: the key bytes of slot 0, 1, ...

  const std::uint8_t* key(const Geometry& g, std::size_t k, std::size_t i) const {
    return keys[k].data() + i * g.keys[k].length;
  }
  std::uint64_t slot_offset(const Geometry& g, std::size_t i) const { return f::kDataHeaderSize + i * g.slot_size; }
};

// The new index in memory: every node but node 0, node 0, and the slots
// whose headers must become those of free slots.
struct NewIndex {
  explicit NewIndex(const Geometry& g) : nodes(g) {}
  Builder nodes;
  std::vector<std::uint8_t> node0;
  std::vector<std::uint64_t> to_mark_free;
};

// The slots below the data file's logical end (node 0's when it is usable and
// fits the file, else the file's size in whole slots): slots past node 0's end
// belong to changes that never happened.
FileStatus scan_slots(const Pager& p, const os::File& dat, const std::uint8_t* node0, Scan& scan) {
  const Geometry& g = p.geometry();
  std::uint64_t dsize = 0;
  if (dat.size(dsize) != os::IoResult::kOk) return io_failed("size", p.name_of(dat));
  if (dsize < f::kDataHeaderSize) return damaged("data file: shorter than its header (truncated)");
  scan.data_end = f::kDataHeaderSize + (dsize - f::kDataHeaderSize) / g.slot_size * g.slot_size;
  if (node0 != nullptr) {
    const std::uint64_t said = get_be64(node0, f::kDataEnd);
    if (said >= f::kDataHeaderSize && (said - f::kDataHeaderSize) % g.slot_size == 0 && said <= dsize)
      scan.data_end = said;
  }
  scan.slots = static_cast<std::size_t>((scan.data_end - f::kDataHeaderSize) / g.slot_size);
  scan.live.assign(scan.slots, false);
  scan.free_header.assign(scan.slots, false);
  scan.keys.assign(g.key_count(), {});
  for (std::size_t k = 0; k < g.key_count(); ++k) scan.keys[k].resize(scan.slots * g.keys[k].length);
  std::vector<std::uint8_t> buf(g.record_header + g.key_extent);
  for (std::size_t i = 0; i < scan.slots; ++i) {
    if (const os::IoResult r = dat.read_at(scan.slot_offset(g, i), buf.data(), buf.size()); r != os::IoResult::kOk)
      return io_failed("read", p.name_of(dat), scan.slot_offset(g, i), r);
    const RecordHeader header = read_record_header(buf.data(), g.record_header);
    scan.free_header[i] = header == free_slot_header(g);
    if (header != live_slot_header(g)) continue;
    scan.live[i] = true;
    for (std::size_t k = 0; k < g.key_count(); ++k)
      extract_key(g, k, buf.data() + g.record_header, scan.keys[k].data() + i * g.keys[k].length);
  }
  return st::kSuccess;
}

// The live slots in ascending order of key `k`; slots of equal keys in file order.
std::vector<std::size_t> live_in_key_order(const Geometry& g, const Scan& scan, std::size_t k) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < scan.slots; ++i)
    if (scan.live[i]) order.push_back(i);
  const std::size_t len = g.keys[k].length;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::memcmp(scan.key(g, k, a), scan.key(g, k, b), len) < 0;
  });
  return order;
}

// Of records that repeat a key, the one nearest the start of the file keeps
// it; the others are no longer live.
void settle_repeated_keys(const Geometry& g, Scan& scan) {
  for (std::size_t k = 0; k < g.key_count(); ++k) {
    const std::vector<std::size_t> order = live_in_key_order(g, scan, k);
    const std::size_t len = g.keys[k].length;
    for (std::size_t j = 1; j < order.size(); ++j)
      if (std::memcmp(scan.key(g, k, order[j - 1]), scan.key(g, k, order[j]), len) == 0) scan.live[order[j]] = false;
  }
}

// Bulk-loads each key's tree and the free-slot list of every slot not live,
// and builds node 0 (keeping the present one's creation stamp and integrity
// count when there is one).
FileStatus build_index(const Geometry& g, const Scan& scan, std::uint64_t size_limit, const Stamp& stamp,
                       const std::uint8_t* node0, bool region_mode, NewIndex& out) {
  for (std::size_t k = 0; k < g.key_count(); ++k) {
    const std::vector<std::size_t> order = live_in_key_order(g, scan, k);
    const std::size_t len = g.keys[k].length;
    std::vector<std::uint8_t> entries(order.size() * g.keys[k].entry_size);
    for (std::size_t j = 0; j < order.size(); ++j) {
      std::uint8_t* e = entries.data() + j * g.keys[k].entry_size;
      std::memcpy(e, scan.key(g, k, order[j]), len);
      put_be32(e, len, static_cast<std::uint32_t>(scan.slot_offset(g, order[j])));
    }
    FileStatus s = out.nodes.tree(k, std::move(entries));
    if (!s.ok()) return s;
  }
  std::vector<std::uint64_t> free_slots;
  for (std::size_t i = 0; i < scan.slots; ++i) {
    if (scan.live[i]) continue;
    free_slots.push_back(scan.slot_offset(g, i));
    if (!scan.free_header[i]) out.to_mark_free.push_back(scan.slot_offset(g, i));
  }
  const std::uint64_t free_head = out.nodes.free_slot_list(free_slots);
  if (out.nodes.end() > size_limit) return st::kBoundary;

  const std::vector<std::uint8_t> node1 = build_key_description_node(g);
  std::memcpy(out.nodes.node(g.node_size), node1.data(), node1.size());
  out.node0 = build_index_header(g, stamp);
  std::uint8_t* h = out.node0.data();
  std::uint16_t integrity = 1;
  std::uint32_t changes = 0;
  if (node0 != nullptr) {
    std::memcpy(h + f::kCreated, node0 + f::kCreated, f::kStampLength);
    integrity = std::max<std::uint16_t>(1, get_be16(node0, f::kIntegrity));
    changes = get_be32(node0, f::kChangeCount);
  }
  put_be16(h, f::kIntegrity, integrity);
  put_be32(h, f::kChangeCount, changes + 1);
  put_be64(h, f::kIndexEnd, out.nodes.end());
  put_be64(h, f::kDataEnd, scan.data_end);
  put_be64(h, f::kFreeSlotHead, free_head);
  const std::uint32_t check = attribute_check(h, node1.data(), get_be16(node1.data(), 0));
  // The pair stays in the mode its users are in.
  put_be32(h, f::kKeyDescCrc, region_mode ? region_check_value(check) : check);
  return st::kSuccess;
}

// Slot headers first, then every node but node 0, then node 0; the index file
// is cut at its new logical end.
FileStatus write_index(const Pager& p, const os::File& idx, const os::File& dat, NewIndex& index) {
  const Geometry& g = p.geometry();
  std::vector<std::uint8_t> head(g.record_header);
  write_record_header(head.data(), g.record_header, free_slot_header(g));
  for (std::uint64_t slot : index.to_mark_free)
    if (const os::IoResult r = dat.write_at(slot, head.data(), head.size()); r != os::IoResult::kOk)
      return io_failed("write", p.name_of(dat), slot, r);
  std::vector<std::uint8_t>& image = index.nodes.image();
  if (const os::IoResult r = idx.write_at(g.node_size, image.data() + g.node_size, image.size() - g.node_size);
      r != os::IoResult::kOk)
    return io_failed("write", p.name_of(idx), g.node_size, r);
  if (const os::IoResult r = idx.write_at(0, index.node0.data(), index.node0.size()); r != os::IoResult::kOk)
    return io_failed("write", p.name_of(idx), 0, r);
  if (const os::IoResult r = idx.truncate(index.nodes.end()); r != os::IoResult::kOk)
    return io_failed("truncate", p.name_of(idx), index.nodes.end(), r);
  return st::kSuccess;
}

}  // namespace

FileStatus rebuild_index(Pager& p, const os::File& idx, const os::File& dat, const Stamp& stamp,
                         const std::uint8_t* node0) {
  const Geometry& g = p.geometry();
  Scan scan;
  FileStatus s = scan_slots(p, dat, node0, scan);
  if (!s.ok()) return s;
  settle_repeated_keys(g, scan);
  NewIndex index(g);
  s = build_index(g, scan, p.size_limit(), stamp, node0, p.region() != nullptr, index);
  if (!s.ok()) return s;
  // The log's changes are on disk and the log begun again first: none of
  // them is ever written again over the new index.
  s = p.checkpoint_if_used();
  if (!s.ok()) return s;
  p.begin_writes();
  s = write_index(p, idx, dat, index);
  // The records stay as they were: sums current with the old node 0 are current with the new one.
  if (s.ok() && node0 != nullptr) p.sums().carry(node0, get_be32(index.node0.data(), f::kChangeCount));
  // Durable: the rebuilt pair is on disk before anything is built on it (a
  // loss of power half way leaves the integrity count set: rebuilt again).
  if (s.ok() && p.durable()) s = p.sync(dat);
  if (s.ok() && p.durable()) s = p.sync(idx);
  if (s.ok()) p.adopt_header(index.node0.data());
  p.end_writes();
  // The cut gave back the room kept for new nodes.
  if (s.ok()) p.keep_node_room(true);
  return s;
}

}  // namespace kestrilo::indexed
