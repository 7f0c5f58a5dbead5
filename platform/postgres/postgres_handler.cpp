// The indexed organisation on the kestrilo_state table: turns each
// (operation code, FCD) call into one statement and the status that the
// file pair gives for the same call.
//
// A position for read next / read previous is a key value in the key of
// reference, as in the file pair's engine: each step fetches the first row
// beyond it in key order, so positions survive other clients' changes.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>

#include "platform/fcd/fcd.h"
#include "platform/fcd/failure_reason.h"
#include "platform/fcd/key_definition.h"
#include "platform/postgres/connection.h"
#include "platform/postgres/postgres.h"
#include "platform/postgres/record_cache.h"
#include "platform/postgres/row_window.h"
#include "platform/postgres/state_table.h"

namespace kestrilo::platform {

// The per-open state an FCD carries while the table is open through it.
class PostgresHandle {
 public:
  enum class Position { kStartOfFile, kAt, kFound, kNone };

  postgres::TableLayout layout;
  std::vector<postgres::RowWindow> windows;  // one per key
  postgres::Lease lease;  // the pool's connection, held from the open to the close
  bool update = false;
  std::size_t key_ref = 0;
  Position position = Position::kStartOfFile;
  postgres::Bytes position_key;
  // The rows this open changed, by prime key: the record as written (none:
  // deleted). Their versions are the transaction's, known at the commit.
  postgres::OwnRows changed;
  bool walked_by_age = false;  // a start on a key that names neither the session nor the owner
  // The caller runs the request again when the close answers kRunAgain
  // (the FCD's kMayRunAgain): a session's rows may come from the record
  // cache, checked at the close.
  bool may_run_again = false;
  std::vector<postgres::Bytes> assumed;  // the starts of the sessions answered from the cache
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
    case Cause::kRefused:
    case Cause::kStartupOption: return platform::status9(201);
    case Cause::kAuthentication: return platform::status9(202);
    case Cause::kTls: return platform::status9(203);
    case Cause::kTimeout: return platform::status9(204);
    case Cause::kTooMany: return platform::status9(205);
    case Cause::kPoolBusy: return platform::status9(206);
    case Cause::kLost: return platform::status9(207);
    case Cause::kConflict: return platform::status9(208);
    case Cause::kBadString: return platform::status9(209);
    case Cause::kStale: return fcd::kRunAgain;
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
  h->windows.resize(layout.keys.size());
  h->layout = std::move(layout);
  h->update = update;
  h->may_run_again = update && f.byte(fcd::kMayRunAgain) != 0;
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

// Rows fetched ahead per step that misses the window: a scan through an
// owner's sessions or the purge's walk mostly goes on from them.
constexpr int kRowsAhead = 2;
// The prime key begins with the session id: a look at one record of a
// session fetches all the session's records, which the request's next
// steps read.
constexpr std::size_t kSessionIdLength = 36;
constexpr std::size_t kKindLength = 6;  // the record kind follows the session id

// [lo, hi): the prime keys that begin with the session id of `key0`;
// false when no such stretch can be written (a prefix of 0xff bytes).
bool session_stretch(const Bytes& key0, Bytes& lo, Bytes& hi) {
  if (key0.size() < kSessionIdLength) return false;
  lo.assign(key0.size(), 0);
  std::copy(key0.begin(), key0.begin() + kSessionIdLength, lo.begin());
  hi = lo;
  for (std::size_t i = kSessionIdLength; i-- > 0;) {
    if (hi[i] != 0xff) {
      ++hi[i];
      return true;
    }
    hi[i] = 0;
  }
  return false;
}

// The session's rows; of those whose version the process holds, the server
// sends only the version.
std::vector<postgres::CachedRow> known_rows(const Connection& c, const PostgresHandle& h, const Bytes& lo,
                                           const Bytes& hi) {
  std::vector<postgres::CachedRow> known = postgres::record_cache::between(c.token(), lo, hi);
  // A row this open changed has the transaction's version, which may come
  // again with other contents before the commit.
  std::erase_if(known, [&h](const postgres::CachedRow& k) { return h.changed.contains(k.key0); });
  return known;
}

// The session's rows as fetched: the window on the prime key, and the
// process's records of them.
void keep_session(const Connection& c, PostgresHandle& h, const Bytes& lo, const Bytes& hi,
                  const std::vector<postgres::CachedRow>& known, std::vector<postgres::WindowRow> rows) {
  for (const postgres::CachedRow& k : known)
    if (std::none_of(rows.begin(), rows.end(), [&k](const postgres::WindowRow& r) { return r.key0 == k.key0; }))
      postgres::record_cache::erase(k.key0);  // gone from the table
  for (const postgres::WindowRow& r : rows)
    if (r.version && !h.changed.contains(r.key0)) postgres::record_cache::put(c.token(), r.key0, *r.version, r.record);
  h.windows[0].fill({lo, true, false}, {hi, false, false}, std::move(rows));
  postgres::record_cache::mark_complete(c.token(), lo, hi);
}

std::atomic<bool> g_cache_answers{true};  // off only for tests (hooks::set_cache_answers)

// The session's rows from the record cache, without a round trip, when the
// process holds all of them and the caller runs the request again should
// they have changed: the close's exchange first checks that they have not,
// ahead of the request's changes, in the same transaction. Only as a
// request's first look at the table, so that nothing it did before rests
// on other rows.
bool answer_from_cache(Connection& c, PostgresHandle& h, const Bytes& lo, const Bytes& hi) {
  const bool first_look = !c.in_transaction() && !c.lock_pending() && h.changed.empty() && !h.walked_by_age;
  if (!h.may_run_again || !first_look || !g_cache_answers.load() || !postgres::hooks::deferred_changes()) return false;
  std::optional<std::vector<postgres::CachedRow>> cached = postgres::record_cache::complete(c.token(), lo, hi);
  if (!cached) return false;
  std::vector<postgres::WindowRow> rows;
  for (const postgres::CachedRow& k : *cached) rows.push_back({k.key0, k.key0, k.record, true, k.version});
  h.windows[0].fill({lo, true, false}, {hi, false, false}, std::move(rows));
  postgres::guard_between(c, lo, hi, *cached);
  h.assumed.push_back(lo);
  return true;
}

Outcome fetch_session(Connection& c, PostgresHandle& h, const Bytes& key0) {
  Bytes lo, hi;
  if (!session_stretch(key0, lo, hi)) return Outcome::kFailed;
  if (answer_from_cache(c, h, lo, hi)) return Outcome::kOk;
  const std::vector<postgres::CachedRow> known = known_rows(c, h, lo, hi);
  std::vector<postgres::WindowRow> rows;
  const Outcome o = fetch_between(c, lo, hi, known, h.changed, rows);
  if (o != Outcome::kOk) return o;
  keep_session(c, h, lo, hi, known, std::move(rows));
  return o;
}

// After the close: the rows the request changed are known as of the
// commit's version, or (no commit) not known at all.
void remember_changes(const Connection& c, PostgresHandle& h, bool committed) {
  const std::optional<std::uint32_t> version = committed ? c.committed_version() : std::nullopt;
  for (auto& [key0, record] : h.changed) {
    if (version && record) {
      postgres::record_cache::put(c.token(), key0, *version, std::move(record));
    } else if (version) {
      postgres::record_cache::remove(key0);  // deleted
    } else {
      postgres::record_cache::erase(key0);
    }
  }
}

// Rows fetched in direction `how` from `from` into `w`: the stretch from
// `from` to the last row, or on to the end when fewer than asked came.
void fill_window(postgres::RowWindow& w, Seek how, const Bytes& from, std::vector<postgres::WindowRow> rows) {
  const bool ascending = how == Seek::kAtOrAfter || how == Seek::kAfter;
  const bool at = how == Seek::kAtOrAfter || how == Seek::kAtOrBefore;
  const bool all = rows.size() < static_cast<std::size_t>(kRowsAhead);
  postgres::Bound near{from, at, false};
  postgres::Bound far{rows.empty() ? Bytes{} : rows.back().key, true, all};
  if (!ascending) std::reverse(rows.begin(), rows.end());
  if (ascending) {
    w.fill(std::move(near), std::move(far), std::move(rows));
  } else {
    w.fill(std::move(far), std::move(near), std::move(rows));
  }
}

// The step from `from` on key `k`: from the window when it holds the
// answer, else from the table (which fills the window anew).
Outcome step(Connection& c, PostgresHandle& h, std::size_t k, Seek how, const Bytes& from, const postgres::WindowRow*& row) {
  postgres::RowWindow& w = h.windows[k];
  if (std::optional<const postgres::WindowRow*> hit = w.seek(how, from)) {
    row = *hit;
    return Outcome::kOk;
  }
  const bool ascending = how == Seek::kAtOrAfter || how == Seek::kAfter;
  Bytes lo, hi;
  if (k == 0 && ascending && session_stretch(from, lo, hi) && !c.lock_pending()) {
    const Outcome o = fetch_session(c, h, from);
    if (o != Outcome::kOk) return o;
    if (std::optional<const postgres::WindowRow*> hit = w.seek(how, from)) {
      row = *hit;
      return Outcome::kOk;
    }
  }
  std::vector<postgres::WindowRow> rows;
  const Outcome o = fetch_rows(c, k, how, from, kRowsAhead, h.changed, rows);
  if (o != Outcome::kOk) return o;
  fill_window(w, how, from, std::move(rows));
  std::optional<const postgres::WindowRow*> hit = w.seek(how, from);
  row = hit ? *hit : nullptr;
  return o;
}

// A request that walks the records by their age first (the purge of stale
// records before a new session is made) goes on to read one session by its
// prime key and then to look at the owner's sessions on key 1: that look
// takes the owner's turn and reads from the first key of the record's
// class and owner. Both go out with the read, so the three cost one round
// trip. The turn is only taken earlier than the look would take it.
bool reads_owner_ahead(const Connection& c, const PostgresHandle& h) {
  constexpr std::size_t kOwnersKey = 1;
  return h.update && h.walked_by_age && !c.in_transaction() && !c.has_deferred() && h.windows.size() > kOwnersKey &&
         key_names_owner(h.layout.keys[kOwnersKey]) && postgres::hooks::deferred_changes();
}

// The session's rows, the owner's turn and the first rows of the owner's
// sessions on key 1, in one exchange.
Outcome fetch_session_and_owner(Connection& c, PostgresHandle& h, const std::uint8_t* record, const Bytes& key0) {
  constexpr std::size_t kOwnersKey = 1;
  Bytes lo, hi;
  if (!session_stretch(key0, lo, hi)) return Outcome::kFailed;
  std::vector<std::uint8_t> first(record, record + h.layout.record_length);
  std::fill(first.begin(), first.begin() + kSessionIdLength + kKindLength, 0);
  const Bytes from = h.layout.key_of(kOwnersKey, first.data());
  // The owner's last possible key: the rows past it (the next owner's) come
  // without their records, which a read of the owner's sessions never takes.
  std::fill(first.begin(), first.begin() + kSessionIdLength + kKindLength, 0xFF);
  const Bytes owners_last = h.layout.key_of(kOwnersKey, first.data());
  const std::vector<postgres::CachedRow> known = known_rows(c, h, lo, hi);
  c.lock_owner(owner_hash(record));
  postgres::ride_between(c, lo, hi, known);
  std::vector<postgres::WindowRow> owners;
  Outcome o = fetch_rows(c, kOwnersKey, Seek::kAtOrAfter, from, kRowsAhead, h.changed, owners, &owners_last);
  if (o != Outcome::kOk) return o;
  std::vector<postgres::WindowRow> rows;
  o = postgres::ridden_between(c, known, h.changed, rows);
  if (o != Outcome::kOk) return o;
  keep_session(c, h, lo, hi, known, std::move(rows));
  fill_window(h.windows[kOwnersKey], Seek::kAtOrAfter, from, std::move(owners));
  return o;
}

// The record of a window row, fetched when the window holds its key only.
Outcome record_of(Connection& c, PostgresHandle& h, const postgres::WindowRow& row, Bytes& record) {
  if (row.has_record) {
    record = *row.record;
    return Outcome::kOk;
  }
  bool found = false;
  const Bytes key0 = row.key0;
  const Outcome o = read_row(c, 0, key0, found, record);
  if (o != Outcome::kOk) return o;
  if (!found) return Outcome::kFailed;
  const postgres::Record shared = std::make_shared<const Bytes>(record);
  for (postgres::RowWindow& w : h.windows) w.set_record(key0, shared);
  return o;
}

FileStatus read_keyed(Connection& c, Fcd& f, PostgresHandle& h) {
  const std::size_t k = f.be16(fcd::kKeyNumber);
  if (k >= h.layout.keys.size()) return st::kNotFound;
  Bytes sought = h.layout.key_of(k, f.record_area());
  bool found = false;
  Bytes record;
  std::optional<const postgres::WindowRow*> hit = h.windows[k].exact(sought);
  if (!hit && k == 0) {
    Bytes lo, hi;
    if (session_stretch(sought, lo, hi)) {
      const Outcome o = reads_owner_ahead(c, h) ? fetch_session_and_owner(c, h, f.record_area(), sought)
                                                : fetch_session(c, h, sought);
      if (o != Outcome::kOk) return status_of(o, c);
      hit = h.windows[0].exact(sought);
    }
  }
  const Bytes* delivered = &record;
  if (hit) {
    found = *hit != nullptr;
    if (found && (*hit)->has_record) {
      delivered = (*hit)->record.get();
    } else if (found) {
      const postgres::WindowRow row = **hit;  // record_of fills the window it points into
      const Outcome o = record_of(c, h, row, record);
      if (o != Outcome::kOk) return status_of(o, c);
    }
  } else {
    const Outcome o = read_row(c, k, sought, found, record);
    if (o != Outcome::kOk) return status_of(o, c);
  }
  if (!found) return st::kNotFound;
  const FileStatus s = deliver(f, h, *delivered);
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
  if (h.update && key_names_owner(h.layout.keys[k])) {
    c.lock_owner(owner_hash(f.record_area()));
    if (c.lock_pending()) h.windows[k].clear();  // what it shows may be older than the turn
  } else if (k != 0) {
    h.walked_by_age = true;
  }
  const postgres::WindowRow* row = nullptr;
  const Outcome o = step(c, h, k, not_less ? Seek::kAtOrAfter : Seek::kBefore, sought, row);
  // Read next / previous after an unsuccessful start answer "46", as on
  // the file pair.
  if (o != Outcome::kOk) {
    h.position = Position::kNone;
    return status_of(o, c);
  }
  h.key_ref = k;
  if (row == nullptr) {
    h.position = Position::kNone;
    return st::kNotFound;
  }
  h.position = Position::kFound;
  h.position_key = row->key;
  return st::kSuccess;
}

FileStatus read_sequential(Connection& c, Fcd& f, PostgresHandle& h, bool forward) {
  if (h.position == Position::kNone) return st::kNoValidNext;
  if (h.position == Position::kStartOfFile && !forward) return st::kAtEnd;
  Seek how = Seek::kAtOrAfter;
  if (h.position == Position::kAt) how = forward ? Seek::kAfter : Seek::kBefore;
  if (h.position == Position::kFound) how = forward ? Seek::kAtOrAfter : Seek::kAtOrBefore;
  const Bytes from = h.position == Position::kStartOfFile ? Bytes(h.layout.key_length(h.key_ref), 0) : h.position_key;
  const postgres::WindowRow* row = nullptr;
  Outcome o = step(c, h, h.key_ref, how, from, row);
  if (o != Outcome::kOk) return status_of(o, c);
  if (row == nullptr) return st::kAtEnd;
  Bytes key = row->key, record;
  // A row the window holds whole goes to the record area straight from it.
  const Bytes* delivered = row->record.get();
  if (!row->has_record) {
    o = record_of(c, h, *row, record);
    if (o != Outcome::kOk) return status_of(o, c);
    delivered = &record;
  }
  const FileStatus s = deliver(f, h, *delivered);
  if (!s.ok()) return s;
  h.position = Position::kAt;
  h.position_key = std::move(key);
  return s;
}

// The open's own change, in every window that covers it.
void note_written(PostgresHandle& h, const std::uint8_t* record) {
  const Bytes key0 = h.layout.key_of(0, record);
  const postgres::Record written = std::make_shared<const Bytes>(record, record + h.layout.record_length);
  h.changed[key0] = written;
  for (std::size_t k = 0; k < h.windows.size(); ++k)
    if (h.windows[k].valid()) h.windows[k].put({h.layout.key_of(k, record), key0, written, true, std::nullopt, true});
}

void note_deleted(PostgresHandle& h, const Bytes& key0) {
  h.changed[key0] = nullptr;
  for (postgres::RowWindow& w : h.windows) w.erase(key0);
}

// A rewrite that changes only a few bytes (a refresh changes only the
// update stamps) of a row whose version and record the open fetched sends
// those bytes alone.
constexpr std::size_t kLongestPatch = 256;

// The row with the record's prime key as the open knows it for sure: the
// version it fetched (which a change names, so that another client's
// change in between fails it), or its own write (which the transaction
// holds locked). Only rows of a session the request looked at by its
// prime key count: the rows that the purge of stale records or a session
// rule walk to are other clients' too, and their change may find a row
// already gone, which those callers pass over.
const postgres::WindowRow* known_row(const PostgresHandle& h, const Bytes& key0) {
  Bytes lo, hi;
  if (!session_stretch(key0, lo, hi) || !h.windows[0].covers_stretch(lo, hi)) return nullptr;
  const postgres::WindowRow* r = h.windows[0].by_key0(key0);
  if (r != nullptr && r->has_record && r->record->size() == h.layout.record_length && (r->version || r->own)) return r;
  return nullptr;
}

std::uint32_t changed_keys(const PostgresHandle& h, const std::uint8_t* old, const std::uint8_t* record) {
  std::uint32_t changed = 0;
  for (std::size_t k = 1; k < h.layout.keys.size(); ++k)
    if (h.layout.key_of(k, old) != h.layout.key_of(k, record)) changed |= std::uint32_t{1} << k;
  return changed;
}

std::optional<postgres::Patch> patch_for(const PostgresHandle& h, const postgres::WindowRow& known,
                                         const std::uint8_t* record) {
  const std::uint8_t* old = known.record->data();
  std::size_t first = 0, last = h.layout.record_length;
  // Whole blocks by memcmp first: the records are 25 KB and mostly equal.
  constexpr std::size_t kBlock = 64;
  while (last - first >= kBlock && std::memcmp(old + first, record + first, kBlock) == 0) first += kBlock;
  while (first < last && old[first] == record[first]) ++first;
  while (last - first >= kBlock && std::memcmp(old + last - kBlock, record + last - kBlock, kBlock) == 0) last -= kBlock;
  while (last > first && old[last - 1] == record[last - 1]) --last;
  if (first == last) {  // nothing changed: one byte goes out all the same
    first = 0;
    last = 1;
  }
  if (last - first > kLongestPatch) return std::nullopt;
  return postgres::Patch{first, last - first, known.version.value_or(0), changed_keys(h, old, record)};
}

// Every alternate key holds the session id (and the prime key begins with
// it): a row whose key could clash with a record's is a row of its session.
bool keys_hold_session(const TableLayout& layout) {
  auto holds = [](const platform::KeyDefinition& key) {
    for (const platform::KeyComponent& part : key.components)
      if (part.offset == 0 && part.length >= kSessionIdLength) return true;
    return false;
  };
  if (layout.keys.empty() || layout.keys[0].components.empty() || layout.keys[0].components[0].offset != 0 ||
      layout.keys[0].components[0].length < kSessionIdLength)
    return false;
  return std::all_of(layout.keys.begin() + 1, layout.keys.end(), holds);
}

// The open holds every row of the record's session, and none but the
// record's own row (`is_new`: none at all) has one of the record's keys in
// `keys` (bit k: key k). The server checks it again: the deferred change
// fails if another client made a clash meanwhile.
bool clash_free(const PostgresHandle& h, const std::uint8_t* record, std::uint32_t keys, bool is_new) {
  if (!keys_hold_session(h.layout)) return false;
  const Bytes key0 = h.layout.key_of(0, record);
  Bytes lo, hi;
  if (!session_stretch(key0, lo, hi) || !h.windows[0].covers_stretch(lo, hi)) return false;
  for (const postgres::WindowRow& r : h.windows[0].rows()) {
    if (r.key0 < lo || r.key0 >= hi) continue;
    if (r.key0 == key0) {
      if (is_new) return false;
      continue;
    }
    if (!r.has_record || r.record->size() != h.layout.record_length) return false;
    for (std::size_t k = 1; k < h.layout.keys.size(); ++k)
      if (((keys >> k) & 1) != 0 && h.layout.key_of(k, r.record->data()) == h.layout.key_of(k, record)) return false;
  }
  return true;
}

// A change whose outcome the open can predict is answered at once and
// goes out with the request's next exchange (Connection::defer).
std::optional<FileStatus> change_deferred(Connection& c, OpCode code, Fcd& f, PostgresHandle& h) {
  if (!postgres::hooks::deferred_changes()) return std::nullopt;
  const std::uint8_t* record = f.record_area();
  const Bytes key0 = h.layout.key_of(0, record);
  const std::uint32_t all = (std::uint32_t{1} << h.layout.keys.size()) - 2;
  if (code == op::kWrite) {
    if (!clash_free(h, record, all, true)) return std::nullopt;
    postgres::defer_insert(c, h.layout, record);
    note_written(h, record);
    return st::kSuccess;
  }
  const postgres::WindowRow* known = known_row(h, key0);
  if (known == nullptr) return std::nullopt;
  const std::optional<std::uint32_t> version = known->own ? std::nullopt : known->version;
  if (code == op::kRewrite) {
    const std::uint32_t changed = changed_keys(h, known->record->data(), record);
    if (changed != 0 && !clash_free(h, record, changed, false)) return std::nullopt;
    const std::optional<postgres::Patch> patch = patch_for(h, *known, record);
    postgres::defer_update(c, h.layout, record, patch ? &*patch : nullptr, version, changed);
    note_written(h, record);
    return st::kSuccess;
  }
  Bytes ref_key = h.layout.key_of(h.key_ref, known->record->data());
  postgres::defer_delete(c, key0, version);
  note_deleted(h, key0);
  h.position = Position::kAt;
  h.position_key = std::move(ref_key);
  return st::kSuccess;
}

FileStatus change(Connection& c, OpCode code, Fcd& f, PostgresHandle& h) {
  if (std::optional<FileStatus> s = change_deferred(c, code, f, h)) return *s;
  bool found = false;
  if (code == op::kWrite) {
    const Outcome o = insert_row(c, h.layout, f.record_area());
    if (o == Outcome::kOk) note_written(h, f.record_area());
    return status_of(o, c);
  }
  if (code == op::kRewrite) {
    const Bytes key0 = h.layout.key_of(0, f.record_area());
    const postgres::WindowRow* known = nullptr;
    for (const postgres::RowWindow& w : h.windows)
      if (known == nullptr && w.valid()) known = w.by_key0(key0);
    std::optional<postgres::Patch> patch;
    if (known != nullptr && known->version && !known->own && known->has_record &&
        known->record->size() == h.layout.record_length)
      patch = patch_for(h, *known, f.record_area());
    const Outcome o = update_row(c, h.layout, f.record_area(), patch ? &*patch : nullptr, found);
    if (o == Outcome::kOk && found) note_written(h, f.record_area());
    return o == Outcome::kOk && !found ? st::kNotFound : status_of(o, c);
  }
  Bytes ref_key;
  const Bytes key0 = h.layout.key_of(0, f.record_area());
  const Outcome o = delete_row(c, h.key_ref, key0, found, ref_key);
  if (o != Outcome::kOk) return status_of(o, c);
  if (!found) return st::kNotFound;
  note_deleted(h, key0);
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
    if (c != nullptr) remember_changes(*c, *h, o == Outcome::kOk);
    if (o != Outcome::kOk)
      for (const Bytes& lo : h->assumed) postgres::record_cache::forget_complete(lo);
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

bool hooks::set_cache_answers(bool on) { return g_cache_answers.exchange(on); }

void release_postgres(Fcd& f) {
  if (f.postgres == nullptr) return;
  delete f.postgres;
  f.postgres = nullptr;
  f.set_byte(fcd::kOpenMode, fcd::kClosed);
}

}  // namespace kestrilo::postgres
