// The naive mapping of the indexed state file to PostgreSQL, as a peer for
// the benchmarks: the mapping a developer writes first, one autocommitted
// statement per file operation on a table of (one column per key, the
// record as bytea), with nothing but libpq.
//
//   open           one statement: is the table there? (created when not)
//   start          one statement: the first (last) key not less (less)
//                  than the given one; the position is that key
//   read next/previous, keyed read   one statement: the record
//   write, rewrite, delete           one statement each: INSERT, UPDATE, DELETE
//   close          nothing: every statement has committed on its own
//
// Each thread has one connection of its own, made at its first open, and
// prepares its statements once on it. The state operations reach the
// mapping through the file handler seam (platform::set_file_handler); the
// line-sequential work configuration goes on to the real handler.
#pragma once

#include <cstdint>
#include <string>

#include "platform/fcd/fcd.h"

namespace kestrilo::bench {

struct NaiveSettings {
  std::string conninfo;        // libpq connection string
  std::string server_options;  // libpq `options`, e.g. "-csearch_path=..."
  std::string table = "kestrilo_naive";
};

// Where every thread connects from its next first open on.
void set_naive_settings(const NaiveSettings& settings);

// The file handler: indexed files on the table, the rest to the real handler.
void naive_handler(platform::OpCode op, platform::Fcd& fcd);

// Ends the calling thread's connection (its next open connects again).
void end_naive_connection();

// Exchanges that waited for the server's answer, in this process (a
// connect counts as one, a statement's prepare as one).
std::uint64_t naive_round_trips();

}  // namespace kestrilo::bench
