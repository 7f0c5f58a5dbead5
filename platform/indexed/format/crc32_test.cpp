// CRC-32 of the journal and the attribute check value: the folding form
// gives what the table form gives, for every length and start.
#include "platform/indexed/format/crc32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace kestrilo::indexed {
namespace {

TEST(Crc32, GivesTheCheckValuesOfThePolynomial) {
  struct Case {
    const char* text;
    std::size_t length;
    std::uint32_t crc;
  };
  const Case cases[] = {
      {"", 0, 0x00000000u},
      {"123456789", 9, 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 43, 0x414FA339u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crc32(c.text, c.length), c.crc) << c.text;
    EXPECT_EQ(crc32_portable(c.text, c.length), c.crc) << c.text;
  }
  // 64 bytes and more go through the folding form where the processor has it.
  const std::string long_text(1000, 'a');
  EXPECT_EQ(crc32(long_text.data(), long_text.size()), 0x9A38DA03u);  // as zlib's crc32 gives it
}

TEST(Crc32, TheFoldingFormAgreesWithTheTablesForEveryLengthAndStart) {
  std::mt19937 gen(20261224);
  std::vector<std::uint8_t> data(70000 + 16);
  for (auto& b : data) b = static_cast<std::uint8_t>(gen());
  for (std::size_t start = 0; start < 16; ++start)
    for (std::size_t length = 0; length <= 600; ++length)
      ASSERT_EQ(crc32(data.data() + start, length), crc32_portable(data.data() + start, length))
          << "start " << start << ", length " << length;
  for (std::size_t length : {4095u, 4096u, 25123u, 70000u})
    EXPECT_EQ(crc32(data.data() + 3, length), crc32_portable(data.data() + 3, length)) << length;
  // Going on from the value of the bytes before.
  for (std::size_t split : {0u, 1u, 63u, 64u, 200u, 1000u}) {
    const std::uint32_t first = crc32(data.data(), split);
    EXPECT_EQ(crc32(data.data() + split, 3000 - split, first), crc32_portable(data.data(), 3000)) << split;
  }
  RecordProperty("folding", crc32_folds_in_hardware() ? "yes" : "no");
}

}  // namespace
}  // namespace kestrilo::indexed
