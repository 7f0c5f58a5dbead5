// The file handler entry: routes each call by the FCD's organisation, and
// the seam through which the library's operations reach it.
#include "platform/file_handler.h"

#include <atomic>

#include "platform/indexed/file/indexed_file.h"
#include "platform/indexed/indexed_handler.h"
#include "platform/postgres/postgres.h"

namespace kestrilo::platform {

namespace {
std::atomic<FileHandlerFn> g_handler{nullptr};
}  // namespace

Fcd::~Fcd() {
  release_line_reader(*this);
  release_indexed(*this);
  postgres::release_postgres(*this);
}

void file_handler(OpCode op, Fcd& fcd) {
  set_last_failure_reason({});
  if (op.hi != 0xfa) {
    fcd.set_status(st::kBadOperation);
    return;
  }
  switch (fcd.byte(fcd::kOrganisation)) {
    case fcd::kLineSequential:
      line_sequential_handler(op, fcd);
      return;
    case fcd::kIndexed:
      // KESTRILO_POSTGRES puts the indexed state file in PostgreSQL.
      postgres::chosen() ? postgres::postgres_handler(op, fcd) : indexed_handler(op, fcd);
      return;
    default:
      fcd.set_status(st::kBadOrganisation);
      return;
  }
}

void end_kept_opens() {
  indexed::close_pooled_opens();
  postgres::end_thread_connection();
}

FileHandlerFn set_file_handler(FileHandlerFn fn) { return g_handler.exchange(fn); }

void call_file_handler(OpCode op, Fcd& fcd) {
  set_last_failure_reason({});
  if (FileHandlerFn fn = g_handler.load()) {
    fn(op, fcd);
    return;
  }
  file_handler(op, fcd);
}

}  // namespace kestrilo::platform
