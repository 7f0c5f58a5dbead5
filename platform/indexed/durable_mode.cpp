/*
 * Turns environment variables into yes-or-no choices, each held in a function-local static, so a
 * change to the environment after the first call has no effect.
 */
#include "platform/indexed/durable_mode.h"

#include <cstdlib>
#include <cstring>

namespace kestrilo::platform {

bool durable_from_text(const char* text) { return text != nullptr && std::strcmp(text, "1") == 0; }

bool durable_chosen() {
  static const bool chosen = durable_from_text(std::getenv(kDurableVariable));
  return chosen;
}

bool mapped_writes_chosen() {
  static const bool chosen = durable_from_text(std::getenv(kMappedWritesVariable));
  return chosen;
}

}  // namespace kestrilo::platform
