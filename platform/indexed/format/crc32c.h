// CRC-32C (the Castagnoli polynomial, reflected 0x82F63B78) for the record
// sums beside a pair (slot_sums.h). x86 processors with SSE 4.2 compute it
// with their crc32 instruction, which the first call finds out at run time;
// elsewhere eight table lookups per eight bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace kestrilo::indexed {

std::uint32_t crc32c(const void* data, std::size_t length);
// `crc`: the value of the bytes before these, to go on from (crc32c(a+b) ==
// crc32c(b, crc32c(a))).
std::uint32_t crc32c(const void* data, std::size_t length, std::uint32_t crc);
// The value of the bytes before (`crc`) followed by `length` bytes whose own
// value is `sum_of_bytes`, without the bytes: what a record's sum, known
// already, costs to chain on (a few table lookups). Only for lengths below
// kCrc32cExtendable (0 otherwise: the bytes must then be summed).
inline constexpr std::size_t kCrc32cExtendable = std::size_t{1} << 20;
std::uint32_t crc32c_extend(std::uint32_t crc, std::uint32_t sum_of_bytes, std::size_t length);

// The sum of `after` from the sum of `before`, of the same length, where the
// two differ only inside `runs` ([from, to), within the length): the cost is
// that of the runs' bytes, not of the whole.
std::uint32_t crc32c_changed(std::uint32_t sum_before, const std::uint8_t* before, const std::uint8_t* after,
                             std::size_t length, std::span<const std::pair<std::size_t, std::size_t>> runs);

// The portable form, whatever the processor offers (tests compare the two).
std::uint32_t crc32c_portable(const void* data, std::size_t length);
// Whether crc32c() uses the processor's instruction.
bool crc32c_in_hardware();

}  // namespace kestrilo::indexed
