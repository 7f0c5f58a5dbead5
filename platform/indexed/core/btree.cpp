/*
 * Keeps one key's index as a tree of fixed-size nodes read and changed through a pager. Leaf
 * entries pair a key with a record slot; entries above pair a child with an upper bound for the
 * keys in it. Searches descend from the root, checking each node against its parent, and record
 * the way down as a path of node and index. Cursor moves, splits and merges climb back along that
 * path, so it must still match the tree when they use it. Answers that a key is absent are
 * confirmed against the records of the neighbouring entries.
 */
#include "platform/indexed/core/btree.h"

#include <cstring>

#include "platform/fcd/bytes.h"
#include "platform/indexed/format/fault.h"
#include "platform/indexed/format/format.h"
#include "platform/indexed/core/free_lists.h"
#include "platform/indexed/format/layout.h"

namespace kestrilo::indexed {

using namespace bytes;
namespace f = format;
namespace st = platform::st;

Tree::Tree(Pager& p, std::size_t key)
    : p_(p),
      key_(key),
      klen_(p.geometry().keys[key].length),
      esize_(p.geometry().keys[key].entry_size),
      max_(p.geometry().keys[key].max_entries),
      n_(p.geometry().node_size) {}

// Derived from the bytes in use, so it can be relied on once checked() has passed the node: a
// value below kNodeEntries would wrap the subtraction.
std::size_t Tree::count(const std::uint8_t* n) const { return (node_used(n) - f::kNodeEntries) / esize_; }

std::uint64_t Tree::ptr_at(const std::uint8_t* n, std::size_t i) const { return get_be32(key_at(n, i), klen_); }

void Tree::set_ptr(std::uint8_t* n, std::size_t i, std::uint64_t v) const {
  put_be32(key_at(n, i), klen_, static_cast<std::uint32_t>(v));
}

// Compares the key bytes as unsigned values and stops before the pointer that follows them in an
// entry.
int Tree::compare(const std::uint8_t* a, const std::uint8_t* b) const { return std::memcmp(a, b, klen_); }

// Gives the first entry not below the key, or count(n) if there is none. Among 10, 20, 30 the key
// 20 gives 1, 25 gives 2 and 31 gives 3. In a higher node this is the child whose bound covers the
// key.
std::size_t Tree::lower_bound(const std::uint8_t* n, const std::uint8_t* key) const {
  std::size_t lo = 0, hi = count(n);
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (compare(key_at(n, mid), key) < 0) lo = mid + 1; else hi = mid;
  }
  return lo;
}

// Gives the first entry above the key, so an equal entry is passed over: among 10, 20, 30 the key
// 20 gives 2, where lower_bound gives 1.
std::size_t Tree::upper_bound(const std::uint8_t* n, const std::uint8_t* key) const {
  std::size_t lo = 0, hi = count(n);
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (compare(key_at(n, mid), key) <= 0) lo = mid + 1; else hi = mid;
  }
  return lo;
}

// --- reading ------------------------------------------------------------------

FileStatus Tree::broken(std::uint64_t node, const std::string& invariant, FileStatus status) const {
  return failed(node_place(node, n_) + " of key " + std::to_string(key_) + ": " + invariant, status);
}

// Reads a node and verifies it for this tree. A negative level means the root, whose height is not
// known beforehand; otherwise the node must have exactly the level given, which also keeps a
// descent from going round in a circle of damaged pointers.
FileStatus Tree::checked(std::uint64_t node, int level, const std::uint8_t*& out) const {
  bool* checked_flag = nullptr;
  FileStatus s = p_.read(node, out, checked_flag);
  if (!s.ok()) return s;
  const std::uint8_t* n = out;
  // What the node holds is checked once per image the pager keeps; where it
  // was reached from, every time.
  const bool sound = checked_flag != nullptr && *checked_flag;
  const std::size_t used = node_used(n);
  // The lower limit is tested first, since the remainder would otherwise be taken of a wrapped
  // difference. The upper limit keeps the entries clear of the trailer, so later loops over
  // count(n) stay inside the node.
  if (!sound && (used < f::kNodeEntries || used > n_ - f::kTrailerSize || (used - f::kNodeEntries) % esize_ != 0))
    return broken(node, "bytes in use (" + std::to_string(used) + ") out of range or not whole entries");
  if (!sound && (n[n_ - 2] != f::kCr || n[n_ - 1] != f::kLf)) return broken(node, "no node trailer");
  // Tested on each visit, even for an image already found sound: a node can be in perfect order
  // and still belong to the tree of another key.
  if (node_key(n, n_) != key_) return broken(node, "holds key number " + std::to_string(node_key(n, n_)));
  if (!sound && node_flag(n) != node_level_flag(n, n_)) return broken(node, "flag bits differ (torn write)");
  const int actual = node_level(n, n_);
  if (level < 0) {
    if (actual >= static_cast<int>(f::kMaxLevels))
      return broken(node, "root claims " + std::to_string(actual + 1) + " levels, more than 12", st::kTooDeep);
  } else if (actual != level) {
    return broken(node, "level " + std::to_string(actual) + " where " + std::to_string(level) + " is expected");
  }
  if (sound) return st::kSuccess;
  // Equal neighbours are refused as well as falling ones, because both binary searches and the
  // duplicate test in insert_into_leaf need strictly rising keys.
  const std::size_t c = count(n);
  for (std::size_t i = 1; i < c; ++i)
    if (compare(key_at(n, i - 1), key_at(n, i)) >= 0)
      return broken(node, "entries " + std::to_string(i - 1) + " and " + std::to_string(i) + " out of order");
  // Set after the last test, so an image that failed one is examined again the next time it is
  // reached.
  if (checked_flag != nullptr) *checked_flag = true;
  return st::kSuccess;
}

