// Turns a space-filled file-name field into a path of the host.
//
// Trailing spaces are not part of the name. A directory part enclosed in
// double quotes (the work configuration quotes a directory that holds a
// space) has its quotes removed: the first character and the last quote of
// the name; quotes between them stay part of the name. On POSIX hosts backslashes are directory
// separators and a bare name resolves against the current directory.
#pragma once

#include <cstddef>
#include <string>

namespace kestrilo::platform {

std::string host_path(const char* field, std::size_t length);

}  // namespace kestrilo::platform
