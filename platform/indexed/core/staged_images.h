// The node images of one change, by their offset in the index file.
//
// A change stages a handful of nodes, each looked up again and again while
// the change is built and then walked in offset order by the commit. A
// sorted vector, whose room an open keeps from one change to the next, has
// its entries side by side; a map's scattered nodes cost more to reach than
// the search, above all when the change runs with cold caches.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace kestrilo::indexed {

class StagedImages {
 public:
  using Entry = std::pair<std::uint64_t, std::vector<std::uint8_t>>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

  // The first entry at `offset` or after it.
  iterator lower_bound(std::uint64_t offset) {
    return std::lower_bound(entries_.begin(), entries_.end(), offset, below);
  }
  const_iterator lower_bound(std::uint64_t offset) const {
    return std::lower_bound(entries_.begin(), entries_.end(), offset, below);
  }
  iterator find(std::uint64_t offset) {
    const iterator it = lower_bound(offset);
    return it != entries_.end() && it->first == offset ? it : entries_.end();
  }
  const_iterator find(std::uint64_t offset) const {
    const const_iterator it = lower_bound(offset);
    return it != entries_.end() && it->first == offset ? it : entries_.end();
  }

  // Stages `image` at `offset` unless an image is staged there already (as
  // a map's emplace does). Moves entries, never the images' bytes: pointers
  // into staged images stay valid.
  std::pair<iterator, bool> emplace(std::uint64_t offset, std::vector<std::uint8_t>&& image) {
    const iterator it = lower_bound(offset);
    if (it != entries_.end() && it->first == offset) return {it, false};
    return {entries_.insert(it, Entry{offset, std::move(image)}), true};
  }

  void erase(iterator it) { entries_.erase(it); }
  void clear() { entries_.clear(); }

 private:
  static bool below(const Entry& e, std::uint64_t offset) { return e.first < offset; }

  std::vector<Entry> entries_;
};

}  // namespace kestrilo::indexed
