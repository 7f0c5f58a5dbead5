// The trace lines a test's requests sent, split into their fields.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "request/trace.h"
#include "tests/support/debug_capture.h"

namespace kestrilo::testing {

inline std::string trimmed(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

struct TraceLine {
  std::string message;   // trailing spaces removed
  std::string detail;    // trailing spaces removed
  std::string function;  // the function code field, trailing spaces removed
};

inline TraceLine parse_trace_line(std::string s) {
  s.resize(trace::kLineLength, ' ');
  return {trimmed(std::string_view(s).substr(trace::kMessagePos, trace::kFieldLength)),
          trimmed(std::string_view(s).substr(trace::kDetailPos, trace::kFieldLength)),
          trimmed(std::string_view(s).substr(trace::kFunctionPos, 20))};
}

// The entry's own lines around every call, which operation tests leave out.
inline bool is_entry_line(const TraceLine& l) {
  return l.message.rfind("Entry : KESTRILO", 0) == 0 || l.message.rfind("Exit  : KESTRILO", 0) == 0 ||
         l.message.rfind("Init  : ", 0) == 0;
}

class TraceCapture {
 public:
  void clear() { capture_.clear(); }
  std::vector<std::string> raw() const { return capture_.lines(); }
  std::vector<TraceLine> lines() const {
    std::vector<TraceLine> out;
    for (const auto& l : raw()) out.push_back(parse_trace_line(l));
    return out;
  }
  // The lines the operations wrote, without the entry's own.
  std::vector<TraceLine> operation_lines() const {
    std::vector<TraceLine> out;
    for (auto& l : lines())
      if (!is_entry_line(l)) out.push_back(std::move(l));
    return out;
  }
  std::vector<std::string> messages() const { return messages_of(lines()); }
  std::vector<std::string> operation_messages() const { return messages_of(operation_lines()); }

 private:
  static std::vector<std::string> messages_of(const std::vector<TraceLine>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.message);
    return out;
  }
  DebugCapture capture_;
};

}  // namespace kestrilo::testing
