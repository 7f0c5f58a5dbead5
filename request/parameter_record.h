// The parameter record: 25110 bytes that the host passes by reference with
// every call. Integers are 4-byte little-endian values of the caller's
// process; text is fixed-width and space-filled.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/fcd/bytes.h"
#include "request/link_data.h"

namespace kestrilo::param {

using bytes::Field;

inline constexpr std::size_t kSize = 25110;

inline constexpr Field kFunctionCode{0, 30};
inline constexpr Field kSessionId{30, 36};
inline constexpr Field kReturnCode{66, 4};
inline constexpr Field kDataArea{70, 25000};
inline constexpr Field kLinkData{kDataArea.offset, link::kLength};  // the first bytes of the data area
inline constexpr Field kDataAreaTail{kLinkData.end(), kDataArea.length - link::kLength};  // spaces when handed back
inline constexpr Field kFirstBlockAddress{25070, 4};
inline constexpr Field kFirstBlockHandle{25074, 4};
inline constexpr Field kSecondBlockAddress{25078, 4};
inline constexpr Field kSecondBlockHandle{25082, 4};
inline constexpr Field kErrorNumber{25086, 4};
inline constexpr Field kStatusText{25090, 20};

// The record from its first byte to its last.
inline constexpr Field kLayout[] = {kFunctionCode,     kSessionId,         kReturnCode,         kDataArea,
                                    kFirstBlockAddress, kFirstBlockHandle, kSecondBlockAddress, kSecondBlockHandle,
                                    kErrorNumber,      kStatusText};
static_assert(bytes::tiles(kLayout, kSize));
static_assert(kDataAreaTail.end() == kDataArea.end());

// A view of the caller's record with accessors for its numbers.
class ParameterRecord {
 public:
  explicit ParameterRecord(std::uint8_t* base) : base_(base) {}
  std::uint8_t* data() const { return base_; }
  std::uint8_t* at(Field f) const { return base_ + f.offset; }

  std::int32_t return_code() const { return static_cast<std::int32_t>(bytes::get_le32(base_, kReturnCode.offset)); }
  void set_return_code(std::int32_t v) const { bytes::put_le32(base_, kReturnCode.offset, static_cast<std::uint32_t>(v)); }
  std::uint32_t number(Field f) const { return bytes::get_le32(base_, f.offset); }
  void set_number(Field f, std::uint32_t v) const { bytes::put_le32(base_, f.offset, v); }

 private:
  std::uint8_t* base_;
};

}  // namespace kestrilo::param
