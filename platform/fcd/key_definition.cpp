/*
 * Converts a list of key definitions into one flat byte block and back. The builder computes the
 * size first, then fills the entry table and the components in a single pass. The reader checks
 * the table and each component range against the total that the block itself states, and gives up
 * at the first value that does not fit.
 */
#include "platform/fcd/key_definition.h"

#include "platform/fcd/bytes.h"

namespace kestrilo::platform {

using namespace bytes;

std::vector<std::uint8_t> build_key_definition_block(std::span<const KeyDefinition> keys) {
  std::size_t components = 0;
  for (const auto& k : keys) components += k.components.size();
  const std::size_t total =
      keyblock::kHeaderSize + keys.size() * keyblock::kEntrySize + components * keyblock::kComponentSize;
  // Zero filling supplies the bytes that nothing below writes, such as the component flags and the
  // last eight bytes of each entry.
  std::vector<std::uint8_t> block(total, 0);
  put_be16(block.data(), 0, static_cast<std::uint16_t>(total));
  block[2] = 0x02;
  put_be16(block.data(), 6, static_cast<std::uint16_t>(keys.size()));
  // Components follow the whole entry table, for 4 keys at 14 + 4 * 16 = 78, and comp_at runs on
  // from key to key.
  std::size_t comp_at = keyblock::kHeaderSize + keys.size() * keyblock::kEntrySize;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    std::uint8_t* entry = block.data() + keyblock::kHeaderSize + k * keyblock::kEntrySize;
    put_be16(entry, 0, static_cast<std::uint16_t>(keys[k].components.size()));
    put_be16(entry, 2, static_cast<std::uint16_t>(comp_at));
    entry[4] = static_cast<std::uint8_t>((keys[k].prime ? keyblock::kFlagPrime : 0) |
                                         (keys[k].duplicates ? keyblock::kFlagDuplicates : 0));
    entry[5] = keys[k].compression;
    entry[6] = 0x00;
    entry[7] = 0x20;
    for (const auto& c : keys[k].components) {
      put_be32(block.data(), comp_at + 2, c.offset);
      put_be32(block.data(), comp_at + 6, c.length);
      comp_at += keyblock::kComponentSize;
    }
  }
  return block;
}

std::optional<std::vector<KeyDefinition>> parse_key_definition_block(const std::uint8_t* block) {
  if (block == nullptr) return std::nullopt;
  // No size is passed in, so the caller must make sure that the memory really reaches as far as
  // this total.
  const std::size_t total = get_be16(block, 0);
  const std::size_t count = get_be16(block, 6);
  if (count == 0 || total < keyblock::kHeaderSize + count * keyblock::kEntrySize) return std::nullopt;
  std::vector<KeyDefinition> keys(count);
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint8_t* entry = block + keyblock::kHeaderSize + k * keyblock::kEntrySize;
    const std::size_t ncomp = get_be16(entry, 0);
    const std::size_t first = get_be16(entry, 2);
    // Both numbers come from 16-bit fields, so the sum cannot overflow before it is compared.
    if (ncomp == 0 || first + ncomp * keyblock::kComponentSize > total) return std::nullopt;
    keys[k].prime = (entry[4] & keyblock::kFlagPrime) != 0;
    keys[k].duplicates = (entry[4] & keyblock::kFlagDuplicates) != 0;
    keys[k].compression = entry[5];
    for (std::size_t c = 0; c < ncomp; ++c) {
      const std::uint8_t* comp = block + first + c * keyblock::kComponentSize;
      KeyComponent kc{get_be32(comp, 2), get_be32(comp, 6)};
      if (kc.length == 0) return std::nullopt;
      keys[k].components.push_back(kc);
    }
  }
  return keys;
}

}  // namespace kestrilo::platform
