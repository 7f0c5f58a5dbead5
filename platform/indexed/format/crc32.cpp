// CRC-32 (crc32.h).
//
// The folding form keeps four 128-bit lanes of the message and moves each on
// by 64 bytes with two carry-less multiplications (by x^(512+32) and
// x^(512-32) modulo the polynomial, bit-reflected), then folds the four into
// one, that one over the 16-byte blocks left, and reduces the 128 bits to
// the 32-bit register (the Barrett step). Bytes past the last whole 16 go
// through the tables. The constants are those of the reflected polynomial;
// the tests hold the result to the table form's for every length up to a
// few blocks and for unaligned starts.
#include "platform/indexed/format/crc32.h"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define KESTRILO_CRC32_FOLDS 1
#include <immintrin.h>
#endif

namespace kestrilo::indexed {

namespace {

#if defined(KESTRILO_CRC32_FOLDS)

// Below this the tables are as quick as setting the lanes up.
constexpr std::size_t kShortest = 64;

#define KESTRILO_FOLDING __attribute__((target("pclmul,sse4.1")))

KESTRILO_FOLDING inline __m128i load(const std::uint8_t* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// Lane `x` moved on by the distance of `k`, joined with the bytes `next` there.
KESTRILO_FOLDING inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00)), next);
}

// `length` >= 64, a multiple of 16.
KESTRILO_FOLDING std::uint32_t fold_run(std::uint32_t crc, const std::uint8_t* p, std::size_t length) {
  alignas(16) static const std::uint64_t k1k2[2] = {0x0154442bd4ull, 0x01c6e41596ull};
  alignas(16) static const std::uint64_t k3k4[2] = {0x01751997d0ull, 0x00ccaa009eull};
  alignas(16) static const std::uint64_t k5k0[2] = {0x0163cd6124ull, 0};
  alignas(16) static const std::uint64_t poly[2] = {0x01db710641ull, 0x01f7011641ull};

  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
  p += 64;
  length -= 64;
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
  for (; length >= 64; p += 64, length -= 64) {
    x1 = fold(x1, k, load(p));
    x2 = fold(x2, k, load(p + 16));
    x3 = fold(x3, k, load(p + 32));
    x4 = fold(x4, k, load(p + 48));
  }
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  x1 = fold(x1, k, x2);
  x1 = fold(x1, k, x3);
  x1 = fold(x1, k, x4);
  for (; length >= 16; p += 16, length -= 16) x1 = fold(x1, k, load(p));

  // 128 bits to 64.
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  x2 = _mm_clmulepi64_si128(x1, k, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
  k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x00), x2);
  // Barrett reduction to 32 bits.
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  x2 = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x10), low32);
  x2 = _mm_clmulepi64_si128(x2, k, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

#undef KESTRILO_FOLDING

bool has_folding() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

#endif

}  // namespace

bool crc32_folds_in_hardware() {
#if defined(KESTRILO_CRC32_FOLDS)
  static const bool yes = has_folding();
  return yes;
#else
  return false;
#endif
}

std::uint32_t crc32(const void* data, std::size_t length, std::uint32_t crc) {
#if defined(KESTRILO_CRC32_FOLDS)
  if (length >= kShortest && crc32_folds_in_hardware()) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    const std::size_t whole = length & ~std::size_t{15};
    const std::uint32_t reg = fold_run(~crc, p, whole);
    return ~detail::crc_run(detail::kCrcTables, reg, p + whole, length - whole);
  }
#endif
  return crc32_portable(data, length, crc);
}

}  // namespace kestrilo::indexed
