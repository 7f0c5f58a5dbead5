#include "platform/postgres/connection.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/os/file_io.h"
#include "platform/os/socket_wait.h"

namespace kestrilo::postgres {

namespace {

int environment_number(const char* name, double scale, int fallback, int least) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(v > 0) || v > 86400.0 * scale) return fallback;
  const int n = static_cast<int>(v * scale);
  return n < least ? least : n;
}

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

std::atomic<std::uint64_t> g_generation{1};

SettingsInForce& in_force() {
  static SettingsInForce s;
  return s;
}

// chosen() runs on every indexed call: a flag, kept beside the settings.
std::atomic<int> g_chosen{-1};  // -1: not yet decided

std::atomic<std::uint64_t> g_rows_read{0};
std::atomic<std::uint64_t> g_round_trips{0};
std::atomic<std::uint64_t> g_bytes_sent{0};
std::atomic<std::uint64_t> g_record_bytes{0};
std::atomic<hooks::ExchangeHook> g_exchange_hook{nullptr};
// On: every state operation fails a request whose close fails, so a
// change deferred to the COMMIT is never a success that was not made.
constexpr bool kDeferredChangesByDefault = true;
std::atomic<bool> g_deferred_changes{kDeferredChangesByDefault};

// Notices ("relation already exists, skipping") are not the library's to print.
void quiet_notices(void*, const PGresult*) {}

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// libpq's message for a failed connect names the cause in words (and may
// quote the host or a part of a malformed string): only the cause is kept.
Cause connect_cause(std::string_view m) {
  // A pooler that passes no `options` on (PgBouncer: "unsupported startup
  // parameter"), or a server that does not know a setting given there.
  if (has(m, "startup parameter") || has(m, "unrecognized configuration parameter") ||
      has(m, "invalid command-line argument"))
    return Cause::kStartupOption;
  if (has(m, "too many") || has(m, "connection slots are reserved") || has(m, "connection limit")) return Cause::kTooMany;
  if (has(m, "timeout expired") || has(m, "timed out")) return Cause::kTimeout;
  if (has(m, "authentication") || has(m, "password") || has(m, "pg_hba.conf") || has(m, "does not exist") ||
      has(m, "permission denied"))
    return Cause::kAuthentication;
  if (has(m, "SSL") || has(m, "certificate") || has(m, "TLS") || has(m, "sslmode")) return Cause::kTls;
  return Cause::kRefused;
}

// The owner locks' first key ("KEST"), apart from other users' advisory locks.
constexpr std::uint32_t kOwnerLockClass = 0x4b455354;

Bytes be32_bytes(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

// The low 32 bits of a transaction id (xid8, binary), which a row's xmin shows.
std::optional<std::uint32_t> low_version(const PGresult* r) {
  if (r == nullptr || PQntuples(r) != 1 || PQnfields(r) != 1 || PQgetisnull(r, 0, 0) != 0 ||
      PQgetlength(r, 0, 0) != 8 || PQfformat(r, 0) != 1)
    return std::nullopt;
  const auto* u = reinterpret_cast<const unsigned char*>(PQgetvalue(r, 0, 0));
  return (std::uint32_t{u[4]} << 24) | (std::uint32_t{u[5]} << 16) | (std::uint32_t{u[6]} << 8) | u[7];
}

// What a statement answered, for the comparison after a replay.
std::uint64_t fingerprint(const PGresult* r) {
  if (r == nullptr) return 0;
  std::uint64_t h = std::hash<std::string_view>{}(PQcmdTuples(const_cast<PGresult*>(r)));
  auto mix = [&h](std::uint64_t v) { h = (h ^ v) * 1099511628211ull + 0x9e3779b97f4a7c15ull; };
  for (int row = 0; row < PQntuples(r); ++row)
    for (int col = 0; col < PQnfields(r); ++col) {
      const int n = PQgetlength(r, row, col);
      mix(static_cast<std::uint64_t>(n) + (PQgetisnull(r, row, col) != 0 ? 1ull << 40 : 0));
      mix(std::hash<std::string_view>{}(std::string_view(PQgetvalue(r, row, col), static_cast<std::size_t>(n))));
    }
  return h;
}

}  // namespace

