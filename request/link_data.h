// LINK-DATA: the first 20300 bytes of the caller's data area, and the fields
// of it that the library reads or writes. Everything else belongs to the
// host and is carried unchanged. Offsets are within LINK-DATA; integers are
// 4-byte little-endian values of the caller's process.
#pragma once

#include <cstddef>

#include "platform/fcd/bytes.h"

namespace kestrilo::link {

using bytes::Field;

inline constexpr std::size_t kLength = 20300;

inline constexpr Field kMessage{10, 1000};            // LINK-MESSAGE
inline constexpr Field kNewSessionRequest{10, 2};     // "L " asks setvortandata for a new session
inline constexpr Field kAltOwner{4600, 20};           // LINK-ALT-OWNER
inline constexpr Field kOwnerDigit{5388, 1};          // LINK-OWNER-DIGIT
inline constexpr Field kOwnerType{5389, 1};           // LINK-OWNER-TYPE
inline constexpr Field kTSession{7448, 1};            // LINK-T-SESSION
inline constexpr Field kError{7487, 4};               // LINK-ERROR
inline constexpr Field kBlocksSaved{7497, 1};         // LINK-BLOCKS-SAVED
inline constexpr Field kKazstdAddress{7498, 4};       // LINK-KAZSTD-ADDRESS
inline constexpr Field kKazstdLength{7506, 4};        // LINK-KAZSTD-LENGTH
inline constexpr Field kTraceMarker{7642, 6};         // LINK-TRACE-MARKER
inline constexpr Field kKazst2Address{7656, 4};       // LINK-KAZST2-ADDRESS
inline constexpr Field kBIndicator{7699, 1};          // LINK-B-INDICATOR
inline constexpr Field kClass{7700, 1};               // LINK-CLASS
inline constexpr Field kOwner{7701, 20};              // LINK-OWNER
inline constexpr Field kSessionLimit{7727, 9};        // LINK-SESSION-LIMIT
inline constexpr Field kIdleMinutes{7736, 6};         // LINK-IDLE-MINUTES
inline constexpr Field kClassOverride{7742, 3};       // LINK-CLASS-OVERRIDE
inline constexpr Field kGIndicator{7793, 1};          // LINK-G-INDICATOR
inline constexpr Field kRejectNew{7794, 1};           // LINK-REJECT-NEW

// One entry of the whole layout: a field of the library's, or the host's
// bytes between two of them (no name).
struct LayoutEntry {
  const char* name;
  Field field;
};

// LINK-DATA from its first byte to its last, the host's bytes included.
inline constexpr LayoutEntry kLayout[] = {
    {nullptr, {0, 10}},
    {"LINK-MESSAGE", kMessage},
    {nullptr, {1010, 3590}},
    {"LINK-ALT-OWNER", kAltOwner},
    {nullptr, {4620, 768}},
    {"LINK-OWNER-DIGIT", kOwnerDigit},
    {"LINK-OWNER-TYPE", kOwnerType},
    {nullptr, {5390, 2058}},
    {"LINK-T-SESSION", kTSession},
    {nullptr, {7449, 38}},
    {"LINK-ERROR", kError},
    {nullptr, {7491, 6}},
    {"LINK-BLOCKS-SAVED", kBlocksSaved},
    {"LINK-KAZSTD-ADDRESS", kKazstdAddress},
    {nullptr, {7502, 4}},
    {"LINK-KAZSTD-LENGTH", kKazstdLength},
    {nullptr, {7510, 132}},
    {"LINK-TRACE-MARKER", kTraceMarker},
    {nullptr, {7648, 8}},
    {"LINK-KAZST2-ADDRESS", kKazst2Address},
    {nullptr, {7660, 39}},
    {"LINK-B-INDICATOR", kBIndicator},
    {"LINK-CLASS", kClass},
    {"LINK-OWNER", kOwner},
    {nullptr, {7721, 6}},
    {"LINK-SESSION-LIMIT", kSessionLimit},
    {"LINK-IDLE-MINUTES", kIdleMinutes},
    {"LINK-CLASS-OVERRIDE", kClassOverride},
    {nullptr, {7745, 48}},
    {"LINK-G-INDICATOR", kGIndicator},
    {"LINK-REJECT-NEW", kRejectNew},
    {nullptr, {7795, 12505}},
};

namespace detail {
constexpr bool layout_tiles() {
  std::size_t next = 0;
  for (const LayoutEntry& e : kLayout) {
    if (e.field.offset != next || e.field.length == 0) return false;
    next = e.field.end();
  }
  return next == kLength;
}
}  // namespace detail
static_assert(detail::layout_tiles(), "the link-data layout covers its 20300 bytes exactly");
static_assert(kNewSessionRequest.offset == kMessage.offset && kNewSessionRequest.length < kMessage.length);

}  // namespace kestrilo::link
