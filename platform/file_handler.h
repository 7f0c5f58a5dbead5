// The callable file handler: the one entry through which every file
// operation of the library passes, as (operation code, FCD).
//
// The handler routes by the FCD's organisation byte: line sequential
// (KAZWRK.INI) or indexed (the state file). Its only outcome is the status
// it leaves in the FCD.
#pragma once

#include <string_view>

#include "platform/fcd/fcd.h"

namespace kestrilo::platform {

// Why the calling thread's last file handler call failed, when the file was damaged or the
// operating system reported an error: "" after any other outcome.
std::string_view last_failure_reason();
// The handlers keep the reason of such a failure here (cut to 189 characters).
void set_last_failure_reason(std::string_view reason);

// The real handler.
void file_handler(OpCode op, Fcd& fcd);

// The library's operations call the handler through this seam; a test may
// put a handler in front of the real one (for example one that fails a
// chosen call) and restore the previous one afterwards.
using FileHandlerFn = void (*)(OpCode op, Fcd& fcd);
FileHandlerFn set_file_handler(FileHandlerFn fn);  // returns the previous one; nullptr restores the real one
void call_file_handler(OpCode op, Fcd& fcd);

// The organisations behind the router.
void line_sequential_handler(OpCode op, Fcd& fcd);
void indexed_handler(OpCode op, Fcd& fcd);

// Ends for good the opens that closes have kept for the next open of the
// same file (the termination entry: the library is being cancelled).
void end_kept_opens();

// Releases what an open left in the FCD, without touching any status.
void release_line_reader(Fcd& fcd);
void release_indexed(Fcd& fcd);

}  // namespace kestrilo::platform
