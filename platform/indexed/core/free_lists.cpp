/*
 * Keeps two chains of reusable space, free index nodes and free data slots, each starting at a
 * header field and linked through its list nodes. Entries are added and taken at the end of the
 * first list node only, so each chain works as a stack. Allocation tries the chain first and
 * otherwise moves the matching end field up, within the pager's size limit. The chains depend on
 * each other: the slot list gets its list nodes from allocate_node() and gives emptied ones back
 * through release_node().
 */
#include "platform/indexed/core/free_lists.h"

#include <cstring>

#include "platform/fcd/bytes.h"
#include "platform/indexed/format/fault.h"
#include "platform/indexed/format/format.h"

namespace kestrilo::indexed {

using namespace bytes;
namespace f = format;
namespace st = platform::st;

namespace {

// Whole entries that fit between the list node's fixed start and its trailer; a remainder too
// small for a pointer stays unused.
std::size_t list_capacity(const Pager& p) {
  return (p.geometry().node_size - f::kTrailerSize - f::kListEntries) / f::kPointer;
}

// Also the bytes-in-use count of a node holding `i` entries, which is why entry_at() of the new
// count is written to offset 0 whenever an entry is added or removed.
std::size_t entry_at(std::size_t i) { return f::kListEntries + i * f::kPointer; }

const char* list_name(std::uint8_t mark) { return mark == f::kFreeSlotMark ? "free-slot list" : "free-node list"; }

FileStatus list_damaged(const Pager& p, std::uint64_t node, std::uint8_t mark, const std::string& invariant) {
  return damaged(node_place(node, p.geometry().node_size) + " of the " + list_name(mark) + ": " + invariant);
}

// Makes `node` the new head of a list, with `first` as its one entry (or none).
FileStatus push_list_node(Pager& p, std::size_t head_field, std::uint64_t node, std::uint8_t mark,
                          const std::uint64_t* first) {
  std::uint8_t* img = nullptr;
  FileStatus s = p.fresh(node, img);
  if (!s.ok()) return s;
  const std::size_t n = p.geometry().node_size;
  init_list_node(img, n, mark);
  // The old head must be linked behind the new node before the header field is overwritten, or the
  // rest of the chain is lost. An old head of 0 ends the chain.
  put_be32(img, f::kListNext, static_cast<std::uint32_t>(p.header_field(head_field)));
  if (first != nullptr) {
    put_be32(img, entry_at(0), static_cast<std::uint32_t>(*first));
    put_be16(img, 0, static_cast<std::uint16_t>(entry_at(1)));
  }
  p.set_header_field(head_field, node);
  return st::kSuccess;
}

// Adds `value` to the first list node of the list at `head_field` when that
// node has room; `added` false when the list is empty or its first node full.
FileStatus append_to_first(Pager& p, std::size_t head_field, std::uint8_t mark, std::uint64_t value, bool& added);

}  // namespace

// Checks the list node's frame and its link, but not the values of its entries: whoever takes an
// entry checks it.
FileStatus read_list_node(Pager& p, std::uint64_t node, std::uint8_t mark, const std::uint8_t*& out,
                          std::size_t& entries) {
  FileStatus s = p.read(node, out);
  if (!s.ok()) return s;
  const std::size_t n = p.geometry().node_size;
  const std::size_t used = get_be16(out, 0);
  if (out[n - 4] != f::kNotTree || out[n - 3] != mark || out[n - 2] != f::kCr || out[n - 1] != f::kLf)
    return list_damaged(p, node, mark, "no list node's trailer");
  // The lower bound comes first because the subtraction after it is unsigned and would wrap. A
  // count of exactly kListEntries is valid and means no entries; two pointers more means two.
  if (used < f::kListEntries || used > n - f::kTrailerSize || (used - f::kListEntries) % f::kPointer != 0)
    return list_damaged(p, node, mark, "bytes in use (" + std::to_string(used) + ") out of range");
  const std::uint64_t next = get_be32(out, f::kListNext);
  if (next != 0 && (!p.valid_node_offset(next) || next < p.geometry().first_free_node()))
    return list_damaged(p, node, mark, "next list node " + node_place(next, n) + " is no node in use");
  entries = (used - f::kListEntries) / f::kPointer;
  return st::kSuccess;
}

FileStatus allocate_node(Pager& p, std::uint64_t& node) {
  const Geometry& g = p.geometry();
  const std::uint64_t head = p.header_field(f::kFreeNodeHead);
  if (head != 0) {
    const std::uint8_t* img = nullptr;
    std::size_t entries = 0;
    FileStatus s = read_list_node(p, head, f::kFreeNodeMark, img, entries);
    if (!s.ok()) return s;
    if (entries > 0) {
      const std::uint64_t taken = get_be32(img, entry_at(entries - 1));
      // An entry equal to `head` would hand out the very node that still serves as the list.
      if (!p.valid_node_offset(taken) || taken < g.first_free_node() || taken == head)
        return list_damaged(p, head, f::kFreeNodeMark,
                            "entry " + std::to_string(entries - 1) + " lists " + node_place(taken, g.node_size) +
                                ", no node that can be free");
      std::uint8_t* w = nullptr;
      s = p.modify(head, w);
      if (!s.ok()) return s;
      std::memset(w + entry_at(entries - 1), 0, f::kPointer);
      // With three entries, entry 2 is taken and the count becomes entry_at(2), leaving entries 0
      // and 1; nothing has to be shifted.
      put_be16(w, 0, static_cast<std::uint16_t>(entry_at(entries - 1)));
      node = taken;
      return st::kSuccess;
    }
    // An empty list node is itself the free node.
    p.set_header_field(f::kFreeNodeHead, get_be32(img, f::kListNext));
    node = head;
    return st::kSuccess;
  }
  const std::uint64_t end = p.header_field(f::kIndexEnd);
  // Tested before the end moves, so a refusal leaves the header field as it was.
  if (end + g.node_size > p.size_limit()) return st::kBoundary;
  p.set_header_field(f::kIndexEnd, end + g.node_size);
  node = end;
  return st::kSuccess;
}

namespace {
FileStatus append_to_first(Pager& p, std::size_t head_field, std::uint8_t mark, std::uint64_t value, bool& added) {
  added = false;
  const std::uint64_t head = p.header_field(head_field);
  if (head == 0) return st::kSuccess;
  const std::uint8_t* img = nullptr;
  std::size_t entries = 0;
  FileStatus s = read_list_node(p, head, mark, img, entries);
  // A full node returns success with `added` still false, so callers must look at both.
  if (!s.ok() || entries >= list_capacity(p)) return s;
  std::uint8_t* w = nullptr;
  s = p.modify(head, w);
  if (!s.ok()) return s;
  put_be32(w, entry_at(entries), static_cast<std::uint32_t>(value));
  put_be16(w, 0, static_cast<std::uint16_t>(entry_at(entries + 1)));
  added = true;
  return st::kSuccess;
}
}  // namespace

// Needs no further space even when the list is empty or its first node full, since the freed node
// can carry the list itself.
FileStatus release_node(Pager& p, std::uint64_t node) {
  bool added = false;
  FileStatus s = append_to_first(p, f::kFreeNodeHead, f::kFreeNodeMark, node, added);
  if (!s.ok() || added) return s;
  // No room: the freed node becomes the new first list node itself.
  return push_list_node(p, f::kFreeNodeHead, node, f::kFreeNodeMark, nullptr);
}

FileStatus allocate_slot(Pager& p, std::uint64_t& slot, RecordHeader& old_header) {
  const Geometry& g = p.geometry();
  // Each pass unlinks one list node; more passes than nodes means a cycle.
  for (std::uint64_t pass = 0;; ++pass) {
    // Only an empty head with a successor leads to another pass. With an index of 10 nodes, passes
    // 0 to 10 are let through and pass 11 reports the circle.
    if (pass > p.header_field(f::kIndexEnd) / g.node_size)
      return damaged("node 0: the free-slot list runs in a circle");
    const std::uint64_t head = p.header_field(f::kFreeSlotHead);
    if (head == 0) break;
    const std::uint8_t* img = nullptr;
    std::size_t entries = 0;
    FileStatus s = read_list_node(p, head, f::kFreeSlotMark, img, entries);
    if (!s.ok()) return s;
    const std::uint64_t next = get_be32(img, f::kListNext);
    if (entries == 0) {
      if (next == 0) break;  // the kept last node, empty
      // Unlinked before its release, because release_node() may turn this same node into the head
      // of the free-node list; `next` was copied out beforehand for the same reason.
      p.set_header_field(f::kFreeSlotHead, next);
      s = release_node(p, head);
      if (!s.ok()) return s;
      continue;
    }
    const std::uint64_t taken = get_be32(img, entry_at(entries - 1));
    RecordHeader present;
    s = p.read_slot_start(taken, present, nullptr, 0);
    if (!s.ok()) return s;
    // The slot's own header must agree that it is free; otherwise a damaged entry could hand out a
    // slot that holds a live record.
    if (present != free_slot_header(g))
      return list_damaged(p, head, f::kFreeSlotMark,
                          "lists " + slot_place(taken, g.slot_size) + ", whose header has type " +
                              std::to_string(present.type) + ", no free slot");
    std::uint8_t* w = nullptr;
    s = p.modify(head, w);
    if (!s.ok()) return s;
    std::memset(w + entry_at(entries - 1), 0, f::kPointer);
    put_be16(w, 0, static_cast<std::uint16_t>(entry_at(entries - 1)));
    // An emptied node is given back at once if another follows. The last one stays as an empty
    // head, so the next release_slot() can append to it without allocating a node.
    if (entries == 1 && next != 0) {
      p.set_header_field(f::kFreeSlotHead, next);
      s = release_node(p, head);
      if (!s.ok()) return s;
    }
    slot = taken;
    old_header = present;
    return st::kSuccess;
  }
  const std::uint64_t end = p.header_field(f::kDataEnd);
  if (end + g.slot_size > p.size_limit()) return st::kBoundary;
  p.set_header_field(f::kDataEnd, end + g.slot_size);
  slot = end;
  // A slot gained by growing the data file has no earlier header, so the caller receives a default
  // one.
  old_header = RecordHeader{};
  return st::kSuccess;
}

FileStatus release_slot(Pager& p, std::uint64_t slot) {
  p.stage_free(slot);
  bool added = false;
  FileStatus s = append_to_first(p, f::kFreeSlotHead, f::kFreeSlotMark, slot, added);
  if (!s.ok() || added) return s;
  std::uint64_t node = 0;
  // Freeing a slot can itself take a node, from the free-node list or by growing the index, and so
  // can return kBoundary.
  s = allocate_node(p, node);
  if (!s.ok()) return s;
  return push_list_node(p, f::kFreeSlotHead, node, f::kFreeSlotMark, &slot);
}

}  // namespace kestrilo::indexed
