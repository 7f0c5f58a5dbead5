#include "platform/postgres/state_table.h"

#include <cstring>
#include <optional>
#include <string_view>

namespace kestrilo::postgres {

namespace {

std::string column(std::size_t k) { return "key" + std::to_string(k); }

// Reads an integer column, sent as four bytes with the high byte first. It does not check the
// length, so the caller must.
std::uint32_t be32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

Bytes be32_bytes(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

// Copies the value, since the result it points into is freed when its owner goes. The length is
// taken from the result because keys and records may contain zero bytes.
Bytes value_of(const PGresult* r, int row, int col) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(PQgetvalue(r, row, col));
  return Bytes(p, p + PQgetlength(r, row, col));
}

// A row version (xmin, 4 bytes), nullopt when the column is NULL.
std::optional<std::uint32_t> version_of(const PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col) != 0 || PQgetlength(r, row, col) != 4) return std::nullopt;
  return be32(PQgetvalue(r, row, col));
}

const char* comparison(Seek how) {
  switch (how) {
    case Seek::kAtOrAfter: return ">=";
    case Seek::kAfter: return ">";
    case Seek::kAtOrBefore: return "<=";
    case Seek::kBefore: return "<";
  }
  return ">=";
}

// Together with LIMIT 1 the direction picks the nearest row. With keys A, C and E, a search before
// D matches A and C, and descending order puts C first.
bool ascending(Seek how) { return how == Seek::kAtOrAfter || how == Seek::kAfter; }

}  // namespace

// Two keys, the second of three parts, give "0+65;81+8,0+36,36+6". This text is stored with the
// table and compared as a whole, so a changed format would make existing tables look different.
std::string TableLayout::key_layout_text() const {
  std::string out;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    if (k != 0) out += ';';
    for (std::size_t i = 0; i < keys[k].components.size(); ++i) {
      if (i != 0) out += ',';
      out += std::to_string(keys[k].components[i].offset) + "+" + std::to_string(keys[k].components[i].length);
    }
  }
  return out;
}

// Joins the parts in layout order, so the first part decides the sort order first. Nothing is
// checked here: `k` must be a key of the layout, and the record must reach to the end of every
// part.
Bytes TableLayout::key_of(std::size_t k, const std::uint8_t* record) const {
  Bytes out;
  out.reserve(keys[k].length());
  for (const platform::KeyComponent& part : keys[k].components)
    out.insert(out.end(), record + part.offset, record + part.offset + part.length);
  return out;
}

Attributes check_attributes(Connection& c, const TableLayout& layout) {
  Result r;
  const Outcome o = c.run("kestrilo_attributes",
                          "SELECT schema_version, record_length, key_layout FROM kestrilo_state_attributes",
                          std::vector<Bytes>{}, r);
  if (o == Outcome::kNoTable) return Attributes::kAbsent;
  if (o != Outcome::kOk) return Attributes::kFailed;
  if (PQntuples(r.get()) != 1 || PQgetlength(r.get(), 0, 0) != 4 || PQgetlength(r.get(), 0, 1) != 4)
    return Attributes::kDiffer;
  const std::uint32_t version = be32(PQgetvalue(r.get(), 0, 0));
  const std::uint32_t length = be32(PQgetvalue(r.get(), 0, 1));
  const std::string_view keys(PQgetvalue(r.get(), 0, 2), static_cast<std::size_t>(PQgetlength(r.get(), 0, 2)));
  const bool same = version == kSchemaVersion && length == layout.record_length && keys == layout.key_layout_text();
  return same ? Attributes::kMatch : Attributes::kDiffer;
}

