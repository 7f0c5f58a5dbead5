// Building and reading parameter records in tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "entry/entry_point.h"
#include "platform/fcd/bytes.h"
#include "request/link_data.h"
#include "request/parameter_record.h"

namespace kestrilo::testing {

// Holds one parameter record in a byte buffer that a test fills, hands to run_request and reads
// back. Setters, getters and the request share those bytes, so after call() the getters show what
// the request left there, and a second call() takes that as its input.
class Param {
 public:
  Param() : bytes_(param::kSize, ' ') {
    // Four of the buffer's spaces read as a little-endian number give 0x20202020 (538976288), so
    // binary fields need an explicit zero.
    pr().set_return_code(0);
    for (auto f : {param::kFirstBlockAddress, param::kFirstBlockHandle, param::kSecondBlockAddress,
                   param::kSecondBlockHandle, param::kErrorNumber})
      pr().set_number(f, 0);
  }
  Param(std::string_view function, std::string_view session) : Param() {
    set_function(function);
    set_session(session);
  }

  param::ParameterRecord pr() { return param::ParameterRecord(bytes_.data()); }
  std::uint8_t* data() { return bytes_.data(); }

  void set_function(std::string_view f) { bytes::put_text(data(), param::kFunctionCode, f); }
  void set_session(std::string_view s) { bytes::put_text(data(), param::kSessionId, s); }
  std::string function() const { return std::string(bytes::text(bytes_.data(), param::kFunctionCode)); }
  std::string session() const { return std::string(bytes::text(bytes_.data(), param::kSessionId)); }
  std::string status_text() const { return std::string(bytes::text(bytes_.data(), param::kStatusText)); }
  std::int32_t rc() { return pr().return_code(); }
  std::uint32_t number(bytes::Field f) { return pr().number(f); }

  // Fields of the link data inside the data area.
  std::uint8_t* link() { return data() + param::kLinkData.offset; }
  void set_link_text(bytes::Field f, std::string_view text) { bytes::put_text(link(), f, text); }
  std::string link_text(bytes::Field f) const {
    return std::string(bytes::text(bytes_.data() + param::kLinkData.offset, f));
  }
  // Writes four bytes from f.offset, whatever length f has; link numbers start as spaces, so set
  // each one a request reads.
  void set_link_number(bytes::Field f, std::uint32_t v) { bytes::put_le32(link(), f.offset, v); }
  std::uint32_t link_number(bytes::Field f) { return bytes::get_le32(link(), f.offset); }

  std::int32_t call() { return run_request(data()); }

 private:
  // No method resizes it, so pointers from data() and link() hold until the object is destroyed,
  // moved from or assigned to.
  std::vector<std::uint8_t> bytes_;
};

}  // namespace kestrilo::testing
