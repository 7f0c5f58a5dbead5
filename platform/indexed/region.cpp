/*
 * Sets up and checks the shared page of a pair, and moves its sequence number around each change.
 * A writer calls begin_writes() before its writes and end_writes() after them, which fills the
 * ring while seq is still odd and then makes it even. A reader that finds seq moved on passes the
 * old and new values to places_written() to learn which cached places to drop.
 */
#include "platform/indexed/region.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/indexed/fault.h"
#include "platform/indexed/pair_paths.h"

namespace kestrilo::indexed {

namespace st = platform::st;

std::string region_path_for(const std::string& data_path) { return companion_path_for(data_path, "SHM", true); }

// Every failure closes the page, so attached() is true only after success.
FileStatus Region::attach(const std::string& path, const os::FileIdentity& dat, const os::FileIdentity& idx,
                          bool fresh) {
  name_ = std::string(file_name_of(path));
  bool created = false;
  if (const os::IoResult r = page_.open(path.c_str(), created); r != os::IoResult::kOk) {
    page_.close();
    return io_failed("open", name_);
  }
  if (fresh) return set_up(dat, idx);
  if (!belongs_to(dat, idx)) {
    page_.close();
    return damaged(name_ + ": missing or not set up for this pair, while the pair is in use through its region");
  }
  return st::kSuccess;
}

bool Region::belongs_to(const os::FileIdentity& dat, const os::FileIdentity& idx) const {
  if (!page_.is_open()) return false;
  // The acquire pairs with the release store in set_up(): whoever sees the magic also sees the
  // fields stored before it.
  return word32(kMagic).load(std::memory_order_acquire) == kMagicValue &&
         word32(kVersion).load(std::memory_order_relaxed) == kVersionValue &&
         word(kDataDevice).load(std::memory_order_relaxed) == dat.device &&
         word(kDataNumber).load(std::memory_order_relaxed) == dat.number &&
         word(kIndexDevice).load(std::memory_order_relaxed) == idx.device &&
         word(kIndexNumber).load(std::memory_order_relaxed) == idx.number;
}

// The caller is the pair's only user: nobody else has the page in use.
FileStatus Region::set_up(const os::FileIdentity& dat, const os::FileIdentity& idx) {
  if (page_.lock_setup() != os::IoResult::kOk) {
    page_.close();
    return io_failed("lock", name_);
  }
  // Cleared first and left out of the memset, so the page counts as not set up until the end.
  // Zeroing makes seq 0, which is even, and leaves ring entries that match no change, since the
  // first one ends at 2.
  word32(kMagic).store(0, std::memory_order_relaxed);
  std::memset(page_.bytes() + 4, 0, os::kSharedPageSize - 4);
  word(kDataDevice).store(dat.device, std::memory_order_relaxed);
  word(kDataNumber).store(dat.number, std::memory_order_relaxed);
  word(kIndexDevice).store(idx.device, std::memory_order_relaxed);
  word(kIndexNumber).store(idx.number, std::memory_order_relaxed);
  word32(kVersion).store(kVersionValue, std::memory_order_relaxed);
  const bool ok = os::init_shared_mutex(page_.bytes() + kMutex) == os::IoResult::kOk;
  if (ok) word32(kMagic).store(kMagicValue, std::memory_order_release);
  page_.unlock_setup();
  if (!ok) {
    page_.close();
    return failed(name_ + ": the shared lock cannot be set up", st::kIoError);
  }
  return st::kSuccess;
}

std::uint64_t Region::seq_once_settled() const {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
  std::uint64_t s = seq_after_reads();
  while ((s & 1) != 0 && std::chrono::steady_clock::now() < give_up) {
    for (int i = 0; i < 32; ++i) os::spin_pause();
    s = seq_after_reads();
  }
  return s;
}

void Region::begin_writes() {
  // Only the mutex holder stores seq, so a load and a store are enough: 6 becomes 7, and 7 stays
  // 7.
  const std::uint64_t s = seq_ref().load(std::memory_order_relaxed);
  // Odd already: a writer before failed half way and its change is being undone.
  if ((s & 1) == 0) seq_ref().store(s + 1, std::memory_order_seq_cst);
}

void Region::end_writes(std::uint32_t change_count) { end_writes_publishing(change_count, {}, true); }

void Region::end_writes(std::uint32_t change_count, std::span<const std::uint64_t> places) {
  end_writes_publishing(change_count, places, false);
}

void Region::end_writes_publishing(std::uint32_t change_count, std::span<const std::uint64_t> places,
                                   bool everything) {
  const std::uint64_t s = seq_ref().load(std::memory_order_relaxed);
  word(kChangeCount).store(change_count, std::memory_order_relaxed);
  // No begin_writes() came before, so there is nothing to publish.
  if ((s & 1) == 0) return;
  // A change of more places than an entry holds (a request's) takes the
  // entries it needs, seq moving on by two for each: readers take them for
  // the writes of as many changes, and drop what all of them wrote.
  std::size_t entries = 1;
  // With seq at 7, 40 places take 3 entries, for seq 8, 10 and 12, holding 14, 14 and 12 places.
  // Four entries hold 56, so 57 places become a single "everything".
  if (!everything && places.size() > kPlacesPerEntry) {
    entries = (places.size() + kPlacesPerEntry - 1) / kPlacesPerEntry;
    if (entries > kMostEntriesPerChange) {
      entries = 1;
      everything = true;
    }
  }
  for (std::size_t e = 0; e < entries; ++e) {
    const std::size_t from = everything ? 0 : e * kPlacesPerEntry;
    const std::size_t count = everything ? places.size() : std::min(kPlacesPerEntry, places.size() - from);
    publish(s + 1 + 2 * e, places.subspan(from, count), everything);
  }
  // The release makes the ring entries visible to a reader that acquires the new value.
  seq_ref().store(s + 1 + 2 * (entries - 1), std::memory_order_release);
}

// Seq odd: no reader keeps what it reads of the ring meanwhile.
void Region::publish(std::uint64_t seq, std::span<const std::uint64_t> places, bool everything) {
  // Entries are reused after kRingEntries changes: seq 8 and seq 64 both land on entry 4.
  const std::size_t at = entry_at(seq);
  const bool fits = !everything && places.size() <= kPlacesPerEntry;
  word(at).store(seq, std::memory_order_relaxed);
  word(at + 8).store(fits ? places.size() : kEverything, std::memory_order_relaxed);
  if (!fits) return;
  for (std::size_t i = 0; i < places.size(); ++i) word(at + 16 + 8 * i).store(places[i], std::memory_order_relaxed);
}

// Reads the entries after `from` up to `to`: 8 to 12 reads those of 10 and 12, and equal values
// add nothing. On false, `places` may already hold some offsets.
bool Region::places_written(std::uint64_t from, std::uint64_t to, std::vector<std::uint64_t>& places) const {
  if (((from | to) & 1) != 0 || to < from || (to - from) / 2 > kRingEntries) return false;
  for (std::uint64_t s = from + 2; s <= to; s += 2) {
    const std::size_t at = entry_at(s);
    // Another number here means the entry was reused or never written.
    if (word(at).load(std::memory_order_relaxed) != s) return false;
    const std::uint64_t count = word(at + 8).load(std::memory_order_relaxed);
    // Catches kEverything, and keeps the loop within the entry.
    if (count > kPlacesPerEntry) return false;
    for (std::size_t i = 0; i < count; ++i) places.push_back(word(at + 16 + 8 * i).load(std::memory_order_relaxed));
  }
  return true;
}

}  // namespace kestrilo::indexed
