// The callable file handler: the one entry through which every file
// operation of the library passes, as (operation code, FCD).
//
// The handler routes by the FCD's organisation byte: line sequential
// (KAZWRK.INI) or indexed (the state file). Its only outcome is the status
// it leaves in the FCD.
#pragma once

#include "platform/fcd/failure_reason.h"
#include "platform/fcd/fcd.h"
#include "platform/indexed/indexed_handler.h"

namespace kestrilo::platform {

// The real handler.
void file_handler(OpCode op, Fcd& fcd);

// The library's operations call the handler through this seam; a test may
// put a handler in front of the real one (for example one that fails a
// chosen call) and restore the previous one afterwards.
using FileHandlerFn = void (*)(OpCode op, Fcd& fcd);
FileHandlerFn set_file_handler(FileHandlerFn fn);  // returns the previous one; nullptr restores the real one
void call_file_handler(OpCode op, Fcd& fcd);

// The organisations behind the router: line sequential here, indexed in
// platform/indexed/indexed_handler.h (PostgreSQL: platform/postgres/postgres.h).
void line_sequential_handler(OpCode op, Fcd& fcd);

// Ends for good the opens that closes have kept for the next open of the
// same file (the termination entry: the library is being cancelled).
void end_kept_opens();

// Releases what an open left in the FCD, without touching any status.
void release_line_reader(Fcd& fcd);

}  // namespace kestrilo::platform
