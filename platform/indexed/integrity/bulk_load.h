// Laying out a key's whole tree at once from its entries in key order: the
// rebuild of an index and the compaction of a pair both build trees so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/fcd/file_status.h"
#include "platform/indexed/format/geometry.h"

namespace kestrilo::indexed {

// Where the nodes of a bulk load go.
class NodeTarget {
 public:
  virtual ~NodeTarget() = default;
  // The offset of a node taken into use for the tree.
  virtual std::uint64_t take() = 0;
  // The node image at `off` (a node taken, or the key's fixed root).
  virtual std::uint8_t* node(std::uint64_t off) = 0;
};

// Lays out key k's tree from `entries` (key bytes and a 4-byte pointer each,
// ascending) bottom-up, nodes filled to 7/8 and the top level in the key's
// fixed root. 9/047 when the tree would need more levels than a path allows.
FileStatus bulk_load_tree(const Geometry& g, std::size_t k, std::vector<std::uint8_t> entries, NodeTarget& out);

}  // namespace kestrilo::indexed
