// The coordination region of a pair: one page of a small file beside the
// pair (region_path_for()), created with the pair's access bits, mapped
// shared by every open of the pair in region mode, in any thread or process.
//
// The page holds numbers only, never a lock or a pointer: another process
// that can write the file can at worst make a reader drop or doubt its
// caches. The writers' lock is a kernel byte-range lock of the index file
// (sharing::kWritersLock), which ends with its holder and cannot be planted,
// cleared or garbled through the page; a waiter waits for it at most
// kWaitLimit (the holder is alive while the kernel keeps its lock) and then
// answers an error.
//
// The page carries a sequence number `seq` that is even while the pair is
// stable and odd while a writer applies a change. Writers take the lock,
// set seq odd before the first write of a change and even again after node
// 0 is written. Readers take no lock: they note seq, read, and keep what
// they read only when seq is the same even value afterwards (else they read
// again). A writer that dies inside a change leaves seq odd; the next locker
// rolls the journal back before anyone reads.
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
// machine): the header, magic "KSHM" (0, 4), version (4, 4), device and file
// number of the data file (8, 16) and of the index file (24, 32), CRC-32 of
// bytes 0 to 39 (40, 4); seq (64, 8), node 0's change counter as the last
// change left it (72, 8); bytes 128 to 255 unused (version 2 kept a mutex
// there); the ring (256, kRingEntries x 128: the seq the write ended with,
// the number of offsets or kEverything, 14 offsets). The magic is written
// last when the page is set up.
//
// The header follows from the pair alone. One that does not check (torn,
// zeroed, garbage) is written again under the writers' lock, with a new seq
// that no user has seen, and the locker then treats the pair as a dead
// writer may have left it. A header of version 2 is an earlier build's,
// whose users meet in a mutex in the page: while they are there this build
// refuses the pair (and they refuse version 3), so that two builds never
// change one pair. A file cut short is made whole again, and a file deleted
// while in use is left for the one now at its name, by the next locker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/fcd/file_status.h"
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
  // How long a waiter waits for the writers' lock: far longer than any
  // change or rebuild holds it.
  static constexpr std::chrono::milliseconds kWaitLimit{30000};
  // The entries one change may take (a change of more places writes
  // "everything").
  static constexpr std::size_t kMostEntriesPerChange = 4;

  // Maps the region of the pair whose files are `dat` and `idx`; `index` is
  // the caller's open of the index file, which holds the writers' lock and
  // whose owner and access bits the region file must have (beside the
  // caller's own user). `fresh` (the caller is the pair's only user) sets
  // the page up anew. Otherwise a page set up for these files is joined, a
  // header that does not check is left for the first locker to write again,
  // and a page of an earlier build or of another pair is refused. A file at
  // the name that is a link, not a plain file or of another owner is never
  // used: "37", and the reason names the file.
  FileStatus attach(const std::string& path, const os::File& index, const os::FileIdentity& dat,
                    const os::FileIdentity& idx, bool fresh);
  bool attached() const { return page_.is_open(); }
  void detach() { page_.close(); }
  // Whether the mapped page is still whole and set up for these files (a
  // call of the host: the file may have been cut short or deleted). Asked
  // at each open of the pair (a request), as the writers' lock asks it at
  // each change that no such look vouches for (found_whole()).
  bool belongs_to(const os::FileIdentity& dat, const os::FileIdentity& idx) const;
  // The open of a request has just found the page's file whole and at its
  // name (belongs_to(), or a lock's mend): the next lock, the request's
  // first change, takes that look for its own instead of asking the host
  // again, so that a request asks at most once. Only a look of this
  // request, and only once: the close forgets it (forget_found_whole()),
  // and every later lock of the open asks the host. Nothing in the page
  // sets it.
  void found_whole() { found_whole_ = true; }
  void forget_found_whole() { found_whole_ = false; }
  // Whether the page's header is still the pair's, without a call of the
  // host: what an operation between those checks asks.
  bool header_intact() const { return page_.is_open() && header_is_ours(); }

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

  // Takes the writers' lock and, under it, mends the page: kMended when its
  // header had to be written again or its file reopened or made whole (seq
  // then tells nothing of the changes before: the caller looks for a dead
  // writer's change as after an odd seq); kBusy after `limit` (the lock is
  // not held); kRefused when the page is another pair's or an earlier
  // build's (not held; the reason is recorded); kError when the host fails.
  enum class LockResult { kLocked, kMended, kBusy, kRefused, kError };
  LockResult lock(std::chrono::milliseconds limit = kWaitLimit);
  void unlock();
  // After kRefused: the status to answer (its reason recorded).
  FileStatus refused() const { return refused_; }

  // Mutex held: a change's writes begin (seq odd) and are over (seq even).
  // `places` are the nodes and slots (kSlotTag) they wrote besides node 0,
  // all of them; without, a reader drops everything it cached.
  void begin_writes();
  void end_writes(std::uint32_t change_count);
  void end_writes(std::uint32_t change_count, std::span<const std::uint64_t> places);

  // The places written by the writes that took seq from `from` to `to` (both
  // even), appended to `places`; false when the ring no longer holds one of
  // them or one wrote everything. Without the writers' lock the answer holds only
  // when seq is still `to` afterwards.
  bool places_written(std::uint64_t from, std::uint64_t to, std::vector<std::uint64_t>& places) const;

 private:
  static constexpr std::size_t kMagic = 0;
  static constexpr std::size_t kVersion = 4;
  static constexpr std::size_t kDataDevice = 8;
  static constexpr std::size_t kDataNumber = 16;
  static constexpr std::size_t kIndexDevice = 24;
  static constexpr std::size_t kIndexNumber = 32;
  static constexpr std::size_t kHeaderCrc = 40;
  static constexpr std::size_t kHeaderWords = 6;  // bytes 0 to 47
  static constexpr std::size_t kSeq = 64;
  static constexpr std::size_t kChangeCount = 72;
  static constexpr std::size_t kRing = 256;
  static constexpr std::size_t kEntryBytes = 8 * (2 + kPlacesPerEntry);
  static constexpr std::uint64_t kEverything = ~0ull;
  static constexpr std::uint32_t kMagicValue = 0x4B53484Du;  // "KSHM" read big-endian
  // 2: the ring of places written, a mutex in the page; 3: no lock in the page.
  static constexpr std::uint32_t kVersionValue = 3;
  static constexpr std::uint32_t kEarlierVersion = 2;
  enum class HeaderState { kOurs, kUnchecked, kEarlierBuild, kOtherPair };

  std::atomic_ref<std::uint64_t> seq_ref() const {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(page_.bytes() + kSeq));
  }
  std::atomic_ref<std::uint64_t> word(std::size_t at) const {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(page_.bytes() + at));
  }
  std::atomic_ref<std::uint32_t> word32(std::size_t at) const {
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(page_.bytes() + at));
  }
  FileStatus open_page();
  FileStatus set_up();
  HeaderState header_state() const;
  bool header_is_ours() const;
  void write_header(std::uint64_t seq);
  LockResult mend();
  FileStatus refusal(HeaderState state) const;
  static std::size_t entry_at(std::uint64_t seq) {
    return kRing + static_cast<std::size_t>(seq / 2 % kRingEntries) * kEntryBytes;
  }
  void publish(std::uint64_t seq, std::span<const std::uint64_t> places, bool everything);
  void end_writes_publishing(std::uint32_t change_count, std::span<const std::uint64_t> places, bool everything);

  os::SharedPage page_;
  std::string path_;
  std::string name_;
  const os::File* index_ = nullptr;
  FileStatus refused_ = platform::st::kSuccess;
  bool found_whole_ = false;
  os::BesideRules rules_;
  // The header as these files make it (kHeaderWords words).
  std::uint64_t header_[kHeaderWords] = {};
};

}  // namespace kestrilo::indexed
