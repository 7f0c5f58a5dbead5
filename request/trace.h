// The trace writer: 444-character lines on the debug output, sent only
// while the calling thread's trace switch is on.
//
// Line layout (positions from 1): thread id as eight digits, space,
// "KESTRILO" and four spaces, space, the first 20 characters of the current
// call's function code, space, the 200-character message, space, the
// 200-character detail, then a zero byte.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrilo {

namespace request {
struct ThreadContext;
}

namespace trace {
inline constexpr std::size_t kLineLength = 444;
inline constexpr std::size_t kFieldLength = 200;
inline constexpr std::size_t kThreadPos = 0;
inline constexpr std::size_t kNamePos = 9;
inline constexpr std::size_t kFunctionPos = 22;
inline constexpr std::size_t kMessagePos = 43;
inline constexpr std::size_t kDetailPos = 244;
}  // namespace trace

struct TraceState {
  std::uint8_t trace_switch = 0;  // TRACE-SWITCH: 0 off, 1 on
  std::array<char, trace::kFieldLength> message;  // TRACE-MESSAGE
  std::array<char, trace::kFieldLength> detail;   // TRACE-DETAIL
  std::array<char, trace::kLineLength + 1> line;  // TRACE-LINE
  // While set, finished lines are kept here (each with its zero byte)
  // instead of being sent: a request that may run again sends its lines
  // only once it is known to stand.
  std::vector<std::string>* held = nullptr;
  TraceState();
};

// Places the message text (and the detail, when given) into the trace
// fields, cut at 200 characters and space-filled, then runs the writer.
void trace_message(request::ThreadContext& ts, std::string_view message, std::string_view detail = {});

// The writer itself, on whatever the two fields hold.
void write_trace(request::ThreadContext& ts);

// A number shown in a trace as its low-order nine decimal digits.
std::array<char, 9> nine_digits(std::uint32_t value);

}  // namespace kestrilo
