/*
 * Checks the key definition block in three ways: byte by byte against the expected layout, by
 * building and parsing it back, and by damaging one field at a time. All three start from the same
 * four keys, so the sizes and offsets expected in the tests follow from that list.
 */
#include "platform/fcd/key_definition.h"

#include <gtest/gtest.h>

#include "platform/fcd/bytes.h"

namespace kestrilo::platform {
namespace {

// The keys have 1, 4, 3 and 6 components, so a wrong running offset shows from the second key on.
// The first is prime, and none admits duplicates.
const std::vector<KeyDefinition>& state_keys() {
  static const std::vector<KeyDefinition> keys = {
      {{{0, 65}}, true},
      {{{42, 1}, {43, 20}, {36, 6}, {0, 36}}},
      {{{81, 8}, {0, 36}, {36, 6}}},
      {{{42, 1}, {43, 20}, {63, 1}, {64, 1}, {36, 6}, {0, 36}}},
  };
  return keys;
}

TEST(KeyDefinitionBlock, StateFileKeysLayout) {
  const auto block = build_key_definition_block(state_keys());
  // 14 for the header, 4 * 16 for the entries and 14 * 10 for the components make 218.
  ASSERT_EQ(block.size(), 218u);
  EXPECT_EQ(bytes::get_be16(block.data(), 0), 218);
  EXPECT_EQ(block[2], 0x02);
  EXPECT_EQ(bytes::get_be16(block.data(), 6), 4);
  const std::size_t first_component = 14 + 4 * 16;
  const std::size_t counts[] = {1, 4, 3, 6};
  std::size_t at = first_component;
  for (std::size_t k = 0; k < 4; ++k) {
    const std::uint8_t* e = block.data() + 14 + k * 16;
    EXPECT_EQ(bytes::get_be16(e, 0), counts[k]) << k;
    EXPECT_EQ(bytes::get_be16(e, 2), at) << k;
    EXPECT_EQ(e[4], k == 0 ? 0x10 : 0x00) << k;
    EXPECT_EQ(e[6], 0x00);
    EXPECT_EQ(e[7], 0x20);
    at += counts[k] * 10;
  }
  // Key 2's first component: the updated date at offset 81, 8 bytes.
  const std::uint8_t* c = block.data() + first_component + (1 + 4) * 10;
  EXPECT_EQ(bytes::get_be32(c, 2), 81u);
  EXPECT_EQ(bytes::get_be32(c, 6), 8u);
  EXPECT_EQ(at, 218u);
}

TEST(KeyDefinitionBlock, RoundTrips) {
  const auto block = build_key_definition_block(state_keys());
  const auto parsed = parse_key_definition_block(block.data());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, state_keys());
  EXPECT_EQ((*parsed)[0].length(), 65u);
  // 1 + 20 + 1 + 1 + 6 + 36 = 65, summed over six components.
  EXPECT_EQ((*parsed)[3].length(), 65u);
}

// Each case changes one field in its own copy of a good block, so a refusal can only come from
// that field.
TEST(KeyDefinitionBlock, MalformedBlocksAreRefused) {
  const auto good = build_key_definition_block(state_keys());
  EXPECT_FALSE(parse_key_definition_block(nullptr).has_value());
  auto no_keys = good;
  bytes::put_be16(no_keys.data(), 6, 0);
  EXPECT_FALSE(parse_key_definition_block(no_keys.data()).has_value());
  auto short_total = good;
  // 40 is less than the 78 bytes that the header and four entries take.
  bytes::put_be16(short_total.data(), 0, 40);
  EXPECT_FALSE(parse_key_definition_block(short_total.data()).has_value());
  auto component_outside = good;
  bytes::put_be16(component_outside.data(), 14 + 3 * 16 + 2, 210);  // six components from 210 pass the end
  EXPECT_FALSE(parse_key_definition_block(component_outside.data()).has_value());
  auto zero_length = good;
  // The first component starts at 78 and its length field 6 bytes further on.
  bytes::put_be32(zero_length.data(), 14 + 4 * 16 + 6, 0);
  EXPECT_FALSE(parse_key_definition_block(zero_length.data()).has_value());
}

}  // namespace
}  // namespace kestrilo::platform
