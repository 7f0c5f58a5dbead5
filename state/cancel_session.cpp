// cancelsession: removes a session's LINK record, then its KAZSTD and KAZST2
// records. A session whose link data carries the indicators 'B' and 'G' is
// protected and keeps its records. Each record is found by a start with a
// blank header, so the records go whatever class and owner they carry.
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "entry/thread_storage.h"
#include "entry/trace.h"
#include "state/link_data.h"
#include "state/state_file.h"
#include "state/state_operations.h"
#include "state/state_record.h"

namespace kestrilo::state {

namespace {

enum class Next {
  kGoOn,  // on to the next kind
  kStop,  // no further delete: a protected session, or the file failed
};

struct Request {
  ThreadStorage& ts;
  param::ParameterRecord& pr;
  const char* session;  // the caller's 36 characters
};

// The texts traced when the delete of one kind fails.
struct DeleteTexts {
  std::string_view not_found;
  std::string_view failed;
};

constexpr DeleteTexts kLinkTexts{"Unable to delete 'LINK'  ", "Unable to delete session data"};
constexpr DeleteTexts kBlockTexts{"Unable to delete session data", "Invalid user session "};

void fill_search_key(const Request& q, std::string_view kind) {
  auto* r = record(q.ts);
  std::memcpy(r + rec::kSessionId.offset, q.session, rec::kSessionId.length);
  set_kind(q.ts, kind);
  r[rec::kClass.offset] = ' ';
  bytes::fill(r, rec::kOwner, ' ');
  r[rec::kOwnerType.offset] = ' ';
  r[rec::kOwnerDigit.offset] = '0';
}

// A start or read next that failed for another reason than "no such
// record" leaves the session's records unknown: going on could delete the
// blocks of a session whose protected link record was never read.
bool failed_unexpectedly(const platform::FileStatus& s) {
  return !s.ok() && s.first != '2' && s != platform::st::kAtEnd;
}

// A protected session keeps its records; its link data becomes the thread's
// copy like that of any session read here.
bool take_link_data(ThreadStorage& ts) {
  std::memcpy(ts.link_copy.data(), record(ts) + rec::kData.offset, link::kLength);
  return ts.link_copy[link::kGIndicator.offset] == 'G' && ts.link_copy[link::kBIndicator.offset] == 'B';
}

void delete_read_record(const Request& q, const DeleteTexts& texts) {
  delete_record(q.ts);
  const platform::FileStatus s = q.ts.state.status;
  if (s.ok()) return;
  if (s == platform::st::kNotFound) return trace_message(q.ts, texts.not_found, key_detail(q.ts));
  q.pr.set_return_code(kErrDelete);
  trace_message(q.ts, texts.failed, key_detail(q.ts));
}

// Finds the session's record of `kind` at or after the search key and
// deletes it.
Next delete_one(const Request& q, std::string_view kind) {
  fill_search_key(q, kind);
  start_not_less(q.ts, rec::kPrimeKey, rec::kKey.length);
  if (q.ts.state.status.first == '2') return Next::kGoOn;
  if (q.ts.state.status.ok()) read_next(q.ts);
  if (failed_unexpectedly(q.ts.state.status)) {
    q.pr.set_return_code(kErrDelete);
    return Next::kStop;
  }
  if (!q.ts.state.status.ok()) return Next::kGoOn;
  if (!record_session_is(q.ts, q.session)) return Next::kGoOn;
  if (!record_kind_is(q.ts, kind)) {
    std::string line = "del   : Unable to delete state record: ";
    line += kind;
    line += ' ';
    line.append(q.session, rec::kSessionId.length);
    trace_message(q.ts, line, key_detail(q.ts));
    return Next::kGoOn;
  }
  if (kind == rec::kKindLink) {
    if (take_link_data(q.ts)) return Next::kStop;
    delete_read_record(q, kLinkTexts);
  } else {
    delete_read_record(q, kBlockTexts);
  }
  return Next::kGoOn;
}

void delete_records(const Request& q) {
  constexpr std::array<std::string_view, 3> kKinds{rec::kKindLink, rec::kKindKazstd, rec::kKindKazst2};
  for (std::string_view kind : kKinds)
    if (delete_one(q, kind) == Next::kStop) return;
}

}  // namespace

void cancel_session(ThreadStorage& ts, param::ParameterRecord& pr) {
  trace_message(ts, "Entry : CANCEL-SESSION   ");
  auto* session = reinterpret_cast<char*>(pr.at(param::kSessionId));
  first_zero_to_space(session);
  pr.set_return_code(0);

  open_state_file(ts);
  trace_open(ts);
  if (ts.state.status.ok()) {
    delete_records({ts, pr, session});
  } else {
    // A cancel that could not reach the file has removed nothing.
    pr.set_return_code(kErrOpen);
    std::string line = "open  : " + status_chars(ts) + " open failed: ";
    line.append(ts.state_name.data(), 176);
    trace_message(ts, line);
  }
  close_state_file(ts);
  trace_message(ts, "Exit  : CANCEL-SESSION   ");
}

}  // namespace kestrilo::state
