// A build without libpq: the state file is always the file pair, and
// KESTRILO_POSTGRES is not looked at.
#include "platform/postgres/postgres.h"

namespace kestrilo::postgres {

// Each function here answers with a constant and keeps no state, so calls may come in any order
// and the row, trip and byte counters stay at zero.
bool chosen() { return false; }
bool supported() { return false; }
// The operation code is ignored: whatever is asked, the file gets this one status and nothing else
// in it is touched.
void postgres_handler(platform::OpCode, platform::Fcd& fcd) { fcd.set_status(platform::st::kBadOrganisation); }
void release_postgres(platform::Fcd&) {}
void end_thread_connection() {}
std::uint64_t rows_read() { return 0; }
std::uint64_t round_trips() { return 0; }
std::uint64_t parameter_bytes_sent() { return 0; }
std::uint64_t record_bytes_received() { return 0; }
int Settings::default_connect_timeout_s() { return 5; }
int Settings::default_statement_timeout_ms() { return 5000; }
int Settings::default_pool_size() { return 32; }
bool Settings::default_unnamed_statements() { return false; }
// Fails before looking at the settings or the SQL; a null `error` just loses the message.
bool run_sql(const Settings&, const std::string&, std::string* error) {
  if (error != nullptr) *error = "built without PostgreSQL support";
  return false;
}

namespace hooks {
// The argument is dropped, so `settings()` stays empty even after a set, and callers must check it
// before dereferencing.
std::optional<Settings> set_settings(std::optional<Settings>) { return std::nullopt; }
std::optional<Settings> settings() { return std::nullopt; }
ExchangeHook set_exchange_hook(ExchangeHook) { return nullptr; }
// Passing true changes nothing: `deferred_changes()` still answers false afterwards.
bool set_deferred_changes(bool) { return false; }
bool deferred_changes() { return false; }
bool set_cache_answers(bool) { return false; }
std::size_t pool_waiters() { return 0; }
}  // namespace hooks

}  // namespace kestrilo::postgres