int Settings::default_connect_timeout_s() { return environment_number("KESTRILO_POSTGRES_CONNECT_TIMEOUT", 1, 5, 2); }
int Settings::default_statement_timeout_ms() {
  return environment_number("KESTRILO_POSTGRES_STATEMENT_TIMEOUT", 1000, 5000, 50);
}
// Connections are made only as a process's requests at once need them, so
// the default bounds a busy process alone. Threads that outnumber the pool
// wait for a connection at every request, which on a shared machine roughly
// halved the roads of 16 and 32 threads against as many connections as
// threads (docs/postgres.md, "Connections"); the bound keeps a few such
// processes within a server's usual 100 connections, and a pool that finds
// the server full waits for its own connections instead of failing.
constexpr int kDefaultPoolSize = 32;

int Settings::default_pool_size() { return environment_number("KESTRILO_POSTGRES_POOL", 1, kDefaultPoolSize, 1); }
bool Settings::default_unnamed_statements() {
  const char* text = std::getenv("KESTRILO_POSTGRES_UNNAMED_STATEMENTS");
  return text != nullptr && std::string_view(text) == "1";
}

std::string_view cause_text(Cause c) {
  switch (c) {
    case Cause::kNone: return "no failure";
    case Cause::kRefused: return "no PostgreSQL server answers at the address (refused, unknown or unreachable)";
    case Cause::kAuthentication: return "the PostgreSQL server refused the authentication";
    case Cause::kTls: return "the TLS handshake with the PostgreSQL server failed";
    case Cause::kTimeout: return "the PostgreSQL server did not answer within the timeout";
    case Cause::kTooMany: return "the PostgreSQL server has no connection slot left";
    case Cause::kPoolBusy: return "no connection of the process's pool came free within the statement timeout";
    case Cause::kLost: return "the connection to the PostgreSQL server was lost";
    case Cause::kConflict: return "a PostgreSQL deadlock or serialization failure could not be run again";
    case Cause::kStatement: return "the PostgreSQL server refused a statement";
    case Cause::kBadString: return "the PostgreSQL connection string cannot be read (its text is not shown)";
    case Cause::kStale: return "the rows the request read from the process's cache had changed: it runs again";
    case Cause::kStartupOption:
      return "the PostgreSQL server or a pooler in front of it refused a startup parameter (options, such as a "
             "search_path: give the role its settings on the server instead)";
  }
  return "unknown";
}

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
std::uint64_t round_trips() { return g_round_trips.load(); }
std::uint64_t parameter_bytes_sent() { return g_bytes_sent.load(); }
std::uint64_t record_bytes_received() { return g_record_bytes.load(); }
void count_record_bytes(std::uint64_t n) { g_record_bytes.fetch_add(n); }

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

ExchangeHook set_exchange_hook(ExchangeHook hook) { return g_exchange_hook.exchange(hook); }
bool set_deferred_changes(bool on) { return g_deferred_changes.exchange(on); }
bool deferred_changes() { return g_deferred_changes.load(); }

}  // namespace hooks

// --- one connection --------------------------------------------------------------

int Connection::backend_pid() const { return conn_ != nullptr ? PQbackendPID(conn_) : 0; }

bool Connection::alive() {
  if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) return false;
  if (PQtransactionStatus(conn_) != PQTRANS_IDLE) return false;  // something of an earlier request is left
  // Idle, the server sends nothing unless it is ending the connection: a
  // readable socket means its last words or its close.
  bool readable = false;
  const os::SocketWait w = os::wait_socket(PQsocket(conn_), true, false, 0, &readable);
  if (w == os::SocketWait::kFailed) return false;
  // libpq takes an error that comes while idle (the backend's FATAL before
  // it goes) as a notice and keeps the connection's status good until it
  // reads the close itself, which may come in a later read: whatever came
  // ends the connection here, so that a request that sends its first
  // statements with its changes (answers from the process's records) never
  // meets the close in the middle of them.
  return !(w == os::SocketWait::kReady && readable);
}