Outcome create_table(Connection& c, const TableLayout& layout) {
  // One implicit transaction: the lock keeps a second creator waiting until
  // the first has committed, and a failure leaves nothing behind.
  std::string sql = "SELECT pg_advisory_xact_lock(hashtext('kestrilo_state ' || coalesce(current_schema(), '')));";
  sql += "CREATE TABLE IF NOT EXISTS kestrilo_state (key0 bytea PRIMARY KEY";
  for (std::size_t k = 1; k < layout.keys.size(); ++k) sql += ", " + column(k) + " bytea NOT NULL";
  // A session's rows are rewritten several times in each of its requests
  // (the stamps): room left on every page lets the new version stay on the
  // page of the old one, so the rewrite touches no index (a HOT update).
  sql += ", record bytea NOT NULL) WITH (fillfactor = " + std::to_string(kFillFactor) + ");";
  // Records are mostly spaces: lz4 packs them as small as the default
  // compression at a fraction of its time, where the server has it.
  sql += "DO $$ BEGIN ALTER TABLE kestrilo_state ALTER COLUMN record SET COMPRESSION lz4;"
         " EXCEPTION WHEN OTHERS THEN NULL; END $$;";
  for (std::size_t k = 1; k < layout.keys.size(); ++k)
    sql += "CREATE UNIQUE INDEX IF NOT EXISTS kestrilo_state_" + column(k) + " ON kestrilo_state (" + column(k) + ");";
  sql += "CREATE TABLE IF NOT EXISTS kestrilo_state_attributes (schema_version integer NOT NULL,"
         " record_length integer NOT NULL, key_layout text NOT NULL);";
  sql += "INSERT INTO kestrilo_state_attributes SELECT " + std::to_string(kSchemaVersion) + ", " +
         std::to_string(layout.record_length) + ", '" + layout.key_layout_text() +
         "' WHERE NOT EXISTS (SELECT 1 FROM kestrilo_state_attributes);";
  sql += "COMMENT ON TABLE kestrilo_state IS 'KESTRILO state file, one row per record, schema version " +
         std::to_string(kSchemaVersion) + "';";
  Result r;
  return c.run_text(sql, r);
}

Outcome read_row(Connection& c, std::size_t k, const Bytes& value, bool& found, Bytes& record) {
  found = false;
  Result r;
  const Outcome o = c.run("kestrilo_read_" + std::to_string(k),
                          "SELECT record FROM kestrilo_state WHERE " + column(k) + " = $1", {&value, 1}, r);
  if (o != Outcome::kOk) return o;
  count_rows_read(static_cast<std::uint64_t>(PQntuples(r.get())));
  if (PQntuples(r.get()) == 0) return o;
  found = true;
  record = value_of(r.get(), 0, 0);
  count_record_bytes(record.size());
  return o;
}

namespace {

// A row the request's own transaction wrote: its record is the one the
// open wrote last, and stays on the server.
constexpr const char* kOwnRow = "xmin::text::int8 = pg_current_xact_id_if_assigned()::text::int8 % 4294967296";

Record own_record(const OwnRows& own, const Bytes& key0) {
  const auto it = own.find(key0);
  return it != own.end() ? it->second : nullptr;
}

}  // namespace

