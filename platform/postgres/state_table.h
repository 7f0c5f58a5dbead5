// The state file's table: the SQL behind each file operation.
//
//   kestrilo_state             one row per record: key0 .. keyN-1 (bytea,
//                              the key bytes gathered from the record; key0
//                              the primary key, the others unique), record
//                              (bytea, the record's bytes as the file pair
//                              holds them)
//   kestrilo_state_attributes  one row: schema_version, record_length,
//                              key_layout (the keys' parts as text)
//
// Both live in the schema the connection's search path names. Every
// function is one statement; a change starts the open's transaction
// (connection.h), which the close commits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/fcd/key_definition.h"
#include "platform/postgres/connection.h"
#include "platform/postgres/record_cache.h"
#include "platform/postgres/row_window.h"

namespace kestrilo::postgres {

inline constexpr int kSchemaVersion = 1;

// The share of each page of `kestrilo_state` that inserts fill; the rest is
// kept for the new versions of the rows on it.
inline constexpr int kFillFactor = 50;

// What the table keeps, as an FCD declares it.
struct TableLayout {
  std::uint32_t record_length = 0;
  std::vector<platform::KeyDefinition> keys;

  // "offset+length" per part, parts joined by ",", keys by ";".
  std::string key_layout_text() const;
  std::size_t key_length(std::size_t k) const { return keys[k].length(); }
  // Key `k` gathered from the record's parts.
  Bytes key_of(std::size_t k, const std::uint8_t* record) const;
};

enum class Attributes { kMatch, kDiffer, kAbsent, kFailed };

// The table's recorded attributes against `layout`.
Attributes check_attributes(Connection& c, const TableLayout& layout);
// Creates both tables and the indexes unless present; two processes that
// come at once wait for each other.
Outcome create_table(Connection& c, const TableLayout& layout);

// The row whose key `k` equals `value`.
Outcome read_row(Connection& c, std::size_t k, const Bytes& value, bool& found, Bytes& record);
// The rows the open changed, by prime key: the record it wrote last (none:
// deleted). The server sends no record of a row the transaction wrote.
using OwnRows = std::map<Bytes, Record>;

// Up to `limit` rows from `from` in direction `how` on key `k`, in that
// direction's order, each with its key, prime key and record. With
// `records_up_to`, a row whose key `k` lies past it, other than the first
// such row, comes as its keys only (its record is read when a read lands
// on it).
Outcome fetch_rows(Connection& c, std::size_t k, Seek how, const Bytes& from, int limit, const OwnRows& own,
                   std::vector<WindowRow>& rows, const Bytes* records_up_to = nullptr);
// Every row whose prime key lies in [lo, hi), in key order. A row whose
// version is in `known` comes without its record from the server and gets
// the known one.
Outcome fetch_between(Connection& c, const Bytes& lo, const Bytes& hi, const std::vector<CachedRow>& known,
                      const OwnRows& own, std::vector<WindowRow>& rows);
// The same read riding with the connection's next exchange (Connection::ride),
// and its rows once that exchange is done.
void ride_between(Connection& c, const Bytes& lo, const Bytes& hi, const std::vector<CachedRow>& known);
Outcome ridden_between(Connection& c, const std::vector<CachedRow>& known, const OwnRows& own,
                       std::vector<WindowRow>& rows);
Outcome insert_row(Connection& c, const TableLayout& layout, const std::uint8_t* record);
// A rewrite that changes few bytes of a row whose version the open knows:
// the bytes [at, at + length) of the record go out instead of all of it.
struct Patch {
  std::size_t at = 0;
  std::size_t length = 0;
  std::uint32_t version = 0;  // xmin of the row as the open knows it
  std::uint32_t changed_keys = 0;  // bit k: the rewrite changes alternate key k
};
// Replaces the row with the record's prime key; `found` false when none.
// With a patch, only its bytes go out while the row is still that version.
Outcome update_row(Connection& c, const TableLayout& layout, const std::uint8_t* record, const Patch* patch,
                   bool& found);
// Deletes the row with `prime`; `ref_key` gets its key `k`.
Outcome delete_row(Connection& c, std::size_t k, const Bytes& prime, bool& found, Bytes& ref_key);

// The same changes with their outcome predicted by the open (a new row no
// other row's key clashes with; a rewrite or delete of a row the open
// knows, either as the version it fetched or as its own write, which the
// transaction holds locked): queued on the connection (Connection::defer),
// each failing in the server when it does not touch exactly one row (a
// rewrite: of that version, with no alternate key in `changed_keys`
// clashing).
void defer_insert(Connection& c, const TableLayout& layout, const std::uint8_t* record);
void defer_update(Connection& c, const TableLayout& layout, const std::uint8_t* record, const Patch* patch,
                  std::optional<std::uint32_t> version, std::uint32_t changed_keys);
void defer_delete(Connection& c, const Bytes& prime, std::optional<std::uint32_t> version);

// The check that the rows of [lo, hi) are still exactly `rows` (no row
// more, none less, none of another version), queued ahead of the
// request's changes (Connection::guard).
void guard_between(Connection& c, const Bytes& lo, const Bytes& hi, const std::vector<CachedRow>& rows);

}  // namespace kestrilo::postgres