bool Connection::ensure(const Settings& settings, std::uint64_t generation) {
  if (conn_ != nullptr && generation_ == generation && alive()) return true;
  drop();
  settings_ = settings;
  generation_ = generation;
  // libpq's message for a string it cannot read quotes the string (and so
  // perhaps a password): it is looked at first, and only the cause is told.
  char* parse_error = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(settings.conninfo.c_str(), &parse_error);
  if (parse_error != nullptr) PQfreemem(parse_error);
  if (parsed == nullptr) {
    fail(Cause::kBadString, std::string(cause_text(Cause::kBadString)));
    return false;
  }
  PQconninfoFree(parsed);
  // The string may be a URI or key=value pairs: it goes in as the database
  // name to be expanded. The connect timeout comes before it, so that a
  // connect_timeout of the string's own wins.
  const std::string timeout = std::to_string(settings.connect_timeout_s);
  std::vector<const char*> keywords{"connect_timeout", "dbname", "fallback_application_name"};
  std::vector<const char*> values{timeout.c_str(), settings.conninfo.c_str(), "kestrilo"};
  if (!settings.server_options.empty()) {
    keywords.push_back("options");
    values.push_back(settings.server_options.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  g_round_trips.fetch_add(1);
  conn_ = PQconnectdbParams(keywords.data(), values.data(), 1);
  if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
    const Cause cause = conn_ != nullptr ? connect_cause(PQerrorMessage(conn_)) : Cause::kRefused;
    drop();
    fail(cause, std::string(cause_text(cause)));
    return false;
  }
  PQsetNoticeReceiver(conn_, quiet_notices, nullptr);
  if (PQsetnonblocking(conn_, 1) != 0) {
    drop();
    fail(Cause::kLost, std::string(cause_text(Cause::kLost)));
    return false;
  }
  learn_token();
  return true;
}

// A row version names one content only on one server's line of history: a
// server started anew (a restart, a promoted standby that may hand out
// again the versions a lost primary had handed out) is another line.
void Connection::learn_token() {
  token_.clear();
  Result r;
  if (run_text("SELECT pg_postmaster_start_time()::text", r) != Outcome::kOk || r == nullptr ||
      PQntuples(r.get()) != 1 || PQgetisnull(r.get(), 0, 0) != 0)
    return;
  token_ = std::to_string(generation_) + "|" + PQgetvalue(r.get(), 0, 0);
}

void Connection::drop() {
  if (conn_ != nullptr) PQfinish(conn_);
  conn_ = nullptr;
  prepared_.clear();
  checked_layout_.clear();
  token_.clear();
  if (transaction_ == Transaction::kOpen) transaction_ = Transaction::kFailed;
  lock_pending_ = false;
}

void Connection::forget() {
  conn_ = nullptr;  // a forked child's copy: the socket is the parent's
  prepared_.clear();
  checked_layout_.clear();
  token_.clear();
  transaction_ = Transaction::kNone;
  lock_pending_ = false;
  deferred_.clear();
}

Outcome Connection::fail(Cause cause, std::string text) {
  last_cause_ = cause;
  last_error_ = std::move(text);
  return Outcome::kFailed;
}

Outcome Connection::outcome_of(const PGresult* r) {
  const ExecStatusType s = r != nullptr ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK) return Outcome::kOk;
  const char* state = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  const std::string_view code = state != nullptr ? state : "";
  if (PQstatus(conn_) != CONNECTION_OK || code.starts_with("57P") || code.starts_with("08"))
    return fail(Cause::kLost, std::string(cause_text(Cause::kLost)));
  if (code == "23505") return fail(Cause::kStatement, "a unique key would repeat"), Outcome::kDuplicate;
  if (code == "42P01") {
    checked_layout_.clear();  // the table is gone: the next open looks again
    return fail(Cause::kStatement, "the table does not exist"), Outcome::kNoTable;
  }
  // 22012: a deferred change found the table other than the request
  // predicted (another client changed the row since it was read).
  if (code == "40P01" || code == "40001" || code == "22012") return fail(Cause::kConflict, std::string(cause_text(Cause::kConflict)));
  if (code == "57014") return fail(Cause::kTimeout, std::string(cause_text(Cause::kTimeout)));
  if (code == "53300") return fail(Cause::kTooMany, std::string(cause_text(Cause::kTooMany)));
  if (code == "0A000" || code == "42703") checked_layout_.clear();  // the table changed under the statements
  // The server's own message names the table or the statement, never the
  // connection string.
  std::string text = std::string(cause_text(Cause::kStatement)) + ": ";
  text += r != nullptr ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) != nullptr
                             ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY)
                             : ""
                       : "";
  return fail(Cause::kStatement, text);
}

bool Connection::wait_socket(bool for_write, std::int64_t deadline_ms) {
  const std::int64_t left = deadline_ms - os::steady_ms();
  if (left <= 0) return false;
  return os::wait_socket(PQsocket(conn_), true, for_write, static_cast<int>(left)) == os::SocketWait::kReady;
}