Outcome fetch_rows(Connection& c, std::size_t k, Seek how, const Bytes& from, int limit, const OwnRows& own,
                   std::vector<WindowRow>& rows, const Bytes* records_up_to) {
  rows.clear();
  static constexpr const char* kNames[] = {"ge", "gt", "le", "lt"};
  // The limit is written into the statement, not passed: with a limit the
  // server cannot see, its generic plan looks dearer than any custom one, so
  // it would plan the statement again at every execution.
  const std::string name = std::string("kestrilo_rows_") + kNames[static_cast<int>(how)] + "_" + std::to_string(k) +
                           (records_up_to ? "_bounded" : "") + "_" + std::to_string(limit);
  const std::string col = column(k);
  // The first row past the bound keeps its record: a scan of the rows up to
  // the bound reads it to find that it is past them.
  const std::string past = records_up_to ? " OR " + col + " > (SELECT " + col + " FROM kestrilo_state WHERE " + col +
                                               " > $2 ORDER BY " + col + " LIMIT 1)"
                                         : "";
  const std::string sql = "SELECT " + col + ", key0, CASE WHEN " + kOwnRow + past + " THEN NULL ELSE record END, xmin" +
                          " FROM kestrilo_state WHERE " + col + " " + comparison(how) + " $1 ORDER BY " + col +
                          (ascending(how) ? " ASC" : " DESC") + " LIMIT " + std::to_string(limit);
  const Bytes params[] = {from, records_up_to ? *records_up_to : Bytes{}};
  Result r;
  const Outcome o = c.run(name, sql, {params, records_up_to ? 2u : 1u}, r);
  if (o != Outcome::kOk) return o;
  count_rows_read(static_cast<std::uint64_t>(PQntuples(r.get())));
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    Bytes key = value_of(r.get(), i, 0);
    Bytes key0 = value_of(r.get(), i, 1);
    Record record;
    bool has_record = true;
    if (PQgetisnull(r.get(), i, 2) == 0) {
      record = std::make_shared<const Bytes>(value_of(r.get(), i, 2));
      count_record_bytes(record->size());
    } else if (Record mine = own_record(own, key0)) {
      record = std::move(mine);
    } else if (records_up_to && key > *records_up_to) {
      has_record = false;
    } else {
      return Outcome::kFailed;  // a row of the transaction's that the open did not write
    }
    rows.push_back({std::move(key), std::move(key0), std::move(record), has_record, version_of(r.get(), i, 3)});
  }
  return o;
}

namespace {

// A row version as the statements compare it: the prime key, then xmin as
// eight bytes (int8send).
Bytes named_version(const Bytes& key0, std::uint32_t version) {
  Bytes out = key0;
  const Bytes low = be32_bytes(version);
  out.insert(out.end(), 4, 0);
  out.insert(out.end(), low.begin(), low.end());
  return out;
}

// A one-dimensional bytea[] in the binary form the server reads.
Bytes bytea_array(const std::vector<Bytes>& items) {
  Bytes out;
  auto put32 = [&out](std::uint32_t v) {
    const Bytes b = be32_bytes(v);
    out.insert(out.end(), b.begin(), b.end());
  };
  constexpr std::uint32_t kByteaOid = 17;
  put32(items.empty() ? 0 : 1);  // dimensions
  put32(0);                      // no NULL element
  put32(kByteaOid);
  if (items.empty()) return out;
  put32(static_cast<std::uint32_t>(items.size()));
  put32(1);  // lower bound
  for (const Bytes& item : items) {
    put32(static_cast<std::uint32_t>(item.size()));
    out.insert(out.end(), item.begin(), item.end());
  }
  return out;
}

const CachedRow* find_known(const std::vector<CachedRow>& known, const Bytes& key0, std::optional<std::uint32_t> v) {
  if (!v) return nullptr;
  for (const CachedRow& k : known)
    if (k.version == *v && k.key0 == key0) return &k;
  return nullptr;
}

}  // namespace

namespace {

// The record of a row whose version the open already holds stays on the
// server: it is neither read out of the row nor sent.
constexpr const char* kBetweenName = "kestrilo_between_known";

std::string between_sql() {
  return std::string("SELECT key0, CASE WHEN ") + kOwnRow +
         " OR key0 || int8send(xmin::text::int8) = ANY ($3::bytea[]) THEN NULL ELSE record END, xmin"
         " FROM kestrilo_state WHERE key0 >= $1 AND key0 < $2 ORDER BY key0";
}

std::vector<Bytes> between_params(const Bytes& lo, const Bytes& hi, const std::vector<CachedRow>& known) {
  std::vector<Bytes> versions;
  for (const CachedRow& k : known) versions.push_back(named_version(k.key0, k.version));
  return {lo, hi, bytea_array(versions)};
}

Outcome between_rows(const PGresult* r, const std::vector<CachedRow>& known, const OwnRows& own,
                     std::vector<WindowRow>& rows) {
  count_rows_read(static_cast<std::uint64_t>(PQntuples(r)));
  for (int i = 0; i < PQntuples(r); ++i) {
    Bytes key0 = value_of(r, i, 0);
    const std::optional<std::uint32_t> version = version_of(r, i, 2);
    Record record;
    if (PQgetisnull(r, i, 1) == 0) {
      record = std::make_shared<const Bytes>(value_of(r, i, 1));
      count_record_bytes(record->size());
    } else if (Record mine = own_record(own, key0)) {
      record = std::move(mine);
    } else if (const CachedRow* k = find_known(known, key0, version); k != nullptr && k->record != nullptr) {
      record = k->record;
    } else {
      return Outcome::kFailed;  // the server named a version the open did not offer
    }
    rows.push_back({key0, key0, std::move(record), true, version});
  }
  return Outcome::kOk;
}

}  // namespace

