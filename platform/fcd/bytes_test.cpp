/*
 * Checks the big-endian helpers two ways: against expected bytes, which pin the order in memory,
 * and by reading the numbers back.
 */
#include "platform/fcd/bytes.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrilo::bytes {
namespace {

TEST(BigEndian, WritesTheLowOrderBytesOfEachWidth) {
  struct Case {
    std::size_t width;
    std::uint64_t value;
    std::vector<std::uint8_t> stored;
  };
  const Case cases[] = {
      {1, 0x1FF, {0xFF}},
      {2, 25123, {0x62, 0x23}},
      {3, 0x0A0B0C0D, {0x0B, 0x0C, 0x0D}},
      {4, 0x01020304, {0x01, 0x02, 0x03, 0x04}},
      {6, 0x0000A1A2A3A4A5A6, {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}},
      {8, 0x0102030405060708, {1, 2, 3, 4, 5, 6, 7, 8}},
      {10, 0x0102030405060708, {0, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const auto& c : cases) {
    // One 0xEE guard byte lies on each side of the field, so a store that starts early or runs
    // long shows up.
    std::vector<std::uint8_t> buf(c.width + 2, 0xEE);
    put_be(buf.data(), 1, c.width, c.value);
    EXPECT_EQ(buf.front(), 0xEE) << c.width;
    EXPECT_EQ(buf.back(), 0xEE) << c.width;
    EXPECT_EQ(std::vector<std::uint8_t>(buf.begin() + 1, buf.end() - 1), c.stored) << c.width;
    if (c.width <= 8) {
      // Shifting a 64-bit one by 64 or more is undefined, so width 8 gets its own mask and width
      // 10 stays outside. Width 1 keeps 0xFF of 0x1FF.
      const std::uint64_t mask = c.width == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * c.width)) - 1;
      EXPECT_EQ(get_be(buf.data(), 1, c.width), c.value & mask) << c.width;
    }
  }
}

TEST(BigEndian, FixedWidthHelpersIntoAFreshVector) {
  std::vector<std::uint8_t> block(14, 0);
  put_be16(block.data(), 0, 218);
  put_be32(block.data(), 2, 0xDEADBEEF);
  put_be64(block.data(), 6, 0x1122334455667788);
  EXPECT_EQ(get_be16(block.data(), 0), 218);
  EXPECT_EQ(get_be32(block.data(), 2), 0xDEADBEEFu);
  EXPECT_EQ(get_be64(block.data(), 6), 0x1122334455667788u);
  // 218 is 0x00DA; a round trip alone would also pass if both directions swapped the bytes.
  EXPECT_EQ(block[0], 0x00);
  EXPECT_EQ(block[1], 0xDA);
}

}  // namespace
}  // namespace kestrilo::bytes