// Unnamed statements: a PREPARE is not sent but its SQL kept, and every
// execution of the statement carries that SQL. Nothing of the request then
// lives on the server connection past its transaction, which a pooler in
// transaction mode may hand to another client next.
void Connection::keep_texts(std::vector<Command>& commands) {
  std::erase_if(commands, [this](const Command& c) {
    if (c.kind != Command::Kind::kPrepare) return false;
    texts_[c.name] = c.sql;
    prepared_.insert(c.name);
    return true;
  });
}

// One pipeline: every command, one sync, every result. `out` gets the last
// command's result; the outcome is that of the first command that failed.
Outcome Connection::send_and_wait(std::vector<Command>& commands, Result& out) {
  const std::int64_t deadline = os::steady_ms() + settings_.statement_timeout_ms;
  auto lost = [this] {
    drop();
    return fail(Cause::kLost, std::string(cause_text(Cause::kLost)));
  };
  auto timed_out = [this] {
    drop();  // what the server still does with it is unknown: it ends with the connection
    return fail(Cause::kTimeout, std::string(cause_text(Cause::kTimeout)));
  };
  if (settings_.unnamed_statements) keep_texts(commands);
  if (PQenterPipelineMode(conn_) != 1) return lost();
  for (const Command& c : commands) {
    int sent = 0;
    if (c.kind == Command::Kind::kText) {
      sent = PQsendQueryParams(conn_, c.sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
    } else if (c.kind == Command::Kind::kPrepare) {
      sent = PQsendPrepare(conn_, c.name.c_str(), c.sql.c_str(), 0, nullptr);
    } else {
      static const std::vector<Bytes> kNone;
      const std::vector<Bytes>& params = c.params != nullptr ? *c.params : kNone;
      std::vector<const char*> values(params.size());
      std::vector<int> lengths(params.size()), formats(params.size(), 1);
      for (std::size_t i = 0; i < params.size(); ++i) {
        // A null pointer would be SQL NULL: an empty value points somewhere.
        static const char kEmpty = 0;
        values[i] = params[i].empty() ? &kEmpty : reinterpret_cast<const char*>(params[i].data());
        lengths[i] = static_cast<int>(params[i].size());
        g_bytes_sent.fetch_add(params[i].size());
      }
      const auto text = settings_.unnamed_statements ? texts_.find(c.name) : texts_.end();
      if (text != texts_.end())
        sent = PQsendQueryParams(conn_, text->second.c_str(), static_cast<int>(params.size()), nullptr,
                                 values.data(), lengths.data(), formats.data(), 1);
      else
        sent = PQsendQueryPrepared(conn_, c.name.c_str(), static_cast<int>(params.size()), values.data(),
                                   lengths.data(), formats.data(), 1);
    }
    if (sent != 1) return lost();
  }
  if (PQpipelineSync(conn_) != 1) return lost();
  g_round_trips.fetch_add(1);
  for (;;) {
    const int f = PQflush(conn_);
    if (f == 0) break;
    if (f < 0) return lost();
    if (!wait_socket(true, deadline)) return timed_out();
    if (PQconsumeInput(conn_) == 0) return lost();  // the server may answer while we still send
  }
  std::vector<Result> results;
  for (;;) {
    while (PQisBusy(conn_) != 0) {
      if (!wait_socket(false, deadline)) return timed_out();
      if (PQconsumeInput(conn_) == 0) return lost();
    }
    PGresult* r = PQgetResult(conn_);
    if (r == nullptr) {
      if (PQstatus(conn_) != CONNECTION_OK) return lost();
      continue;  // the end of one command's results
    }
    if (PQresultStatus(r) == PGRES_PIPELINE_SYNC) {
      PQclear(r);
      break;
    }
    results.emplace_back(r);
  }
  if (PQexitPipelineMode(conn_) != 1) return lost();
  if (results.size() != commands.size()) return lost();
  Outcome outcome = Outcome::kOk;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (PQresultStatus(results[i].get()) == PGRES_PIPELINE_ABORTED) continue;
    const Outcome o = outcome_of(results[i].get());
    if (o != Outcome::kOk && outcome == Outcome::kOk) {
      outcome = o;
      if (commands[i].guard && last_cause_ == Cause::kConflict)
        fail(Cause::kStale, std::string(cause_text(Cause::kStale)));
    }
    if (o == Outcome::kOk && commands[i].kind == Command::Kind::kPrepare) prepared_.insert(commands[i].name);
    if (o == Outcome::kOk && commands[i].keep && i + 1 < results.size()) kept_ = std::move(results[i]);
  }
  if (outcome == Outcome::kOk && PQresultStatus(results.back().get()) == PGRES_PIPELINE_ABORTED) outcome = lost();
  out = std::move(results.back());
  return outcome;
}

