// Waiting on a network socket with a limit, for the PostgreSQL store's
// connections (libpq hands out the socket; the store waits on it itself so
// that no wait for a server lasts longer than its timeout).
#pragma once

#include <cstdint>

namespace kestrilo::os {

enum class SocketWait { kReady, kTimedOut, kFailed };

// Waits up to `timeout_ms` (0: only looks) until the socket can be read
// (`read`) or written (`write`). `readable` tells which one it was.
SocketWait wait_socket(int socket, bool read, bool write, int timeout_ms, bool* readable = nullptr);

// Milliseconds of a clock that never goes back.
std::int64_t steady_ms();

}  // namespace kestrilo::os