Outcome fetch_between(Connection& c, const Bytes& lo, const Bytes& hi, const std::vector<CachedRow>& known,
                      const OwnRows& own, std::vector<WindowRow>& rows) {
  rows.clear();
  Result r;
  const Outcome o = c.run(kBetweenName, between_sql(), between_params(lo, hi, known), r);
  if (o != Outcome::kOk) return o;
  return between_rows(r.get(), known, own, rows);
}

void ride_between(Connection& c, const Bytes& lo, const Bytes& hi, const std::vector<CachedRow>& known) {
  c.ride(kBetweenName, between_sql(), between_params(lo, hi, known));
}

Outcome ridden_between(Connection& c, const std::vector<CachedRow>& known, const OwnRows& own,
                       std::vector<WindowRow>& rows) {
  rows.clear();
  const Result r = c.take_kept();
  if (r == nullptr || PQresultStatus(r.get()) != PGRES_TUPLES_OK) return Outcome::kFailed;
  return between_rows(r.get(), known, own, rows);
}

namespace {

// An insert of a record with its key columns: the statement and its
// parameters. A key that would repeat is an answer ("22"), not an error
// that would end the request's transaction: nothing is inserted then.
struct Insert {
  std::string sql;
  std::vector<Bytes> params;
};

Insert insert_of(const TableLayout& layout, const std::uint8_t* record) {
  const std::size_t n = layout.keys.size();
  Insert in;
  std::string cols, args;
  for (std::size_t k = 0; k < n; ++k) {
    in.params.push_back(layout.key_of(k, record));
    cols += column(k) + ", ";
    args += "$" + std::to_string(k + 1) + ", ";
  }
  in.params.emplace_back(record, record + layout.record_length);
  in.sql = "INSERT INTO kestrilo_state (" + cols + "record) VALUES (" + args + "$" + std::to_string(n + 1) +
           ") ON CONFLICT DO NOTHING";
  return in;
}

}  // namespace

Outcome insert_row(Connection& c, const TableLayout& layout, const std::uint8_t* record) {
  const std::size_t n = layout.keys.size();
  Insert in = insert_of(layout, record);
  Result r;
  const Outcome o = c.run("kestrilo_insert_" + std::to_string(n), in.sql, std::move(in.params), r, true);
  if (o == Outcome::kOk && std::strcmp(PQcmdTuples(r.get()), "0") == 0) return Outcome::kDuplicate;
  return o;
}

