// The PostgreSQL store is never built for Windows (no libpq in the 32-bit
// DLL): its socket waits answer failure there.
#include "platform/os/socket_wait.h"

#include <chrono>

namespace kestrilo::os {

std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

SocketWait wait_socket(int, bool, bool, int, bool* readable) {
  if (readable != nullptr) *readable = false;
  return SocketWait::kFailed;
}

}  // namespace kestrilo::os
