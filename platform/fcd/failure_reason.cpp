#include "platform/fcd/failure_reason.h"

#include <cstddef>

namespace kestrilo::platform {

namespace {
// A plain buffer: nothing to destroy when a thread of the host ends.
constexpr std::size_t kLongestReason = 189;
thread_local char t_reason[kLongestReason];
thread_local std::size_t t_reason_length = 0;
}  // namespace

std::string_view last_failure_reason() { return {t_reason, t_reason_length}; }

void set_last_failure_reason(std::string_view reason) { t_reason_length = reason.copy(t_reason, kLongestReason); }

}  // namespace kestrilo::platform
