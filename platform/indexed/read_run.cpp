// Read next of several records' leading bytes in one call: a walk over many
// records (the owner's sessions of a new session) that needs only their
// keys and stamps pays one call and one leaf look per leaf instead of a
// call, a tree step and a node look per record.
//
// Every record after the first is one that read_next would answer with
// "00" from the place the record before it left: the entry after it in the
// same leaf, its record read as read_next reads it and holding the entry's
// key bytes. Anything else (a record that fails its check, an error, the
// leaf's end) ends the run before it, so that the next call's first read,
// an ordinary read next, gives the answer a walk of single reads would get
// there.
#include <algorithm>
#include <array>
#include <cstring>

#include "platform/indexed/btree.h"
#include "platform/indexed/fault.h"
#include "platform/indexed/format.h"
#include "platform/indexed/indexed_file.h"
#include "platform/indexed/open_pool.h"
#include "platform/indexed/pager.h"

namespace kestrilo::indexed {

namespace {
// The most leading bytes a run of more than one record hands out per record.
constexpr std::size_t kLongestRunLeading = 512;
}  // namespace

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
  if (capacity <= 1 || !in_request_ || !cursor_valid_ || leading < g.key_extent || leading > kLongestRunLeading)
    return first;

  Tree tree(*pair_->pager, key_ref_);
  Tree::LeafRest leaf;
  bool lost = true;
  const bool had_fault = !last_fault().empty();
  if (!tree.rest_of_leaf(*cursor_, position_key_.data(), lost, leaf).ok() || lost) {
    if (!had_fault) clear_fault();
    return first;
  }
  std::array<std::uint8_t, kLongestRunLeading> read;
  std::array<std::uint8_t, format::kLongestKey> held;
  std::size_t last = leaf.first - 1;
  for (std::size_t i = leaf.first; i < leaf.end && delivered < capacity; ++i) {
    const std::uint8_t* entry = tree.key_in(leaf, i);
    if (bound > 0 && std::memcmp(entry, wanted.data(), bound) != 0) break;
    if (!pair_->pager->read_record_start(tree.slot_in(leaf, i), read.data(), leading).ok()) break;
    extract_key(g, key_ref_, read.data(), held.data());
    if (std::memcmp(held.data(), entry, klen) != 0) break;
    std::memcpy(run + delivered * leading, read.data(), leading);
    ++delivered;
    last = i;
  }
  // A record the run stopped before reported nothing: the next read does.
  if (!had_fault) clear_fault();
  if (last >= leaf.first) {
    Tree::stand_at(*cursor_, last);
    position_key_.assign(tree.key_in(leaf, last), tree.key_in(leaf, last) + klen);
    std::memcpy(record.data(), run + (delivered - 1) * leading, leading);
  }
  return first;
}

}  // namespace kestrilo::indexed
