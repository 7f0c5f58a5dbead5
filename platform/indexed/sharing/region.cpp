#include "platform/indexed/sharing/region.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/indexed/format/crc32.h"
#include "platform/indexed/format/fault.h"
#include "platform/indexed/format/pair_paths.h"
#include "platform/indexed/sharing/sharing.h"

namespace kestrilo::indexed {

namespace st = platform::st;

std::string region_path_for(const std::string& data_path) { return companion_path_for(data_path, kRegionExtension, true); }

namespace {
std::uint64_t word_of(const std::uint8_t* b) {
  std::uint64_t w;
  std::memcpy(&w, b, 8);
  return w;
}

// A seq no user of the page has seen: users count from 0 in steps of two
// from the page's set-up, far below the clock's nanoseconds.
std::uint64_t unseen_seq() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return static_cast<std::uint64_t>(ns.count()) & ~1ull;
}
}  // namespace

FileStatus Region::attach(const std::string& path, const os::File& index, const os::FileIdentity& dat,
                          const os::FileIdentity& idx, bool fresh) {
  path_ = path;
  name_ = std::string(file_name_of(path));
  index_ = &index;
  if (index.beside_rules(rules_) != os::IoResult::kOk) return io_failed("owner of", name_);
  std::uint8_t h[kHeaderWords * 8] = {};
  std::memcpy(h + kMagic, &kMagicValue, 4);
  std::memcpy(h + kVersion, &kVersionValue, 4);
  std::memcpy(h + kDataDevice, &dat.device, 8);
  std::memcpy(h + kDataNumber, &dat.number, 8);
  std::memcpy(h + kIndexDevice, &idx.device, 8);
  std::memcpy(h + kIndexNumber, &idx.number, 8);
  const std::uint32_t crc = crc32(h, kHeaderCrc);
  std::memcpy(h + kHeaderCrc, &crc, 4);
  for (std::size_t i = 0; i < kHeaderWords; ++i) header_[i] = word_of(h + 8 * i);
  if (FileStatus s = open_page(); !s.ok()) return s;
  if (fresh) return set_up();
  const HeaderState state = header_state();
  if (state == HeaderState::kEarlierBuild || state == HeaderState::kOtherPair) {
    page_.close();
    return refusal(state);
  }
  return st::kSuccess;
}

FileStatus Region::open_page() {
  bool created = false;
  os::SideFileRefusal why = os::SideFileRefusal::kNotRefused;
  if (const os::IoResult r = page_.open(path_.c_str(), rules_, created, why); r != os::IoResult::kOk) {
    page_.close();
    if (why != os::SideFileRefusal::kNotRefused)
      return failed(name_ + ": " + os::refusal_text(why) + ", not used as the pair's region file", st::kNotPermitted);
    return io_failed("open", name_);
  }
  return st::kSuccess;
}

FileStatus Region::refusal(HeaderState state) const {
  if (state == HeaderState::kEarlierBuild)
    return failed(name_ + ": in use by a process of an earlier build, which cannot share the pair with this one",
                  st::kNotPermitted);
  return damaged(name_ + ": set up for another pair, while the pair is in use through its region");
}

Region::HeaderState Region::header_state() const {
  std::uint8_t h[kHeaderWords * 8];
  for (std::size_t i = 0; i < kHeaderWords; ++i) {
    const std::uint64_t w = word(8 * i).load(std::memory_order_relaxed);
    std::memcpy(h + 8 * i, &w, 8);
  }
  std::uint32_t magic, version, crc;
  std::memcpy(&magic, h + kMagic, 4);
  std::memcpy(&version, h + kVersion, 4);
  std::memcpy(&crc, h + kHeaderCrc, 4);
  if (magic != kMagicValue) return HeaderState::kUnchecked;
  // An earlier build's page carries no check: its magic, version and files tell it.
  if (version == kEarlierVersion)
    return std::memcmp(h + kDataDevice, reinterpret_cast<const std::uint8_t*>(header_) + kDataDevice, 32) == 0
               ? HeaderState::kEarlierBuild
               : HeaderState::kUnchecked;
  static constexpr std::uint8_t kZeros[4] = {};
  if (version != kVersionValue || crc != crc32(h, kHeaderCrc) || std::memcmp(h + kHeaderCrc + 4, kZeros, 4) != 0)
    return HeaderState::kUnchecked;
  return std::memcmp(h, header_, sizeof header_) == 0 ? HeaderState::kOurs : HeaderState::kOtherPair;
}

bool Region::header_is_ours() const {
  for (std::size_t i = 0; i < kHeaderWords; ++i)
    if (word(8 * i).load(std::memory_order_relaxed) != header_[i]) return false;
  return true;
}

bool Region::belongs_to(const os::FileIdentity& dat, const os::FileIdentity& idx) const {
  if (!page_.is_open() || !page_.covers()) return false;
  if (word32(kMagic).load(std::memory_order_acquire) != kMagicValue) return false;
  return header_is_ours() && header_[1] == dat.device && header_[2] == dat.number && header_[3] == idx.device &&
         header_[4] == idx.number;
}

