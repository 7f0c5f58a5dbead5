// One key's balanced tree of index nodes.
//
// Entries are (key bytes, 4-byte pointer) in ascending order. In a leaf
// (level 0) the pointer is a data slot; above, a child node, and the entry's
// key bounds the child from above: every key below entry i is greater than
// entry i-1's key and not greater than entry i's. A lookup goes down through
// the first entry whose key is not less than the key sought. The root stays
// at its fixed node for the file's life: a root split moves its entries into
// two new children; a root left with one child takes that child's entries.
//
// Splits: half and half, except when the new entry lands at the right edge of
// the rightmost node of its level (ascending keys), where the old node stays
// full and the new node starts with the one entry. Deletes free a node that
// becomes empty; a node left at most a quarter full merges with a neighbour
// under the same parent when both fit into one node.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/indexed/format/check.h"
#include "platform/indexed/format/format.h"
#include "platform/indexed/core/pager.h"

namespace kestrilo::indexed {

enum class Seek {
  kAtOrAfter,   // first key >= sought
  kAfter,       // first key > sought
  kBefore,      // last key < sought
  kAtOrBefore,  // last key <= sought
};

class TreeCursor;

class Tree {
  friend class TreeCursor;
  struct Step {
    std::uint64_t node;
    std::size_t index;
  };
  // The nodes from the root down to a leaf: one per level, and a tree has
  // at most kMaxLevels (deeper roots are refused as damage), so a path is
  // kept in place rather than allocated per operation.
  class Path {
   public:
    void clear() { size_ = 0; }
    void push_back(const Step& s) {
      KESTRILO_CHECK(size_ < steps_.size());
      steps_[size_++] = s;
    }
    void resize(std::size_t n) {
      KESTRILO_CHECK(n <= size_);
      size_ = n;
    }
    std::size_t size() const { return size_; }
    Step& back() { return steps_[size_ - 1]; }
    const Step& back() const { return steps_[size_ - 1]; }
    Step& operator[](std::size_t i) { return steps_[i]; }

   private:
    std::array<Step, format::kMaxLevels + 1> steps_{};
    std::size_t size_ = 0;
  };

 public:
  // Where find() looked for a key. When it reached a leaf, an insert or an
  // erase of the same key in the same, unchanged tree goes down that way
  // again without reading and checking the nodes once more.
  class Place {
   private:
    friend class Tree;
    Path path;
    bool leaf_reached = false;
  };

  Tree(Pager& p, std::size_t key);

  FileStatus find(const std::uint8_t* key, bool& found, std::uint64_t& slot);
  FileStatus find(const std::uint8_t* key, bool& found, std::uint64_t& slot, Place& place);
  // The entry nearest `key` in direction `how`; `found` false when none.
  FileStatus seek(const std::uint8_t* key, Seek how, bool& found, std::uint8_t* key_out, std::uint64_t& slot);
  // The same, leaving in `at` the way to the entry found.
  FileStatus seek(const std::uint8_t* key, Seek how, bool& found, std::uint8_t* key_out, std::uint64_t& slot,
                  TreeCursor& at);
  // The entry after (`forward`) or before the one `at` stands on, found from
  // `at` without a search from the root: only while this tree has not
  // changed since `at` was taken. `lost` when the entry `at` stands on is not
  // `key`, the key last read (the caller then seeks instead).
  FileStatus step(TreeCursor& at, const std::uint8_t* key, bool forward, bool& lost, bool& found,
                  std::uint8_t* key_out, std::uint64_t& slot);

  // For a walk that reads on through a leaf without a step per entry: the
  // leaf `at` stands on, checked as step() checks it, and the entries after
  // the one `at` stands on (`first` up to `end`, none when `at` stands on
  // the leaf's last). `lost` as for step(). The node's bytes stay as given
  // only while this tree does not change.
  struct LeafRest {
    const std::uint8_t* node = nullptr;
    std::size_t first = 0;
    std::size_t end = 0;
  };
  FileStatus rest_of_leaf(const TreeCursor& at, const std::uint8_t* key, bool& lost, LeafRest& out);
  const std::uint8_t* key_in(const LeafRest& leaf, std::size_t i) const { return key_at(leaf.node, i); }
  std::uint64_t slot_in(const LeafRest& leaf, std::size_t i) const { return ptr_at(leaf.node, i); }
  // Makes `at` stand on entry `i` of the leaf it stands in (one that
  // rest_of_leaf() gave).
  static void stand_at(TreeCursor& at, std::size_t i);

  // For reads that answer a caller. A node's own checks cannot see an entry
  // whose key bytes were changed within the order of its node, or a bound
  // that sends a search into the wrong child: the key sought then seems
  // absent. So where these find no entry equal to the key, the entries on
  // either side of its place are checked to belong there (in order across
  // leaves, and holding their records' key bytes), and damage is reported
  // rather than taken for absence.
  // find(), whose "not found" is checked.
  FileStatus lookup(const std::uint8_t* key, bool& found, std::uint64_t& slot);
  // The check of a "not found" that find() gave for `key`.
  FileStatus vouch_absent(const std::uint8_t* key);
  // seek() for kAtOrAfter or kBefore, the entry on the other side of the
  // place checked (the one found is checked by whoever reads its record).
  FileStatus start(const std::uint8_t* key, Seek how, bool& found, std::uint8_t* key_out, std::uint64_t& slot);