FileStatus Tree::root(const std::uint8_t*& out, int& level) const {
  const std::uint64_t node = p_.geometry().root_of(key_);
  FileStatus s = checked(node, -1, out);
  if (!s.ok()) return s;
  level = node_level(out, n_);
  // An empty tree is a single leaf at level 0. On a higher level the descents take count(n) - 1 as
  // an index, which would wrap for a node without entries.
  if (level > 0 && count(out) == 0) return broken(node, "root above the leaves without entries");
  return st::kSuccess;
}

// Tests what only the parent can tell: the keys of child i lie above bound i - 1 and at or below
// bound i. With bounds 20 and 40, child 1 may hold 21 to 40. Its last key may be lower than 40,
// since removing a key leaves the bound as it was.
FileStatus Tree::child_checked(std::uint64_t parent_node, const std::uint8_t* parent, std::size_t i, int level,
                               const std::uint8_t*& out) const {
  const std::uint64_t child = ptr_at(parent, i);
  if (!p_.valid_node_offset(child) || child < p_.geometry().first_free_node())
    return broken(parent_node,
                  "entry " + std::to_string(i) + " points to " + node_place(child, n_) + ", no tree node in use");
  FileStatus s = checked(child, level, out);
  if (!s.ok()) return s;
  const std::size_t c = count(out);
  // Must come before the comparison below, which takes the last entry at c - 1.
  if (c == 0) return broken(child, "empty below the root");
  if (compare(key_at(out, c - 1), key_at(parent, i)) > 0)
    return broken(child, "last entry above the bound of entry " + std::to_string(i) + " of " +
                             node_place(parent_node, n_));
  if (i > 0 && compare(key_at(out, 0), key_at(parent, i - 1)) <= 0)
    return broken(child, "first entry not above the bound of entry " + std::to_string(i - 1) + " of " +
                             node_place(parent_node, n_));
  return st::kSuccess;
}

// Follows the left or right edge from start to a leaf. The path must already end with the step for
// start; its index is filled in here, and one step is added for each level below.
FileStatus Tree::edge_descent(Path& path, const std::uint8_t* start, int level, bool leftmost) {
  const std::uint8_t* n = start;
  while (level > 0) {
    const std::size_t i = leftmost ? 0 : count(n) - 1;
    path.back().index = i;
    const std::uint8_t* child = nullptr;
    FileStatus s = child_checked(path.back().node, n, i, level - 1, child);
    if (!s.ok()) return s;
    path.push_back({ptr_at(n, i), 0});
    n = child;
    --level;
  }
  path.back().index = leftmost ? 0 : count(n) - 1;
  return st::kSuccess;
}

FileStatus Tree::advance(Path& path, bool& moved) { return sideways(path, true, moved); }
FileStatus Tree::retreat(Path& path, bool& moved) { return sideways(path, false, moved); }

// Goes to the leaf next to the one the path ends in. It climbs to the nearest ancestor with an
// entry on that side, steps over, and descends along the near edge. Forward from indexes 0, 3, 7
// with 4 entries in the middle node, the path becomes 1, 0, 0. At the end of the tree moved stays
// false and the path is left as it was.
FileStatus Tree::sideways(Path& path, bool forward, bool& moved) {
  moved = false;
  std::size_t depth = path.size() - 1;
  while (depth > 0) {
    --depth;
    const std::uint8_t* n = nullptr;
    FileStatus s = p_.read(path[depth].node, n);
    if (!s.ok()) return s;
    const bool has_neighbour = forward ? path[depth].index + 1 < count(n) : path[depth].index > 0;
    if (has_neighbour) {
      path.resize(depth + 1);
      const std::size_t i = forward ? ++path[depth].index : --path[depth].index;
      const int child_level = node_level(n, n_) - 1;
      const std::uint8_t* child = nullptr;
      s = child_checked(path[depth].node, n, i, child_level, child);
      if (!s.ok()) return s;
      path.push_back({ptr_at(n, i), 0});
      s = edge_descent(path, child, child_level, forward);
      if (!s.ok()) return s;
      moved = true;
      return st::kSuccess;
    }
  }
  return st::kSuccess;
}

