// Case conversion in place: only the ASCII letters change, whatever the
// locale, since function codes and configuration keys are plain ASCII.
#include "platform/runtime/runtime.h"

namespace kestrilo::runtime {

void to_lower(void* buffer, std::size_t length) {
  auto* p = static_cast<unsigned char*>(buffer);
  for (std::size_t i = 0; i < length; ++i)
    if (p[i] >= 'A' && p[i] <= 'Z') p[i] = static_cast<unsigned char>(p[i] + ('a' - 'A'));
}

void to_upper(void* buffer, std::size_t length) {
  auto* p = static_cast<unsigned char*>(buffer);
  for (std::size_t i = 0; i < length; ++i)
    if (p[i] >= 'a' && p[i] <= 'z') p[i] = static_cast<unsigned char>(p[i] - ('a' - 'A'));
}

}  // namespace kestrilo::runtime
