// getsessionid: a new session identifier, the 16 bytes of a freshly made
// identifier as 32 upper-case hexadecimal digits in memory order, followed
// by four spaces. Session ids are bearer tokens: they come from the
// operating system's random source only.
#pragma once

#include <array>
#include <cstdint>

#include "request/parameter_record.h"

namespace kestrilo::session {

// The conversion fields of getsessionid, in the thread's working storage.
struct SessionIdFields {
  std::array<std::uint8_t, 16> guid{};       // identifier buffer
  std::array<std::uint8_t, 60> bytes;        // SESSION-BYTES
  std::array<char, 3> byte_count;            // "016"
  std::array<char, 120> hex;                 // SESSION-HEX
  SessionIdFields() { bytes.fill(' '); byte_count = {'0', '1', '6'}; hex.fill(' '); }
};

// The return code when no identifier could be made; the session id field
// is then 36 spaces.
inline constexpr std::int32_t kErrNoIdentifier = 8001;

void get_session_id(SessionIdFields& f, param::ParameterRecord& pr);

}  // namespace kestrilo::session
