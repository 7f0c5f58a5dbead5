// The names under which a file that the library deletes on Windows lies
// until its last open ends.
//
// Windows keeps the name of a deleted file until every open of it has
// ended, and refuses to create a file of that name meanwhile. So that a
// pair can be deleted and created anew while other opens (parked ones, other
// processes') still hold the old files, delete_file first renames the file,
// in its own directory, to a name of this form, and then deletes it:
//
//   .<file name>.<process id, 8 hex digits><serial, 8 hex digits>.kestrilo-deleted
//
// The leading dot and the suffix keep it from ever being taken for a data or
// index file. A process that dies between the rename and the delete leaves
// such a file behind; the next delete in that directory removes every file
// whose whole name has this form, and nothing else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrilo::os::win32 {

inline constexpr std::string_view kDeletedSuffix = ".kestrilo-deleted";

// The name for `path` (any directory part kept) under a process id and serial.
std::string deleted_name_for(const std::string& path, std::uint32_t process, std::uint32_t serial);

// Whether a bare file name has exactly the form above.
bool is_deleted_name(std::string_view file_name);

}  // namespace kestrilo::os::win32
