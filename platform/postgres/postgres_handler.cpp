// The indexed organisation on the kestrilo_state table: turns each
// (operation code, FCD) call into one statement and the status that the
// file pair gives for the same call.
//
// A position for read next / read previous is a key value in the key of
// reference, as in the file pair's engine: each step fetches the first row
// beyond it in key order, so positions survive other clients' changes.
#include <cstring>
#include <optional>
#include <span>

#include "platform/fcd.h"
#include "platform/key_definition.h"
#include "platform/postgres/connection.h"
#include "platform/postgres/postgres.h"
#include "platform/postgres/state_table.h"

namespace kestrilo::platform {

// The per-open state an FCD carries while the table is open through it.
class PostgresHandle {
 public:
  enum class Position { kStartOfFile, kAt, kFound, kNone };

  postgres::TableLayout layout;
  bool update = false;
  std::size_t key_ref = 0;
  Position position = Position::kStartOfFile;
  postgres::Bytes position_key;
};

}  // namespace kestrilo::platform

namespace kestrilo::postgres {

using platform::Fcd;
using platform::FileStatus;
using platform::OpCode;
using platform::PostgresHandle;
namespace fcd = platform::fcd;
namespace op = platform::op;
namespace st = platform::st;
using Position = PostgresHandle::Position;

namespace {

// A server that cannot be reached, or a statement that failed: the
// permanent error of the file pair's I/O.
constexpr FileStatus kServerFailure = st::kIoError;

FileStatus status_of(Outcome o) {
  switch (o) {
    case Outcome::kOk: return st::kSuccess;
    case Outcome::kDuplicate: return st::kDuplicateKey;
    case Outcome::kNoTable:
    case Outcome::kFailed: return kServerFailure;
  }
  return kServerFailure;
}

// The thread's connection, connected with the settings in force.
Connection* connection() {
  Connection* c = thread_connection();
  if (c == nullptr) return nullptr;
  if (c->usable(settings_generation())) return c;
  Settings settings;
  std::uint64_t generation = 0;
  if (!current_settings(settings, generation)) return nullptr;
  return c->ensure(settings, generation) ? c : nullptr;
}

FileStatus open_table(OpCode code, Fcd& f) {
  if (f.is_open() || f.postgres != nullptr) return st::kAlreadyOpen;
  if (f.record_area() == nullptr || f.key_block() == nullptr) return st::kBadOperation;
  std::optional<std::vector<platform::KeyDefinition>> keys = platform::parse_key_definition_block(f.key_block());
  if (!keys) return st::kBadOperation;
  for (const platform::KeyDefinition& k : *keys)
    if (k.duplicates) return st::kBadOperation;  // every key of the table is unique
  TableLayout layout{f.be16(fcd::kMaxRecordLength), std::move(*keys)};
  if (f.be16(fcd::kMinRecordLength) != layout.record_length) return st::kAttributes;  // fixed length only
  Connection* c = connection();
  if (c == nullptr) return kServerFailure;
  const bool update = code == op::kOpenInputOutput;
  Attributes a = check_attributes(*c, layout);
  if (a == Attributes::kAbsent) {
    if (!update) return st::kFileMissing;
    const Outcome o = create_table(*c, layout);
    if (o != Outcome::kOk) return status_of(o);
    a = check_attributes(*c, layout);
  }
  if (a == Attributes::kFailed || a == Attributes::kAbsent) return kServerFailure;
  if (a == Attributes::kDiffer) return st::kAttributes;
  auto* h = new PostgresHandle;
  h->layout = std::move(layout);
  h->update = update;
  f.postgres = h;
  f.set_byte(fcd::kOpenMode, update ? fcd::kOpenInputOutput : fcd::kOpenInput);
  return st::kSuccess;
}

// The record area as the open declared it; 9/139 when the FCD now gives
// another length.
bool record_fits(const Fcd& f, const PostgresHandle& h) { return f.be16(fcd::kMaxRecordLength) == h.layout.record_length; }

FileStatus deliver(Fcd& f, const PostgresHandle& h, const Bytes& record) {
  if (record.size() != h.layout.record_length) return st::kCorruptIndex;  // a row not written by a file handler
  std::memcpy(f.record_area(), record.data(), record.size());
  f.set_be16(fcd::kCurRecordLength, static_cast<std::uint16_t>(record.size()));
  return st::kSuccess;
}

FileStatus read_keyed(Connection& c, Fcd& f, PostgresHandle& h) {
  const std::size_t k = f.be16(fcd::kKeyNumber);
  if (k >= h.layout.keys.size()) return st::kNotFound;
  Bytes sought = h.layout.key_of(k, f.record_area());
  bool found = false;
  Bytes record;
  const Outcome o = read_row(c, k, sought, found, record);
  if (o != Outcome::kOk) return status_of(o);
  if (!found) return st::kNotFound;
  const FileStatus s = deliver(f, h, record);
  if (!s.ok()) return s;
  h.key_ref = k;
  h.position = Position::kAt;
  h.position_key = std::move(sought);
  return s;
}

FileStatus start(Connection& c, Fcd& f, PostgresHandle& h, bool not_less) {
  const std::size_t k = f.be16(fcd::kKeyNumber);
  if (k >= h.layout.keys.size()) return st::kNotFound;
  const std::size_t length = h.layout.key_length(k);
  std::size_t leading = f.be16(fcd::kKeyLength);
  if (leading == 0 || leading > length) leading = length;
  // The leading bytes, the rest as low as a key can be: the first key not
  // less than it is the first whose leading bytes are not less, the last
  // key less than it the last whose leading bytes are less.
  Bytes sought = h.layout.key_of(k, f.record_area());
  std::fill(sought.begin() + static_cast<std::ptrdiff_t>(leading), sought.end(), 0);
  bool found = false;
  Bytes key, unused;
  const Outcome o = seek_row(c, k, not_less ? Seek::kAtOrAfter : Seek::kBefore, sought, false, found, key, unused);
  // Read next / previous after an unsuccessful start answer "46", as on
  // the file pair.
  if (o != Outcome::kOk) {
    h.position = Position::kNone;
    return status_of(o);
  }
  h.key_ref = k;
  if (!found) {
    h.position = Position::kNone;
    return st::kNotFound;
  }
  h.position = Position::kFound;
  h.position_key = std::move(key);
  return st::kSuccess;
}

FileStatus read_sequential(Connection& c, Fcd& f, PostgresHandle& h, bool forward) {
  if (h.position == Position::kNone) return st::kNoValidNext;
  if (h.position == Position::kStartOfFile && !forward) return st::kAtEnd;
  Seek how = Seek::kAtOrAfter;
  if (h.position == Position::kAt) how = forward ? Seek::kAfter : Seek::kBefore;
  if (h.position == Position::kFound) how = forward ? Seek::kAtOrAfter : Seek::kAtOrBefore;
  const Bytes from = h.position == Position::kStartOfFile ? Bytes(h.layout.key_length(h.key_ref), 0) : h.position_key;
  bool found = false;
  Bytes key, record;
  const Outcome o = seek_row(c, h.key_ref, how, from, true, found, key, record);
  if (o != Outcome::kOk) return status_of(o);
  if (!found) return st::kAtEnd;
  const FileStatus s = deliver(f, h, record);
  if (!s.ok()) return s;
  h.position = Position::kAt;
  h.position_key = std::move(key);
  return s;
}

FileStatus change(Connection& c, OpCode code, Fcd& f, PostgresHandle& h) {
  bool found = false;
  if (code == op::kWrite) return status_of(insert_row(c, h.layout, f.record_area()));
  if (code == op::kRewrite) {
    const Outcome o = update_row(c, h.layout, f.record_area(), found);
    return o == Outcome::kOk && !found ? st::kNotFound : status_of(o);
  }
  Bytes ref_key;
  const Outcome o = delete_row(c, h.key_ref, h.layout.key_of(0, f.record_area()), found, ref_key);
  if (o != Outcome::kOk) return status_of(o);
  if (!found) return st::kNotFound;
  // Read next / previous go on with the deleted record's neighbours.
  h.position = Position::kAt;
  h.position_key = std::move(ref_key);
  return st::kSuccess;
}

FileStatus not_open_status(OpCode code) {
  if (code == op::kClose) return st::kCloseNotOpen;
  if (code == op::kWrite) return st::kWriteNotOpen;
  if (code == op::kRewrite || code == op::kDelete) return st::kRewriteNotOpen;
  return st::kReadNotOpen;
}

bool known(OpCode code) {
  for (OpCode o : {op::kClose, op::kWrite, op::kRewrite, op::kDelete, op::kReadKeyed, op::kReadNext,
                   op::kReadPrevious, op::kStartNotLess, op::kStartLess})
    if (code == o) return true;
  return false;
}

FileStatus operate(OpCode code, Fcd& f) {
  if (code == op::kOpenInput || code == op::kOpenInputOutput) return open_table(code, f);
  if (!known(code)) return st::kBadOperation;
  PostgresHandle* h = f.is_open() ? f.postgres : nullptr;
  if (h == nullptr) return not_open_status(code);
  if (code == op::kClose) {
    release_postgres(f);
    return st::kSuccess;
  }
  const bool changing = code == op::kWrite || code == op::kRewrite || code == op::kDelete;
  if (changing && !h->update) return code == op::kWrite ? st::kWriteNotOpen : st::kRewriteNotOpen;
  if (!record_fits(f, *h)) return st::kRecordLength;
  Connection* c = connection();
  if (c == nullptr) return kServerFailure;
  if (changing) return change(*c, code, f, *h);
  if (code == op::kReadKeyed) return read_keyed(*c, f, *h);
  if (code == op::kStartNotLess || code == op::kStartLess) return start(*c, f, *h, code == op::kStartNotLess);
  return read_sequential(*c, f, *h, code == op::kReadNext);
}

}  // namespace

void postgres_handler(OpCode code, Fcd& f) { f.set_status(operate(code, f)); }

void release_postgres(Fcd& f) {
  if (f.postgres == nullptr) return;
  delete f.postgres;
  f.postgres = nullptr;
  f.set_byte(fcd::kOpenMode, fcd::kClosed);
}

}  // namespace kestrilo::postgres