Outcome Connection::exchange(std::vector<Command>& commands, Result& out) {
  out.reset();
  if (conn_ == nullptr) return fail(Cause::kLost, std::string(cause_text(Cause::kLost)));
  if (hooks::ExchangeHook hook = g_exchange_hook.load()) hook(PQbackendPID(conn_));
  ++exchanges_;
  return send_and_wait(commands, out);
}

namespace {

std::shared_ptr<const std::vector<Bytes>> shared_params(std::vector<Bytes>&& params) {
  return std::make_shared<const std::vector<Bytes>>(std::move(params));
}

}  // namespace

Outcome Connection::run(std::string_view name, const std::string& sql, std::span<const Bytes> params, Result& out,
                        bool changes) {
  return run(name, sql, std::vector<Bytes>(params.begin(), params.end()), out, changes);
}

Outcome Connection::run(std::string_view name, const std::string& sql, std::vector<Bytes>&& params, Result& out,
                        bool changes) {
  out.reset();
  if (transaction_ == Transaction::kFailed) return Outcome::kFailed;  // the request is already lost
  const Command statement{Command::Kind::kExecute, std::string(name), {}, shared_params(std::move(params))};
  return carry(&sql, statement, changes, out);
}

void Connection::defer(std::string_view name, const std::string& sql, std::span<const Bytes> params,
                       bool answers_version) {
  defer(name, sql, std::vector<Bytes>(params.begin(), params.end()), answers_version);
}

void Connection::defer(std::string_view name, const std::string& sql, std::vector<Bytes>&& params,
                       bool answers_version) {
  const bool queued = std::any_of(deferred_.begin(), deferred_.end(), [name](const Command& c) {
    return c.kind == Command::Kind::kPrepare && c.name == name;
  });
  if (!queued && !prepared_.contains(name)) deferred_.push_back({Command::Kind::kPrepare, std::string(name), sql, {}});
  deferred_.push_back({Command::Kind::kExecute, std::string(name), {}, shared_params(std::move(params))});
  deferred_.back().answers_version = answers_version;
}

void Connection::guard(std::string_view name, const std::string& sql, std::span<const Bytes> params) {
  defer(name, sql, params);
  deferred_.back().guard = true;
}

void Connection::ride(std::string_view name, const std::string& sql, std::span<const Bytes> params) {
  kept_.reset();
  defer(name, sql, params);
  deferred_.back().keep = true;
}

Outcome Connection::carry(const std::string* sql, const Command& statement, bool changes, Result& out) {
  for (int attempt = 0;; ++attempt) {
    const bool begin =
        !implicit_ && transaction_ == Transaction::kNone && (changes || lock_pending_ || !deferred_.empty());
    std::vector<Command> commands;
    if (begin) commands.push_back({Command::Kind::kText, {}, "BEGIN", {}});
    if (lock_pending_) {
      if (!prepared_.contains("kestrilo_owner_lock"))
        commands.push_back({Command::Kind::kPrepare, "kestrilo_owner_lock",
                            "SELECT pg_advisory_xact_lock($1::int4, $2::int4)", {}});
      commands.push_back(
          {Command::Kind::kExecute, "kestrilo_owner_lock", {},
           shared_params({be32_bytes(kOwnerLockClass), be32_bytes(lock_hash_)})});
    }
    for (const Command& d : deferred_)
      if (d.kind != Command::Kind::kPrepare || !prepared_.contains(d.name)) commands.push_back(d);
    const bool preparing = std::any_of(commands.begin(), commands.end(), [&statement](const Command& c) {
      return c.kind == Command::Kind::kPrepare && c.name == statement.name;
    });
    if (statement.kind == Command::Kind::kExecute && !prepared_.contains(statement.name) && !preparing)
      commands.push_back({Command::Kind::kPrepare, statement.name, *sql, {}});
    commands.push_back(statement);
    const bool was_open = transaction_ == Transaction::kOpen;
    const bool first = exchanges_ == 0;
    const Outcome o = exchange(commands, out);
    if (o == Outcome::kOk) {
      if (begin) transaction_ = Transaction::kOpen;
      lock_pending_ = false;
      deferred_.clear();
      if (transaction_ == Transaction::kOpen) log_.push_back({std::move(commands), fingerprint(out.get())});
      return o;
    }
    // A connection found broken by the request's first statement lost
    // nothing of it: connect again and send the statement once more. Later
    // in the request the request fails (and its changes go back): it never
    // runs on two connections.
    if (first && last_cause_ == Cause::kLost && attempt == 0 && deferred_.empty()) {
      transaction_ = Transaction::kNone;
      if (ensure(settings_, generation_)) continue;
      return Outcome::kFailed;
    }
    if (was_open || begin || implicit_) {
      if (last_cause_ == Cause::kConflict && attempt < kReplays && replay()) continue;
      transaction_ = Transaction::kFailed;
    }
    return o;
  }
}

