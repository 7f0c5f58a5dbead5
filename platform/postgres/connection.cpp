#include "platform/postgres/connection.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

namespace kestrilo::postgres {

namespace {

// KESTRILO_POSTGRES, once per process.
const std::optional<Settings>& environment_settings() {
  static const std::optional<Settings> settings = []() -> std::optional<Settings> {
    const char* text = std::getenv("KESTRILO_POSTGRES");
    if (text == nullptr || *text == '\0') return std::nullopt;
    return Settings{text, ""};
  }();
  return settings;
}

struct SettingsInForce {
  std::mutex mu;
  bool replaced = false;
  std::optional<Settings> replacement;
};

// Read on every operation without the lock: a connection of the same
// generation needs no look at the settings.
std::atomic<std::uint64_t> g_generation{1};

SettingsInForce& in_force() {
  static SettingsInForce s;
  return s;
}

// chosen() runs on every indexed call: a flag, kept beside the settings.
std::atomic<int> g_chosen{-1};  // -1: not yet decided

std::atomic<std::uint64_t> g_rows_read{0};

// Notices ("relation already exists, skipping") are not the library's to print.
void quiet_notices(void*, const PGresult*) {}

}  // namespace

bool supported() { return true; }

bool chosen() {
  int c = g_chosen.load(std::memory_order_acquire);
  if (c < 0) {
    Settings s;
    std::uint64_t g = 0;
    c = current_settings(s, g) ? 1 : 0;
    int expected = -1;
    g_chosen.compare_exchange_strong(expected, c);
    c = g_chosen.load(std::memory_order_acquire);
  }
  return c == 1;
}

bool current_settings(Settings& out, std::uint64_t& generation) {
  SettingsInForce& f = in_force();
  std::lock_guard<std::mutex> lock(f.mu);
  const std::optional<Settings>& s = f.replaced ? f.replacement : environment_settings();
  generation = g_generation.load();
  if (!s) return false;
  out = *s;
  return true;
}

std::uint64_t rows_read() { return g_rows_read.load(); }
void count_rows_read(std::uint64_t n) { g_rows_read.fetch_add(n); }
std::uint64_t settings_generation() { return g_generation.load(); }

bool run_sql(const Settings& settings, const std::string& sql, std::string* error) {
  Connection c;
  Result r;
  const bool ok = c.ensure(settings, 1) && c.run_text(sql, r) == Outcome::kOk;
  if (!ok && error != nullptr) *error = c.last_error();
  return ok;
}

namespace hooks {

std::optional<Settings> settings() {
  Settings s;
  std::uint64_t g = 0;
  if (!current_settings(s, g)) return std::nullopt;
  return s;
}

std::optional<Settings> set_settings(std::optional<Settings> settings) {
  std::optional<Settings> before = hooks::settings();
  SettingsInForce& f = in_force();
  {
    std::lock_guard<std::mutex> lock(f.mu);
    f.replaced = settings.has_value();
    f.replacement = std::move(settings);
    g_generation.fetch_add(1);
  }
  g_chosen.store(-1, std::memory_order_release);
  return before;
}

}  // namespace hooks

namespace {
// The connection lives in a thread-local holder; the plain pointer stays
// readable after the holder's destructor has run at the thread's end, so a
// close or a termination entry that comes later finds no connection
// instead of a destroyed one.
thread_local Connection* t_connection = nullptr;
thread_local bool t_connection_ended = false;

struct ConnectionHolder {
  Connection connection;
  ~ConnectionHolder() {
    t_connection = nullptr;
    t_connection_ended = true;
  }
};
}  // namespace

Connection* thread_connection() {
  if (t_connection == nullptr && !t_connection_ended) {
    thread_local ConnectionHolder holder;
    t_connection = &holder.connection;
  }
  return t_connection;
}

void end_thread_connection() {
  if (t_connection != nullptr) t_connection->drop();
}

bool Connection::usable(std::uint64_t generation) const {
  return conn_ != nullptr && generation_ == generation && PQstatus(conn_) == CONNECTION_OK;
}

bool Connection::ensure(const Settings& settings, std::uint64_t generation) {
  if (usable(generation)) return true;
  drop();
  // The string may be a URI or key=value pairs: it goes in as the database
  // name to be expanded; the options given here override what it says.
  std::vector<const char*> keywords{"dbname", "fallback_application_name"};
  std::vector<const char*> values{settings.conninfo.c_str(), "kestrilo"};
  if (!settings.server_options.empty()) {
    keywords.push_back("options");
    values.push_back(settings.server_options.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  conn_ = PQconnectdbParams(keywords.data(), values.data(), 1);
  if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
    last_error_ = conn_ != nullptr ? PQerrorMessage(conn_) : "out of memory";
    drop();
    return false;
  }
  PQsetNoticeReceiver(conn_, quiet_notices, nullptr);
  generation_ = generation;
  return true;
}

void Connection::drop() {
  if (conn_ != nullptr) PQfinish(conn_);
  conn_ = nullptr;
  prepared_.clear();
}

Outcome Connection::outcome_of(const PGresult* r) {
  const ExecStatusType s = r != nullptr ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK) return Outcome::kOk;
  last_error_ = r != nullptr ? PQresultErrorMessage(r) : PQerrorMessage(conn_);
  const char* state = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  if (PQstatus(conn_) != CONNECTION_OK) {
    drop();
    return Outcome::kFailed;
  }
  if (state != nullptr && std::strcmp(state, "23505") == 0) return Outcome::kDuplicate;  // unique_violation
  if (state != nullptr && std::strcmp(state, "42P01") == 0) return Outcome::kNoTable;    // undefined_table
  return Outcome::kFailed;
}

Outcome Connection::run(std::string_view name, const std::string& sql, std::span<const Bytes> params, Result& out) {
  out.reset();
  if (conn_ == nullptr) return Outcome::kFailed;
  const std::string stmt(name);
  if (prepared_.find(name) == prepared_.end()) {
    Result prep(PQprepare(conn_, stmt.c_str(), sql.c_str(), 0, nullptr));
    const Outcome o = outcome_of(prep.get());
    if (o != Outcome::kOk) return o;
    prepared_.insert(stmt);
  }
  std::vector<const char*> values(params.size());
  std::vector<int> lengths(params.size()), formats(params.size(), 1);
  for (std::size_t i = 0; i < params.size(); ++i) {
    // A null pointer would be SQL NULL: an empty value points somewhere.
    static const char kEmpty = 0;
    values[i] = params[i].empty() ? &kEmpty : reinterpret_cast<const char*>(params[i].data());
    lengths[i] = static_cast<int>(params[i].size());
  }
  out.reset(PQexecPrepared(conn_, stmt.c_str(), static_cast<int>(params.size()), values.data(), lengths.data(),
                           formats.data(), 1));
  return outcome_of(out.get());
}

Outcome Connection::run_text(const std::string& sql, Result& out) {
  out.reset();
  if (conn_ == nullptr) return Outcome::kFailed;
  out.reset(PQexec(conn_, sql.c_str()));
  return outcome_of(out.get());
}

}  // namespace kestrilo::postgres
