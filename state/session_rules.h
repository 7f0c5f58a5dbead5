// SESSION-RULES: run by setvortandata right after it has written a new
// session's LINK record, before the session's block records. They look at
// the owner's other sessions and may end some of them or refuse the new one
// (return code 1, 2 or 3, with the new LINK record deleted again).
//
// Inputs, all kept by setvortandata in the thread's working values: the new
// session's key (the LINK record's first 65 bytes exactly as written), the
// saved owner, the request's session id, and the link-data copy. The rules
// read other records into the record area; the caller restores it.
#pragma once

#include <cstdint>

#include "request/parameter_record.h"


namespace kestrilo::state {

struct Request;

// The owner rules for an owner type other than '1' or '2', the
// alternative-owner rule for those two.
void run_session_rules(const Request& q);

// The whole minutes from a record's update stamp to now, both as a date
// YYYYMMDD and a time HHMMSShh (seconds and hundredths play no part),
// counted on the calendar's own day numbers. A stamp after now gives 0, as
// does a stamp that is not a calendar date and time: neither makes a
// session idle.
std::int64_t idle_age_minutes(const char date[8], const char time[8], const char now_date[8],
                              const char now_time[8]);

}  // namespace kestrilo::state
