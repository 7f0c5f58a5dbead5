// The few POSIX calls that the shared test support uses, for the Windows
// test runner (force-included there, never in the library). Kept to what the
// tests need: a unique temporary directory.
#pragma once

#if defined(_WIN32) && defined(__cplusplus)

#include <direct.h>

#include <cerrno>
#include <cstring>
#include <random>

// Replaces the trailing XXXXXX of tmpl by six characters that make a name no
// file has yet, and creates that directory. nullptr (errno set) on failure.
inline char* mkdtemp(char* tmpl) {
  const std::size_t n = std::strlen(tmpl);
  if (n < 6 || std::strcmp(tmpl + n - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return nullptr;
  }
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device source;
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (std::size_t i = n - 6; i < n; ++i) tmpl[i] = kLetters[source() % (sizeof kLetters - 1)];
    if (_mkdir(tmpl) == 0) return tmpl;
    if (errno != EEXIST) return nullptr;
  }
  errno = EEXIST;
  return nullptr;
}

#endif
