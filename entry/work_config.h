// The work configuration file KAZWRK.INI: read once per thread, on its first
// call, for the state file's directory.
//
//   first character '#', ';' or '['    comment or section header: skipped
//   first character a space, or empty  skipped
//   KAZWRK= (key in any case)          the directory: characters 8 to 262
//   anything else                      ends the reading
//
// The last directory line wins. The directory text ends in a backslash and
// is enclosed in double quotes when it holds a space (or begins with a quote
// and holds another); a quote anywhere but around the whole value is part
// of the directory's name; NAME-POSITION is its
// length plus one, so that KESTRILO.DAT follows it in the name field.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/fcd/fcd.h"
#include "request/parameter_record.h"
#include "request/thread_context.h"

namespace kestrilo::config {

inline constexpr std::int32_t kErrNoWorkConfig = 8009;
inline constexpr std::size_t kValueLength = 255;
inline constexpr std::size_t kRecordLength = 370;
inline constexpr std::size_t kNameFieldLength = 256;

// KAZWRK.INI's control block, record area and name field.
class WorkConfigFile {
 public:
  WorkConfigFile();
  ~WorkConfigFile();  // closes the file when it is still open
  WorkConfigFile(const WorkConfigFile&) = delete;
  WorkConfigFile& operator=(const WorkConfigFile&) = delete;

  // Stores the addresses of the record area and name field into the control block.
  void prepare();
  void close_if_open();

  platform::Fcd fcd;
  std::array<std::uint8_t, kRecordLength> record;
  std::array<char, kNameFieldLength> name;
};

// The longest directory text (with its backslash and quotes) that leaves
// room for KESTRILO.DAT in the 256-character name field. A longer one is
// rejected: the directory stays empty and DataDirectory::rejected is set, so
// the state file is never opened under a name cut short. A value holding a
// zero byte is rejected the same way.
inline constexpr std::size_t kMaxDirectoryText = 244;

// The environment variable naming the work configuration file's path; unset
// or empty, the file is KAZWRK.INI in the current directory.
inline constexpr const char* kPathVariable = "KESTRILO_WORK_CONFIG";

// READ-KAZWRK-INI. Returns false when KAZWRK.INI could not be opened: the
// call has then been ended (return code 8009, the message in the returned
// data area) and runs no operation.
// The directory goes to `ts.directory`; the failure message to its link-data copy.
bool read_work_config(WorkConfigFile& ini, request::ThreadContext& ts, param::ParameterRecord& pr);

// What one line of KAZWRK.INI is to the reading (the line as the record area
// holds it: 370 characters, space-filled). The directory line's key is
// upper-cased in place, as the reading does, and a UTF-8 byte-order mark
// at the start of the line (an editor's, at the start of the file) is
// removed in place first.
enum class LineKind { kSkipped, kDirectory, kEndsReading };
LineKind line_kind(std::uint8_t* record);

// The position of a directory line's value in the record area (characters
// 8 to 262 of the line).
inline constexpr std::size_t kValueOffset = 7;

// The work configuration file's name: KAZWRK.INI, or the path the
// environment names.
std::string work_config_name();

// Normalises a 255-character directory value into DATA-DIRECTORY and
// NAME-POSITION (and the rejected flag). A value the user enclosed in double
// quotes is taken without them, so that "C:\State Data\" and C:\State Data
// name one directory.
void set_directory(request::DataDirectory& dir, const char* value);

}  // namespace kestrilo::config
