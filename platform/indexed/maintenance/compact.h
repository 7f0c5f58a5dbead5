// Compaction: the pair rewritten without its free slots and free nodes,
// under the exclusive operation lock, so that every other user waits and
// loses nothing. The files are never replaced (other processes hold them
// open, and a process keeps a closed pair's files open for reuse): the
// change is made in place, through the pager's undo journal, in two
// changes that each leave a sound pair when the process dies anywhere:
//
// 1. Records above the new end of the data file move into the free slots
//    below it (a free slot's body is reached by no key, so only its header
//    is journalled), and the whole index is laid out anew: every tree
//    bulk-loaded from the records' final slots, no free slot left, the data
//    file's logical end lowered. The index nodes that the new trees no
//    longer need, from the new index end to the old one, go onto the
//    free-node list; the index end stays where it was, so the journal of
//    this change lies past every node it restores.
// 2. The index end is lowered and the free-node list dropped. This
//    change's journal is written at the new end, over the first node past
//    it, which change 1 kept as a plain free node (no list node lies
//    there), so a roll-back of change 2 finds the list of change 1 intact.
//
// Only then are both files cut at their logical ends; bytes past a logical
// end are no part of the pair, so a death before the cut leaves nothing
// wrong. The pair must be sound to begin with (a damaged one is rebuilt first).
#pragma once

#include <cstdint>

#include "platform/fcd/file_status.h"
#include "platform/indexed/file/indexed_file.h"

namespace kestrilo::indexed {

struct CompactResult {
  std::uint64_t records = 0;
  std::uint64_t moved = 0;         // records that moved to a lower slot
  std::uint64_t data_before = 0, data_after = 0;    // logical ends of the data file
  std::uint64_t index_before = 0, index_after = 0;  // logical ends of the index file
  std::vector<std::string> problems;  // the verifier's, before (nothing done) or after
};

// `file` open for update. 9/041 when the pair is not sound (nothing done).
FileStatus compact_pair(IndexedFile& file, CompactResult& out);

}  // namespace kestrilo::indexed
