// The indexed organisation behind the callable file handler: the file pair's
// engine, reached through the handler's entry (file_handler.h).
#pragma once

#include "platform/fcd/fcd.h"

namespace kestrilo::platform {

void indexed_handler(OpCode op, Fcd& fcd);

// Releases what an open left in the FCD, without touching any status.
void release_indexed(Fcd& fcd);

}  // namespace kestrilo::platform
