// What a rebuild of the index (IndexedFile::rebuild) would change, found
// without changing anything: the data file's slots are read as the rebuild
// reads them, and each record the rebuild would keep is looked up in the
// present index by every key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/fcd/file_status.h"
#include "platform/indexed/format/geometry.h"

namespace kestrilo::indexed {

struct RebuildPlan {
  std::uint64_t slots = 0;        // slots below the data file's logical end
  std::uint64_t kept = 0;         // records the rebuilt index would reach
  std::uint64_t reached_now = 0;  // of those, the ones every key of the present index reaches
  std::vector<std::uint64_t> unreached;  // slots of kept records some key of the present index does not reach
  std::vector<std::uint64_t> repeated;   // live slots dropped: an earlier slot holds one of their keys
  std::uint64_t free_after = 0;          // slots the rebuilt free-slot list would hold
  std::vector<std::uint64_t> relabelled;  // slots that would be marked free (not a live record, not marked free)
  bool index_usable = true;       // false: node 0 cannot be used; the data file's size bounds the slots
  bool index_missing = false;     // there is no index file: an open for update makes it from the data file
};

// Under the shared operation lock; "35" when the data file is absent. A
// missing index file is no failure: the plan is then that of an index
// made anew from every live slot (none reached now).
platform::FileStatus plan_rebuild(const std::string& data_path, const FileSpec& file_spec, RebuildPlan& out);

// For an index so damaged that the pair does not open (node 0 or the key
// descriptions): keeps the index's bytes in a file beside it (`saved_as`)
// and empties it under the exclusive operation lock, so that the next open
// for update makes the index anew from the data file, as it does for a
// missing or emptied index. Refused (9/041) when the data file's own header
// is not one of an indexed file, since nothing could then be rebuilt, and
// ("30" with the reason) while other processes have the pair open.
platform::FileStatus empty_unusable_index(const std::string& data_path, std::string& saved_as);

}  // namespace kestrilo::indexed
