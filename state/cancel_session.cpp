// cancelsession: removes a session's LINK record, then its KAZSTD and KAZST2
// records. A session whose link data carries the indicators 'B' and 'G' is
// protected and keeps its records. Each record is found by a start with a
// blank header, so the records go whatever class and owner they carry.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "request/link_data.h"
#include "request/trace.h"
#include "state/state_operations.h"
#include "state/state_record.h"
#include "state/state_request.h"

namespace kestrilo::state {

namespace {

enum class Next {
  kGoOn,  // on to the next kind
  kStop,  // no further delete: a protected session, or the file failed
};

struct Cancel {
  const Request& q;
  const char* session;  // the caller's 36 characters
};

// The texts traced when the delete of one kind fails.
struct DeleteTexts {
  std::string_view not_found;
  std::string_view failed;
};

constexpr DeleteTexts kLinkTexts{"Unable to delete 'LINK'  ", "Unable to delete session data"};
constexpr DeleteTexts kBlockTexts{"Unable to delete session data", "Invalid user session "};

void fill_search_key(const Cancel& c, std::string_view kind) {
  auto* r = c.q.file.record();
  std::memcpy(r + rec::kSessionId.offset, c.session, rec::kSessionId.length);
  c.q.file.set_kind(kind);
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
bool take_link_data(const Request& q) {
  auto& link_copy = q.ts.link_copy;
  std::memcpy(link_copy.data(), q.file.record() + rec::kData.offset, link::kLength);
  return link_copy[link::kGIndicator.offset] == 'G' && link_copy[link::kBIndicator.offset] == 'B';
}

void delete_read_record(const Cancel& c, const DeleteTexts& texts) {
  c.q.file.erase();
  const platform::FileStatus s = c.q.file.status();
  if (s.ok()) return;
  if (s == platform::st::kNotFound) return trace_message(c.q.ts, texts.not_found, c.q.file.key_detail());
  c.q.pr.set_return_code(kErrDelete);
  trace_message(c.q.ts, texts.failed, c.q.file.key_detail());
}

void trace_kind_and_session(const Cancel& c, std::string_view message, std::string_view kind) {
  std::string line(message);
  line += kind;
  line += ' ';
  line.append(c.session, rec::kSessionId.length);
  trace_message(c.q.ts, line, c.q.file.key_detail());
}

// The session has no record of the wanted kind, but one of a later kind.
Next trace_other_kind(const Cancel& c, std::string_view kind) {
  trace_kind_and_session(c, "del   : Unable to delete state record: ", kind);
  return Next::kGoOn;
}

// A read that meets a record whose stored bytes fail their check answers
// 9/041 and leaves in the record area only the key that the index gives the
// record. The session id in the area is cleared before the read, so a
// session id there afterwards is that key, never the search key left over
// from a read that failed elsewhere (in the index itself).
void forget_session_in_area(const Cancel& c) {
  std::memset(c.q.file.record() + rec::kSessionId.offset, 0, rec::kSessionId.length);
}

bool damaged_record_read(const Cancel& c) {
  if (c.q.file.status() != platform::st::kCorruptIndex) return false;
  const std::uint8_t* id = c.q.file.record() + rec::kSessionId.offset;
  return std::any_of(id, id + rec::kSessionId.length, [](std::uint8_t b) { return b != 0; });
}

// A damaged record goes by its key like a sound one: another session's
// ends the search for this kind quietly, the session's own is deleted. Its
// link data cannot be read, so a damaged LINK record neither protects the
// session nor becomes the thread's copy.
Next delete_damaged(const Cancel& c, std::string_view kind) {
  if (!c.q.file.session_is(c.session)) return Next::kGoOn;  // another session's, as for a sound record
  if (!c.q.file.kind_is(kind)) return trace_other_kind(c, kind);
  trace_kind_and_session(c, "del   : Damaged state record: ", kind);
  delete_read_record(c, kind == rec::kKindLink ? kLinkTexts : kBlockTexts);
  return Next::kGoOn;
}

// Finds the session's record of `kind` at or after the search key and
// deletes it.
Next delete_one(const Cancel& c, std::string_view kind) {
  fill_search_key(c, kind);
  c.q.file.start_not_less(rec::kPrimeKey, rec::kKey.length);
  if (c.q.file.status().first == '2') return Next::kGoOn;
  if (c.q.file.status().ok()) {
    forget_session_in_area(c);
    c.q.file.read_next();
    if (damaged_record_read(c)) return delete_damaged(c, kind);
  }
  if (failed_unexpectedly(c.q.file.status())) {
    c.q.pr.set_return_code(kErrDelete);
    return Next::kStop;
  }
  if (!c.q.file.status().ok()) return Next::kGoOn;
  if (!c.q.file.session_is(c.session)) return Next::kGoOn;
  if (!c.q.file.kind_is(kind)) return trace_other_kind(c, kind);
  if (kind == rec::kKindLink) {
    if (take_link_data(c.q)) return Next::kStop;
    delete_read_record(c, kLinkTexts);
  } else {
    delete_read_record(c, kBlockTexts);
  }
  return Next::kGoOn;
}

void delete_records(const Cancel& c) {
  constexpr std::array<std::string_view, 3> kKinds{rec::kKindLink, rec::kKindKazstd, rec::kKindKazst2};
  for (std::string_view kind : kKinds)
    if (delete_one(c, kind) == Next::kStop) return;
}

}  // namespace

void cancel_session(StateStore& store, request::ThreadContext& ts, param::ParameterRecord& pr) {
  const Request q{ts, store.file, store.work, pr};
  trace_message(ts, "Entry : CANCEL-SESSION   ");
  auto* session = reinterpret_cast<char*>(pr.at(param::kSessionId));
  first_zero_to_space(session);
  pr.set_return_code(0);

  q.file.open(ts.directory);
  trace_open(q);
  if (q.file.status().ok()) {
    delete_records({q, session});
  } else {
    // A cancel that could not reach the file has removed nothing.
    pr.set_return_code(kErrOpen);
    std::string line = "open  : " + q.file.status_chars() + " open failed: ";
    line.append(q.file.name_text(176));
    trace_message(ts, line);
  }
  // Records not deleted after all: the error of a failed delete.
  if (close_lost_changes(q)) pr.set_return_code(kErrDelete);
  trace_message(ts, "Exit  : CANCEL-SESSION   ");
}

}  // namespace kestrilo::state
