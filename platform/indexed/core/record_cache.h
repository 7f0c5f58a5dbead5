// The few records an open has read or written lately, by slot, kept under
// the same rule as its node cache: valid while node 0 (region mode: seq) is
// as the cache was built under, or moved only by this open's own changes,
// whose new images it puts here as it commits them. A road of requests reads
// and rewrites the same three records of a session, so a handful is enough.
//
// Beside whole records it keeps the first bytes (the keys) of the records
// that a lookup only looked at: the neighbours of a key sought, whose keys
// vouch for the index entries around it. A road looks at the same few
// neighbours in every request. Any change of a slot (its image put, taken,
// dropped or made free) forgets them with the record.
//
// It also keeps, for many more records (up to kLeadingRecords), their leading
// bytes as a whole read checked them (sum included): a walk that needs only
// the keys and stamps at a record's start (the owner's sessions of a new
// session) reads each record once, and later walks take its leading bytes
// from here. They are kept and dropped by the same rule as the whole images:
// every change that replaces or frees a slot's image, here or by another
// user, replaces or drops its leading bytes too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace kestrilo::indexed {

class RecordCache {
 public:
  static constexpr std::size_t kRecords = 6;
  static constexpr std::size_t kFreeSlots = 16;
  // Leading bytes kept per record, and records whose leading bytes are kept
  // (about 1 MB at most).
  static constexpr std::size_t kLeadingBytes = 128;
  static constexpr std::size_t kLeadingRecords = 8192;

  // The image of `slot`, or nullptr.
  const std::uint8_t* find(std::uint64_t slot);
  // Keeps `length` bytes of `record` as the image of `slot`, in place of the
  // least recently used one when full.
  void put(std::uint64_t slot, const std::uint8_t* record, std::size_t length);
  // The same, reusing the room of `spare` (a record image no longer needed)
  // when the slot needs a new entry.
  void put(std::uint64_t slot, const std::uint8_t* record, std::size_t length, std::vector<std::uint8_t>&& spare);
  // Keeps `image` itself as the image of `slot`.
  void adopt(std::uint64_t slot, std::vector<std::uint8_t>&& image);
  // The same, handing back the bytes it no longer keeps (the slot's old
  // image, or the one it gave way to), for their room.
  std::vector<std::uint8_t> exchange(std::uint64_t slot, std::vector<std::uint8_t>&& image);
  // Hands the image of `slot` over to `out` (its bytes are not copied) and
  // forgets it; false, `out` untouched, when the slot has none.
  bool take(std::uint64_t slot, std::vector<std::uint8_t>& out);
  void drop(std::uint64_t slot);
  // Slots this open's own changes made free lately: a write that takes one
  // of them again need not read its header to see that it is free.
  void mark_free(std::uint64_t slot);
  bool known_free(std::uint64_t slot) const;
  // The first `length` bytes of the live record in `slot`, as a look at its
  // start found them (put_start); nullptr when they are not kept.
  const std::uint8_t* find_start(std::uint64_t slot, std::size_t length) const;
  // Keeps the first `length` bytes (at most kStartBytes) of the live record in `slot`.
  void put_start(std::uint64_t slot, const std::uint8_t* bytes, std::size_t length);
  void clear() {
    entries_.clear();
    free_.clear();
    starts_.clear();
    leading_.clear();
  }
  bool empty() const { return entries_.empty() && free_.empty() && starts_.empty() && leading_.empty(); }

  static constexpr std::size_t kStarts = 8;
  static constexpr std::size_t kStartBytes = 512;

  // The kept leading bytes of `slot`'s record; nullptr when none are kept or
  // `length` is more than kLeadingBytes.
  const std::uint8_t* find_leading(std::uint64_t slot, std::size_t length);
  // Keeps the leading bytes of `record` (`length` bytes long, checked as a
  // whole read checks it) for `slot`; when kLeadingRecords are kept already,
  // those kept go first.
  void put_leading(std::uint64_t slot, const std::uint8_t* record, std::size_t length);

 private:
  struct Entry {
    std::uint64_t slot;
    std::uint64_t used;
    std::vector<std::uint8_t> bytes;
  };
  using Leading = std::array<std::uint8_t, kLeadingBytes>;
  std::vector<Entry>::iterator entry_of(std::uint64_t slot);
  std::vector<Entry>::iterator make_room(std::uint64_t slot, std::vector<std::uint8_t>&& spare);
  // A slot's image changed to `record`: its leading bytes, where kept, follow.
  void leading_follows(std::uint64_t slot, const std::uint8_t* record, std::size_t length);

  struct Start {
    std::uint64_t slot;
    std::size_t length;
    std::uint8_t bytes[kStartBytes];
  };
  void forget_start(std::uint64_t slot);

  std::vector<Entry> entries_;
  std::vector<Start> starts_;  // oldest first
  std::vector<std::uint64_t> free_;  // oldest first
  std::uint64_t clock_ = 0;
  std::unordered_map<std::uint64_t, Leading> leading_;
};

}  // namespace kestrilo::indexed
