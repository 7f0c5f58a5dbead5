/*
 * Turns a sorted list of entries into a finished tree, one level at a time from the leaves up.
 * While a level's entries exceed one node, they are spread over nodes taken from the NodeTarget,
 * and each node's last key with its offset becomes an entry of the level above. What finally fits
 * one node goes into the key's fixed root, so an empty list gives an empty root of level 0.
 */
#include "platform/indexed/integrity/bulk_load.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/fcd/bytes.h"
#include "platform/indexed/format/fault.h"
#include "platform/indexed/format/format.h"
#include "platform/indexed/format/layout.h"

namespace kestrilo::indexed {

namespace f = format;
namespace st = platform::st;
using bytes::put_be32;

namespace {

void place(const Geometry& g, std::uint8_t* n, std::size_t k, std::uint8_t level, const std::uint8_t* entries,
           std::size_t count) {
  std::memset(n, 0, g.node_size);
  // A key without records has an empty root: no entries, and `entries` may
  // then be the null data of an empty list.
  if (count > 0) std::memcpy(n + f::kNodeEntries, entries, count * g.keys[k].entry_size);
  set_node_frame(n, g.node_size, f::kNodeEntries + count * g.keys[k].entry_size, k, level, false);
}

}  // namespace

FileStatus bulk_load_tree(const Geometry& g, std::size_t k, std::vector<std::uint8_t> entries, NodeTarget& out) {
  const KeyShape& shape = g.keys[k];
  const std::size_t es = shape.entry_size;
  const std::size_t fill = std::max<std::size_t>(2, shape.max_entries - shape.max_entries / 8);
  std::size_t count = entries.size() / es;
  std::uint8_t level = 0;
  while (count > shape.max_entries) {
    // Splitting this level puts at least one more above it, so level + 2 levels in all; checked
    // before a node of it is taken.
    if (std::size_t{level} + 2 > f::kMaxLevels)
      return failed("key " + std::to_string(k) + ": the records need a tree of more than 12 levels", st::kTooDeep);
    const std::size_t nodes = (count + fill - 1) / fill;
    std::vector<std::uint8_t> up;
    std::size_t from = 0;
    for (std::size_t i = 0; i < nodes; ++i) {
      // Spreads evenly instead of leaving a short last node: with max_entries 16, fill is 14, and
      // 30 entries make three nodes of 10.
      const std::size_t here = count / nodes + (i < count % nodes ? 1 : 0);
      const std::uint64_t off = out.take();
      place(g, out.node(off), k, level, entries.data() + from * es, here);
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
  place(g, out.node(g.root_of(k)), k, level, entries.data(), count);
  return st::kSuccess;
}

}  // namespace kestrilo::indexed