// A deadlock or serialization failure aborted the transaction: it runs
// again from its BEGIN, statement by statement as it ran.
// The request's later steps rest on what those statements answered, so
// it goes on only when every one answers exactly as before.
bool Connection::replay() {
  Result r;
  std::vector<Command> rollback{{Command::Kind::kText, {}, "ROLLBACK", {}}};
  transaction_ = Transaction::kNone;
  if (exchange(rollback, r) != Outcome::kOk) return false;
  for (std::size_t i = 0; i < log_.size(); ++i) {
    std::vector<Command> again;
    if (i == 0) again.push_back({Command::Kind::kText, {}, "BEGIN", {}});
    for (const Command& c : log_[i].commands)
      if (c.kind == Command::Kind::kExecute) again.push_back(c);
    const bool same = exchange(again, r) == Outcome::kOk && fingerprint(r.get()) == log_[i].fingerprint;
    if (i == 0 && conn_ != nullptr && PQtransactionStatus(conn_) != PQTRANS_IDLE) transaction_ = Transaction::kOpen;
    if (!same) {
      last_cause_ = Cause::kConflict;
      last_error_ = std::string(cause_text(Cause::kConflict));
      return false;
    }
  }
  return true;
}

Outcome Connection::run_text(const std::string& sql, Result& out) {
  out.reset();
  if (conn_ == nullptr) return fail(Cause::kLost, std::string(cause_text(Cause::kLost)));
  std::vector<Command> commands;
  // Plain text may carry several statements: the simple protocol, outside
  // the pipeline, with the same deadline.
  if (PQsendQuery(conn_, sql.c_str()) != 1) return fail(Cause::kLost, std::string(cause_text(Cause::kLost)));
  g_round_trips.fetch_add(1);
  const std::int64_t deadline = os::steady_ms() + settings_.statement_timeout_ms;
  for (;;) {
    const int f = PQflush(conn_);
    if (f == 0) break;
    if (f < 0 || !wait_socket(true, deadline) || PQconsumeInput(conn_) == 0) {
      drop();
      return fail(Cause::kTimeout, std::string(cause_text(Cause::kTimeout)));
    }
  }
  Outcome outcome = Outcome::kOk;
  for (;;) {
    while (PQisBusy(conn_) != 0) {
      if (!wait_socket(false, deadline)) {
        drop();
        return fail(Cause::kTimeout, std::string(cause_text(Cause::kTimeout)));
      }
      if (PQconsumeInput(conn_) == 0) {
        drop();
        return fail(Cause::kLost, std::string(cause_text(Cause::kLost)));
      }
    }
    PGresult* r = PQgetResult(conn_);
    if (r == nullptr) break;
    const Outcome o = outcome_of(r);
    if (o != Outcome::kOk && outcome == Outcome::kOk) outcome = o;
    out.reset(r);
  }
  if (PQstatus(conn_) != CONNECTION_OK) drop();
  return outcome;
}

void Connection::lock_owner(std::uint32_t owner_hash) {
  if (lock_pending_ || (transaction_ == Transaction::kOpen && locked_ && locked_hash_ == owner_hash)) return;
  lock_pending_ = true;
  lock_hash_ = owner_hash;
  locked_ = true;
  locked_hash_ = owner_hash;
}