// Descends to the leaf where the key belongs and, if a path is given, records a step for each
// level. The last step's index is the lower bound in the leaf, which may equal count when the key
// is above its entries. past_end decides what happens when a higher node has no bound that reaches
// the key; with kStop, leaf stays null and the status is still success.
FileStatus Tree::descend(const std::uint8_t* key, PastEnd past_end, Path* path,
                         const std::uint8_t*& leaf) {
  leaf = nullptr;
  if (path != nullptr) path->clear();
  const std::uint8_t* n = nullptr;
  int level = 0;
  FileStatus s = root(n, level);
  if (!s.ok()) return s;
  std::uint64_t node = p_.geometry().root_of(key_);
  while (level > 0) {
    std::size_t i = lower_bound(n, key);
    if (i == count(n)) {
      if (past_end == PastEnd::kStop) return st::kSuccess;
      i = count(n) - 1;
      if (past_end == PastEnd::kRaiseBound) {
        std::uint8_t* w = nullptr;
        s = p_.modify(node, w);
        if (!s.ok()) return s;
        // With a last bound of 80 and a new key 95, the bound becomes 95 before the key is stored
        // below. Without this, child_checked would later reject the leaf for holding a key above
        // its bound.
        std::memcpy(key_at(w, i), key, klen_);
        n = w;
      }
    }
    if (path != nullptr) path->push_back({node, i});
    const std::uint8_t* child = nullptr;
    s = child_checked(node, n, i, level - 1, child);
    if (!s.ok()) return s;
    node = ptr_at(n, i);
    n = child;
    --level;
  }
  if (path != nullptr) path->push_back({node, lower_bound(n, key)});
  leaf = n;
  return st::kSuccess;
}

// The key is absent if the descent stops early, because no key lies above the bound that covers
// it. slot is written only when the key is found.
FileStatus Tree::find(const std::uint8_t* key, bool& found, std::uint64_t& slot) {
  found = false;
  const std::uint8_t* n = nullptr;
  FileStatus s = descend(key, PastEnd::kStop, nullptr, n);
  if (!s.ok() || n == nullptr) return s;
  const std::size_t i = lower_bound(n, key);
  if (i < count(n) && compare(key_at(n, i), key) == 0) {
    found = true;
    slot = ptr_at(n, i);
  }
  return st::kSuccess;
}

// Also keeps the way down, so that an insert or erase of the same key can skip its own descent.
// leaf_reached tells whether the path is complete; after an early stop it ends above the leaves
// and must not be used for a change.
FileStatus Tree::find(const std::uint8_t* key, bool& found, std::uint64_t& slot, Place& place) {
  found = false;
  const std::uint8_t* n = nullptr;
  place.leaf_reached = false;
  FileStatus s = descend(key, PastEnd::kStop, &place.path, n);
  if (!s.ok() || n == nullptr) return s;
  place.leaf_reached = true;
  const std::size_t i = lower_bound(n, key);
  if (i < count(n) && compare(key_at(n, i), key) == 0) {
    found = true;
    slot = ptr_at(n, i);
  }
  return st::kSuccess;
}

FileStatus Tree::seek(const std::uint8_t* key, Seek how, bool& found, std::uint8_t* key_out,
                      std::uint64_t& slot) {
  TreeCursor at;
  return seek(key, how, found, key_out, slot, at);
}

// Finds the entry next to the key in the given direction and leaves the cursor standing on it,
// ready for step(). Among 10, 20, 30 with the key 20, kAtOrAfter and kAtOrBefore give 20, kAfter
// gives 30 and kBefore gives 10.
FileStatus Tree::seek(const std::uint8_t* key, Seek how, bool& found, std::uint8_t* key_out, std::uint64_t& slot,
                      TreeCursor& at) {
  found = false;
  const bool forward = how == Seek::kAtOrAfter || how == Seek::kAfter;
  Path& path = at.path;
  const std::uint8_t* n = nullptr;
  // Down to a leaf even where a higher node's entries are all below the key:
  // the key before it is in that leaf, the key after it in the next one
  // (a bound may lie above every key left below it).
  FileStatus s = descend(key, PastEnd::kLastEntry, &path, n);
  if (!s.ok() || n == nullptr) return s;
  const std::size_t c = count(n);
  std::size_t i = 0;
  bool here = false;
  switch (how) {
    case Seek::kAtOrAfter: i = lower_bound(n, key); here = i < c; break;
    case Seek::kAfter: i = upper_bound(n, key); here = i < c; break;
    case Seek::kBefore: i = lower_bound(n, key); here = i > 0; if (here) --i; break;
    case Seek::kAtOrBefore: i = upper_bound(n, key); here = i > 0; if (here) --i; break;
  }
  // The answer is in a neighbouring leaf. With 10 and 20 in a leaf bounded by 30, the key 25 has
  // its lower bound at 2, past the last entry, so the next leaf's first entry follows. If there is
  // no neighbour, found stays false.
  if (!here) {
    bool moved = false;
    s = forward ? advance(path, moved) : retreat(path, moved);
    if (!s.ok() || !moved) return s;
    s = p_.read(path.back().node, n);
    if (!s.ok()) return s;
    i = path.back().index;
  }
  path.back().index = i;
  found = true;
  std::memcpy(key_out, key_at(n, i), klen_);
  slot = ptr_at(n, i);
  return st::kSuccess;
}

