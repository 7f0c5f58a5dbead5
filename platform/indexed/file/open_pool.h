// The OS-level open of a pair, and the process-wide pool that keeps such
// opens between a close and the next open of the same pair.
//
// Opening a pair costs two opens of files, the reading and checking of its
// headers, the integrity count written on open and again on close, and the
// loss of every cached node. A pooled close (OpenOptions::pooled) instead
// parks the open here as it is: the files stay open, the open stays one of
// the pair's users (its shared users' lock and the integrity count are left
// as they are) and its node cache is kept. The next open of the same pair
// with the same mode and shape takes it, after checking that both paths
// still name the files it holds (a pair deleted and created again is never
// reached through a parked open) and, in legacy mode, reading and checking
// the headers again under the operation lock, as a fresh open does; the
// cache survives only when node 0 is unchanged. In region mode the next
// operation's look at seq does that.
//
// A parked open belongs to the process that parked it: a child that
// inherited it neither uses it nor closes it. Parked opens are closed for
// good (the last user marking the pair closed cleanly) when the process ends
// or the library is unloaded, by close_pooled_opens(), when the pool is
// full, and when an open of the same path finds them unusable. A process
// that dies with opens parked is a user that died with the pair open: the
// next opener recovers as after any crash.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/indexed/file/open_options.h"
#include "platform/indexed/format/layout.h"
#include "platform/indexed/core/pager.h"
#include "platform/indexed/sharing/region.h"

namespace kestrilo::indexed {

struct OpenPair {
  std::string data_path;
  std::string index_path;
  OpenMode mode = OpenMode::kInput;
  bool writable = false;
  OpenOptions options;
  FileSpec declaration;  // what it was opened with: record lengths and keys
  Geometry g;
  os::File dat;
  os::File idx;
  std::unique_ptr<Pager> pager;  // works on g, idx and dat above
  os::FileIdentity dat_id;       // recorded when parked
  os::FileIdentity idx_id;
  // The pair's directory as it was when both paths were last found to name
  // dat and idx (`names_checked`): while it stands, settled, they still do.
  os::DirectoryState names_at;
  bool names_checked = false;
  // How the paths are looked up again: both through data_names where one
  // look answers for both, else each through its own.
  os::PathLookup data_names;
  os::PathLookup index_names;
  std::uint64_t process = 0;
  // The attribute check value of the pair (what offset 100 holds in legacy
  // mode), learnt when the headers are checked.
  std::uint32_t check_value = 0;
  bool region_on_disk = false;  // node 0 says region mode (as last checked)
  // Region mode: the users meet in `region`; the node cache and node 0 copy
  // are those of seq value `seen_seq`.
  bool region_mode = false;
  Region region;
  std::uint64_t seen_seq = Region::kNoSeq;
};

// Region mode: takes the writers' lock. A writer that died holding it, or
// one that could not undo its change, left seq odd: its change is rolled
// back here first. Node 0 is read again (and the node cache dropped when it
// moved) when seq moved since the open last looked. On failure the lock is
// not held. `limit`: how long to wait for the lock.
FileStatus lock_region(OpenPair& p, std::chrono::milliseconds limit = Region::kWaitLimit);
// Region mode, the writers' lock held: whether the index file holds the
// journal of a change in flight for node 0 as the open last read it.
FileStatus region_change_in_flight(OpenPair& p, bool& found);

// The 14-character stamp of now (the options' clock, else the run-time one).
Stamp stamp_now(const OpenOptions& options);

// Ends an open for good: a dead user's change is rolled back, and the last
// user of the pair marks it closed cleanly (integrity count 0).
void finish_open(OpenPair& p);

namespace pool {
// Keeps `p` for a later open (or ends it when it cannot be kept).
void park(std::unique_ptr<OpenPair> p);
// A parked open of this process on exactly these files, for this mode and
// declaration; nullptr when there is none. Parked opens of the same path
// that no longer fit (their files replaced, another mode or declaration) are
// ended.
std::unique_ptr<OpenPair> take(const std::string& data_path, const std::string& index_path, OpenMode mode,
                               const FileSpec& declaration);
// Tests: how often this process's takes looked up the names of a parked
// open, rather than letting its settled, unchanged directory answer for them.
std::uint64_t name_lookups();
}  // namespace pool

}  // namespace kestrilo::indexed
