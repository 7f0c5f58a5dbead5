// The integrity check of a pair and the rebuild of its index.
//
// verify_pair() reads everything afresh (no cached node) and checks:
// - node 0: constants, logical ends within the files, no change in flight;
// - node 1: the descriptions, their roots and the attribute check value;
// - each key's tree: frames, key number, levels falling by one to 0 at every
//   leaf, no path longer than 12 nodes, entries ascending, each child's keys
//   within the bounds of its parent entry, no empty node below the root;
// - every node from the first non-root node to the logical end belongs to
//   exactly one tree or free list (or is listed free) exactly once;
// - every slot from 128 to the data file's logical end is either live (type
//   4), reached exactly once from every key by the key bytes it holds, or
//   free (type 2) and listed exactly once in the free-slot list.
//
// rebuild_index() writes a new index from the data file's live slots: the
// trees are bulk-loaded, every other slot becomes a listed free slot, and of
// slots that repeat a key the one nearest the start of the file is kept.
#pragma once

#include "platform/indexed/integrity/verify_report.h"
#include "platform/indexed/format/layout.h"
#include "platform/indexed/core/pager.h"

namespace kestrilo::indexed {

VerifyReport verify_pair(Pager& p, const os::File& idx, const os::File& dat);

// Exclusive lock held. `node0` is the present node 0 when one is usable
// (its creation stamp and integrity count are kept), else nullptr.
FileStatus rebuild_index(Pager& p, const os::File& idx, const os::File& dat, const Stamp& stamp,
                         const std::uint8_t* node0);

}  // namespace kestrilo::indexed
