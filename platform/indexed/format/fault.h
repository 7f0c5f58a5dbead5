// Why an engine call failed, beside the status it returns.
//
// Damage (9/041, and 9/047 for a tree too deep) and errors of the operating
// system ("30") carry a reason: the place (node 0, node k, slot i, a file and
// offset) and the invariant broken or the system's own error text, such as
//   "node 7 of key 2: entries out of order"
//   "read of KESTRILO.IDX at offset 2048: Input/output error".
// The engine records the reason of the last such failure on the calling
// thread; the file handler hands it on (platform/file_handler.h). Reasons
// name places and numbers only, never record or key contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fcd/file_status.h"
#include "platform/os/file_io.h"

namespace kestrilo::indexed {

using platform::FileStatus;

// Records `reason` and returns `status` (9/041, 9/047 or "30").
FileStatus failed(const std::string& reason, FileStatus status);
// Damage: records `reason` and returns 9/041.
inline FileStatus damaged(const std::string& reason) { return failed(reason, platform::st::kCorruptIndex); }
// Records an error of the operating system in `what` ("read", "write", "lock"
// ...) of `file` at `offset` and returns "30"; a read that met the end of the
// file first (kShort) is damage instead: a file cut short.
FileStatus io_failed(const char* what, std::string_view file, std::uint64_t offset, os::IoResult r);
// As io_failed, for calls that concern a whole file (its size, its locks).
FileStatus io_failed(const char* what, std::string_view file);

// The reason of the calling thread's last recorded failure ("" when none
// since clear_fault()).
std::string_view last_fault();
void clear_fault();

// Places, for reasons.
std::string node_place(std::uint64_t offset, std::size_t node_size);  // "node 7"
std::string slot_place(std::uint64_t offset, std::size_t slot_size);  // "slot 3"
// The last component of a path: reasons name files, not directories.
std::string_view file_name_of(std::string_view path);

}  // namespace kestrilo::indexed
