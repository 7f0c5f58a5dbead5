// STALE-PURGE: removes every record whose update date lies more than seven
// days back, so that sessions that were never cancelled do not stay in the
// state file for ever. setvortandata runs it on each new-session request,
// with the state file open and the record area free for use.
#pragma once

#include <array>


namespace kestrilo::state {

struct Request;

// The date seven calendar days before `today` (both YYYYMMDD). A record
// updated before it is stale; one updated on it stays.
std::array<char, 8> stale_cutoff(const char today[8]);

// Walks key 2 backwards from the newest stale record and deletes each one
// it meets; no status is reported.
void stale_purge(const Request& q);

}  // namespace kestrilo::state
