// Accessors for fixed-layout records held as byte buffers.
//
// Every record of the system (parameter record, FCD, state record, file
// headers, index nodes) is a plain byte buffer with named offsets. These
// helpers read and write the field forms that occur: space-filled text,
// display digits, little-endian numbers of the caller's process and the
// big-endian numbers of the FCD and the indexed files.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kestrilo::bytes {

// A field: where it starts and how long it is.
struct Field {
  std::size_t offset;
  std::size_t length;
  constexpr std::size_t end() const { return offset + length; }
};

// True when `fields`, in order, cover [0, total) without gap or overlap: the
// compile-time check that a record's table of fields is its whole layout.
template <std::size_t N>
constexpr bool tiles(const Field (&fields)[N], std::size_t total) {
  std::size_t next = 0;
  for (const Field& f : fields) {
    if (f.offset != next || f.length == 0) return false;
    next = f.end();
  }
  return next == total;
}

inline std::uint8_t* at(void* base, std::size_t offset) {
  return static_cast<std::uint8_t*>(base) + offset;
}
inline const std::uint8_t* at(const void* base, std::size_t offset) {
  return static_cast<const std::uint8_t*>(base) + offset;
}

// --- text ------------------------------------------------------------------

// Stores text left-aligned, cut at the field's end, space-filled.
inline void put_text(void* base, Field f, std::string_view text) {
  std::uint8_t* p = at(base, f.offset);
  std::size_t n = std::min(text.size(), f.length);
  if (n != 0) std::memcpy(p, text.data(), n);  // an empty view may have no data pointer
  std::memset(p + n, ' ', f.length - n);
}

inline void fill(void* base, Field f, std::uint8_t value) {
  std::memset(at(base, f.offset), value, f.length);
}

inline std::string_view text(const void* base, Field f) {
  return {reinterpret_cast<const char*>(at(base, f.offset)), f.length};
}

// Compares a field with text padded by spaces to the field's length.
inline bool text_equals(const void* base, Field f, std::string_view expected) {
  if (expected.size() > f.length) return false;
  std::string_view actual = text(base, f);
  if (actual.substr(0, expected.size()) != expected) return false;
  for (std::size_t i = expected.size(); i < f.length; ++i)
    if (actual[i] != ' ') return false;
  return true;
}

inline void copy_field(void* dst, Field to, const void* src, Field from) {
  std::size_t n = std::min(to.length, from.length);
  std::memmove(at(dst, to.offset), at(src, from.offset), n);
  std::memset(at(dst, to.offset + n), ' ', to.length - n);
}

// --- display digits --------------------------------------------------------

// Writes the low-order f.length decimal digits of value, zero-filled.
inline void put_digits(void* base, Field f, std::uint64_t value) {
  std::uint8_t* p = at(base, f.offset);
  for (std::size_t i = f.length; i > 0; --i) {
    p[i - 1] = static_cast<std::uint8_t>('0' + value % 10);
    value /= 10;
  }
}

// The low-order `width` digits of value as text.
inline std::string digits(std::uint64_t value, std::size_t width) {
  std::string s(width, '0');
  for (std::size_t i = width; i > 0; --i) {
    s[i - 1] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return s;
}

inline bool all_digits(const void* base, Field f) {
  const std::uint8_t* p = at(base, f.offset);
  return std::all_of(p, p + f.length, [](std::uint8_t c) { return c >= '0' && c <= '9'; });
}

// Reads display digits; the caller checks all_digits first where it matters.
inline std::uint64_t get_digits(const void* base, Field f) {
  const std::uint8_t* p = at(base, f.offset);
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < f.length; ++i) v = v * 10 + static_cast<std::uint64_t>(p[i] - '0');
  return v;
}

// --- little-endian numbers (the caller's process) --------------------------

inline std::uint32_t get_le32(const void* base, std::size_t offset) {
  const std::uint8_t* p = at(base, offset);
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline void put_le32(void* base, std::size_t offset, std::uint32_t v) {
  std::uint8_t* p = at(base, offset);
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// --- big-endian numbers (FCD, key definition block, indexed files) ---------

inline std::uint64_t get_be(const void* base, std::size_t offset, std::size_t width) {
  const std::uint8_t* p = at(base, offset);
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = v << 8 | p[i];
  return v;
}

inline void put_be(void* base, std::size_t offset, std::size_t width, std::uint64_t v) {
  // The number is assembled first and copied in one go: byte-wise stores
  // into a freshly sized vector make GCC 12 at -O2 warn of a write past a
  // zero-size region.
  std::uint8_t big_endian[8];
  for (std::size_t i = sizeof big_endian; i > 0; --i) {
    big_endian[i - 1] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  std::uint8_t* p = at(base, offset);
  if (width > sizeof big_endian) {  // wider fields get leading zeros
    std::memset(p, 0, width - sizeof big_endian);
    p += width - sizeof big_endian;
    width = sizeof big_endian;
  }
  std::memcpy(p, big_endian + (sizeof big_endian - width), width);
}

inline std::uint16_t get_be16(const void* b, std::size_t o) { return static_cast<std::uint16_t>(get_be(b, o, 2)); }
inline std::uint32_t get_be32(const void* b, std::size_t o) { return static_cast<std::uint32_t>(get_be(b, o, 4)); }
inline std::uint64_t get_be64(const void* b, std::size_t o) { return get_be(b, o, 8); }
inline void put_be16(void* b, std::size_t o, std::uint16_t v) { put_be(b, o, 2, v); }
inline void put_be32(void* b, std::size_t o, std::uint32_t v) { put_be(b, o, 4, v); }
inline void put_be64(void* b, std::size_t o, std::uint64_t v) { put_be(b, o, 8, v); }

}  // namespace kestrilo::bytes