// The header last, after seq and the ring: a reader that sees it whole
// sees a seq that tells it to drop its caches.
void Region::write_header(std::uint64_t seq) {
  word32(kMagic).store(0, std::memory_order_relaxed);
  seq_ref().store(seq | 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  for (std::size_t at = 8; at < os::kSharedPageSize; at += 8)
    if (at != kSeq) word(at).store(0, std::memory_order_relaxed);
  word32(kVersion).store(kVersionValue, std::memory_order_relaxed);
  for (std::size_t i = 1; i < kHeaderWords; ++i) word(8 * i).store(header_[i], std::memory_order_relaxed);
  seq_ref().store(seq, std::memory_order_release);
  word32(kMagic).store(kMagicValue, std::memory_order_release);
}

// The caller is the pair's only user: nobody else has the page in use.
FileStatus Region::set_up() {
  if (page_.lock_setup() != os::IoResult::kOk) {
    page_.close();
    return io_failed("lock", name_);
  }
  write_header(0);
  page_.unlock_setup();
  return st::kSuccess;
}

Region::LockResult Region::lock(std::chrono::milliseconds limit) {
  if (index_ == nullptr) return LockResult::kError;
  const os::IoResult r =
      os::lock_within(*index_, sharing::kWritersLock, 1, os::LockKind::kExclusive, limit);
  if (r == os::IoResult::kWouldBlock) return LockResult::kBusy;
  if (r != os::IoResult::kOk) return LockResult::kError;
  const LockResult m = mend();
  if (m == LockResult::kRefused || m == LockResult::kError) unlock();
  return m;
}

void Region::unlock() {
  if (index_ != nullptr) index_->unlock(sharing::kWritersLock, 1);
}

// Writers' lock held: no writer of this build is at work, so the page may
// be rewritten; readers notice by seq.
Region::LockResult Region::mend() {
  bool mended = false;
  const bool vouched = found_whole_;
  found_whole_ = false;
  if (!page_.is_open() || !(vouched || page_.covers())) {
    // Deleted: the users to come meet in the file now at the name. Cut short:
    // made whole again, under the setup lock as an opener extends it.
    os::FileIdentity mine{}, named{};
    const bool deleted = !page_.is_open() || page_.identity(mine) != os::IoResult::kOk ||
                         os::identity_of_path(path_.c_str(), named) != os::IoResult::kOk || !(mine == named);
    if (deleted) {
      page_.close();
      if (FileStatus s = open_page(); !s.ok()) {
        refused_ = s;
        return LockResult::kRefused;
      }
    } else {
      if (page_.lock_setup() != os::IoResult::kOk) {
        failed(name_ + ": its setup lock is held by another user for too long", st::kIoError);
        return LockResult::kError;
      }
      const os::IoResult r = page_.restore_size();
      page_.unlock_setup();
      if (r != os::IoResult::kOk) {
        io_failed("truncate", name_);
        return LockResult::kError;
      }
    }
    mended = true;
  }
  switch (header_state()) {
    case HeaderState::kOurs: break;
    case HeaderState::kUnchecked:
      write_header(unseen_seq());
      mended = true;
      break;
    case HeaderState::kEarlierBuild:
    case HeaderState::kOtherPair: refused_ = refusal(header_state()); return LockResult::kRefused;
  }
  return mended ? LockResult::kMended : LockResult::kLocked;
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
  const std::uint64_t s = seq_ref().load(std::memory_order_relaxed);
  // Odd already: a writer before failed half way and its change is being undone.
  if ((s & 1) == 0) {
    seq_ref().store(s + 1, std::memory_order_seq_cst);
    // The change's stores (to the page and through mapped writes of the
    // pair) must not be seen before the odd seq on hosts that reorder stores.
    std::atomic_thread_fence(std::memory_order_release);
  }
}

void Region::end_writes(std::uint32_t change_count) { end_writes_publishing(change_count, {}, true); }

void Region::end_writes(std::uint32_t change_count, std::span<const std::uint64_t> places) {
  end_writes_publishing(change_count, places, false);
}

void Region::end_writes_publishing(std::uint32_t change_count, std::span<const std::uint64_t> places,
                                   bool everything) {
  const std::uint64_t s = seq_ref().load(std::memory_order_relaxed);
  word(kChangeCount).store(change_count, std::memory_order_relaxed);
  if ((s & 1) == 0) return;
  // A change of more places than an entry holds (a request's) takes the
  // entries it needs, seq moving on by two for each: readers take them for
  // the writes of as many changes, and drop what all of them wrote.
  std::size_t entries = 1;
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
  seq_ref().store(s + 1 + 2 * (entries - 1), std::memory_order_release);
}

// Seq odd: no reader keeps what it reads of the ring meanwhile.
void Region::publish(std::uint64_t seq, std::span<const std::uint64_t> places, bool everything) {
  const std::size_t at = entry_at(seq);
  const bool fits = !everything && places.size() <= kPlacesPerEntry;
  word(at).store(seq, std::memory_order_relaxed);
  word(at + 8).store(fits ? places.size() : kEverything, std::memory_order_relaxed);
  if (!fits) return;
  for (std::size_t i = 0; i < places.size(); ++i) word(at + 16 + 8 * i).store(places[i], std::memory_order_relaxed);
}

bool Region::places_written(std::uint64_t from, std::uint64_t to, std::vector<std::uint64_t>& places) const {
  if (((from | to) & 1) != 0 || to < from || (to - from) / 2 > kRingEntries) return false;
  for (std::uint64_t s = from + 2; s <= to; s += 2) {
    const std::size_t at = entry_at(s);
    if (word(at).load(std::memory_order_relaxed) != s) return false;
    const std::uint64_t count = word(at + 8).load(std::memory_order_relaxed);
    if (count > kPlacesPerEntry) return false;
    for (std::size_t i = 0; i < count; ++i) places.push_back(word(at + 16 + 8 * i).load(std::memory_order_relaxed));
  }
  return true;
}

}  // namespace kestrilo::indexed
