// STATE-RECORD: the 25123-byte record of the state file, and its keys.
//
// Every session has three records, one per kind, sharing bytes 0..35 (the
// session id) and 42..64 (the RECORD-HEADER: class, owner, owner type,
// owner digit) and differing only in STATE-KIND.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/fcd/bytes.h"

namespace kestrilo::state::rec {

using bytes::Field;

inline constexpr std::size_t kLength = 25123;

inline constexpr Field kSessionId{0, 36};    // STATE-SESSION-ID
inline constexpr Field kKind{36, 6};         // STATE-KIND
inline constexpr Field kClass{42, 1};        // STATE-CLASS
inline constexpr Field kOwner{43, 20};       // STATE-OWNER
inline constexpr Field kOwnerType{63, 1};    // STATE-OWNER-TYPE
inline constexpr Field kOwnerDigit{64, 1};   // STATE-OWNER-DIGIT
inline constexpr Field kCreatedDate{65, 8};  // STATE-CREATED-DATE
inline constexpr Field kCreatedTime{73, 8};  // STATE-CREATED-TIME
inline constexpr Field kUpdatedDate{81, 8};  // STATE-UPDATED-DATE
inline constexpr Field kUpdatedTime{89, 8};  // STATE-UPDATED-TIME
inline constexpr Field kData{97, 25000};     // STATE-DATA
inline constexpr Field kFiller{25097, 26};

// The record from its first byte to its last.
inline constexpr Field kLayout[] = {kSessionId,   kKind,        kClass,       kOwner,       kOwnerType, kOwnerDigit,
                                    kCreatedDate, kCreatedTime, kUpdatedDate, kUpdatedTime, kData,      kFiller};
static_assert(bytes::tiles(kLayout, kLength));

inline constexpr Field kKey{0, 65};          // STATE-KEY, the prime key
inline constexpr Field kHeader{42, 23};      // RECORD-HEADER
inline constexpr Field kStamps{65, 32};      // the four date and time fields
inline constexpr Field kSessionAndKind{0, 42};

inline constexpr std::string_view kKindLink = "LINK  ";
inline constexpr std::string_view kKindKazstd = "KAZSTD";
inline constexpr std::string_view kKindKazst2 = "KAZST2";

// Key numbers of the state file.
inline constexpr int kPrimeKey = 0;
inline constexpr int kOwnerKey = 1;     // class, owner, kind, session id
inline constexpr int kAgeKey = 2;       // updated date, session id, kind
inline constexpr int kAltOwnerKey = 3;  // class, owner, owner type, owner digit, kind, session id

}  // namespace kestrilo::state::rec
