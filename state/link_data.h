// The fields of LINK-DATA (the first 20300 bytes of the caller's data area)
// that the state store reads or writes. Everything else of the link data
// belongs to the host and is carried unchanged. Offsets are within LINK-DATA;
// integers are 4-byte little-endian values of the caller's process.
#pragma once

#include <cstddef>

#include "platform/bytes.h"

namespace kestrilo::state::link {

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

}  // namespace kestrilo::state::link
