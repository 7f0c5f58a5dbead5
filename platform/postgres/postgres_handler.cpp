// The indexed organisation on the kestrilo_state table: turns each
// (operation code, FCD) call into one statement and the status that the
// file pair gives for the same call.
//
// A position for read next / read previous is a key value in the key of
// reference, as in the file pair's engine: each step fetches the first row
// beyond it in key order, so positions survive other clients' changes.
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "platform/fcd.h"
#include "platform/file_handler.h"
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
  postgres::Lease lease;  // the pool's connection, held from the open to the close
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

// Why the server could not be used, as a status of its own (docs/postgres.md)
// and as the reason that the trace shows beside it.
FileStatus status_of(postgres::Cause cause) {
  using postgres::Cause;
  switch (cause) {
    case Cause::kRefused: return platform::status9(201);
    case Cause::kAuthentication: return platform::status9(202);
    case Cause::kTls: return platform::status9(203);
    case Cause::kTimeout: return platform::status9(204);
    case Cause::kTooMany: return platform::status9(205);
    case Cause::kPoolBusy: return platform::status9(206);
    case Cause::kLost: return platform::status9(207);
    case Cause::kConflict: return platform::status9(208);
    case Cause::kNone:
    case Cause::kStatement: return st::kIoError;
  }
  return st::kIoError;
}

FileStatus failure(postgres::Cause cause, std::string_view reason) {
  platform::set_last_failure_reason(reason);
  return status_of(cause);
}

FileStatus failure(const Connection& c) { return failure(c.last_cause(), c.last_error()); }

// A statement's outcome on `c` as a status.
FileStatus status_of(Outcome o, const Connection& c) {
  switch (o) {
    case Outcome::kOk: return st::kSuccess;
    case Outcome::kDuplicate: return st::kDuplicateKey;
    case Outcome::kNoTable:
    case Outcome::kFailed: return failure(c);
  }
  return failure(c);
}

// The bytes of the state record's owner field: a start on a key made with
// it is a look at one owner's sessions.
constexpr std::size_t kOwnerOffset = 43;
constexpr std::size_t kOwnerLength = 20;

bool key_names_owner(const platform::KeyDefinition& key) {
  for (const platform::KeyComponent& part : key.components)
    if (part.offset == kOwnerOffset && part.length == kOwnerLength) return true;
  return false;
}

std::uint32_t owner_hash(const std::uint8_t* record) {
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < kOwnerLength; ++i) h = (h ^ record[kOwnerOffset + i]) * 16777619u;
  return h;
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
  auto h = std::make_unique<PostgresHandle>();
  postgres::Cause cause = postgres::Cause::kNone;
  std::string why;
  if (!h->lease.acquire(cause, why)) return failure(cause, why);
  Connection& c = *h->lease.get();
  const bool update = code == op::kOpenInputOutput;
  // The attributes are looked at once per connection, and again when the
  // server has said that the table changed.
  const std::string layout_text = std::to_string(layout.record_length) + ":" + layout.key_layout_text();
  if (c.checked_layout() != layout_text) {
    Attributes a = check_attributes(c, layout);
    if (a == Attributes::kAbsent) {
      if (!update) return st::kFileMissing;
      const Outcome o = create_table(c, layout);
      if (o != Outcome::kOk) return status_of(o, c);
      a = check_attributes(c, layout);
    }
    if (a == Attributes::kFailed || a == Attributes::kAbsent) return failure(c);
    if (a == Attributes::kDiffer) return st::kAttributes;
    c.set_checked_layout(layout_text);
  }
  h->layout = std::move(layout);
  h->update = update;
  f.postgres = h.release();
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
  if (o != Outcome::kOk) return status_of(o, c);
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
  // A look at one owner's sessions waits for every other request that
  // looks at them and then sees all that those did: requests that make
  // sessions of one owner at once take their turns, wherever they run.
  if (h.update && key_names_owner(h.layout.keys[k])) c.lock_owner(owner_hash(f.record_area()));
  bool found = false;
  Bytes key, unused;
  const Outcome o = seek_row(c, k, not_less ? Seek::kAtOrAfter : Seek::kBefore, sought, false, found, key, unused);
  // Read next / previous after an unsuccessful start answer "46", as on
  // the file pair.
  if (o != Outcome::kOk) {
    h.position = Position::kNone;
    return status_of(o, c);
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
  if (o != Outcome::kOk) return status_of(o, c);
  if (!found) return st::kAtEnd;
  const FileStatus s = deliver(f, h, record);
  if (!s.ok()) return s;
  h.position = Position::kAt;
  h.position_key = std::move(key);
  return s;
}

FileStatus change(Connection& c, OpCode code, Fcd& f, PostgresHandle& h) {
  bool found = false;
  if (code == op::kWrite) return status_of(insert_row(c, h.layout, f.record_area()), c);
  if (code == op::kRewrite) {
    const Outcome o = update_row(c, h.layout, f.record_area(), found);
    return o == Outcome::kOk && !found ? st::kNotFound : status_of(o, c);
  }
  Bytes ref_key;
  const Outcome o = delete_row(c, h.key_ref, h.layout.key_of(0, f.record_area()), found, ref_key);
  if (o != Outcome::kOk) return status_of(o, c);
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
    // The request's changes are committed here, all together.
    Connection* c = h->lease.get();
    const Outcome o = c != nullptr ? c->finish() : Outcome::kOk;
    const FileStatus s = o == Outcome::kOk ? st::kSuccess : failure(*c);
    release_postgres(f);
    return s;
  }
  const bool changing = code == op::kWrite || code == op::kRewrite || code == op::kDelete;
  if (changing && !h->update) return code == op::kWrite ? st::kWriteNotOpen : st::kRewriteNotOpen;
  if (!record_fits(f, *h)) return st::kRecordLength;
  Connection* c = h->lease.get();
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
