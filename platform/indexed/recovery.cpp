// The rebuild of an index from the data file (recovery.h).
#include <algorithm>
#include <cstring>
#include <numeric>

#include "platform/bytes.h"
#include "platform/indexed/format.h"
#include "platform/indexed/recovery.h"

namespace kestrilo::indexed {

using namespace bytes;
namespace f = format;
namespace st = platform::st;

namespace {

// Lays the new index out in memory, where an offset in image_ is also the offset in the index
// file. The image starts with the nodes below first_free_node() zeroed, the fixed roots among
// them; take() appends the others.
class Builder {
 public:
  explicit Builder(const Geometry& g)
      : g_(g), next_(g.first_free_node()), image_(static_cast<std::size_t>(g.first_free_node()), 0) {}

  std::uint64_t end() const { return next_; }
  std::vector<std::uint8_t>& image() { return image_; }

  // Holds only until the next take(), whose resize can move the image.
  std::uint8_t* node(std::uint64_t off) { return image_.data() + off; }

  std::uint64_t take() {
    const std::uint64_t off = next_;
    next_ += g_.node_size;
    image_.resize(static_cast<std::size_t>(next_), 0);
    return off;
  }

  // Entries: key bytes + 4-byte pointer, ascending. Lays the tree out with
  // its root at the key's fixed root node.
  FileStatus tree(std::size_t k, std::vector<std::uint8_t> entries) {
    const auto& shape = g_.keys[k];
    const std::size_t es = shape.entry_size;
    // About seven eighths full, which leaves room for later inserts: with max_entries 40 it is 40
    // - 5 = 35. A fill of 1 would make as many nodes as entries, and the levels would never
    // shrink, hence the 2.
    const std::size_t fill = std::max<std::size_t>(2, shape.max_entries - shape.max_entries / 8);
    std::size_t count = entries.size() / es;
    std::uint8_t level = 0;
    while (count > shape.max_entries) {
      // Leaves are level 0, so giving level L a parent makes L + 2 levels.
      if (std::size_t{level} + 2 > f::kMaxLevels) return st::kTooDeep;
      const std::size_t nodes = (count + fill - 1) / fill;
      std::vector<std::uint8_t> up;
      std::size_t from = 0;
      for (std::size_t i = 0; i < nodes; ++i) {
        // Spreads the remainder one each over the first nodes, so that no node is left nearly
        // empty: 100 entries at a fill of 35 make nodes of 34, 33 and 33.
        const std::size_t here = count / nodes + (i < count % nodes ? 1 : 0);
        const std::uint64_t off = take();
        place(off, k, level, entries.data() + from * es, here);
        // A parent's entry is its child's highest key and offset, so the level above is ascending
        // too.
        const std::uint8_t* last = entries.data() + (from + here - 1) * es;
        up.insert(up.end(), last, last + shape.length);
        up.resize(up.size() + f::kPointer);
        put_be32(up.data(), up.size() - f::kPointer, static_cast<std::uint32_t>(off));
        from += here;
      }
      entries = std::move(up);
      count = nodes;
      ++level;
    }
    // What is left fits one node and goes to the root's fixed place without a take(). With no
    // entries the root is an empty level 0 node.
    place(g_.root_of(k), k, level, entries.data(), count);
    return st::kSuccess;
  }

  void place(std::uint64_t off, std::size_t k, std::uint8_t level, const std::uint8_t* entries, std::size_t count) {
    std::uint8_t* n = node(off);
    std::memset(n, 0, g_.node_size);
    std::memcpy(n + f::kNodeEntries, entries, count * g_.keys[k].entry_size);
    set_node_frame(n, g_.node_size, f::kNodeEntries + count * g_.keys[k].entry_size, k, level, false);
  }

