// The three rules and the idle age.
//
// The exclusive and limit scans run on key 1 (class, owner, kind, session
// id) and stop at the first record of another owner or of another class
// than the new session's: which sessions an owner's rule reaches must not
// depend on whether some unrelated owner's records happen to sort between
// the owner's classes. Refusing the new session always deletes its LINK
// record by the key it was written with, never by whatever header the
// record last read left in the record area.
#include "state/session_rules.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "entry/thread_storage.h"
#include "platform/bytes.h"
#include "platform/runtime/runtime.h"
#include "state/link_data.h"
#include "state/state_file.h"
#include "state/state_record.h"

namespace kestrilo::state {

namespace {

using Key = std::array<std::uint8_t, kKeyLength>;

inline constexpr std::int32_t kRefusedOverLimit = 1;
inline constexpr std::int32_t kRefusedStillOverLimit = 2;
inline constexpr std::int32_t kRefusedExclusive = 3;

bool status_is_plain_success(const ThreadStorage& ts) { return ts.state.status == platform::st::kSuccess; }

bool owner_is(ThreadStorage& ts, const std::array<char, 20>& owner) {
  return std::memcmp(record(ts) + rec::kOwner.offset, owner.data(), owner.size()) == 0;
}

bool key_is(ThreadStorage& ts, const Key& key) { return std::memcmp(record(ts), key.data(), key.size()) == 0; }

void put_key(ThreadStorage& ts, const Key& key) { std::memcpy(record(ts), key.data(), key.size()); }

// The new session's LINK record goes again; the block records were not
// written yet.
void refuse_new_session(ThreadStorage& ts, param::ParameterRecord& pr, std::int32_t code) {
  put_key(ts, ts.state.new_session_key);
  delete_record(ts);
  pr.set_return_code(code);
}

// Ends a session by its LINK record's key: the three records go, each one
// already gone passed over.
void end_session(ThreadStorage& ts, const Key& link_key) {
  put_key(ts, link_key);
  for (std::string_view kind : {rec::kKindLink, rec::kKindKazstd, rec::kKindKazst2}) {
    set_kind(ts, kind);
    delete_record(ts);
  }
}

// --- exclusive rule ------------------------------------------------------------

void exclusive_rule(ThreadStorage& ts, param::ParameterRecord& pr) {
  const StateWork& w = ts.state;
  auto* r = record(ts);
  const std::uint8_t cls = r[rec::kClass.offset];
  const bool reject_new = ts.link_copy[link::kRejectNew.offset] == 'Y';
  bytes::fill(r, rec::kSessionAndKind, 0x00);
  start_not_less(ts, rec::kOwnerKey, 0);
  read_next(ts);
  while (status_is_plain_success(ts) && owner_is(ts, w.saved_owner) && r[rec::kClass.offset] == cls) {
    if (record_session_is(ts, w.request_session.data()) || r[rec::kClass.offset] == 'T') {
      read_next(ts);
      continue;
    }
    if (reject_new) return refuse_new_session(ts, pr, kRefusedExclusive);
    delete_record(ts);
    read_next(ts);
  }
}

// --- limit rule ------------------------------------------------------------------

struct LimitScan {
  std::uint64_t session_count = 0;
  std::int64_t oldest_age = 0;
  Key oldest_key{};
  bool has_oldest = false;
};

std::int64_t idle_age_of_record(ThreadStorage& ts) {
  char now_date[8], now_time[8];
  runtime::local_date_time(now_date, now_time);
  const auto* r = reinterpret_cast<const char*>(record(ts));
  return idle_age_minutes(r + rec::kUpdatedDate.offset, r + rec::kUpdatedTime.offset, now_date, now_time);
}

// Counts the owner's LINK records under the new session's class, the new
// session included, and collects the idle ones. The new session itself is
// never idle: ending it would leave its block records without a LINK record.
LimitScan scan_owner_sessions(ThreadStorage& ts, std::uint64_t idle_minutes) {
  StateWork& w = ts.state;
  auto* r = record(ts);
  const std::uint8_t cls = r[rec::kClass.offset];
  for (auto& entry : w.idle_table) entry.fill(' ');
  w.idle_count = 0;
  LimitScan scan;
  scan.oldest_key.fill(' ');

  bytes::fill(r, rec::kSessionId, 0x00);
  set_kind(ts, rec::kKindLink);
  start_not_less(ts, rec::kOwnerKey, 0);
  read_next(ts);
  while (status_is_plain_success(ts) && owner_is(ts, w.saved_owner) && r[rec::kClass.offset] == cls) {
    if (record_kind_is(ts, rec::kKindLink)) {
      if (!key_is(ts, w.new_session_key)) {
        const std::int64_t age = idle_age_of_record(ts);
        if (age > static_cast<std::int64_t>(idle_minutes)) {
          if (w.idle_count < kIdleTableSize) std::memcpy(w.idle_table[w.idle_count++].data(), r, kKeyLength);
          if (age > scan.oldest_age) {
            scan.oldest_age = age;
            std::memcpy(scan.oldest_key.data(), r, kKeyLength);
            scan.has_oldest = true;
          }
        }
      }
      ++scan.session_count;
    }
    read_next(ts);
  }
  return scan;
}

void limit_rule(ThreadStorage& ts, param::ParameterRecord& pr) {
  StateWork& w = ts.state;
  const auto* l = ts.link_copy.data();
  // A limit or idle time that is not a number is the caller's mistake: no
  // other session may end because of it, so the new session is refused as
  // one over the limit with nothing idle to make room.
  if (!bytes::all_digits(l, link::kSessionLimit) || !bytes::all_digits(l, link::kIdleMinutes))
    return refuse_new_session(ts, pr, kRefusedOverLimit);
  const std::uint64_t limit = bytes::get_digits(l, link::kSessionLimit);
  const LimitScan scan = scan_owner_sessions(ts, bytes::get_digits(l, link::kIdleMinutes));

  if (scan.session_count <= limit) return;
  if (w.idle_count == 0) return refuse_new_session(ts, pr, kRefusedOverLimit);
  std::uint64_t excess = scan.session_count - limit;
  if (excess == 1 && scan.has_oldest) {
    end_session(ts, scan.oldest_key);
    put_key(ts, w.new_session_key);
    return;
  }
  // Every collected idle session ends, even when fewer would do.
  for (std::size_t i = 0; i < w.idle_count; ++i) {
    end_session(ts, w.idle_table[i]);
    if (excess > 0) --excess;
  }
  put_key(ts, w.new_session_key);
  if (excess != 0) refuse_new_session(ts, pr, kRefusedStillOverLimit);
}

void owner_rules(ThreadStorage& ts, param::ParameterRecord& pr) {
  const std::uint8_t cls = record(ts)[rec::kClass.offset];
  if (cls == 'T') return;
  if (cls == 'O' && bytes::text_equals(ts.link_copy.data(), link::kSessionLimit, "000000000"))
    return exclusive_rule(ts, pr);
  limit_rule(ts, pr);
}

// --- alternative-owner rule ----------------------------------------------------

// The class the rule looks under: the first letter of the class override,
// or 'T' for a T session.
std::uint8_t alternative_class(const ThreadStorage& ts) {
  const auto* l = ts.link_copy.data();
  return l[link::kTSession.offset] == 'Y' ? 'T' : l[link::kClassOverride.offset];
}

bool same_alternative_owner(ThreadStorage& ts) {
  const auto& key = ts.state.new_session_key;
  return std::memcmp(record(ts) + rec::kOwner.offset, key.data() + rec::kOwner.offset,
                     rec::kOwner.length + rec::kOwnerType.length + rec::kOwnerDigit.length) == 0;
}

// Ends every other class 'T' session of the same alternative owner, owner
// type and owner digit. The owner, type and digit are the new LINK
// record's, as the record header rule made them. The scan stays within the
// class it starts at: a new session of another class ends nothing, even
// when no record sorts between its class and the owner's class 'T'
// sessions.
void alternative_owner_rule(ThreadStorage& ts, param::ParameterRecord& pr) {
  pr.set_return_code(0);
  prepare_record(ts);
  auto* r = record(ts);
  std::memcpy(r + rec::kOwner.offset, ts.state.new_session_key.data() + rec::kOwner.offset,
              rec::kOwner.length + rec::kOwnerType.length + rec::kOwnerDigit.length);
  const std::uint8_t cls = alternative_class(ts);
  r[rec::kClass.offset] = cls;
  start_not_less(ts, rec::kAltOwnerKey, 0);
  for (;;) {
    if (!read_next(ts).ok()) return;
    if (!same_alternative_owner(ts) || r[rec::kClass.offset] != 'T' || r[rec::kClass.offset] != cls) return;
    if (record_session_is(ts, ts.state.request_session.data())) continue;
    delete_record(ts);
  }
}

// --- idle age ------------------------------------------------------------------------

bool digits_in(const char* p, std::size_t n) {
  return std::all_of(p, p + n, [](char c) { return c >= '0' && c <= '9'; });
}

// Minutes since the calendar's day 1, or -1 when the stamp is not a date
// and time of the day.
std::int64_t minute_number(const char date[8], const char time[8]) {
  if (!digits_in(date, 8) || !digits_in(time, 4)) return -1;
  const auto day = runtime::integer_of_date(static_cast<std::uint32_t>(bytes::get_digits(date, {0, 8})));
  const auto hour = static_cast<std::int64_t>(bytes::get_digits(time, {0, 2}));
  const auto minute = static_cast<std::int64_t>(bytes::get_digits(time, {2, 2}));
  if (day <= 0 || hour > 23 || minute > 59) return -1;
  return static_cast<std::int64_t>(day) * 1440 + hour * 60 + minute;
}

}  // namespace

std::int64_t idle_age_minutes(const char date[8], const char time[8], const char now_date[8],
                              const char now_time[8]) {
  const std::int64_t then = minute_number(date, time);
  const std::int64_t now = minute_number(now_date, now_time);
  if (then < 0 || now < 0) return 0;
  return std::max<std::int64_t>(now - then, 0);
}

void run_session_rules(ThreadStorage& ts, param::ParameterRecord& pr) {
  const std::uint8_t type = ts.link_copy[link::kOwnerType.offset];
  if (type == '1' || type == '2') return alternative_owner_rule(ts, pr);
  owner_rules(ts, pr);
}

}  // namespace kestrilo::state
