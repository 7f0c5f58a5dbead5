#include "platform/fcd/file_name.h"

#include <cstring>

namespace kestrilo::platform {

std::string host_path(const char* field, std::size_t length) {
  // A C string inside the field ends the name.
  const void* nul = std::memchr(field, '\0', length);
  std::size_t n = nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - field) : length;
  // The field is mostly the spaces after the name: eight at a time.
  while (n >= 8 && std::memcmp(field + n - 8, "        ", 8) == 0) n -= 8;
  while (n > 0 && field[n - 1] == ' ') --n;
  std::string name(field, n);
  // The quotes enclose the whole directory text and the file name after it
  // holds none, so the last quote closes them: a quote inside the directory
  // is part of its name.
  if (!name.empty() && name.front() == '"') {
    const std::size_t close = name.rfind('"');
    if (close != 0) {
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
