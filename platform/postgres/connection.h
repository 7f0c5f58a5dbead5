// One libpq connection, the transaction of the request that holds it, and
// the process's pool of such connections.
//
// Every exchange with the server is one pipeline (libpq's pipeline mode):
// the statements it carries (a pending BEGIN, an owner lock, a statement's
// PREPARE on its first use, the statement itself) go out together and cost
// one round trip. Every wait for the server has a deadline: the connect
// timeout while connecting, the statement timeout for an exchange.
//
// A request holds one connection of the pool from its open to its close
// (Lease). Its reads run as they come; its first change starts a
// transaction (BEGIN goes out with it), which the close commits. A failure
// of the server inside the transaction rolls the whole request back. No
// text of this layer carries any part of the connection string.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/postgres/postgres.h"

namespace kestrilo::postgres {

using Bytes = std::vector<std::uint8_t>;

// What a statement ended with, as far as the file handler cares.
enum class Outcome {
  kOk,
  kDuplicate,  // a unique key would repeat
  kNoTable,    // the table (or the attributes table) does not exist
  kFailed,     // any other failure of the statement or of the server
};

// Why the server could not be used, for the status and the trace.
enum class Cause {
  kNone,
  kRefused,         // no server answers at the address (refused, unknown host, unreachable)
  kAuthentication,  // the server refused the role's credentials
  kTls,             // the TLS handshake or the server's certificate failed
  kTimeout,         // the server did not answer within the connect or statement timeout
  kTooMany,         // the server or the role has no connection slot left
  kPoolBusy,        // no connection of the process's pool came free within the statement timeout
  kLost,            // the connection broke in the middle of the request
  kConflict,        // a deadlock or serialization failure that could not be run again
  kStatement,       // the server refused a statement (rights, a damaged table, ...)
  kBadString,       // the connection string cannot be read
  kStartupOption,   // the server, or a pooler in front of it, refused a startup parameter (`options`)
  kStale,           // rows the request was answered from changed meanwhile: it runs again (nothing was changed)
};

// A fixed text naming the cause (never any part of the connection string).
std::string_view cause_text(Cause c);

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

class Connection {
 public:
  Connection() = default;
  ~Connection() { drop(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects unless already connected with these settings' generation and
  // still alive (a connection the server has closed meanwhile is made
  // again). False, with the cause, when the server cannot be reached.
  bool ensure(const Settings& settings, std::uint64_t generation);
  void drop();
  bool connected() const { return conn_ != nullptr; }
  int backend_pid() const;

  // Runs a prepared statement (prepared on this connection at its first
  // use, in the same exchange) with binary parameters and results.
  // `changes`: the statement changes the table, so the request's
  // transaction starts with it. A broken connection outside a transaction
  // is made again and the statement sent once more: nothing of the request
  // was lost with it.
  Outcome run(std::string_view name, const std::string& sql, std::span<const Bytes> params, Result& out,
              bool changes = false);
  // The same, taking the parameters over: a record among them is not copied.
  Outcome run(std::string_view name, const std::string& sql, std::vector<Bytes>&& params, Result& out,
              bool changes = false);
  // Queues a change whose outcome the open has predicted from the rows it
  // holds: it goes out with the next exchange (a statement whose answer is
  // needed, or the close's COMMIT) and costs no round trip of its own. The
  // statement itself fails (division by zero, taken as a conflict) when
  // the prediction does not hold; the request then fails and is rolled
  // back, so no caller is told of a change that was not made.
  // `answers_version`: the statement answers the transaction's id (the
  // version of the rows it changes), which the commit then needs not ask.
  void defer(std::string_view name, const std::string& sql, std::span<const Bytes> params,
             bool answers_version = false);
  void defer(std::string_view name, const std::string& sql, std::vector<Bytes>&& params,
             bool answers_version = false);
  bool has_deferred() const { return !deferred_.empty(); }
  // Queues a check that goes out first with the next exchange, ahead of
  // every change queued after it: a statement that fails (division by
  // zero) unless the rows that the request was answered from, without a
  // round trip, are still as they were. Its failure is kStale: the
  // transaction goes back and nothing of the request is changed.
  void guard(std::string_view name, const std::string& sql, std::span<const Bytes> params);
  // Queues a read that goes out with the next exchange, before that
  // exchange's statement: two reads for one round trip. Its result is
  // take_kept()'s after that exchange.
  void ride(std::string_view name, const std::string& sql, std::span<const Bytes> params);
  Result take_kept() { return std::move(kept_); }
  // Runs plain SQL text (no parameters, text results), outside any
  // request's transaction.
  Outcome run_text(const std::string& sql, Result& out);

  // The owner lock goes out with the next statement and holds until the
  // transaction ends: the statement and all that follow see every request
  // that held it before.
  void lock_owner(std::uint32_t owner_hash);
  bool lock_pending() const { return lock_pending_; }
  // Ends the request: commits its transaction (kOk when there was none),
  // or rolls it back after a failure inside it.
  Outcome finish();
  // Rolls an open transaction back (a request abandoned at its thread's end).
  void abandon();
  bool in_transaction() const { return transaction_ != Transaction::kNone; }
  // The row version (xmin) of every row that the last finish() committed
  // a change of; nullopt when it committed none or the server did not say.
  std::optional<std::uint32_t> committed_version() const { return committed_version_; }
  // The server's line of history this connection talks to (record_cache.h);
  // empty when the server did not say.
  const std::string& token() const { return token_; }
  // A request (an open) begins on this connection.
  void start_request() { exchanges_ = 0; }

  // The table layout whose attributes were found matching on this
  // connection (empty: none yet, or the server said the table changed).
  const std::string& checked_layout() const { return checked_layout_; }
  void set_checked_layout(std::string layout) { checked_layout_ = std::move(layout); }
  // A forked child's copy of its parent's connection: let go of it
  // without a word to the server.
  void forget();

  // The last failure: its cause and a text for the trace (the cause, and
  // the server's own message for a refused statement).
  Cause last_cause() const { return last_cause_; }
  const std::string& last_error() const { return last_error_; }

 private:
  enum class Transaction { kNone, kOpen, kFailed };
  struct Command {
    enum class Kind { kText, kPrepare, kExecute };
    Kind kind = Kind::kExecute;
    std::string name;  // prepared statement (kPrepare, kExecute)
    std::string sql;   // kText, kPrepare
    // Shared, never changed: the exchange, a retry and the replay log hold
    // one set of the statement's parameters (25 KB records among them).
    std::shared_ptr<const std::vector<Bytes>> params;
    bool keep = false;  // its result is kept (kept_) after the exchange
    bool answers_version = false;  // its one value is the transaction's id
    bool guard = false;  // its failure is kStale (Connection::guard)
  };
  struct Logged {
    std::vector<Command> commands;
    std::uint64_t fingerprint = 0;
  };
  static constexpr int kReplays = 3;

  Outcome exchange(std::vector<Command>& commands, Result& out);
  // Sends `statement` with every queued part of the request before it
  // (BEGIN, the owner lock, the deferred changes), running the
  // transaction again after a deadlock or serialization failure.
  Outcome carry(const std::string* sql, const Command& statement, bool changes, Result& out);
  Outcome send_and_wait(std::vector<Command>& commands, Result& out);
  bool wait_socket(bool for_write, std::int64_t deadline_ms);
  Outcome fail(Cause cause, std::string text);
  Outcome outcome_of(const PGresult* r);
  bool alive();
  void keep_texts(std::vector<Command>& commands);
  bool replay();
  void learn_token();

  PGconn* conn_ = nullptr;
  Settings settings_;
  std::uint64_t generation_ = 0;
  std::set<std::string, std::less<>> prepared_;
  // With unnamed statements: each statement's SQL by its name, sent with
  // every execution instead of being prepared on the server.
  std::map<std::string, std::string, std::less<>> texts_;
  Transaction transaction_ = Transaction::kNone;
  bool lock_pending_ = false;
  bool implicit_ = false;  // the exchange carries all of the transaction (no BEGIN, no COMMIT)
  std::uint32_t lock_hash_ = 0;
  bool locked_ = false;  // the owner lock is held (or pending) in this transaction
  std::uint32_t locked_hash_ = 0;
  std::vector<Logged> log_;  // the transaction's statements, for a replay
  std::vector<Command> deferred_;  // changes whose answers are not awaited (with their PREPAREs)
  std::string checked_layout_;
  std::string token_;
  Result kept_;
  std::optional<std::uint32_t> committed_version_;
  int exchanges_ = 0;  // of the request that holds the connection
  Cause last_cause_ = Cause::kNone;
  std::string last_error_;
};

// A connection of the process's pool, held by one open of the table.
class Lease {
 public:
  Lease() = default;
  ~Lease() { release(); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // Waits up to the statement timeout for a free connection, then
  // connects it with the settings in force. False, with the cause. When
  // the server has no slot for one more connection while other requests
  // of the process hold working ones, it waits for one of those within the
  // same limit.
  bool acquire(Cause& cause, std::string& error);
  void release();
  Connection* get() const { return connection_; }

 private:
  bool take(std::size_t size, std::chrono::steady_clock::time_point deadline);
  bool keep_to_connections_held();

  Connection* connection_ = nullptr;
  bool counted_ = false;  // among the pool's leases whose connection works
};

// The settings in force and their generation (changes with every test
// hook call); false when the state file is the file pair.
bool current_settings(Settings& out, std::uint64_t& generation);

void count_rows_read(std::uint64_t n);
void count_record_bytes(std::uint64_t n);

}  // namespace kestrilo::postgres
