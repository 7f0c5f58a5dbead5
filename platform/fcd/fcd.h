// The file control block (FCD): one 140-byte area per file.
//
// Numbers inside the FCD are unsigned big-endian. The block carries three
// addresses (record area, file name, key definition block). The FCD never
// leaves the library, so on every build the addresses are carried as native
// pointers in the Fcd object beside the bytes; a 32-bit build also mirrors
// them into the 4-byte fields at offsets 56, 60 and 64 (native byte order),
// where a 64-bit pointer would not fit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/fcd/bytes.h"
#include "platform/fcd/file_status.h"

namespace kestrilo::platform {

namespace fcd {
inline constexpr std::size_t kSize = 140;

inline constexpr std::size_t kStatus = 0;             // 2 bytes, out
inline constexpr std::size_t kOrganisation = 5;       // 1 byte
inline constexpr std::size_t kAccessMode = 6;         // 1 byte
inline constexpr std::size_t kOpenMode = 7;           // 1 byte
inline constexpr std::size_t kNameAreaSize = 11;      // 2 bytes
inline constexpr std::size_t kLockMode = 24;          // 1 byte, stored before every open
inline constexpr std::size_t kPreset33 = 33;          // 1 byte, 0x80
inline constexpr std::size_t kMaxRecordLength = 38;   // 2 bytes
inline constexpr std::size_t kCurRecordLength = 48;   // 2 bytes, set by reads
inline constexpr std::size_t kMinRecordLength = 50;   // 2 bytes
inline constexpr std::size_t kKeyNumber = 52;         // 2 bytes, 0 = prime
inline constexpr std::size_t kKeyLength = 54;         // 2 bytes, leading key bytes compared by start
inline constexpr std::size_t kRecordAddress = 56;     // 4 bytes (mirror on 32-bit builds)
inline constexpr std::size_t kNameAddress = 60;       // 4 bytes (mirror on 32-bit builds)
inline constexpr std::size_t kKeyBlockAddress = 64;   // 4 bytes (mirror on 32-bit builds)
inline constexpr std::size_t kPreset89 = 89;          // 1 byte, 0x01
inline constexpr std::size_t kIndexSizeSelector = 90; // low three bits: index node size selector
inline constexpr std::size_t kOpenControl = 91;       // 1 byte, stored as 0 before every open
inline constexpr std::size_t kPreset94 = 94;          // 1 byte, 0x10
inline constexpr std::size_t kPreset101 = 101;        // 1 byte, 0x28
// The library's own extension, never set by a host (zero there): read next
// and read previous of an indexed file copy only this many leading bytes of
// the record into the record area, the rest of the area left as it was; 0
// copies the whole record. A handler that does not know it copies the
// whole record, which serves the caller as well.
inline constexpr std::size_t kReadLeading = 120;      // 2 bytes
// The library's own extension, never set by a host (zero there): nonzero
// when the caller runs its request again from its start if the close
// answers kRunAgain. A handler may then answer reads from what its process
// last saw of the file and check at the close that nothing changed since;
// a handler that does not know it never answers kRunAgain.
inline constexpr std::size_t kMayRunAgain = 122;      // 1 byte
// The close's answer when the request's reads rested on records that
// another client changed meanwhile: nothing of the request was changed.
// Only a caller that set kMayRunAgain is ever given it.
inline constexpr FileStatus kRunAgain = status9(210);
// The library's own run read, also never set by a host: a read next of
// leading bytes (kReadLeading not 0) with kReadRun above 1 and a run area
// (Fcd::set_run_area, room for kReadRun times kReadLeading bytes) may hand
// back up to kReadRun records in one call, each as a read next of its
// leading bytes would read it, their leading bytes one after the other in
// the run area; kReadRunDelivered says how many, and the record area and
// position are as after the last of them. The first is read as any read
// next; when its status is not "00" that is the answer and none is
// delivered. The run ends before any record that a read next would not
// answer with "00" (the next call answers it), and, with kReadRunSameKey
// not 0, before the first record whose first kReadRunSameKey bytes of the
// key of reference differ from those of the key in the record area at the
// call. A handler that does not know runs reads one record and leaves
// kReadRunDelivered 0 (the caller zeroes it), the record in the record area.
inline constexpr std::size_t kReadRun = 124;            // 2 bytes
inline constexpr std::size_t kReadRunDelivered = 126;   // 2 bytes, out
inline constexpr std::size_t kReadRunSameKey = 128;     // 2 bytes

// Organisation values.
inline constexpr std::uint8_t kLineSequential = 0;
inline constexpr std::uint8_t kIndexed = 2;

// Open mode values: 0x80 while closed; the handler stores the mode it opened with.
inline constexpr std::uint8_t kClosed = 0x80;
inline constexpr std::uint8_t kOpenInput = 0x00;
inline constexpr std::uint8_t kOpenInputOutput = 0x02;
}  // namespace fcd

// Operation codes: two bytes, the first always 0xfa.
struct OpCode {
  std::uint8_t hi;
  std::uint8_t lo;
  constexpr bool operator==(const OpCode&) const = default;
};

namespace op {
inline constexpr OpCode kOpenInput{0xfa, 0x00};
inline constexpr OpCode kOpenInputOutput{0xfa, 0x02};
inline constexpr OpCode kClose{0xfa, 0x80};
inline constexpr OpCode kWrite{0xfa, 0xf3};
inline constexpr OpCode kRewrite{0xfa, 0xf4};
inline constexpr OpCode kReadNext{0xfa, 0xf5};
inline constexpr OpCode kReadKeyed{0xfa, 0xf6};
inline constexpr OpCode kDelete{0xfa, 0xf7};
inline constexpr OpCode kReadPrevious{0xfa, 0xf9};
inline constexpr OpCode kStartNotLess{0xfa, 0xeb};
inline constexpr OpCode kStartLess{0xfa, 0xfe};
}  // namespace op

class IndexedHandle;  // the indexed organisation's per-open state (platform/indexed)
class LineReader;     // the line-sequential organisation's per-open state
class PostgresHandle; // the indexed organisation's per-open state on PostgreSQL (platform/postgres)

class Fcd {
 public:
  Fcd() { bytes_.fill(0); bytes_[fcd::kOpenMode] = fcd::kClosed; }
  ~Fcd();
  Fcd(const Fcd&) = delete;
  Fcd& operator=(const Fcd&) = delete;

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }

