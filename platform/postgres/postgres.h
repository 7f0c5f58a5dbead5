// The state file kept in PostgreSQL: the indexed organisation's calls go
// to one table instead of the file pair when the environment variable
// KESTRILO_POSTGRES holds a libpq connection string (docs/postgres.md).
//
// This header needs no libpq: builds without PostgreSQL support compile a
// version in which nothing is ever chosen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/fcd/fcd.h"

namespace kestrilo::postgres {

// Where the organisation connects: the libpq connection string, and
// options passed to the server at connection start ("-c name=value ...",
// libpq's `options`; empty for none).
// The timeouts and the pool's size come from KESTRILO_POSTGRES_CONNECT_TIMEOUT
// (seconds), KESTRILO_POSTGRES_STATEMENT_TIMEOUT (seconds, fractions allowed)
// and KESTRILO_POSTGRES_POOL (connections per process).
struct Settings {
  std::string conninfo;
  std::string server_options;
  int connect_timeout_s = default_connect_timeout_s();
  int statement_timeout_ms = default_statement_timeout_ms();
  int pool_size = default_pool_size();
  // Each statement sent with its SQL as an unnamed statement instead of
  // prepared once per connection (KESTRILO_POSTGRES_UNNAMED_STATEMENTS=1):
  // for a pooler in transaction mode that does not keep prepared
  // statements apart; slower on a direct connection.
  bool unnamed_statements = default_unnamed_statements();

  // The environment's values, or 5 s, 5 s and 32.
  static int default_connect_timeout_s();
  static int default_statement_timeout_ms();
  static int default_pool_size();
  static bool default_unnamed_statements();
};

// True when the state file lives in PostgreSQL: KESTRILO_POSTGRES set and
// not empty (read once per process), or settings put in by a test; always
// false in a build without PostgreSQL support.
bool chosen();
// True in a build with PostgreSQL support.
bool supported();

// The indexed organisation on the table, and the release of what its open
// left in the FCD (no status touched).
void postgres_handler(platform::OpCode op, platform::Fcd& fcd);
void release_postgres(platform::Fcd& fcd);

// Ends the calling thread's connection (the termination entry); the next
// open connects again.
void end_thread_connection();

// Rows that the organisation's statements have returned in this process:
// what the purge and the session rules cost, for tests.
std::uint64_t rows_read();
// Exchanges with the server that waited for its answer (round trips), in
// this process; a connect counts as one.
std::uint64_t round_trips();
// Bytes of statement parameters sent to the server, in this process.
std::uint64_t parameter_bytes_sent();
// Bytes of records received from the server, in this process.
std::uint64_t record_bytes_received();

// Runs SQL text on a connection of its own (for tests and tools); false,
// with the server's message in `error`, when it fails.
bool run_sql(const Settings& settings, const std::string& sql, std::string* error = nullptr);

namespace hooks {
// Replaces the settings that KESTRILO_POSTGRES gave (nullopt: the
// environment's again). Every thread connects anew at its next open.
// Returns what was in force before.
std::optional<Settings> set_settings(std::optional<Settings> settings);
// The settings in force, nullopt when the state file is the file pair.
std::optional<Settings> settings();
// Called on the requesting thread before every exchange of the
// organisation with the backend's process id (nullptr: none). Tests use it
// to break a request between two of its statements.
using ExchangeHook = void (*)(int backend_pid);
ExchangeHook set_exchange_hook(ExchangeHook hook);
// Changes whose outcome the open predicts go out with the next exchange
// (or the close's COMMIT) instead of one round trip each, so that their
// failure may surface only at the close. Off until every caller fails a
// request whose close fails; returns the previous setting.
bool set_deferred_changes(bool on);
bool deferred_changes();
// Off: no request is answered from the record cache, even where the caller
// would run it again (as before the cache answered); returns the setting before.
bool set_cache_answers(bool on);
// Threads of this process waiting for a connection of the pool.
std::size_t pool_waiters();
}  // namespace hooks

}  // namespace kestrilo::postgres
