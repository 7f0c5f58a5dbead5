// Placeholder until the indexed organisation lands: every call fails.
#include "platform/file_handler.h"

namespace kestrilo::platform {
void indexed_handler(OpCode, Fcd& fcd) { fcd.set_status(st::kBadOperation); }
void release_indexed(Fcd&) {}
}  // namespace kestrilo::platform