// Moves the cursor one entry on from the key it last stood on. lost means that the cursor has no
// path or that its entry no longer holds that key, so the caller has to seek anew. Success with
// neither lost nor found means the end of the tree, and the cursor stays where it was.
FileStatus Tree::step(TreeCursor& at, const std::uint8_t* key, bool forward, bool& lost, bool& found,
                      std::uint8_t* key_out, std::uint64_t& slot) {
  found = false;
  Path& path = at.path;
  lost = path.size() == 0;
  if (lost) return st::kSuccess;
  const std::uint8_t* n = nullptr;
  FileStatus s = checked(path.back().node, 0, n);
  if (!s.ok()) return s;
  std::size_t i = path.back().index;
  lost = i >= count(n) || compare(key_at(n, i), key) != 0;
  if (lost) return st::kSuccess;
  if (forward ? i + 1 < count(n) : i > 0) {
    i = forward ? i + 1 : i - 1;
    path.back().index = i;
  } else {
    bool moved = false;
    s = forward ? advance(path, moved) : retreat(path, moved);
    if (!s.ok() || !moved) return s;
    s = p_.read(path.back().node, n);
    if (!s.ok()) return s;
    i = path.back().index;
  }
  found = true;
  std::memcpy(key_out, key_at(n, i), klen_);
  slot = ptr_at(n, i);
  return st::kSuccess;
}

// Hands out the entries after the cursor's own as a range in the leaf image: at index 3 of 10
// entries the range runs from 4 up to but not including 10. It is empty at the last entry. The
// keys are not copied, so the range is good only while the pager keeps that image in place.
FileStatus Tree::rest_of_leaf(const TreeCursor& at, const std::uint8_t* key, bool& lost, LeafRest& out) {
  out = LeafRest{};
  const Path& path = at.path;
  lost = path.size() == 0;
  if (lost) return st::kSuccess;
  const std::uint8_t* n = nullptr;
  FileStatus s = checked(path.back().node, 0, n);
  if (!s.ok()) return s;
  const std::size_t i = path.back().index;
  const std::size_t c = count(n);
  lost = i >= c || compare(key_at(n, i), key) != 0;
  if (lost) return st::kSuccess;
  out = {n, i + 1, c};
  return st::kSuccess;
}

// Takes the index unchecked, so it must be an entry of the same leaf, as from rest_of_leaf. The
// next step compares the key there with the one passed to it.
void Tree::stand_at(TreeCursor& at, std::size_t i) { at.path.back().index = i; }

// --- reads that answer a caller -----------------------------------------------

FileStatus Tree::entry_at_path(Path& path, Entry& out) const {
  const std::uint8_t* n = nullptr;
  FileStatus s = p_.read(path.back().node, n);
  if (!s.ok()) return s;
  out.present = true;
  out.node = path.back().node;
  out.index = path.back().index;
  out.slot = ptr_at(n, out.index);
  // The key is copied out, since the entry is used after further nodes have been read.
  std::memcpy(out.key.data(), key_at(n, out.index), klen_);
  return st::kSuccess;
}

// Finds the largest key below the one sought and the smallest at or above it. With leaves 10, 20
// and 30 and the key 25, before is 20 and after is 30, the latter from the next leaf. In an empty
// tree both are absent.
FileStatus Tree::around(const std::uint8_t* key, Entry& before, Entry& after) {
  before.present = after.present = false;
  Path path;
  const std::uint8_t* n = nullptr;
  // Down to a leaf even past every bound: the entry after may be in the next.
  FileStatus s = descend(key, PastEnd::kLastEntry, &path, n);
  if (!s.ok()) return s;
  const std::size_t i = path.back().index;
  const std::size_t c = count(n);
  if (i < c) {
    s = entry_at_path(path, after);
  } else {
    // Advances a copy, because the search for the entry before still has to start from the
    // original leaf.
    Path next = path;
    bool moved = false;
    s = advance(next, moved);
    if (s.ok() && moved) s = entry_at_path(next, after);
  }
  if (!s.ok()) return s;
  if (i > 0) {
    path.back().index = i - 1;
    s = entry_at_path(path, before);
  } else {
    bool moved = false;
    s = retreat(path, moved);
    if (s.ok() && moved) s = entry_at_path(path, before);
  }
  if (!s.ok()) return s;
  // Within a leaf the node's own check vouches for the order; across leaves
  // only this does.
  if (before.present && compare(before.key.data(), key) >= 0)
    return broken(before.node, "entry " + std::to_string(before.index) +
                                   " is not below the key sought, which the tree's bounds place after it");
  if (after.present && compare(after.key.data(), key) < 0)
    return broken(after.node, "entry " + std::to_string(after.index) +
                                  " is below the key sought, which the tree's bounds place before it");
  return st::kSuccess;
}

