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

#include "entry/thread_storage.h"
#include "entry/trace.h"
#include "platform/runtime/runtime.h"
#include "state/state_file.h"
#include "state/state_operations.h"
#include "state/state_record.h"

namespace kestrilo::state {

namespace {

struct Step {
  std::string_view kind;
  std::string_view read_trace;     // followed by the status and the quoted kind
  std::string_view rewrite_trace;  // followed by the status text
  std::int32_t rewrite_error;
};

constexpr std::array<Step, 3> kSteps{{
    {rec::kKindLink, "read1 : ", "Unable to rewrite1: ", kErrLinkRewrite},
    {rec::kKindKazstd, "read2 : ", "Unable to rewrite2: ", kErrBlockRewrite},
    {rec::kKindKazst2, "read3 : ", "Unable to rewrite3: ", kErrBlockRewrite},
}};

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

std::string read_line(const Step& step, const ThreadStorage& ts) {
  std::string line(step.read_trace);
  line += status_chars(ts);
  line += " '";
  line += step.kind;
  line += '\'';
  return line;
}

// Reads the record of the step's kind (the other key bytes as the record
// area holds them) and rewrites it with the new update stamps.
Outcome refresh(ThreadStorage& ts, param::ParameterRecord& pr, const Step& step, const Stamps& stamps) {
  set_kind(ts, step.kind);
  read_keyed(ts, rec::kPrimeKey);
  trace_message(ts, read_line(step, ts));
  if (ts.state.status == platform::st::kNotFound) return Outcome::kMissing;
  if (!ts.state.status.ok()) {
    pr.set_return_code(kErrRead);
    set_status_text(ts);
    return Outcome::kFailed;
  }
  auto* r = record(ts);
  std::memcpy(r + rec::kUpdatedDate.offset, stamps.date, rec::kUpdatedDate.length);
  std::memcpy(r + rec::kUpdatedTime.offset, stamps.time, rec::kUpdatedTime.length);
  if (rewrite_record(ts).ok()) return Outcome::kRewritten;
  pr.set_return_code(step.rewrite_error);
  set_status_text(ts);
  std::string line(step.rewrite_trace);
  line.append(link_message(ts, 180));
  trace_message(ts, line, key_detail(ts));
  return Outcome::kFailed;
}

// Everything between the open and the close. False when the records end
// quietly at a missing one.
bool refresh_records(ThreadStorage& ts, param::ParameterRecord& pr, const Stamps& stamps) {
  prepare_record(ts);
  std::memcpy(record(ts) + rec::kSessionId.offset, pr.at(param::kSessionId), rec::kSessionId.length);
  first_zero_to_space(reinterpret_cast<char*>(record(ts) + rec::kSessionId.offset));
  apply_record_header(ts);
  for (const Step& step : kSteps) {
    const Outcome outcome = refresh(ts, pr, step, stamps);
    if (outcome == Outcome::kMissing) return false;
    if (outcome == Outcome::kFailed) return true;
  }
  return true;
}

}  // namespace

void set_last_state(ThreadStorage& ts, param::ParameterRecord& pr) {
  trace_message(ts, "Entry : SET-VORTAN-LAST  ");
  pr.set_return_code(0);
  const Stamps stamps = request_stamps();

  open_state_file(ts);
  trace_open(ts);
  bool report = true;
  if (ts.state.status.ok()) {
    report = refresh_records(ts, pr, stamps);
  } else {
    pr.set_return_code(kErrOpen);
    set_status_text(ts);
    trace_message(ts, "Unable to open   ", file_name_detail(ts));
  }
  if (report) copy_status_text(ts, pr);
  close_state_file(ts);
  trace_message(ts, "Exit  : SET-VORTAN-LAST  ");
}

}  // namespace kestrilo::state
