// File deletion by a space-filled name and the debugger break.
#include "platform/fcd/file_name.h"
#include "platform/os/host_os.h"
#include "platform/runtime/runtime.h"

namespace kestrilo::runtime {

int delete_file(const char* name256) {
  const std::string path = platform::host_path(name256, 256);
  if (path.empty()) return -1;
  return os::delete_file(path.c_str());
}

int debug_break() { return os::debug_break(); }

}  // namespace kestrilo::runtime
