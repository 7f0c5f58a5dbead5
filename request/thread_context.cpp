/*
 * Blanks a new thread's link-data copy and session id, and turns the three-digit name position
 * into a number.
 */
#include "request/thread_context.h"

#include <algorithm>

namespace kestrilo::request {

std::size_t DataDirectory::name_position() const {
  std::size_t p = 0;
  for (char c : position) p = p * 10 + static_cast<std::size_t>(c - '0');
  // The digits "000" would give 0, so the result is raised to 1.
  return std::max<std::size_t>(p, 1);
}

ThreadContext::ThreadContext() {
  link_copy.fill(' ');
  current_session.fill(' ');
}

}  // namespace kestrilo::request
