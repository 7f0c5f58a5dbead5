// The free-node and free-slot lists.
//
// Both are chains of list nodes hung from node 0 (offsets 160 and 152): bytes
// in use, the next list node, then 4-byte offsets. Reuse is last in, first
// out. A node freed while the free-node list has no room becomes a list node
// itself; the free-slot list keeps its last, empty node rather than freeing
// it, so that a rewrite (one slot taken, one freed) does not churn nodes.
#pragma once

#include <cstdint>

#include "platform/indexed/core/pager.h"

namespace kestrilo::indexed {

// A node for use: from the free-node list, else at the logical end ("24"
// when the index file would grow past its limit).
FileStatus allocate_node(Pager& p, std::uint64_t& node);
FileStatus release_node(Pager& p, std::uint64_t node);
// A slot for a new record image; `old_header` is the slot's present header
// (all zero for a slot at the logical end).
FileStatus allocate_slot(Pager& p, std::uint64_t& slot, RecordHeader& old_header);
// Marks the slot free (type 2) and lists it.
FileStatus release_slot(Pager& p, std::uint64_t slot);

// Reads one list node and checks its frame; `mark` tells which list.
FileStatus read_list_node(Pager& p, std::uint64_t node, std::uint8_t mark, const std::uint8_t*& out,
                          std::size_t& entries);

}  // namespace kestrilo::indexed
