// Why the calling thread's last file handler call failed: every
// organisation behind the handler keeps its reason here, and the library's
// operations read it through the handler's entry (file_handler.h).
#pragma once

#include <string_view>

namespace kestrilo::platform {

// Why the calling thread's last file handler call failed, when the file was damaged or the
// operating system reported an error: "" after any other outcome.
std::string_view last_failure_reason();
// The handlers keep the reason of such a failure here (cut to 189 characters).
void set_last_failure_reason(std::string_view reason);

}  // namespace kestrilo::platform
