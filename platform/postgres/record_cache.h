// The records this process last saw of the table's rows, each with the
// row version (xmin) it belongs to: a fetch names the versions it holds,
// and the server sends the record only of rows whose version differs. The
// version is checked in the same statement that reads the row, so a row
// another client changed meanwhile always comes whole; nothing is ever
// answered from here without the server's word that it is still so.
//
// A row version names one content only on one server's line of history:
// the entries belong to a token (the settings in force and the server's
// start time), and a connection with another token neither finds nor
// keeps any.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrilo::postgres {

using Bytes = std::vector<std::uint8_t>;

struct CachedRow {
  Bytes key0;
  std::uint32_t version = 0;
  std::shared_ptr<const Bytes> record;  // shared with the cache: records are 25 KB
};

namespace record_cache {

// Rows the process holds under `token` whose prime key lies in [lo, hi).
std::vector<CachedRow> between(const std::string& token, const Bytes& lo, const Bytes& hi);
// Keeps the row's record as of `version` (a new token forgets every row).
// One version has one record: a row already held at it is only touched.
void put(const std::string& token, const Bytes& key0, std::uint32_t version, const Bytes& record);
void put(const std::string& token, const Bytes& key0, std::uint32_t version, Bytes&& record);
// The same, sharing the record (which no one changes) instead of copying it.
void put(const std::string& token, const Bytes& key0, std::uint32_t version, std::shared_ptr<const Bytes> record);
// Forgets the row (changed by a request that did not commit, or no longer
// known): the stretch that holds it is no longer complete.
void erase(const Bytes& key0);
// The row is gone from the table (a delete this process committed): a
// complete stretch that held it stays complete.
void remove(const Bytes& key0);

// A stretch [lo, hi) of prime keys is complete when the process holds every
// row of it that the table held as of the last fetch of the whole stretch
// or of this process's own commit since. Only a statement that checks the
// rows' versions may rest on it: another client's change is not seen here.
void mark_complete(const std::string& token, const Bytes& lo, const Bytes& hi);
// Every row of the complete stretch [lo, hi), or nullopt when the process
// does not hold them all.
std::optional<std::vector<CachedRow>> complete(const std::string& token, const Bytes& lo, const Bytes& hi);
// The stretch [lo, hi) is no longer known complete (its rows were found changed).
void forget_complete(const Bytes& lo);
// Rows held, for tests.
std::size_t size();

}  // namespace record_cache

}  // namespace kestrilo::postgres
