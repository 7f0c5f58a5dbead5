// A direct reader of the state table, for tools that list, show, check or
// purge sessions without going through the file handler: a connection of
// its own, and every call one statement (check() pages through the table).
// It needs no libpq header; it exists only in builds with PostgreSQL
// support (postgres::supported()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fcd/key_definition.h"
#include "platform/postgres/postgres.h"

namespace kestrilo::postgres {

class StateReader {
 public:
  using Bytes = std::vector<std::uint8_t>;

  explicit StateReader(Settings settings);
  ~StateReader();
  StateReader(const StateReader&) = delete;
  StateReader& operator=(const StateReader&) = delete;

  // Connects and reads the table's recorded attributes; false when the
  // server cannot be reached or the table is absent or of a newer schema.
  bool open();
  // After a failed open(): true when the server answered and the table is
  // there, but its attributes are not of a schema this library knows.
  bool foreign() const;
  std::uint32_t record_length() const;
  const std::vector<platform::KeyDefinition>& keys() const;

  // At most `limit` records in prime-key order, from the first whose prime
  // key is greater than `after` (empty: from the first record).
  bool records_after(const Bytes& after, std::size_t limit, std::vector<Bytes>& out);
  // As records_after(), with each record's prime key column beside it
  // (the key bytes even of a record too short to hold them).
  bool rows_after(const Bytes& after, std::size_t limit, std::vector<Bytes>& primes, std::vector<Bytes>& out);
  // The record with this prime key; `found` false when there is none.
  bool record(const Bytes& prime, bool& found, Bytes& out);
  // At most `limit` records, oldest first by key 2 (updated date, session
  // id, kind), whose updated date (8 digits) is before `date8`.
  bool updated_before(std::string_view date8, std::size_t limit, std::vector<Bytes>& out);
  // At most `limit` records whose key 2 is below `below`, newest first: the
  // purge's walk back through key 2, a page at a time.
  bool key2_below(const Bytes& below, std::size_t limit, std::vector<Bytes>& out);
  // Key `k` of a record, as the table's layout gathers it.
  Bytes key_of(std::size_t k, const Bytes& record) const;
  // Deletes the record with this prime key; `found` false when none was there.
  bool erase(const Bytes& prime, bool& found);
  // Every row whose record is not of the recorded length or whose key
  // columns are not the key bytes of its record, as text naming the row.
  bool check(std::vector<std::string>& problems);

  // The server's message of the last failure (never the connection string).
  const std::string& error() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrilo::postgres
