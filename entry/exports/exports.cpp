// The only names the library exports to its hosts.
#include "kestrilo.h"

#include "entry/entry_point.h"
#include "platform/os/host_os.h"

extern "C" {

KESTRILO_API int32_t KESTRILO_CALL KESTRILO32(void* parameter_record) {
  return kestrilo::run_request(static_cast<std::uint8_t*>(parameter_record));
}

KESTRILO_API int32_t KESTRILO_CALL KESTRILO32_TERMINATE(void) { return kestrilo::run_termination(); }

#if !defined(_WIN32)
KESTRILO_API int32_t KESTRILO_CALL KESTRILO_GLOBALALLOC(const uint32_t* size, uint32_t* handle,
                                                        uint32_t* address) {
  *handle = 0;
  *address = 0;
  try {
    std::uint32_t h = kestrilo::os::global_alloc(kestrilo::os::kGmemZeroInit, *size);
    if (h == 0) return 8003;
    std::uint32_t a = kestrilo::os::global_lock(h);
    if (a == 0) {
      kestrilo::os::global_free(h);
      return 8003;
    }
    *handle = h;
    *address = a;
    return 0;
  } catch (...) {
    return 8003;
  }
}

KESTRILO_API int32_t KESTRILO_CALL KESTRILO_GLOBALFREE(const uint32_t* handle) {
  try {
    return kestrilo::os::global_free(*handle) ? 0 : 1;
  } catch (...) {
    return 1;
  }
}

#endif

}  // extern "C"

namespace {

// Unloading the library ends it for the unloading thread as the termination
// entry would.
void end_at_unload() { kestrilo::run_termination(); }

const bool g_unload_handler_set = (kestrilo::os::set_unload_handler(end_at_unload), true);

}  // namespace
