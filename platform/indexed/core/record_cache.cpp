/*
 * Keeps recent record images in a short list searched front to back, beside three side stores:
 * free slots, record starts, and leading bytes in a hash map. Storing an image goes through
 * entry_of, which clears the slot's free mark and start, then make_room if the slot has no entry,
 * and last leading_follows, which updates leading bytes already kept. A counter raised at each hit
 * or store gives the order of use that decides which entry gives way.
 */
#include "platform/indexed/core/record_cache.h"

#include <algorithm>
#include <cstring>

namespace kestrilo::indexed {

const std::uint8_t* RecordCache::find(std::uint64_t slot) {
  for (Entry& e : entries_) {
    if (e.slot != slot) continue;
    e.used = ++clock_;
    return e.bytes.data();
  }
  return nullptr;
}

void RecordCache::put(std::uint64_t slot, const std::uint8_t* record, std::size_t length) {
  put(slot, record, length, {});
}

void RecordCache::put(std::uint64_t slot, const std::uint8_t* record, std::size_t length,
                      std::vector<std::uint8_t>&& spare) {
  auto it = entry_of(slot);
  if (it == entries_.end()) it = make_room(slot, std::move(spare));
  it->bytes.assign(record, record + length);
  leading_follows(slot, record, length);
}

void RecordCache::adopt(std::uint64_t slot, std::vector<std::uint8_t>&& image) {
  auto it = entry_of(slot);
  if (it == entries_.end()) it = make_room(slot, {});
  it->bytes = std::move(image);
  leading_follows(slot, it->bytes.data(), it->bytes.size());
}

std::vector<std::uint8_t> RecordCache::exchange(std::uint64_t slot, std::vector<std::uint8_t>&& image) {
  auto it = entry_of(slot);
  if (it == entries_.end()) it = make_room(slot, {});
  // After make_room these are the bytes of the entry that gave way, left in place because the
  // empty spare has no larger capacity; a newly added entry yields an empty vector.
  std::vector<std::uint8_t> replaced = std::move(it->bytes);
  it->bytes = std::move(image);
  leading_follows(slot, it->bytes.data(), it->bytes.size());
  return replaced;
}

std::vector<RecordCache::Entry>::iterator RecordCache::entry_of(std::uint64_t slot) {
  std::erase(free_, slot);
  forget_start(slot);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.slot == slot; });
  if (it != entries_.end()) it->used = ++clock_;
  return it;
}

// A new entry for `slot`, or the least recently used one given over to it;
// its bytes are `spare`'s room, or the entry's own where that is larger.
std::vector<RecordCache::Entry>::iterator RecordCache::make_room(std::uint64_t slot, std::vector<std::uint8_t>&& spare) {
  if (entries_.size() < kRecords) {
    entries_.push_back({slot, ++clock_, std::move(spare)});
    return entries_.end() - 1;
  }
  auto it = std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.used < b.used; });
  it->slot = slot;
  it->used = ++clock_;
  if (spare.capacity() > it->bytes.capacity()) it->bytes = std::move(spare);
  return it;
}

bool RecordCache::take(std::uint64_t slot, std::vector<std::uint8_t>& out) {
  forget_start(slot);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.slot == slot; });
  if (it == entries_.end()) return false;
  // The swap leaves the former buffer of `out` in the entry, and the erase below frees it.
  out.swap(it->bytes);
  entries_.erase(it);
  // The image handed over is about to change: what its commit leaves is put
  // back as a whole image.
  leading_.erase(slot);
  return true;
}

void RecordCache::drop(std::uint64_t slot) {
  std::erase_if(entries_, [&](const Entry& e) { return e.slot == slot; });
  std::erase(free_, slot);
  forget_start(slot);
  leading_.erase(slot);
}

const std::uint8_t* RecordCache::find_leading(std::uint64_t slot, std::size_t length) {
  if (length > kLeadingBytes) return nullptr;
  const auto it = leading_.find(slot);
  return it == leading_.end() ? nullptr : it->second.data();
}

void RecordCache::put_leading(std::uint64_t slot, const std::uint8_t* record, std::size_t length) {
  // A full map is emptied only for a slot it lacks; with 8192 records kept, an update of one of
  // them overwrites it in place.
  if (leading_.size() >= kLeadingRecords && !leading_.contains(slot)) leading_.clear();
  Leading& kept = leading_[slot];
  std::memcpy(kept.data(), record, std::min(length, kLeadingBytes));
}

void RecordCache::leading_follows(std::uint64_t slot, const std::uint8_t* record, std::size_t length) {
  const auto it = leading_.find(slot);
  if (it == leading_.end()) return;
  // An empty image has no leading bytes to keep, and its data pointer may be null, which memcpy
  // must not be given.
  if (length == 0) {
    leading_.erase(it);
    return;
  }
  std::memcpy(it->second.data(), record, std::min(length, kLeadingBytes));
}

void RecordCache::mark_free(std::uint64_t slot) {
  // Dropping first removes an earlier mark of the same slot, so free_ holds no duplicates and the
  // slot comes back as the newest; with 16 others marked, the oldest makes way.
  drop(slot);
  if (free_.size() == kFreeSlots) free_.erase(free_.begin());
  free_.push_back(slot);
}

bool RecordCache::known_free(std::uint64_t slot) const {
  return std::find(free_.begin(), free_.end(), slot) != free_.end();
}

const std::uint8_t* RecordCache::find_start(std::uint64_t slot, std::size_t length) const {
  // A kept start of 200 bytes answers a request for 150 but not one for 300.
  for (const Start& s : starts_)
    if (s.slot == slot && s.length >= length) return s.bytes;
  return nullptr;
}

void RecordCache::put_start(std::uint64_t slot, const std::uint8_t* bytes, std::size_t length) {
  if (length > kStartBytes) return;
  // Forgetting first keeps one start per slot and may free a place, so that replacing a kept start
  // evicts no other slot's.
  forget_start(slot);
  if (starts_.size() == kStarts) starts_.erase(starts_.begin());
  Start& s = starts_.emplace_back();
  s.slot = slot;
  s.length = length;
  std::copy(bytes, bytes + length, s.bytes);
}

void RecordCache::forget_start(std::uint64_t slot) {
  std::erase_if(starts_, [&](const Start& s) { return s.slot == slot; });
}

}  // namespace kestrilo::indexed