// Confirms an entry by the record it points to: the slot must be live, and the key taken from the
// record's own bytes must equal the entry's key.
FileStatus Tree::vouch(const Entry& e) const {
  const Geometry& g = p_.geometry();
  std::array<std::uint8_t, 512> near;
  // The heap is used only when the part of the record that the keys cover is longer than 512
  // bytes.
  std::vector<std::uint8_t> far(g.key_extent > near.size() ? g.key_extent : 0);
  std::uint8_t* stored = far.empty() ? near.data() : far.data();
  RecordHeader header;
  FileStatus s = p_.read_slot_start(e.slot, header, stored, g.key_extent);
  if (!s.ok()) return s;
  if (header != live_slot_header(g)) return p_.not_live(e.slot, header);
  std::array<std::uint8_t, f::kLongestKey> got;
  extract_key(g, key_, stored, got.data());
  if (compare(got.data(), e.key.data()) != 0)
    return broken(e.node, "entry " + std::to_string(e.index) + " holds other key bytes than its record in " +
                              slot_place(e.slot, g.slot_size));
  return st::kSuccess;
}

// A found key is returned at once, but an absent one only after its neighbours have been
// confirmed, so a damaged node is less likely to pass for a missing record.
FileStatus Tree::lookup(const std::uint8_t* key, bool& found, std::uint64_t& slot) {
  FileStatus s = find(key, found, slot);
  if (!s.ok() || found) return s;
  return vouch_absent(key);
}

FileStatus Tree::vouch_absent(const std::uint8_t* key) {
  Entry before, after;
  FileStatus s = around(key, before, after);
  if (!s.ok()) return s;
  if (after.present && compare(after.key.data(), key) == 0)
    return broken(after.node, "entry " + std::to_string(after.index) + " holds the key sought, which the search "
                                                                       "from the root did not reach");
  if (before.present && !(s = vouch(before)).ok()) return s;
  if (after.present && !(s = vouch(after)).ok()) return s;
  return st::kSuccess;
}

// Confirms the neighbour on the side away from the answer, even when there is no answer. The
// answer's own entry is not compared with its record here. For kAtOrAfter an equal key counts as
// the answer.
FileStatus Tree::start(const std::uint8_t* key, Seek how, bool& found, std::uint8_t* key_out, std::uint64_t& slot) {
  KESTRILO_CHECK(how == Seek::kAtOrAfter || how == Seek::kBefore);
  found = false;
  Entry before, after;
  FileStatus s = around(key, before, after);
  if (!s.ok()) return s;
  const Entry& answer = how == Seek::kAtOrAfter ? after : before;
  const Entry& other = how == Seek::kAtOrAfter ? before : after;
  if (other.present && !(s = vouch(other)).ok()) return s;
  if (!answer.present) return st::kSuccess;
  found = true;
  std::memcpy(key_out, answer.key.data(), klen_);
  slot = answer.slot;
  return st::kSuccess;
}

// --- changing -------------------------------------------------------------------

FileStatus Tree::leaf_path(const std::uint8_t* key, Path& path, bool& exact) {
  exact = false;
  const std::uint8_t* n = nullptr;
  FileStatus s = descend(key, PastEnd::kStop, &path, n);
  // If the descent stopped above the leaves, exact stays false and the path is incomplete.
  if (!s.ok() || n == nullptr) return s;
  const std::size_t i = path.back().index;
  exact = i < count(n) && compare(key_at(n, i), key) == 0;
  return st::kSuccess;
}

// A bound is raised only for a key above everything below it, so an insert that ends with
// kDuplicateKey has changed no bound on the way.
FileStatus Tree::insert(const std::uint8_t* key, std::uint64_t slot) {
  Path path;
  const std::uint8_t* n = nullptr;
  // Above every key: the last entries' bounds rise to the new key.
  FileStatus s = descend(key, PastEnd::kRaiseBound, &path, n);
  if (!s.ok()) return s;
  return insert_into_leaf(key, slot, path, n);
}

// Where the key was sought without meeting a higher node whose entries all
// lie below it, the descent that an insert makes raises no bound: it passes
// the nodes the search passed, in a tree that has not changed since.
FileStatus Tree::insert(const std::uint8_t* key, std::uint64_t slot, const Place& place) {
  // The search stopped at a bound below the key, so the full descent is needed to raise it.
  if (!place.leaf_reached) return insert(key, slot);
  Path path = place.path;
  const std::uint8_t* n = nullptr;
  FileStatus s = p_.read(path.back().node, n);
  if (!s.ok()) return s;
  return insert_into_leaf(key, slot, path, n);
}