Outcome Connection::finish() {
  Outcome o = Outcome::kOk;
  committed_version_.reset();
  kept_.reset();
  // The deferred changes go out with the COMMIT: their answers and the
  // commit's come back together, and any failure among them is the close's.
  // The transaction's id is the version of every row it changed.
  static const std::string kTransactionId = "SELECT pg_current_xact_id_if_assigned()";
  if (transaction_ == Transaction::kNone && !deferred_.empty()) {
    // All of the transaction goes out in this one exchange: the pipeline is
    // a transaction of its own, which the server commits at its end or
    // rolls back at its first failure, so it needs neither BEGIN nor COMMIT.
    // Its last change answers the transaction's id; without one, it asks.
    Command last{Command::Kind::kExecute, "kestrilo_xact_id", {}, {}};
    if (deferred_.back().kind == Command::Kind::kExecute && deferred_.back().answers_version) {
      last = std::move(deferred_.back());
      deferred_.pop_back();
    }
    Result r;
    implicit_ = true;
    o = carry(&kTransactionId, last, false, r);
    implicit_ = false;
    if (o != Outcome::kOk) transaction_ = Transaction::kFailed;
    if (o == Outcome::kOk) committed_version_ = low_version(r.get());
  } else if (transaction_ == Transaction::kOpen) {
    // The last deferred change answers the transaction's id; without one,
    // the commit's flush asks.
    if (deferred_.empty() || !deferred_.back().answers_version) defer("kestrilo_xact_id", kTransactionId, std::vector<Bytes>{});
    deferred_.back().keep = true;
    Result r;
    o = carry(nullptr, Command{Command::Kind::kText, {}, "COMMIT", {}}, false, r);
    if (o != Outcome::kOk) transaction_ = Transaction::kFailed;
    if (o == Outcome::kOk) committed_version_ = low_version(kept_.get());
  } else if (transaction_ == Transaction::kFailed) {
    o = Outcome::kFailed;
  }
  if (transaction_ == Transaction::kFailed && conn_ != nullptr && PQtransactionStatus(conn_) != PQTRANS_IDLE) {
    Result r;
    std::vector<Command> rollback{{Command::Kind::kText, {}, "ROLLBACK", {}}};
    const Cause cause = last_cause_;
    std::string error = last_error_;
    exchange(rollback, r);
    last_cause_ = cause;
    last_error_ = std::move(error);
  }
  transaction_ = Transaction::kNone;
  lock_pending_ = false;
  locked_ = false;
  log_.clear();
  deferred_.clear();
  return o;
}

void Connection::abandon() {
  if (transaction_ != Transaction::kNone || !deferred_.empty()) transaction_ = Transaction::kFailed;
  finish();
}

// --- the pool --------------------------------------------------------------------

namespace {

// A thread that waits for a connection. A released connection goes
// straight to the thread that has waited longest: it wakes holding it, so
// no wakeup finds the connection taken by a thread that came later and
// goes back to sleep, and no waiter is passed over for longer than the
// requests ahead of it take.
struct Waiter {
  std::condition_variable handed;
  Connection* connection = nullptr;
  bool granted = false;  // a connection (or room for a new one) is this waiter's
};

// How long the pool keeps to the connections it has after the server
// refused one more for want of a slot; the first request after that tries
// to grow it again. A refused connect costs the server a process start, so
// it is not tried again on every request.
constexpr auto kServerFullFor = std::chrono::seconds(10);

struct Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<Connection>> all;
  std::vector<Connection*> idle;
  std::deque<Waiter*> waiters;  // oldest first
  std::size_t in_use = 0;  // connections held, and granted to waiters
  std::size_t size = 0;  // as the last acquire found it in the settings
  std::size_t leased_up = 0;  // leases whose connection was made or found alive for their request
  std::size_t connecting = 0;  // leases making or checking their connection
  // While server_full_until lies ahead: the connections the server gave
  // the pool before it had no slot for one more.
  std::size_t ceiling = 0;
  std::chrono::steady_clock::time_point server_full_until{};
  std::uint64_t process = 0;
};

// The connections the pool may have in use: the setting, or the ones the
// server gave while it has no slot for more.
std::size_t room(const Pool& p) {
  if (std::chrono::steady_clock::now() < p.server_full_until) return std::min(p.size, p.ceiling);
  return p.size;
}

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: threads may still release at the process's end
  return *p;
}

// A forked child inherits the parent's connections: their sockets are the
// parent's, so the child forgets them without a word to the server.
void forget_after_fork(Pool& p) {
  const std::uint64_t me = os::current_process();
  if (p.process == me) return;
  if (p.process != 0)
    for (auto& c : p.all) c->forget();
  p.all.clear();
  p.idle.clear();
  p.waiters.clear();
  p.in_use = 0;
  p.leased_up = 0;
  p.connecting = 0;
  p.server_full_until = {};
  p.process = me;
}

// An idle connection, or a new one (room for which the caller holds).
Connection* take_connection(Pool& p) {
  if (!p.idle.empty()) {
    Connection* c = p.idle.back();
    p.idle.pop_back();
    return c;
  }
  p.all.push_back(std::make_unique<Connection>());
  return p.all.back().get();
}

}  // namespace

