/*
 * Cuts a name out of a fixed-length field, drops the quotes round a leading part and adapts the
 * separators to the host.
 */
#include "platform/file_name.h"

namespace kestrilo::platform {

std::string host_path(const char* field, std::size_t length) {
  std::size_t n = 0;
  while (n < length && field[n] != '\0') ++n;  // a C string inside the field ends the name
  while (n > 0 && field[n - 1] == ' ') --n;
  std::string name(field, n);
  if (!name.empty() && name.front() == '"') {
    std::size_t close = name.find('"', 1);
    if (close != std::string::npos) {
      // The closing quote goes first, because erasing the front one would shift its position.
      name.erase(close, 1);
      name.erase(0, 1);
    }
  }
#if defined(KESTRILO_POSIX)
  for (char& c : name)
    if (c == '\\') c = '/';
#endif
  return name;
}

}  // namespace kestrilo::platform
