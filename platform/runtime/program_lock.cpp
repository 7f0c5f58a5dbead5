// The program lock: one lock for the library across all threads of the
// process. The entry holds it only while it links the external items.
#include <mutex>

#include "platform/runtime/runtime.h"

namespace kestrilo::runtime {

namespace {
std::mutex& program_mutex() {
  static std::mutex mu;
  return mu;
}
}  // namespace

void program_lock() { program_mutex().lock(); }
void program_unlock() { program_mutex().unlock(); }

}  // namespace kestrilo::runtime