  FileStatus file_status() const { return {bytes_[0], bytes_[1]}; }
  void set_status(FileStatus s) { bytes_[0] = s.first; bytes_[1] = s.second; }

  std::uint8_t byte(std::size_t offset) const { return bytes_[offset]; }
  void set_byte(std::size_t offset, std::uint8_t v) { bytes_[offset] = v; }
  std::uint16_t be16(std::size_t offset) const { return bytes::get_be16(bytes_.data(), offset); }
  void set_be16(std::size_t offset, std::uint16_t v) { bytes::put_be16(bytes_.data(), offset, v); }

  bool is_open() const { return bytes_[fcd::kOpenMode] != fcd::kClosed; }

  std::uint8_t* record_area() const { return record_; }
  char* file_name() const { return name_; }
  const std::uint8_t* key_block() const { return key_block_; }
  // The run read's area (fcd::kReadRun); never mirrored into the bytes.
  std::uint8_t* run_area() const { return run_area_; }
  void set_run_area(std::uint8_t* p) { run_area_ = p; }
  void set_record_area(std::uint8_t* p) { record_ = p; mirror(fcd::kRecordAddress, p); }
  void set_file_name(char* p) { name_ = p; mirror(fcd::kNameAddress, p); }
  void set_key_block(const std::uint8_t* p) { key_block_ = p; mirror(fcd::kKeyBlockAddress, p); }

  // Per-open state of the organisation that opened the file; owned here so
  // that closing or destroying the FCD releases it.
  IndexedHandle* indexed = nullptr;
  LineReader* line_reader = nullptr;
  PostgresHandle* postgres = nullptr;

 private:
  void mirror(std::size_t offset, const void* p) {
    if constexpr (sizeof(void*) == 4) {
      auto v = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
      std::memcpy(bytes_.data() + offset, &v, 4);
    } else {
      (void)offset;
      (void)p;
    }
  }

  std::array<std::uint8_t, fcd::kSize> bytes_{};
  std::uint8_t* record_ = nullptr;
  char* name_ = nullptr;
  const std::uint8_t* key_block_ = nullptr;
  std::uint8_t* run_area_ = nullptr;
};

// The values a file's control block starts with: its organisation, access
// and lock mode, its fixed record length and the size of its name field.
struct FcdPreset {
  std::uint8_t organisation;
  std::uint8_t access_mode;
  std::uint8_t lock_mode;
  std::uint16_t record_length;
  std::uint16_t name_size;
};

inline void preset(Fcd& f, const FcdPreset& p) {
  f.set_byte(fcd::kOrganisation, p.organisation);
  f.set_byte(fcd::kAccessMode, p.access_mode);
  f.set_byte(fcd::kOpenMode, fcd::kClosed);
  f.set_be16(fcd::kNameAreaSize, p.name_size);
  f.set_byte(fcd::kLockMode, p.lock_mode);
  f.set_byte(fcd::kPreset33, 0x80);
  f.set_byte(fcd::kPreset89, 0x01);
  f.set_byte(fcd::kPreset94, 0x10);
  f.set_byte(fcd::kPreset101, 0x28);
  f.set_be16(fcd::kMaxRecordLength, p.record_length);
  f.set_be16(fcd::kMinRecordLength, p.record_length);
}

}  // namespace kestrilo::platform
