#include "entry/session_id.h"

#include <cstring>

#include "platform/runtime/runtime.h"

namespace kestrilo::session {

namespace {

constexpr std::size_t kIdDigits = 32;

char hex_digit(unsigned v) { return static_cast<char>(v < 10 ? '0' + v : 'A' + (v - 10)); }

// SESSION-BYTES to SESSION-HEX, two digits per byte, up to the byte count
// or until the output field is full.
void to_hex(SessionIdFields& f) {
  f.hex.fill(' ');
  const auto count = static_cast<std::size_t>(bytes::get_digits(f.byte_count.data(), {0, 3}));
  if (count == 0) return;
  for (std::size_t i = 0, j = 0;; ++i, j += 2) {
    const unsigned b = f.bytes[i];
    f.hex[j] = hex_digit(b / 16);
    f.hex[j + 1] = hex_digit(b % 16);
    if (i + 1 >= count || j + 2 >= f.hex.size()) break;
  }
}

}  // namespace

void get_session_id(SessionIdFields& f, param::ParameterRecord& pr) {
  char* id = reinterpret_cast<char*>(pr.at(param::kSessionId));
  if (!runtime::create_guid(f.guid.data())) {
    // Whatever the buffer holds after a failed generation is not an id.
    f.guid.fill(0);
    f.hex.fill(' ');
    std::memset(id, ' ', param::kSessionId.length);
    pr.set_return_code(kErrNoIdentifier);
    return;
  }
  f.byte_count = {'0', '1', '6'};
  std::memcpy(f.bytes.data(), f.guid.data(), f.guid.size());
  std::memset(f.bytes.data() + f.guid.size(), ' ', f.bytes.size() - f.guid.size());
  to_hex(f);
  std::memcpy(id, f.hex.data(), kIdDigits);
  std::memset(id + kIdDigits, ' ', param::kSessionId.length - kIdDigits);
}

}  // namespace kestrilo::session
