// CRC-32 of the journal and the attribute check value: the folding form
// gives what the table form gives, for every length and start. CRC-32C
// going on from the bytes before, and chained on a value known already.
#include "platform/indexed/format/crc32.h"
#include "platform/indexed/format/crc32c.h"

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

// The redo log's frames go on from the frame before, and a frame holding a
// whole record chains on the record's sum instead of its bytes: both give
// the value of the bytes back to back, for any split and length.
TEST(Crc32c, GoesOnFromTheBytesBeforeAndChainsOnAKnownValueAsOnTheBytes) {
  std::mt19937 gen(20270103);
  std::vector<std::uint8_t> data(3 * 25128 + 16);
  for (auto& b : data) b = static_cast<std::uint8_t>(gen());
  struct Case {
    std::size_t split, length;
  };
  const Case cases[] = {{0, 0},       {0, 25123},   {28, 0},        {28, 1},         {28, 25123},
                        {5, 3 * 4096}, {7, 3 * 4096 + 5}, {1000, 9000}, {32, 2 * 25128}, {3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "split " << c.split << ", length " << c.length);
    const std::uint8_t* before = data.data();
    const std::uint8_t* bytes = data.data() + c.split;
    const std::uint32_t whole = crc32c_portable(data.data(), c.split + c.length);
    const std::uint32_t first = crc32c(before, c.split);
    EXPECT_EQ(crc32c(bytes, c.length, first), whole);
    EXPECT_EQ(crc32c_extend(first, crc32c(bytes, c.length), c.length), whole);
    // Chained on the value before from any start, not only the bytes' own.
    EXPECT_EQ(crc32c_extend(0xDEADBEEFu, crc32c(bytes, c.length), c.length), crc32c(bytes, c.length, 0xDEADBEEFu));
  }
}

}  // namespace
}  // namespace kestrilo::indexed
