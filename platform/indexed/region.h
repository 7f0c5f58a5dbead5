// The coordination region of a pair: one page of a small file beside the
// pair (region_path_for()), created with owner and group access like the
// pair, mapped shared by every open of the pair in
// region mode, in any thread or process.
//
// It holds the writers' lock (a process-shared robust mutex) and a sequence
// number `seq` that is even while the pair is stable and odd while a writer
// applies a change. Writers take the mutex, set seq odd before the first
// write of a change and even again after node 0 is written. Readers take no
// lock: they note seq, read, and keep what they read only when seq is the
// same even value afterwards (else they read again). A writer that dies
// holding the mutex leaves seq odd; the next locker is told the owner died
// and rolls the journal back before anyone reads.
//
// Each write that makes seq even again publishes, in a ring of the last
// kRingEntries such writes, what it wrote: the offsets of the nodes and of
// the data slots (kSlotTag set), or "everything" (a rollback, a rebuild, a
// change of more places than kMostEntriesPerChange entries hold). A change
// of more places than one entry holds takes several entries, seq moving on
// by two for each, as if it were as many changes. An open whose caches are a few
// changes behind drops only what those changes wrote. The ring is written
// only while seq is odd, so a reader that reads it between two equal even
// values of seq has read it whole.
//
// Page layout (numbers in the host's byte order: the page never leaves the
// machine): magic "KSHM" (0, 4), version (4, 4), device and file number of
// the data file (8, 16) and of the index file (24, 32), seq (64, 8), node 0's
// change counter as the last change left it (72, 8), the mutex (128, 128),
// the ring (256, kRingEntries x 128: the seq the write ended with, the number
// of offsets or kEverything, 14 offsets). The magic is written last when the
// page is set up.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/file_status.h"
#include "platform/os/shared_page.h"

namespace kestrilo::indexed {

using platform::FileStatus;

// The region file of a data file, beside it: a dot before the file's name
// (it holds no data, and lists apart from the pair's files) and its
// extension replaced by SHM (shm for a lower-case one), or .SHM appended:
// KESTRILO.DAT has .KESTRILO.SHM.
std::string region_path_for(const std::string& data_path);

class Region {
 public:
  static constexpr std::uint64_t kNoSeq = ~0ull;
  // Marks the offset of a data slot among the places a change wrote.
  static constexpr std::uint64_t kSlotTag = 1ull << 63;
  static constexpr std::size_t kRingEntries = 28;
  static constexpr std::size_t kPlacesPerEntry = 14;
  // The entries one change may take (a change of more places writes
  // "everything").
  static constexpr std::size_t kMostEntriesPerChange = 4;

  // Maps the region of the pair whose files are `dat` and `idx`. `fresh`
  // (the caller is the pair's only user) sets the page up anew; otherwise
  // the page must already be set up for exactly these files (9/041 when it
  // is missing, foreign or garbled: its users would not meet there).
  FileStatus attach(const std::string& path, const os::FileIdentity& dat, const os::FileIdentity& idx, bool fresh);
  bool attached() const { return page_.is_open(); }
  void detach() { page_.close(); }
  // Whether the mapped page is still set up for these files.
  bool belongs_to(const os::FileIdentity& dat, const os::FileIdentity& idx) const;

  std::uint64_t seq() const { return seq_ref().load(std::memory_order_acquire); }
  // After reading: the seq value once every read before it is done.
  std::uint64_t seq_after_reads() const {
    std::atomic_thread_fence(std::memory_order_acquire);
    return seq_ref().load(std::memory_order_relaxed);
  }

  // seq once no writer is at work, waited for a little while (a writer
  // spends microseconds on a change); odd still when one works on longer,
  // or died at work.
  std::uint64_t seq_once_settled() const;

  os::LockResult lock() { return os::lock_shared_mutex(page_.bytes() + kMutex); }
  void mark_consistent() { os::mark_shared_mutex_consistent(page_.bytes() + kMutex); }
  void unlock() { os::unlock_shared_mutex(page_.bytes() + kMutex); }

  // Mutex held: a change's writes begin (seq odd) and are over (seq even).
  // `places` are the nodes and slots (kSlotTag) they wrote besides node 0,
  // all of them; without, a reader drops everything it cached.
  void begin_writes();
  void end_writes(std::uint32_t change_count);
  void end_writes(std::uint32_t change_count, std::span<const std::uint64_t> places);

  // The places written by the writes that took seq from `from` to `to` (both
  // even), appended to `places`; false when the ring no longer holds one of
  // them or one wrote everything. Without the mutex the answer holds only
  // when seq is still `to` afterwards.
  bool places_written(std::uint64_t from, std::uint64_t to, std::vector<std::uint64_t>& places) const;

 private:
  static constexpr std::size_t kMagic = 0;
  static constexpr std::size_t kVersion = 4;
  static constexpr std::size_t kDataDevice = 8;
  static constexpr std::size_t kDataNumber = 16;
  static constexpr std::size_t kIndexDevice = 24;
  static constexpr std::size_t kIndexNumber = 32;
  static constexpr std::size_t kSeq = 64;
  static constexpr std::size_t kChangeCount = 72;
  static constexpr std::size_t kMutex = 128;
  static constexpr std::size_t kRing = 256;
  static constexpr std::size_t kEntryBytes = 8 * (2 + kPlacesPerEntry);
  static constexpr std::uint64_t kEverything = ~0ull;
  static constexpr std::uint32_t kMagicValue = 0x4B53484Du;  // "KSHM" read big-endian
  static constexpr std::uint32_t kVersionValue = 2;  // 2: the ring of places written

  std::atomic_ref<std::uint64_t> seq_ref() const {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(page_.bytes() + kSeq));
  }
  std::atomic_ref<std::uint64_t> word(std::size_t at) const {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(page_.bytes() + at));
  }
  std::atomic_ref<std::uint32_t> word32(std::size_t at) const {
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(page_.bytes() + at));
  }
  FileStatus set_up(const os::FileIdentity& dat, const os::FileIdentity& idx);
  static std::size_t entry_at(std::uint64_t seq) {
    return kRing + static_cast<std::size_t>(seq / 2 % kRingEntries) * kEntryBytes;
  }
  void publish(std::uint64_t seq, std::span<const std::uint64_t> places, bool everything);
  void end_writes_publishing(std::uint32_t change_count, std::span<const std::uint64_t> places, bool everything);

  os::SharedPage page_;
  std::string name_;
};

}  // namespace kestrilo::indexed