bool Lease::acquire(Cause& cause, std::string& error) {
  release();
  Settings settings;
  std::uint64_t generation = 0;
  if (!current_settings(settings, generation)) {
    cause = Cause::kRefused;
    error = "the state file is not in PostgreSQL";
    return false;
  }
  Pool& p = pool();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings.statement_timeout_ms);
  for (;;) {
    if (!take(static_cast<std::size_t>(settings.pool_size), deadline)) {
      cause = Cause::kPoolBusy;
      error = std::string(cause_text(cause));
      return false;
    }
    const bool up = connection_->ensure(settings, generation);
    {
      std::lock_guard<std::mutex> lock(p.mu);
      if (p.process == os::current_process()) {
        if (p.connecting > 0) --p.connecting;
        if (up) ++p.leased_up;
        counted_ = up;
      }
    }
    if (up) {
      connection_->start_request();
      return true;
    }
    cause = connection_->last_cause();
    error = connection_->last_error();
    if (cause != Cause::kTooMany || !keep_to_connections_held()) break;
  }
  release();
  return false;
}

bool Lease::take(std::size_t size, std::chrono::steady_clock::time_point deadline) {
  Pool& p = pool();
  std::unique_lock<std::mutex> lock(p.mu);
  forget_after_fork(p);
  p.size = size;
  // Room that came after the waiters did (a larger size, a server with
  // slots again) goes to them first, oldest first.
  while (!p.waiters.empty() && p.in_use < room(p)) {
    Waiter* next = p.waiters.front();
    p.waiters.pop_front();
    ++p.in_use;
    next->granted = true;
    next->handed.notify_one();
  }
  // The size in force bounds the connections in use, also when it was
  // made smaller than the pool had grown.
  if (p.in_use < room(p)) {  // and so no thread waits
    ++p.in_use;
    ++p.connecting;
    connection_ = take_connection(p);
    return true;
  }
  Waiter me;
  p.waiters.push_back(&me);
  const bool got = me.handed.wait_until(lock, deadline, [&] { return me.granted; });
  if (!got) {
    std::erase(p.waiters, &me);
    return false;
  }
  connection_ = me.connection != nullptr ? me.connection : take_connection(p);
  ++p.connecting;
  return true;
}

// The server has no slot for one more connection. While other requests of
// this process hold connections that work (or are making theirs), the pool
// keeps to the ones it has and this request waits for one of them, as it
// would for a pool of that size, instead of failing. With none, the
// request fails; a waiter it hands its slot to finds the same and fails too.
bool Lease::keep_to_connections_held() {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mu);
  if (p.process != os::current_process() || p.leased_up + p.connecting == 0) return false;
  Connection* refused = connection_;
  connection_ = nullptr;
  std::erase_if(p.all, [refused](const std::unique_ptr<Connection>& c) { return c.get() == refused; });
  --p.in_use;
  p.ceiling = p.all.size();
  p.server_full_until = std::chrono::steady_clock::now() + kServerFullFor;
  return true;
}

void Lease::release() {
  if (connection_ == nullptr) return;
  connection_->abandon();
  Pool& p = pool();
  {
    std::lock_guard<std::mutex> lock(p.mu);
    if (p.process == os::current_process()) {
      if (counted_) --p.leased_up;
      Connection* freed = connection_;
      if (p.all.size() > p.size) {  // the pool was made smaller: this one ends
        std::erase_if(p.all, [freed](const std::unique_ptr<Connection>& c) { return c.get() == freed; });
        freed = nullptr;
      }
      if (!p.waiters.empty() && p.in_use <= p.size) {
        // The slot passes to the oldest waiter, with this connection when it stays.
        Waiter* next = p.waiters.front();
        p.waiters.pop_front();
        next->connection = freed;
        next->granted = true;
        // Under the lock: the waiter, once it sees its grant, may return and
        // end before a notify after the lock would reach it.
        next->handed.notify_one();
      } else {
        --p.in_use;
        if (freed != nullptr) p.idle.push_back(freed);
      }
    }
  }
  counted_ = false;
  connection_ = nullptr;
}

std::size_t hooks::pool_waiters() {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mu);
  return p.waiters.size();
}

void end_thread_connection() {
  // The library is being cancelled: the pool's idle connections end.
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mu);
  forget_after_fork(p);
  for (Connection* c : p.idle) c->drop();
}

}  // namespace kestrilo::postgres