  // The free-slot list: chained list nodes, first slots nearest the head.
  std::uint64_t free_slot_list(const std::vector<std::uint64_t>& slots) {
    const std::size_t per = (g_.node_size - f::kTrailerSize - f::kListEntries) / f::kPointer;
    std::uint64_t head = 0;
    // Each node links to the one taken before it, so the last one taken is the head. With 3 slots
    // to a node, 7 slots make nodes of 3, 3 and 1, and the head holds the seventh. With no slots
    // the head is 0.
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

}  // namespace

// Scans the data file for live slots and their keys, builds the trees and the free list in memory,
// and only then writes. A failed read, a tree too deep or an index past the size limit returns
// before either file is changed. node0 may be null; then nothing is carried over from an old
// header.
FileStatus rebuild_index(Pager& p, const os::File& idx, const os::File& dat, const Stamp& stamp,
                         const std::uint8_t* node0) {
  const Geometry& g = p.geometry();
  std::uint64_t dsize = 0;
  if (dat.size(dsize) != os::IoResult::kOk) return st::kIoError;
  if (dsize < f::kDataHeaderSize) return st::kCorruptIndex;
  // An incomplete slot at the end is not counted: with slots of 100 bytes, 250 bytes after the
  // header make 2 slots.
  std::uint64_t data_end = f::kDataHeaderSize + (dsize - f::kDataHeaderSize) / g.slot_size * g.slot_size;
  if (node0 != nullptr) {
    const std::uint64_t said = get_be64(node0, f::kDataEnd);
    if (said >= f::kDataHeaderSize && (said - f::kDataHeaderSize) % g.slot_size == 0 && said <= dsize)
      data_end = said;  // slots past the logical end belong to changes that never happened
  }
  const auto slots = static_cast<std::size_t>((data_end - f::kDataHeaderSize) / g.slot_size);

  // Scan: which slots hold a live record, and their keys.
  std::vector<bool> live(slots, false);
  // Tells slots already free from those still to be marked so: repeats, and headers neither live
  // nor free.
  std::vector<bool> is_free_header(slots, false);
  std::vector<std::vector<std::uint8_t>> keys(g.key_count());
  for (std::size_t k = 0; k < g.key_count(); ++k) keys[k].resize(slots * g.keys[k].length);
  std::vector<std::uint8_t> buf(g.record_header + g.key_extent);
  for (std::size_t i = 0; i < slots; ++i) {
    const std::uint64_t slot = f::kDataHeaderSize + i * g.slot_size;
    if (dat.read_at(slot, buf.data(), buf.size()) != os::IoResult::kOk) return st::kIoError;
    const RecordHeader header = read_record_header(buf.data(), g.record_header);
    is_free_header[i] = header == free_slot_header(g);
    if (header != live_slot_header(g)) continue;
    live[i] = true;
    for (std::size_t k = 0; k < g.key_count(); ++k)
      extract_key(g, k, buf.data() + g.record_header, keys[k].data() + i * g.keys[k].length);
  }
  // Of slots that repeat a key, the first keeps it.
  auto key_at = [&](std::size_t k, std::size_t i) { return keys[k].data() + i * g.keys[k].length; };
  // Works on the slots still live, so one dropped for an earlier key no longer takes part. The
  // stable sort keeps equal keys in slot order: if slots 2, 5 and 9 share a key, 2 keeps it and 5
  // and 9 are dropped from every tree.
  for (std::size_t k = 0; k < g.key_count(); ++k) {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < slots; ++i)
      if (live[i]) order.push_back(i);
    const std::size_t len = g.keys[k].length;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return std::memcmp(key_at(k, a), key_at(k, b), len) < 0; });
    for (std::size_t j = 1; j < order.size(); ++j)
      if (std::memcmp(key_at(k, order[j - 1]), key_at(k, order[j]), len) == 0) live[order[j]] = false;
  }

  Builder b(g);
  // Needs a pass of its own: until the last key is checked a slot can still be dropped, and every
  // tree must hold the same records.
  for (std::size_t k = 0; k < g.key_count(); ++k) {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < slots; ++i)
      if (live[i]) order.push_back(i);
    const std::size_t len = g.keys[k].length;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t c) { return std::memcmp(key_at(k, a), key_at(k, c), len) < 0; });
    std::vector<std::uint8_t> entries(order.size() * g.keys[k].entry_size);
    for (std::size_t j = 0; j < order.size(); ++j) {
      std::uint8_t* e = entries.data() + j * g.keys[k].entry_size;
      std::memcpy(e, key_at(k, order[j]), len);
      put_be32(e, len, static_cast<std::uint32_t>(f::kDataHeaderSize + order[j] * g.slot_size));
    }
    FileStatus s = b.tree(k, std::move(entries));
    if (!s.ok()) return s;
  }
  std::vector<std::uint64_t> free_slots;
  std::vector<std::uint64_t> to_mark;
  for (std::size_t i = 0; i < slots; ++i) {
    if (live[i]) continue;
    const std::uint64_t slot = f::kDataHeaderSize + i * g.slot_size;
    free_slots.push_back(slot);
    if (!is_free_header[i]) to_mark.push_back(slot);
  }
  const std::uint64_t free_head = b.free_slot_list(free_slots);
  if (b.end() > p.size_limit()) return st::kBoundary;

  const std::vector<std::uint8_t> node1 = build_key_description_node(g);
  std::memcpy(b.node(g.node_size), node1.data(), node1.size());
  std::vector<std::uint8_t> header = build_index_header(g, stamp);
  std::uint16_t integrity = 1;
  std::uint32_t changes = 0;
  if (node0 != nullptr) {
    std::memcpy(header.data() + f::kCreated, node0 + f::kCreated, f::kStampLength);
    integrity = std::max<std::uint16_t>(1, get_be16(node0, f::kIntegrity));
    changes = get_be32(node0, f::kChangeCount);
  }
  put_be16(header.data(), f::kIntegrity, integrity);
  // The rebuild counts as a change: 41 becomes 42, and without node0 the count is 1.
  put_be32(header.data(), f::kChangeCount, changes + 1);
  put_be64(header.data(), f::kIndexEnd, b.end());
  put_be64(header.data(), f::kDataEnd, data_end);
  put_be64(header.data(), f::kFreeSlotHead, free_head);
  put_be32(header.data(), f::kKeyDescCrc, attribute_check(header.data(), node1.data(), get_be16(node1.data(), 0)));

  // Slots first, then every node but node 0, then node 0.
  std::vector<std::uint8_t> head(g.record_header);
  for (std::uint64_t slot : to_mark) {
    write_record_header(head.data(), g.record_header, free_slot_header(g));
    if (dat.write_at(slot, head.data(), head.size()) != os::IoResult::kOk) return st::kIoError;
  }
  std::vector<std::uint8_t>& image = b.image();
  // The image's first node was never filled, so it is skipped; the header built apart goes there
  // in the next write.
  if (idx.write_at(g.node_size, image.data() + g.node_size, image.size() - g.node_size) != os::IoResult::kOk)
    return st::kIoError;
  if (idx.write_at(0, header.data(), header.size()) != os::IoResult::kOk) return st::kIoError;
  if (idx.truncate(b.end()) != os::IoResult::kOk) return st::kIoError;
  // The pager gets the new header only once all the writes have succeeded.
  p.adopt_header(header.data());
  return st::kSuccess;
}

}  // namespace kestrilo::indexed