// The path's last index must be the key's lower bound in the leaf. An equal key can then stand
// only at that index, so one comparison settles the duplicate test.
FileStatus Tree::insert_into_leaf(const std::uint8_t* key, std::uint64_t slot, Path& path, const std::uint8_t* leaf) {
  const std::uint8_t* n = leaf;
  const std::size_t i = path.back().index;
  if (i < count(n) && compare(key_at(n, i), key) == 0) return st::kDuplicateKey;
  std::array<std::uint8_t, f::kLongestKey + f::kPointer> entry;
  std::memcpy(entry.data(), key, klen_);
  put_be32(entry.data(), klen_, static_cast<std::uint32_t>(slot));
  return insert_at(path, path.size() - 1, i, entry.data());
}

// Puts an entry into the node at the given depth of the path. A full node is divided and the new
// part's entry is inserted one level up, which may divide that node too, as far as the root.
FileStatus Tree::insert_at(Path& path, std::size_t depth, std::size_t pos,
                           const std::uint8_t* entry) {
  const std::uint64_t node = path[depth].node;
  std::uint8_t* w = nullptr;
  FileStatus s = p_.modify(node, w);
  if (!s.ok()) return s;
  const std::size_t c = count(w);
  const std::uint8_t level = node_level(w, n_);
  if (c < max_) {
    std::memmove(key_at(w, pos + 1), key_at(w, pos), (c - pos) * esize_);
    std::memcpy(key_at(w, pos), entry, esize_);
    set_node_frame(w, n_, f::kNodeEntries + (c + 1) * esize_, key_, level, false);
    return st::kSuccess;
  }

  // Full: gather the c + 1 entries and divide them.
  std::vector<std::uint8_t> all((c + 1) * esize_);
  std::memcpy(all.data(), key_at(w, 0), pos * esize_);
  std::memcpy(all.data() + pos * esize_, entry, esize_);
  std::memcpy(all.data() + (pos + 1) * esize_, key_at(w, pos), (c - pos) * esize_);
  // True when the entry becomes the last of its whole level: it goes at the end of this node, and
  // each step above also takes the last entry.
  bool rightmost = pos == c;
  for (std::size_t d = 0; rightmost && d < depth; ++d) {
    const std::uint8_t* a = nullptr;
    s = p_.read(path[d].node, a);
    if (!s.ok()) return s;
    rightmost = path[d].index + 1 == count(a);
  }
  // Keys arriving in rising order leave full nodes behind: with 10 entries in a full node, an
  // insert at the far right divides 11 into 10 and 1. Elsewhere they are divided into 5 and 6,
  // which leaves room on both sides.
  const std::size_t left = rightmost ? c : (c + 1) / 2;
  const std::size_t right = c + 1 - left;

  auto fill_node = [&](std::uint8_t* img, const std::uint8_t* from, std::size_t entries, std::uint8_t lvl) {
    std::memset(img, 0, n_);
    std::memcpy(key_at(img, 0), from, entries * esize_);
    set_node_frame(img, n_, f::kNodeEntries + entries * esize_, key_, lvl, false);
  };

  if (depth == 0) {
    // The root keeps its place: its entries move down into two new nodes.
    if (std::size_t{level} + 1 >= f::kMaxLevels)
      return broken(node, "a split of the full root would give the tree more than 12 levels", st::kTooDeep);
    std::uint64_t a = 0, b = 0;
    s = allocate_node(p_, a);
    if (!s.ok()) return s;
    s = allocate_node(p_, b);
    if (!s.ok()) return s;
    std::uint8_t* wa = nullptr;
    std::uint8_t* wb = nullptr;
    if (!(s = p_.fresh(a, wa)).ok()) return s;
    if (!(s = p_.fresh(b, wb)).ok()) return s;
    fill_node(wa, all.data(), left, level);
    fill_node(wb, all.data() + left * esize_, right, level);
    s = p_.modify(node, w);  // the pointer may have moved while nodes were taken
    if (!s.ok()) return s;
    std::memset(w, 0, n_);
    // Each of the two root entries takes the last key of its part as bound: index left - 1 for the
    // first and index c, the last of the c + 1 entries, for the second.
    std::memcpy(key_at(w, 0), all.data() + (left - 1) * esize_, klen_);
    put_be32(key_at(w, 0), klen_, static_cast<std::uint32_t>(a));
    std::memcpy(key_at(w, 1), all.data() + c * esize_, klen_);
    put_be32(key_at(w, 1), klen_, static_cast<std::uint32_t>(b));
    set_node_frame(w, n_, f::kNodeEntries + 2 * esize_, key_, static_cast<std::uint8_t>(level + 1), false);
    return st::kSuccess;
  }

  std::uint64_t r = 0;
  s = allocate_node(p_, r);
  if (!s.ok()) return s;
  std::uint8_t* wr = nullptr;
  if (!(s = p_.fresh(r, wr)).ok()) return s;
  fill_node(wr, all.data() + left * esize_, right, level);
  // The image is fetched again, as taking a node may have moved it. It can be overwritten freely,
  // because its entries were copied to all.
  s = p_.modify(node, w);
  if (!s.ok()) return s;
  fill_node(w, all.data(), left, level);

  // The parent's entry for this node now bounds the left part; the right
  // part takes over the old bound.
  std::uint8_t* pw = nullptr;
  s = p_.modify(path[depth - 1].node, pw);
  if (!s.ok()) return s;
  const std::size_t pi = path[depth - 1].index;
  // If the parent's entry was 80 for this node and the left part now ends at 40, the parent gets
  // 40 for this node and, right after it, 80 for the new one.
  std::vector<std::uint8_t> up(esize_);
  std::memcpy(up.data(), key_at(pw, pi), klen_);
  put_be32(up.data(), klen_, static_cast<std::uint32_t>(r));
  std::memcpy(key_at(pw, pi), all.data() + (left - 1) * esize_, klen_);
  return insert_at(path, depth - 1, pi + 1, up.data());
}

