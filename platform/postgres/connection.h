// One libpq connection and the statements prepared on it.
//
// The organisation keeps one per thread (thread_connection), connected at
// the first open and kept across requests; a connection that failed is
// dropped and made again at the next open. Tools and tests may hold one of
// their own. No text of this layer carries the connection string.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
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
  kDuplicate,     // a unique key would repeat
  kNoTable,       // the table (or the attributes table) does not exist
  kFailed,        // any other failure of the statement or of the server
};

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

  // Connects unless already connected with these settings' generation.
  // False when the server cannot be reached.
  bool ensure(const Settings& settings, std::uint64_t generation);
  // Connected, with that generation of the settings, and not known to be broken.
  bool usable(std::uint64_t generation) const;
  void drop();
  bool connected() const { return conn_ != nullptr; }

  // Runs a prepared statement (prepared on this connection at its first
  // use) with binary parameters and binary results. A failure that left
  // the connection broken drops it.
  Outcome run(std::string_view name, const std::string& sql, std::span<const Bytes> params, Result& out);
  // Runs plain SQL text (no parameters, text results).
  Outcome run_text(const std::string& sql, Result& out);

  // The server's message of the last failure, without the connection
  // string (libpq's messages never carry a password).
  const std::string& last_error() const { return last_error_; }

 private:
  Outcome outcome_of(const PGresult* r);

  PGconn* conn_ = nullptr;
  std::uint64_t generation_ = 0;
  std::set<std::string, std::less<>> prepared_;
  std::string last_error_;
};

// The calling thread's connection for the organisation; nullptr once the
// thread's storage has gone.
Connection* thread_connection();

// The settings in force and their generation (changes with every test
// hook call); false when the state file is the file pair.
bool current_settings(Settings& out, std::uint64_t& generation);

// The generation alone, without taking the settings' lock.
std::uint64_t settings_generation();

void count_rows_read(std::uint64_t n);

}  // namespace kestrilo::postgres