namespace {

// The rewrite's statement: the alternate keys and either the whole record
// or, with a row version to match, the bytes from `patch_at` on. A row
// holding one of the alternate keys in `check` is looked for in the same
// statement (an index probe per key), so that no unique violation ends the
// request's transaction. No row changed: `why` tells what held it back.
Outcome run_update(Connection& c, const TableLayout& layout, const std::uint8_t* record, const Patch* patch,
                   std::uint32_t check, bool& found, bool& why_stale, bool& why_clash) {
  found = why_stale = why_clash = false;
  const std::size_t n = layout.keys.size();
  std::vector<Bytes> keys;
  std::string sets, clashes;
  for (std::size_t k = 0; k < n; ++k) {
    keys.push_back(layout.key_of(k, record));
    if (k == 0) continue;
    const std::string pk = "$" + std::to_string(k + 1);
    sets += column(k) + " = " + pk + ", ";
    if ((check >> k) & 1)
      clashes += " AND NOT EXISTS (SELECT 1 FROM kestrilo_state o WHERE o." + column(k) + " = " + pk + " AND o.key0 <> $1)";
  }
  const std::string p = "$" + std::to_string(n + 1);
  std::string set_record = "record = " + p, version;
  std::vector<Bytes> params = keys;
  if (patch == nullptr) {
    params.emplace_back(record, record + layout.record_length);
  } else {
    // Only the changed bytes go out; the row must be the version they
    // were changed from.
    params.emplace_back(record + patch->at, record + patch->at + patch->length);
    params.push_back(be32_bytes(static_cast<std::uint32_t>(patch->at + 1)));
    params.push_back(be32_bytes(patch->version));
    set_record = "record = overlay(record placing " + p + " from $" + std::to_string(n + 2) + "::int4)";
    version = " AND xmin = $" + std::to_string(n + 3) + "::xid";
  }
  const std::string tag = std::to_string(n) + "_" + std::to_string(check);
  Result r;
  Outcome o = c.run(std::string(patch ? "kestrilo_patch_" : "kestrilo_update_") + tag,
                    "UPDATE kestrilo_state SET " + sets + set_record + " WHERE key0 = $1" + version + clashes,
                    std::move(params), r, true);
  if (o != Outcome::kOk) return o;
  found = std::strcmp(PQcmdTuples(r.get()), "0") != 0;
  if (found) return o;
  // Rare: the row is gone, another row holds a key, or (with a patch)
  // another client rewrote the row since it was read.
  std::string any_clash;
  for (std::size_t k = 1; k < n; ++k)
    if ((check >> k) & 1)
      any_clash += std::string(any_clash.empty() ? "" : " OR ") + "EXISTS (SELECT 1 FROM kestrilo_state o WHERE o." +
                   column(k) + " = $" + std::to_string(k + 1) + " AND o.key0 <> $1)";
  if (any_clash.empty()) any_clash = "false";
  o = c.run("kestrilo_update_why_" + tag,
            "SELECT EXISTS (SELECT 1 FROM kestrilo_state WHERE key0 = $1)::int4, (" + any_clash + ")::int4",
            std::move(keys), r);
  if (o != Outcome::kOk) return o;
  if (PQntuples(r.get()) != 1 || PQgetlength(r.get(), 0, 0) != 4 || PQgetlength(r.get(), 0, 1) != 4)
    return Outcome::kFailed;
  const bool exists = be32(PQgetvalue(r.get(), 0, 0)) != 0;
  why_clash = exists && be32(PQgetvalue(r.get(), 0, 1)) != 0;
  why_stale = exists && !why_clash;
  return o;
}

}  // namespace

Outcome update_row(Connection& c, const TableLayout& layout, const std::uint8_t* record, const Patch* patch,
                   bool& found) {
  bool stale = false, clash = false;
  const std::uint32_t all = (std::uint32_t{1} << layout.keys.size()) - 2;  // every alternate key
  if (patch != nullptr) {
    const Outcome o = run_update(c, layout, record, patch, patch->changed_keys, found, stale, clash);
    if (o != Outcome::kOk) return o;
    if (clash) return Outcome::kDuplicate;
    if (!stale) return o;
  }
  const Outcome o = run_update(c, layout, record, nullptr, all, found, stale, clash);
  if (o == Outcome::kOk && clash) return Outcome::kDuplicate;
  return o;
}

Outcome delete_row(Connection& c, std::size_t k, const Bytes& prime, bool& found, Bytes& ref_key) {
  found = false;
  Result r;
  const Outcome o = c.run("kestrilo_delete_" + std::to_string(k),
                          "DELETE FROM kestrilo_state WHERE key0 = $1 RETURNING " + column(k), {&prime, 1}, r, true);
  if (o != Outcome::kOk || PQntuples(r.get()) == 0) return o;
  found = true;
  ref_key = value_of(r.get(), 0, 0);
  return o;
}

