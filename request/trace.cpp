/*
 * Builds one fixed-width line in the calling thread's context and either sends it to the debug
 * output or appends it to a held list. trace_message fills the two text fields and runs
 * write_trace, which joins them with the thread id and the function code of the call in progress.
 * Both functions leave the fields blank, whether the switch is on or off, so no text carries over
 * to a later trace.
 */
#include "request/trace.h"

#include <cstring>

#include "platform/fcd/bytes.h"
#include "platform/runtime/runtime.h"
#include "request/parameter_record.h"
#include "request/thread_context.h"

namespace kestrilo {

namespace {

// Twelve characters with the padding: they fill positions 9 to 20, and the separator before the
// function code goes at 21.
constexpr std::string_view kProductName = "KESTRILO    ";
constexpr std::size_t kFunctionShown = 20;

void blank_fields(TraceState& t) {
  t.message.fill(' ');
  t.detail.fill(' ');
}

void put_field(std::array<char, trace::kFieldLength>& field, std::string_view text) {
  bytes::put_text(field.data(), {0, field.size()}, text);
}

}  // namespace

TraceState::TraceState() {
  message.fill(' ');
  detail.fill(' ');
  line.fill(' ');
  std::memcpy(line.data() + trace::kNamePos, kProductName.data(), kProductName.size());
  line[trace::kLineLength] = '\0';
}

void trace_message(request::ThreadContext& ts, std::string_view message, std::string_view detail) {
  // With the switch off the fields would be filled only to be blanked again.
  if (ts.trace.trace_switch == 0) {
    blank_fields(ts.trace);
    return;
  }
  put_field(ts.trace.message, message);
  put_field(ts.trace.detail, detail);
  write_trace(ts);
}

void write_trace(request::ThreadContext& ts) {
  TraceState& t = ts.trace;
  if (t.trace_switch == 0) {
    blank_fields(t);
    return;
  }
  char* line = t.line.data();
  bytes::put_digits(line, {trace::kThreadPos, 8}, runtime::thread_id());
  line[trace::kNamePos - 1] = ' ';
  std::memcpy(line + trace::kNamePos, kProductName.data(), kProductName.size());
  line[trace::kFunctionPos - 1] = ' ';
  if (ts.param != nullptr) {
    std::memcpy(line + trace::kFunctionPos, ts.param + param::kFunctionCode.offset, kFunctionShown);
  } else {
    // The line buffer is reused, so without this the previous call's function code would still
    // show.
    std::memset(line + trace::kFunctionPos, ' ', kFunctionShown);
  }
  line[trace::kMessagePos - 1] = ' ';
  std::memcpy(line + trace::kMessagePos, t.message.data(), trace::kFieldLength);
  line[trace::kDetailPos - 1] = ' ';
  std::memcpy(line + trace::kDetailPos, t.detail.data(), trace::kFieldLength);
  line[trace::kLineLength] = '\0';
  if (t.held != nullptr) {
    // A copy is kept, 445 bytes with the zero byte, because the next trace overwrites the buffer.
    t.held->emplace_back(line, trace::kLineLength + 1);
  } else {
    runtime::output_debug_string(line);
  }
  blank_fields(t);
}

// 4294967295 gives "294967295"; the array has no zero byte at its end.
std::array<char, 9> nine_digits(std::uint32_t value) {
  std::array<char, 9> out{};
  bytes::put_digits(out.data(), {0, out.size()}, value);
  return out;
}

}  // namespace kestrilo