// A freed node is listed as it is, and a damaged pointer may reach it: its
// stale entries, still in order and within the bounds, would pass for the
// child's and hide the keys that moved on. Emptied, it reads as no tree node.
FileStatus Tree::free_node(std::uint64_t node) {
  std::uint8_t* w = nullptr;
  FileStatus s = p_.modify(node, w);
  if (!s.ok()) return s;
  std::memset(w, 0, n_);
  return release_node(p_, node);
}

FileStatus Tree::missing_entry(std::uint64_t slot) const {
  const std::size_t slot_size = p_.geometry().slot_size;
  return damaged("key " + std::to_string(key_) + ": no leaf entry holds the key bytes of the record in " +
                 slot_place(slot, slot_size));
}

FileStatus Tree::wrong_slot(const Step& leaf, std::uint64_t pointed, std::uint64_t slot) const {
  const std::size_t slot_size = p_.geometry().slot_size;
  return broken(leaf.node, "entry " + std::to_string(leaf.index) + " points to " + slot_place(pointed, slot_size) +
                               ", its record is in " + slot_place(slot, slot_size));
}

// The slot is where the caller's record lies. An entry that is missing or points elsewhere is
// reported as damage, and nothing is removed.
FileStatus Tree::erase(const std::uint8_t* key, std::uint64_t slot) {
  Path path;
  bool exact = false;
  FileStatus s = leaf_path(key, path, exact);
  if (!s.ok()) return s;
  return erase_on_path(path, exact, slot);
}

// A search that reached a leaf passed the nodes that the erase's own
// descent would pass, in a tree that has not changed since.
FileStatus Tree::erase(const std::uint8_t* key, std::uint64_t slot, const Place& place) {
  if (!place.leaf_reached) return erase(key, slot);
  Path path = place.path;
  const std::uint8_t* n = nullptr;
  FileStatus s = p_.read(path.back().node, n);
  if (!s.ok()) return s;
  const std::size_t i = path.back().index;
  return erase_on_path(path, i < count(n) && compare(key_at(n, i), key) == 0, slot);
}

FileStatus Tree::erase_on_path(Path& path, bool exact, std::uint64_t slot) {
  if (!exact) return missing_entry(slot);
  const std::uint8_t* n = nullptr;
  FileStatus s = p_.read(path.back().node, n);
  if (!s.ok()) return s;
  if (ptr_at(n, path.back().index) != slot) return wrong_slot(path.back(), ptr_at(n, path.back().index), slot);
  s = remove_at(path, path.size() - 1, path.back().index);
  if (!s.ok()) return s;
  // Done last, when the removal and any merges have finished, since they can leave the root with a
  // single child.
  return collapse_root();
}

// For a record that moves to another slot with its key unchanged: the entry keeps its position, so
// no bound or count is affected.
FileStatus Tree::repoint(const std::uint8_t* key, std::uint64_t old_slot, std::uint64_t new_slot) {
  Path path;
  bool exact = false;
  FileStatus s = leaf_path(key, path, exact);
  if (!s.ok()) return s;
  if (!exact) return missing_entry(old_slot);
  std::uint8_t* w = nullptr;
  s = p_.modify(path.back().node, w);
  if (!s.ok()) return s;
  if (ptr_at(w, path.back().index) != old_slot)
    return wrong_slot(path.back(), ptr_at(w, path.back().index), old_slot);
  set_ptr(w, path.back().index, new_slot);
  return st::kSuccess;
}

