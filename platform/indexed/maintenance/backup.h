// A consistent copy of a pair, taken while other users keep working on it.
//
// Every change ends by rewriting node 0 (its change counter moves, and the
// journal mark is set while the change is being applied), so a copy of both
// files taken between two identical readings of node 0 with the mark clear
// holds no change in part: the copy is retried until that holds. When it
// never does within `tries` (the pair is busy all the time), the last copy
// is taken inside one exclusive operation of an open of the pair (`file_spec`
// describes it): the changers wait until it is done, whichever way the
// pair's users share it (byte-range locks or the coordination region). A
// pair that open cannot use as it stands (a change left unfinished that
// only a writer may roll back) is copied as its files are, journal and all,
// under the shared byte-range lock: its first user rolls the change back.
//
// The record sums beside the pair (slot_sums.h) are copied in the same
// window when they are current with it, so that a record damaged in the
// source reads as damage in the copy too: a copy never vouches for bytes
// that its source could not.
//
// The copy goes to temporary names beside the destination and is renamed
// into place only when complete; the destination is not a pair in use.
#pragma once

#include <cstdint>
#include <string>

#include "platform/fcd/file_status.h"

namespace kestrilo::indexed {

struct PairCopy {
  platform::FileStatus status;  // "00", "35" for an absent pair, "30" for a failure of the host
  unsigned attempts = 0;
  bool under_lock = false;      // the last attempt waited for the changers
  std::uint64_t data_bytes = 0;
  std::uint64_t index_bytes = 0;
  std::uint32_t change_counter = 0;  // node 0's change counter in the copy
  // The source's record sums were current and went with the copy, which
  // checks its records against them; false: the source's sums vouched for
  // nothing (missing or behind), and the copy has none until it is verified.
  bool sums_copied = false;
  // What failed, naming the file, with the system's own words: "" on success.
  std::string reason;
};

struct FileSpec;

PairCopy copy_pair(const std::string& data_path, const FileSpec& file_spec, const std::string& dest_data_path,
                   unsigned tries = 3);

}  // namespace kestrilo::indexed
