// CRC-32 (the common reflected polynomial 0xEDB88320) for the undo journal
// and the attribute check value. x86 processors with carry-less
// multiplication fold 64 bytes at a time (crc32.cpp; the first call finds
// out at run time); elsewhere, and for the last bytes, eight table lookups
// per eight bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kestrilo::indexed {

namespace detail {
// Slice-by-8 tables of a reflected polynomial (shared with CRC-32C's
// portable form, crc32c.cpp).
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;
constexpr CrcTables make_crc_tables(std::uint32_t polynomial) {
  CrcTables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? polynomial ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (std::size_t s = 1; s < 8; ++s)
    for (std::uint32_t i = 0; i < 256; ++i) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  return t;
}
inline constexpr CrcTables kCrcTables = make_crc_tables(0xEDB88320u);

// The register moved on over `length` bytes (no inversion at either end).
inline std::uint32_t crc_run(const CrcTables& t, std::uint32_t crc, const std::uint8_t* p, std::size_t length) {
  while (length >= 8) {
    const std::uint32_t lo = crc ^ (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                                    std::uint32_t{p[3]} << 24);
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
          t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    length -= 8;
  }
  while (length-- > 0) crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return crc;
}
}  // namespace detail

// `crc`: the value of the bytes before these, to go on from.
std::uint32_t crc32(const void* data, std::size_t length, std::uint32_t crc = 0);

// The table form, whatever the processor offers (tests compare the two).
inline std::uint32_t crc32_portable(const void* data, std::size_t length, std::uint32_t crc = 0) {
  return ~detail::crc_run(detail::kCrcTables, ~crc, static_cast<const std::uint8_t*>(data), length);
}
// Whether crc32() folds with the processor's carry-less multiplication.
bool crc32_folds_in_hardware();

}  // namespace kestrilo::indexed