// Removes one entry and repairs the levels above. The parent's bound is not lowered when the last
// key goes, since a bound may lie above the keys it covers.
FileStatus Tree::remove_at(Path& path, std::size_t depth, std::size_t pos) {
  const std::uint64_t node = path[depth].node;
  std::uint8_t* w = nullptr;
  FileStatus s = p_.modify(node, w);
  if (!s.ok()) return s;
  const std::size_t c = count(w);
  std::uint8_t level = node_level(w, n_);
  std::memmove(key_at(w, pos), key_at(w, pos + 1), (c - pos - 1) * esize_);
  std::memset(key_at(w, c - 1), 0, esize_);
  if (depth == 0 && c == 1) level = 0;  // an emptied root is an empty leaf
  set_node_frame(w, n_, f::kNodeEntries + (c - 1) * esize_, key_, level, false);
  if (depth == 0) return st::kSuccess;
  // child_checked refuses an empty node below the root, so the node is freed and its entry removed
  // from the parent, which may empty that in turn.
  if (c == 1) {
    s = free_node(node);
    if (!s.ok()) return s;
    return remove_at(path, depth - 1, path[depth - 1].index);
  }
  return try_merge(path, depth);
}

// Joins a sparse node with a neighbour under the same parent if both fit into one. With room for
// 40 entries, 11 are left alone and 10 are tried: a left neighbour of 35 is too full, a right one
// of 12 gives a node of 22.
FileStatus Tree::try_merge(Path& path, std::size_t depth) {
  const std::uint8_t* n = nullptr;
  FileStatus s = p_.read(path[depth].node, n);
  if (!s.ok()) return s;
  if (count(n) * 4 > max_) return st::kSuccess;  // still a quarter full
  const std::uint8_t* parent = nullptr;
  s = p_.read(path[depth - 1].node, parent);
  if (!s.ok()) return s;
  const std::size_t pi = path[depth - 1].index;
  const std::size_t pc = count(parent);
  const int level = node_level(n, n_);
  for (int side = 0; side < 2; ++side) {
    // First the left neighbour, then the right one.
    std::size_t li = 0;
    if (side == 0) {
      if (pi == 0) continue;
      li = pi - 1;
    } else {
      if (pi + 1 >= pc) continue;
      li = pi;
    }
    const std::uint8_t* left = nullptr;
    const std::uint8_t* right = nullptr;
    if (!(s = child_checked(path[depth - 1].node, parent, li, level, left)).ok()) return s;
    if (!(s = child_checked(path[depth - 1].node, parent, li + 1, level, right)).ok()) return s;
    const std::size_t lc = count(left), rc = count(right);
    if (lc + rc > max_) continue;
    const std::uint64_t lnode = ptr_at(parent, li), rnode = ptr_at(parent, li + 1);
    // Copied first, because asking for a writable left node may move the image that right points
    // to.
    std::vector<std::uint8_t> moved(key_at(right, 0), key_at(right, 0) + rc * esize_);
    std::uint8_t* lw = nullptr;
    if (!(s = p_.modify(lnode, lw)).ok()) return s;
    std::memcpy(key_at(lw, lc), moved.data(), rc * esize_);
    set_node_frame(lw, n_, f::kNodeEntries + (lc + rc) * esize_, key_, static_cast<std::uint8_t>(level), false);
    std::uint8_t* pw = nullptr;
    if (!(s = p_.modify(path[depth - 1].node, pw)).ok()) return s;
    // The joined node now reaches up to the right one's bound. Entries 40 for the left and 80 for
    // the right become 80 and 80, and the second is then removed. The parent had at least two
    // entries, so this cannot empty it.
    std::memcpy(key_at(pw, li), key_at(pw, li + 1), klen_);
    if (!(s = free_node(rnode)).ok()) return s;
    return remove_at(path, depth - 1, li + 1);
  }
  return st::kSuccess;
}

// The root's place is fixed by the geometry, so an only child is copied up into it and then freed.
// The loop repeats because the child may have had a single entry itself; it ends at a leaf or at a
// root with several entries.
FileStatus Tree::collapse_root() {
  const std::uint64_t root_node = p_.geometry().root_of(key_);
  for (;;) {
    const std::uint8_t* r = nullptr;
    int level = 0;
    FileStatus s = root(r, level);
    if (!s.ok()) return s;
    if (level == 0 || count(r) != 1) return st::kSuccess;
    const std::uint64_t child = ptr_at(r, 0);
    const std::uint8_t* c = nullptr;
    s = child_checked(root_node, r, 0, level - 1, c);
    if (!s.ok()) return s;
    std::vector<std::uint8_t> copy(c, c + n_);
    std::uint8_t* w = nullptr;
    if (!(s = p_.modify(root_node, w)).ok()) return s;
    std::memcpy(w, copy.data(), n_);
    // The copied image still carries the child's frame, so it is written anew with the child's
    // level, one below the old root's.
    set_node_frame(w, n_, node_used(copy.data()), key_, static_cast<std::uint8_t>(level - 1), false);
    if (!(s = free_node(child)).ok()) return s;
  }
}

}  // namespace kestrilo::indexed
