// The key bytes of the record operations (indexed_file_changes.cpp,
// indexed_file_reads.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fcd/file_status.h"
#include "platform/indexed/format/check.h"
#include "platform/indexed/format/fault.h"
#include "platform/indexed/format/geometry.h"
#include "platform/indexed/format/layout.h"

namespace kestrilo::indexed {

// Key bytes a record operation gathers: in place for keys of the usual
// sizes, on the heap only past them, so that the operations of a request
// allocate nothing for their keys.
class KeyBytes {
 public:
  explicit KeyBytes(std::size_t size) : size_(size) {
    if (size > kInPlace) heap_.resize(size);
  }
  KeyBytes(const KeyBytes&) = delete;
  KeyBytes& operator=(const KeyBytes&) = delete;
  std::uint8_t* data() { return size_ > kInPlace ? heap_.data() : in_place_.data(); }
  const std::uint8_t* data() const { return size_ > kInPlace ? heap_.data() : in_place_.data(); }
  std::size_t size() const { return size_; }
  bool operator==(const KeyBytes& other) const {
    return size_ == other.size_ && std::memcmp(data(), other.data(), size_) == 0;
  }
  void copy_to(std::vector<std::uint8_t>& out) const { out.assign(data(), data() + size_); }

 private:
  static constexpr std::size_t kInPlace = 1024;
  std::array<std::uint8_t, kInPlace> in_place_;
  std::vector<std::uint8_t> heap_;
  std::size_t size_;
};

// Every key of one record, one after the other.
class RecordKeys {
 public:
  explicit RecordKeys(const Geometry& g) : bytes_(total_length(g)) {
    KESTRILO_CHECK(g.key_count() < starts_.size());
    std::size_t at = 0;
    for (std::size_t k = 0; k < g.key_count(); ++k) {
      starts_[k] = at;
      at += g.keys[k].length;
    }
    starts_[g.key_count()] = at;
  }
  void gather(const Geometry& g, std::size_t k, const std::uint8_t* record) { extract_key(g, k, record, at(k)); }
  std::uint8_t* at(std::size_t k) { return bytes_.data() + starts_[k]; }
  bool same(std::size_t k, const RecordKeys& other) const {
    return std::memcmp(bytes_.data() + starts_[k], other.bytes_.data() + starts_[k], starts_[k + 1] - starts_[k]) ==
           0;
  }

 private:
  static std::size_t total_length(const Geometry& g) {
    std::size_t total = 0;
    for (const KeyShape& k : g.keys) total += k.length;
    return total;
  }
  KeyBytes bytes_;
  std::array<std::size_t, 66> starts_{};  // a file has at most 64 keys
};

inline FileStatus key_differs(const Geometry& g, std::size_t key, std::uint64_t slot) {
  return damaged("key " + std::to_string(key) + ": the entry for " + slot_place(slot, g.slot_size) +
                 " holds other key bytes than its record");
}

}  // namespace kestrilo::indexed