  // Transaction only.
  FileStatus insert(const std::uint8_t* key, std::uint64_t slot);  // "22" when present
  // The same, with the place that find() of `key` left while no change has
  // touched this tree since.
  FileStatus insert(const std::uint8_t* key, std::uint64_t slot, const Place& place);
  FileStatus erase(const std::uint8_t* key, std::uint64_t slot);   // 9/41 when absent
  // The same, with the place that find() of `key` left while no change has
  // touched this tree since.
  FileStatus erase(const std::uint8_t* key, std::uint64_t slot, const Place& place);
  FileStatus repoint(const std::uint8_t* key, std::uint64_t old_slot, std::uint64_t new_slot);

 private:
  FileStatus erase_on_path(Path& path, bool exact, std::uint64_t slot);
  FileStatus insert_into_leaf(const std::uint8_t* key, std::uint64_t slot, Path& path, const std::uint8_t* leaf);

  std::size_t count(const std::uint8_t* n) const;
  const std::uint8_t* key_at(const std::uint8_t* n, std::size_t i) const { return n + 2 + i * esize_; }
  std::uint8_t* key_at(std::uint8_t* n, std::size_t i) const { return n + 2 + i * esize_; }
  std::uint64_t ptr_at(const std::uint8_t* n, std::size_t i) const;
  void set_ptr(std::uint8_t* n, std::size_t i, std::uint64_t v) const;
  int compare(const std::uint8_t* a, const std::uint8_t* b) const;
  std::size_t lower_bound(const std::uint8_t* n, const std::uint8_t* key) const;
  std::size_t upper_bound(const std::uint8_t* n, const std::uint8_t* key) const;

  // Reads a node and checks its frame, key number, level and order.
  FileStatus checked(std::uint64_t node, int level, const std::uint8_t*& out) const;
  FileStatus root(const std::uint8_t*& out, int& level) const;
  // Goes down from `start` (at `level`) along first (leftmost) or last entries.
  FileStatus edge_descent(Path& path, const std::uint8_t* start, int level, bool leftmost);
  // Reads and checks the child that entry `i` of `parent` (node `parent_node`) points to.
  FileStatus child_checked(std::uint64_t parent_node, const std::uint8_t* parent, std::size_t i, int level,
                           const std::uint8_t*& out) const;
  // Damage found in `node` of this tree: `invariant` says what is wrong.
  FileStatus broken(std::uint64_t node, const std::string& invariant,
                    FileStatus status = platform::st::kCorruptIndex) const;
  FileStatus missing_entry(std::uint64_t slot) const;
  FileStatus wrong_slot(const Step& leaf, std::uint64_t pointed, std::uint64_t slot) const;
  // Moves the leaf position of `path` to the next / previous leaf.
  FileStatus advance(Path& path, bool& moved);
  FileStatus retreat(Path& path, bool& moved);
  // Moves the path to the leaf beside its own, after it or before it.
  FileStatus sideways(Path& path, bool forward, bool& moved);

  // What a descent does at a higher node whose every entry is below the key
  // sought.
  enum class PastEnd {
    kStop,        // the key is absent: no leaf is reached
    kLastEntry,   // go down through the last entry
    kRaiseBound,  // raise the last entry's bound to the key, then go down through it
  };
  // Goes down from the root by the first entry not less than `key` to a leaf,
  // which `leaf` then points at (nullptr when stopped). `path`, when given,
  // receives the nodes passed with the index taken in each (the leaf's own
  // index at the first entry not less than `key`).
  FileStatus descend(const std::uint8_t* key, PastEnd past_end, Path* path, const std::uint8_t*& leaf);

  // An entry of a leaf, copied out.
  struct Entry {
    bool present = false;
    std::uint64_t node = 0;
    std::size_t index = 0;
    std::uint64_t slot = 0;
    std::array<std::uint8_t, format::kLongestKey> key;
  };
  // The last entry below `key` and the first not below it, across leaves,
  // each absent at the tree's edge; damage when they are not in that order.
  FileStatus around(const std::uint8_t* key, Entry& before, Entry& after);
  FileStatus entry_at_path(Path& path, Entry& out) const;
  // Whether the record an entry points to holds the entry's key bytes.
  FileStatus vouch(const Entry& e) const;

  FileStatus insert_at(Path& path, std::size_t depth, std::size_t pos, const std::uint8_t* entry);
  FileStatus remove_at(Path& path, std::size_t depth, std::size_t pos);
  FileStatus collapse_root();
  // Frees a node of this tree, left empty of anything a search could use.
  FileStatus free_node(std::uint64_t node);
  FileStatus try_merge(Path& path, std::size_t depth);
  FileStatus leaf_path(const std::uint8_t* key, Path& path, bool& exact);

  Pager& p_;
  std::size_t key_;
  std::size_t klen_;
  std::size_t esize_;
  std::size_t max_;
  std::size_t n_;
};

// Where a read in key order stands in one key's tree: the nodes from the
// root to its entry's leaf and the index taken in each.
class TreeCursor {
 private:
  friend class Tree;
  Tree::Path path;
};

}  // namespace kestrilo::indexed
