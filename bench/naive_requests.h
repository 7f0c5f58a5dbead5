// A second naive peer for the benchmarks: each request of the road written
// straight as SQL (the record work of the request, one autocommitted
// statement per step, libpq alone), on a table of the same shape as the
// naive mapping's (one column per key, the record as bytea). It does the
// road's work without the library's state operations:
//
//   new session    purge (DELETE of the records older than seven days),
//                  INSERT of the LINK record, the owner's sessions counted
//                  (SELECT), INSERT of KAZSTD and of KAZST2         5
//   getkazstd      the session's three records (SELECT), UPDATE of LINK  2
//   store          UPDATE of each record, whole                         3
//   last           UPDATE of each record's update stamps                3
//   getlinkdata    the LINK record (SELECT)                             1
//   cancelsession  DELETE of the session's records                      1
//
// 15 statements per road. Each thread has a connection of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/naive_mapping.h"

namespace kestrilo::bench {

class NaiveRequestsClient {
 public:
  // The owner's sessions, with the caller's two 25000-byte blocks.
  NaiveRequestsClient(std::string owner, const std::uint8_t* kazstd, const std::uint8_t* kazst2);
  // One road of a new session `id` (36 characters): its time in µs, the
  // sum of its requests'; "" in `fault` or what went wrong.
  double road(const std::string& id, std::string& fault);

 private:
  std::string owner_;
  const std::uint8_t* blocks_[2];
  std::vector<std::uint8_t> got_[2];
};

// Makes the table (`settings.table`, with the suffix "_requests") if absent.
bool make_naive_requests_table(const NaiveSettings& settings, std::string& error);
// Ends the calling thread's connection.
void end_naive_requests_connection();
// Exchanges that waited for the server's answer, in this process.
std::uint64_t naive_requests_round_trips();

}  // namespace kestrilo::bench
