/*
 * Polls one socket against a deadline fixed once on the steady clock, so signals that interrupt
 * the wait cannot lengthen it.
 */
#include "platform/os/socket_wait.h"

#include <poll.h>

#include <cerrno>
#include <chrono>

namespace kestrilo::os {

std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

SocketWait wait_socket(int socket, bool read, bool write, int timeout_ms, bool* readable) {
  if (readable != nullptr) *readable = false;
  if (socket < 0) return SocketWait::kFailed;
  pollfd p{socket, static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0)), 0};
  const std::int64_t until = steady_ms() + (timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    const std::int64_t left = until - steady_ms();
    // A negative value would make poll() wait without end, so a passed deadline becomes 0, a last
    // look. With a 500 ms limit and a signal after 200 ms, the next call gets 300.
    const int n = ::poll(&p, 1, static_cast<int>(left < 0 ? 0 : left));
    if (n > 0) {
      // A closed or failed socket counts as readable: the read tells why.
      if (readable != nullptr) *readable = (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      return SocketWait::kReady;
    }
    if (n == 0) return SocketWait::kTimedOut;
    if (errno != EINTR) return SocketWait::kFailed;
  }
}

}  // namespace kestrilo::os
