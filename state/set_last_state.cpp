// setvortandataLast: marks a session as used now by giving its LINK, KAZSTD
// and KAZST2 records the request's date and time as update stamps. The
// purge and the session rules judge a session's age by these stamps. The
// record keys come from the request's session id and from the thread's
// link-data copy (its previous request's link data), as setvortandata
// builds them.
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/runtime/runtime.h"
#include "request/trace.h"
#include "state/record_steps.h"
#include "state/state_operations.h"
#include "state/state_record.h"
#include "state/state_request.h"

namespace kestrilo::state {

namespace {

enum class Outcome {
  kRewritten,
  kFailed,   // a read or the rewrite failed: the request ends with its status text
  kMissing,  // the record does not exist: the request ends quietly
};

struct Stamps {
  char date[8];
  char time[8];
};

// One reading of the clock: a time and a date read on either side of
// midnight would date the records nearly a day ahead.
Stamps request_stamps() {
  Stamps s{};
  runtime::local_date_time(s.date, s.time);
  return s;
}

// Reads the record of the step's kind (the other key bytes as the record
// area holds them) and rewrites it with the new update stamps.
Outcome refresh(const Request& q, const RecordStep& step, const Stamps& stamps) {
  q.file.set_kind(step.kind);
  q.file.read_keyed(rec::kPrimeKey);
  trace_message(q.ts, read_trace_line(step, q.file));
  if (q.file.status() == platform::st::kNotFound) return Outcome::kMissing;
  if (!q.file.status().ok()) {
    q.pr.set_return_code(kErrRead);
    set_status_text(q);
    return Outcome::kFailed;
  }
  auto* r = q.file.record();
  std::memcpy(r + rec::kUpdatedDate.offset, stamps.date, rec::kUpdatedDate.length);
  std::memcpy(r + rec::kUpdatedTime.offset, stamps.time, rec::kUpdatedTime.length);
  if (q.file.rewrite().ok()) return Outcome::kRewritten;
  q.pr.set_return_code(step.rewrite_error);
  set_status_text(q);
  std::string line(step.rewrite_failed);
  line.append(link_message(q, 180));
  trace_message(q.ts, line, q.file.key_detail());
  return Outcome::kFailed;
}

// Everything between the open and the close. False when the records end
// quietly at a missing one.
bool refresh_records(const Request& q, const Stamps& stamps) {
  q.file.prepare_record();
  std::memcpy(q.file.record() + rec::kSessionId.offset, q.pr.at(param::kSessionId), rec::kSessionId.length);
  first_zero_to_space(reinterpret_cast<char*>(q.file.record() + rec::kSessionId.offset));
  q.file.apply_record_header(q.ts.link_copy.data());
  for (const RecordStep& step : kRecordSteps) {
    const Outcome outcome = refresh(q, step, stamps);
    if (outcome == Outcome::kMissing) return false;
    if (outcome == Outcome::kFailed) return true;
  }
  return true;
}

}  // namespace

void set_last_state(StateStore& store, request::ThreadContext& ts, param::ParameterRecord& pr) {
  const Request q{ts, store.file, store.work, pr};
  trace_message(q.ts, "Entry : SET-VORTAN-LAST  ");
  q.pr.set_return_code(0);
  const Stamps stamps = request_stamps();

  q.file.open(q.ts.directory);
  trace_open(q);
  bool report = true;
  if (q.file.status().ok()) {
    report = refresh_records(q, stamps);
  } else {
    q.pr.set_return_code(kErrOpen);
    set_status_text(q);
    trace_message(q.ts, "Unable to open   ", q.file.name_detail());
  }
  if (report) copy_status_text(q);
  if (close_lost_changes(q)) {
    // The records were not refreshed after all: the error of the last rewrite.
    q.pr.set_return_code(q.file.last_change_count() == 1 ? kErrLinkRewrite : kErrBlockRewrite);
    copy_status_text(q);
  }
  trace_message(q.ts, "Exit  : SET-VORTAN-LAST  ");
}

}  // namespace kestrilo::state
