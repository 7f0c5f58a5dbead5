// How a pair is opened: the mode and the options of one open of an
// IndexedFile (indexed_file.h), which the open keeps for its life
// (open_pool.h).
#pragma once

#include <cstdint>

namespace kestrilo::indexed {

enum class OpenMode { kInput, kUpdate };

enum class StartMode {
  kNotLess,  // first record whose leading key bytes are not less than the given ones
  kLess,     // last record whose leading key bytes are less than the given ones
};

struct OpenOptions {
  // Largest size either file may reach; "24" for a change that would pass it.
  std::uint64_t size_limit = 0xFFFFFFFFull;
  // Writes the 14-character stamp YYMMDDHHMMSShh; nullptr reads the run-time clock.
  void (*stamp)(char out[14]) = nullptr;
  // A close keeps the open (files, place among the pair's users, node cache)
  // for the next open of the same pair in this process (open_pool.h). Only
  // where deleting an open file frees its name at once (not on Windows).
  bool pooled = false;
  // An open that finds itself the pair's only user switches the pair to
  // region mode (region.h): from then on its users, in any thread or
  // process, meet in a shared page instead of taking a byte-range lock per
  // operation, until the last of them leaves. Opens of a pair already in
  // region mode use the region whatever this says. Only where the host
  // maps shared pages (POSIX).
  bool shared_region = false;
  // Every change reaches stable storage before it is acknowledged, in an
  // order that a loss of power at any moment cannot turn into a lost
  // acknowledged change or a torn record (pager.h); a new pair's names too.
  bool durable = false;
  // Keeps and checks the record sums beside the pair (slot_sums.h). Off, the
  // open's records are read unchecked and its changes leave the sums behind
  // (untrusted for every user until the verifier makes them again).
  bool record_sums = true;
  // An open for update whose changes, from the first to the close, are one
  // change: the first write, rewrite or delete takes the writers' lock
  // (legacy mode: the operation lock, exclusively), every operation after it
  // reads and stages on what the earlier ones staged, under that lock, and
  // the close commits them together (or, should the commit fail, none of
  // them) before it lets the lock go. Other users, and a process killed at
  // any moment, see the pair as before the first change or after the last.
  // An operation that fails leaves what the earlier ones staged as it was,
  // but a write or rewrite failed by the system or the pair (a status of
  // class 3 or 9) makes the close undo the whole request.
  // Reads before the first change are made as without the option.
  bool request_transaction = false;
  // An open for update writes the index, the data file and the sums file
  // through a writable shared mapping (os::File::map_writes) where the host
  // allows it. Off, every read and write is a call of the host, and a file
  // cut shorter from outside answers an error instead of ending the process
  // (SIGBUS) at a store past the cut.
  bool mapped_writes = false;
};

}  // namespace kestrilo::indexed
