// The key definition block: the description of a new indexed file's keys
// that the FCD points to.
//
//   0   2  total length of the block
//   2   1  0x02
//   6   2  number of keys
//  14      one 16-byte entry per key:
//            0  2  component count
//            2  2  offset of the key's first component from the block's start
//            4  1  key flags: 0x10 prime key, 0x40 duplicates allowed
//            5  1  key compression
//            6  2  0x00 0x20
//            8  8  zero
//          then the components, 10 bytes each:
//            0  2  flags (zero)
//            2  4  offset in the record
//            6  4  length
// All numbers are unsigned big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kestrilo::platform {

struct KeyComponent {
  std::uint32_t offset;
  std::uint32_t length;
  bool operator==(const KeyComponent&) const = default;
};

struct KeyDefinition {
  std::vector<KeyComponent> components;
  bool prime = false;
  bool duplicates = false;
  std::uint8_t compression = 0;
  std::uint32_t length() const {
    std::uint32_t n = 0;
    for (const auto& c : components) n += c.length;
    return n;
  }
  bool operator==(const KeyDefinition&) const = default;
};

namespace keyblock {
inline constexpr std::size_t kHeaderSize = 14;
inline constexpr std::size_t kEntrySize = 16;
inline constexpr std::size_t kComponentSize = 10;
inline constexpr std::uint8_t kFlagPrime = 0x10;
inline constexpr std::uint8_t kFlagDuplicates = 0x40;
}  // namespace keyblock

std::vector<std::uint8_t> build_key_definition_block(std::span<const KeyDefinition> keys);

// Reads a block back; nullopt when it is malformed (lengths or offsets out
// of range, no key, a component of length 0).
std::optional<std::vector<KeyDefinition>> parse_key_definition_block(const std::uint8_t* block);

}  // namespace kestrilo::platform