namespace {

// The change, as a statement that answers one row when it touched exactly
// one, and fails (division by zero) otherwise.
std::string exactly_one(const std::string& change) {
  return "WITH c AS (" + change +
         " RETURNING 1) SELECT pg_current_xact_id_if_assigned() FROM c HAVING 1 / (count(*) = 1)::int4 = 1";
}

}  // namespace

void defer_insert(Connection& c, const TableLayout& layout, const std::uint8_t* record) {
  Insert in = insert_of(layout, record);
  c.defer("kestrilo_insert_one_" + std::to_string(layout.keys.size()), exactly_one(in.sql), std::move(in.params), true);
}

void defer_update(Connection& c, const TableLayout& layout, const std::uint8_t* record, const Patch* patch,
                  std::optional<std::uint32_t> version, std::uint32_t changed_keys) {
  const std::size_t n = layout.keys.size();
  std::vector<Bytes> params{layout.key_of(0, record)};
  std::string sets, clashes;
  for (std::size_t k = 1; k < n; ++k) {
    if (((changed_keys >> k) & 1) == 0) continue;
    params.push_back(layout.key_of(k, record));
    const std::string pk = "$" + std::to_string(params.size());
    sets += column(k) + " = " + pk + ", ";
    clashes += " AND NOT EXISTS (SELECT 1 FROM kestrilo_state o WHERE o." + column(k) + " = " + pk + " AND o.key0 <> $1)";
  }
  std::string set_record;
  if (patch == nullptr) {
    params.emplace_back(record, record + layout.record_length);
    set_record = "record = $" + std::to_string(params.size());
  } else {
    params.emplace_back(record + patch->at, record + patch->at + patch->length);
    params.push_back(be32_bytes(static_cast<std::uint32_t>(patch->at + 1)));
    set_record = "record = overlay(record placing $" + std::to_string(params.size() - 1) + " from $" +
                 std::to_string(params.size()) + "::int4)";
  }
  std::string same;
  if (version) {
    params.push_back(be32_bytes(*version));
    same = " AND xmin = $" + std::to_string(params.size()) + "::xid";
  }
  const std::string name = std::string(patch ? "kestrilo_patch_one_" : "kestrilo_update_one_") + std::to_string(n) + "_" +
                           std::to_string(changed_keys) + (version ? "_v" : "");
  c.defer(name, exactly_one("UPDATE kestrilo_state SET " + sets + set_record + " WHERE key0 = $1" + same + clashes),
          std::move(params), true);
}

void defer_delete(Connection& c, const Bytes& prime, std::optional<std::uint32_t> version) {
  std::vector<Bytes> params{prime};
  std::string same;
  if (version) {
    params.push_back(be32_bytes(*version));
    same = " AND xmin = $2::xid";
  }
  c.defer(std::string("kestrilo_delete_one") + (version ? "_v" : ""),
          exactly_one("DELETE FROM kestrilo_state WHERE key0 = $1" + same), params, true);
}

void guard_between(Connection& c, const Bytes& lo, const Bytes& hi, const std::vector<CachedRow>& rows) {
  // Prime keys are unique and each is named once: as many rows as named,
  // all of them of a named version, is exactly the named set.
  static const std::string kSql =
      "SELECT 1 / (count(*) = $3::int4 AND count(*) FILTER (WHERE key0 || int8send(xmin::text::int8) = "
      "ANY ($4::bytea[])) = $3::int4)::int4 FROM kestrilo_state WHERE key0 >= $1 AND key0 < $2";
  std::vector<Bytes> versions;
  for (const CachedRow& k : rows) versions.push_back(named_version(k.key0, k.version));
  const std::vector<Bytes> params{lo, hi, be32_bytes(static_cast<std::uint32_t>(rows.size())), bytea_array(versions)};
  c.guard("kestrilo_guard_between", kSql, params);
}

}  // namespace kestrilo::postgres
