// getsessionid: a new session identifier, the 16 bytes of a freshly made
// identifier as 32 upper-case hexadecimal digits in memory order, followed
// by four spaces. Session ids are bearer tokens: they come from the
// operating system's random source only.
#pragma once

#include <cstdint>

#include "entry/parameter_record.h"

namespace kestrilo {
struct ThreadStorage;
}

namespace kestrilo::session {

// The return code when no identifier could be made; the session id field
// is then 36 spaces.
inline constexpr std::int32_t kErrNoIdentifier = 8001;

void get_session_id(ThreadStorage& ts, param::ParameterRecord& pr);

}  // namespace kestrilo::session
