// Read next of several records' leading bytes in one call: a walk over many
// records (the owner's sessions of a new session) that needs only their
// keys and stamps pays one call per run and one node look per leaf instead
// of a call, a tree step and a node look per record.
//
// Every record after the first is one that read_next would answer with
// "00" from the place the record before it left: the entry after it in the
// same leaf or, past the leaf's end, the one read_next's step reaches, its
// record read as read_next reads it and holding the entry's key bytes.
// Anything else (a record that fails its check, an error, a damaged node)
// ends the run before it, so that the next call's first read,
// an ordinary read next, gives the answer a walk of single reads would get
// there.
#include <algorithm>
#include <array>
#include <cstring>

#include "platform/indexed/core/btree.h"
#include "platform/indexed/format/fault.h"
#include "platform/indexed/format/format.h"
#include "platform/indexed/file/indexed_file.h"
#include "platform/indexed/file/open_pool.h"
#include "platform/indexed/core/pager.h"

namespace kestrilo::indexed {

FileStatus IndexedFile::read_next_run(std::span<std::uint8_t> record, std::size_t leading, std::uint8_t* run,
                                      std::size_t capacity, std::size_t same_key_bytes, std::size_t& delivered) {
  delivered = 0;
  if (!pair_ || record.size() != pair_->g.record_length || leading == 0 || leading >= record.size())
    return read_sequential(true, record, leading);
  const Geometry& g = pair_->g;
  const std::size_t klen = g.keys[key_ref_].length;
  const std::size_t bound = std::min(same_key_bytes, klen);
  std::array<std::uint8_t, format::kLongestKey> wanted;
  if (bound > 0) extract_key(g, key_ref_, record.data(), wanted.data());

  const FileStatus first = read_sequential(true, record, leading);
  if (first != platform::st::kSuccess) return first;
  std::memcpy(run, record.data(), leading);
  delivered = 1;
  // read_sequential left the cursor on the record just read only within a
  // request, where nothing else can move the tree until this open changes it.
  if (capacity <= 1 || !in_request_ || !cursor_valid_ || leading < g.key_extent)
    return first;

  Tree tree(*pair_->pager, key_ref_);
  const bool had_fault = !last_fault().empty();
  // The key of the last record delivered, as the index holds it.
  std::array<std::uint8_t, format::kLongestKey> last;
  std::memcpy(last.data(), position_key_.data(), klen);
  std::array<std::uint8_t, format::kLongestKey> held;
  // Whether the entry (`key`, `slot`) is one a read next would answer with
  // "00": then its record's leading bytes are the run's next.
  auto take = [&](const std::uint8_t* key, std::uint64_t slot) {
    if (bound > 0 && std::memcmp(key, wanted.data(), bound) != 0) return false;
    // Straight into its place in the run: a record not delivered leaves
    // bytes there past the count, which the caller does not look at.
    std::uint8_t* into = run + delivered * leading;
    if (!pair_->pager->read_record_start(slot, into, leading).ok()) return false;
    extract_key(g, key_ref_, into, held.data());
    if (std::memcmp(held.data(), key, klen) != 0) return false;
    std::memcpy(last.data(), key, klen);
    ++delivered;
    return true;
  };
  bool going = true;
  while (going && delivered < capacity) {
    Tree::LeafRest leaf;
    bool lost = true;
    if (!tree.rest_of_leaf(*cursor_, last.data(), lost, leaf).ok() || lost) break;
    std::size_t i = leaf.first;
    for (; i < leaf.end && delivered < capacity; ++i)
      if (!take(tree.key_in(leaf, i), tree.slot_in(leaf, i))) {
        going = false;
        break;
      }
    if (i > leaf.first) Tree::stand_at(*cursor_, i - 1);
    if (!going || delivered == capacity) break;
    // On into the next leaf by the step a read next takes; the cursor goes
    // back to the last record delivered when that entry is not.
    const TreeCursor stood = *cursor_;
    bool found = false;
    std::uint64_t slot = 0;
    std::array<std::uint8_t, format::kLongestKey> next;
    const FileStatus s = tree.step(*cursor_, last.data(), true, lost, found, next.data(), slot);
    if (!s.ok() || lost || !found || !take(next.data(), slot)) {
      *cursor_ = stood;
      break;
    }
  }
  // A record the run stopped before reported nothing: the next read does.
  if (!had_fault) clear_fault();
  if (delivered > 1) {
    position_key_.assign(last.data(), last.data() + klen);
    std::memcpy(record.data(), run + (delivered - 1) * leading, leading);
  }
  return first;
}

}  // namespace kestrilo::indexed
