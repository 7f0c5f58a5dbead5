// CRC-32C (crc32c.h).
//
// The hardware form runs three streams side by side over blocks of 4096
// bytes (the instruction takes three cycles but starts one every cycle) and
// joins them: the register after a block B that follows A is the register
// after A moved on by |B| zero bytes, xor the register of B alone started
// at 0. Moving a register on by 4096 zero bytes is linear, so it is four
// table lookups, the tables made once from the one-byte step.
#include "platform/indexed/format/crc32c.h"

#include <array>
#include <cstring>

#include "platform/indexed/format/crc32.h"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define KESTRILO_CRC32C_X86 1
#include <nmmintrin.h>
#endif

namespace kestrilo::indexed {

namespace {

constexpr std::uint32_t kPolynomial = 0x82F63B78u;

constexpr detail::CrcTables kTables = detail::make_crc_tables(kPolynomial);

// The register moved on over `length` bytes (no inversion at either end).
std::uint32_t portable_run(std::uint32_t crc, const std::uint8_t* p, std::size_t length) {
  return detail::crc_run(kTables, crc, p, length);
}

// A linear map of 32-bit registers, as the images of the 32 single bits.
using Map = std::array<std::uint32_t, 32>;

std::uint32_t apply(const Map& m, std::uint32_t v) {
  std::uint32_t out = 0;
  for (int bit = 0; v != 0; ++bit, v >>= 1)
    if (v & 1) out ^= m[static_cast<std::size_t>(bit)];
  return out;
}

Map compose(const Map& first, const Map& then) {
  Map out{};
  for (std::size_t bit = 0; bit < 32; ++bit) out[bit] = apply(then, first[bit]);
  return out;
}

// The register moved on by one zero byte.
Map one_zero_byte() {
  Map m{};
  for (std::size_t bit = 0; bit < 32; ++bit) m[bit] = portable_run(1u << bit, reinterpret_cast<const std::uint8_t*>("\0"), 1);
  return m;
}

// Moving a register on by any number of zero bytes below 2^kShiftLevels: for
// each power of two, the move as four byte-wise tables (made once, 80 KiB).
constexpr std::size_t kShiftLevels = 20;
struct ZeroShifts {
  std::array<std::array<std::array<std::uint32_t, 256>, 4>, kShiftLevels> t{};
  ZeroShifts() {
    Map step = one_zero_byte();
    for (std::size_t level = 0; level < kShiftLevels; ++level) {
      for (std::size_t b = 0; b < 4; ++b)
        for (std::uint32_t v = 0; v < 256; ++v) t[level][b][v] = apply(step, v << (8 * b));
      step = compose(step, step);
    }
  }
  std::uint32_t operator()(std::uint32_t c, std::size_t zeros) const {
    for (std::size_t level = 0; zeros != 0 && c != 0; ++level, zeros >>= 1) {
      if ((zeros & 1) == 0) continue;
      const auto& m = t[level];
      c = m[0][c & 0xFF] ^ m[1][(c >> 8) & 0xFF] ^ m[2][(c >> 16) & 0xFF] ^ m[3][c >> 24];
    }
    return c;
  }
};

// The register from 0 over the bytes a[i] ^ b[i].
std::uint32_t portable_xor_run(const std::uint8_t* a, const std::uint8_t* b, std::size_t length) {
  std::uint32_t crc = 0;
  for (std::size_t i = 0; i < length; ++i) crc = kTables[0][(crc ^ a[i] ^ b[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

#if defined(KESTRILO_CRC32C_X86)

constexpr std::size_t kBlock = 4096;

// Moving a register on by kBlock zero bytes, as four byte-wise tables.
struct Shift {
  std::array<std::array<std::uint32_t, 256>, 4> t{};
  Shift() {
    Map step = one_zero_byte();
    Map total{};
    for (std::size_t bit = 0; bit < 32; ++bit) total[bit] = 1u << bit;
    for (std::size_t n = kBlock; n != 0; n >>= 1) {
      if (n & 1) total = compose(total, step);
      step = compose(step, step);
    }
    for (std::size_t b = 0; b < 4; ++b)
      for (std::uint32_t v = 0; v < 256; ++v) t[b][v] = apply(total, v << (8 * b));
  }
  std::uint32_t operator()(std::uint32_t c) const {
    return t[0][c & 0xFF] ^ t[1][(c >> 8) & 0xFF] ^ t[2][(c >> 16) & 0xFF] ^ t[3][c >> 24];
  }
};

__attribute__((target("sse4.2"))) std::uint32_t hw_run(std::uint32_t crc, const std::uint8_t* p, std::size_t length) {
#if defined(__x86_64__)
  std::uint64_t c = crc;
  for (; length >= 8; p += 8, length -= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    c = _mm_crc32_u64(c, v);
  }
  crc = static_cast<std::uint32_t>(c);
#endif
  for (; length >= 4; p += 4, length -= 4) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    crc = _mm_crc32_u32(crc, v);
  }
  for (; length > 0; ++p, --length) crc = _mm_crc32_u8(crc, *p);
  return crc;
}

__attribute__((target("sse4.2"))) std::uint32_t hw_three_blocks(std::uint32_t crc, const std::uint8_t* p) {
  std::uint32_t a = crc, b = 0, c = 0;
  const std::uint8_t* pb = p + kBlock;
  const std::uint8_t* pc = p + 2 * kBlock;
#if defined(__x86_64__)
  std::uint64_t a64 = a, b64 = 0, c64 = 0;
  for (std::size_t i = 0; i < kBlock; i += 8) {
    std::uint64_t va, vb, vc;
    std::memcpy(&va, p + i, 8);
    std::memcpy(&vb, pb + i, 8);
    std::memcpy(&vc, pc + i, 8);
    a64 = _mm_crc32_u64(a64, va);
    b64 = _mm_crc32_u64(b64, vb);
    c64 = _mm_crc32_u64(c64, vc);
  }
  a = static_cast<std::uint32_t>(a64);
  b = static_cast<std::uint32_t>(b64);
  c = static_cast<std::uint32_t>(c64);
#else
  for (std::size_t i = 0; i < kBlock; i += 4) {
    std::uint32_t va, vb, vc;
    std::memcpy(&va, p + i, 4);
    std::memcpy(&vb, pb + i, 4);
    std::memcpy(&vc, pc + i, 4);
    a = _mm_crc32_u32(a, va);
    b = _mm_crc32_u32(b, vb);
    c = _mm_crc32_u32(c, vc);
  }
#endif
  static const Shift shift;
  return shift(shift(a) ^ b) ^ c;
}

std::uint32_t hardware(const void* data, std::size_t length, std::uint32_t from = 0) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint32_t crc = ~from;
  for (; length >= 3 * kBlock; p += 3 * kBlock, length -= 3 * kBlock) crc = hw_three_blocks(crc, p);
  return ~hw_run(crc, p, length);
}

__attribute__((target("sse4.2"))) std::uint32_t hw_xor_run(const std::uint8_t* a, const std::uint8_t* b,
                                                           std::size_t length) {
  std::uint32_t crc = 0;
#if defined(__x86_64__)
  std::uint64_t c = 0;
  for (; length >= 8; a += 8, b += 8, length -= 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    c = _mm_crc32_u64(c, x ^ y);
  }
  crc = static_cast<std::uint32_t>(c);
#endif
  for (; length >= 4; a += 4, b += 4, length -= 4) {
    std::uint32_t x, y;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    crc = _mm_crc32_u32(crc, x ^ y);
  }
  for (; length > 0; ++a, ++b, --length) crc = _mm_crc32_u8(crc, static_cast<std::uint8_t>(*a ^ *b));
  return crc;
}

bool has_sse42() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2");
}

#endif

}  // namespace

std::uint32_t crc32c_portable(const void* data, std::size_t length) {
  return ~portable_run(~0u, static_cast<const std::uint8_t*>(data), length);
}

bool crc32c_in_hardware() {
#if defined(KESTRILO_CRC32C_X86)
  static const bool yes = has_sse42();
  return yes;
#else
  return false;
#endif
}

std::uint32_t crc32c(const void* data, std::size_t length) {
#if defined(KESTRILO_CRC32C_X86)
  if (crc32c_in_hardware()) return hardware(data, length);
#endif
  return crc32c_portable(data, length);
}

std::uint32_t crc32c(const void* data, std::size_t length, std::uint32_t crc) {
#if defined(KESTRILO_CRC32C_X86)
  if (crc32c_in_hardware()) return hardware(data, length, crc);
#endif
  return ~portable_run(~crc, static_cast<const std::uint8_t*>(data), length);
}

// The register over (before, bytes) is the one over before moved on by the
// bytes' length in zeros, xor the one over the bytes from 0; with the
// inversions at both ends that leaves the value before, moved on, xor the
// bytes' own value.
std::uint32_t crc32c_extend(std::uint32_t crc, std::uint32_t sum_of_bytes, std::size_t length) {
  static_assert(kCrc32cExtendable == std::size_t{1} << kShiftLevels);
  if (length >= kCrc32cExtendable) return 0;  // beyond the tables: the caller sums the bytes
  static const ZeroShifts shift;
  return shift(crc, length) ^ sum_of_bytes;
}

// Both sums hold the message's bits the same way: the sum of `after` is the
// sum of `before` xor the register from 0 over before ^ after (zero outside
// the runs), and a run's part of that is its own register moved on by the
// zero bytes that follow it.
std::uint32_t crc32c_changed(std::uint32_t sum_before, const std::uint8_t* before, const std::uint8_t* after,
                             std::size_t length, std::span<const std::pair<std::size_t, std::size_t>> runs) {
  if (length >= (std::size_t{1} << kShiftLevels)) return crc32c(after, length);
  static const ZeroShifts shift;
  std::uint32_t sum = sum_before;
  for (const auto& [from, to] : runs) {
    std::uint32_t part = 0;
#if defined(KESTRILO_CRC32C_X86)
    if (crc32c_in_hardware()) {
      part = hw_xor_run(before + from, after + from, to - from);
    } else {
      part = portable_xor_run(before + from, after + from, to - from);
    }
#else
    part = portable_xor_run(before + from, after + from, to - from);
#endif
    sum ^= shift(part, length - to);
  }
  return sum;
}

}  // namespace kestrilo::indexed
