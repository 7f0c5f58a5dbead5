// The work configuration file KAZWRK.INI: read once per thread, on its first
// call, for the state file's directory.
//
//   first character '#', ';' or '['    comment or section header: skipped
//   first character a space, or empty  skipped
//   KAZWRK= (key in any case)          the directory: characters 8 to 262
//   anything else                      ends the reading
//
// The last directory line wins. The directory text ends in a backslash and
// is enclosed in double quotes when it holds a space; NAME-POSITION is its
// length plus one, so that KESTRILO.DAT follows it in the name field.
#pragma once

#include <cstddef>
#include <cstdint>

#include "entry/parameter_record.h"

namespace kestrilo {
struct ThreadStorage;
}

namespace kestrilo::config {

inline constexpr std::int32_t kErrNoWorkConfig = 8009;
inline constexpr std::size_t kValueLength = 255;

// The longest directory text (with its backslash and quotes) that leaves
// room for KESTRILO.DAT in the 256-character name field. A longer one is
// rejected: the directory stays empty and ThreadStorage::directory_too_long
// is set, so the state file is never opened under a name cut short.
inline constexpr std::size_t kMaxDirectoryText = 244;

// READ-KAZWRK-INI. Returns false when KAZWRK.INI could not be opened: the
// call has then been ended (return code 8009, the message in the returned
// data area) and runs no operation.
bool read_work_config(ThreadStorage& ts, param::ParameterRecord& pr);

// Normalises a 255-character directory value into DATA-DIRECTORY and
// NAME-POSITION (and the too-long flag).
void set_directory(ThreadStorage& ts, const char* value);

}  // namespace kestrilo::config
