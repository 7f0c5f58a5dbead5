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
#include <optional>
#include <string_view>

#include "platform/fcd/bytes.h"
#include "platform/runtime/runtime.h"
#include "request/link_data.h"
#include "state/state_record.h"
#include "state/state_request.h"

namespace kestrilo::state {

namespace {

using Key = std::array<std::uint8_t, kKeyLength>;

inline constexpr std::int32_t kRefusedOverLimit = 1;
inline constexpr std::int32_t kRefusedStillOverLimit = 2;
inline constexpr std::int32_t kRefusedExclusive = 3;

bool status_is_plain_success(const Request& q) { return q.file.status() == platform::st::kSuccess; }

bool owner_is(const Request& q, const std::array<char, 20>& owner) {
  return std::memcmp(q.file.record() + rec::kOwner.offset, owner.data(), owner.size()) == 0;
}

bool key_is(const Request& q, const Key& key) { return std::memcmp(q.file.record(), key.data(), key.size()) == 0; }

void put_key(const Request& q, const Key& key) { std::memcpy(q.file.record(), key.data(), key.size()); }

// The new session's LINK record goes again; the block records were not
// written yet.
void refuse_new_session(const Request& q, std::int32_t code) {
  put_key(q, q.work.new_session_key);
  q.file.erase();
  q.pr.set_return_code(code);
}

// Ends a session by its LINK record's key: the three records go, each one
// already gone passed over.
void end_session(const Request& q, const Key& link_key) {
  put_key(q, link_key);
  for (std::string_view kind : {rec::kKindLink, rec::kKindKazstd, rec::kKindKazst2}) {
    q.file.set_kind(kind);
    q.file.erase();
  }
}

// --- exclusive rule ------------------------------------------------------------

void exclusive_rule(const Request& q) {
  const StateWork& w = q.work;
  auto* r = q.file.record();
  const std::uint8_t cls = r[rec::kClass.offset];
  const bool reject_new = q.ts.link_copy[link::kRejectNew.offset] == 'Y';
  bytes::fill(r, rec::kSessionAndKind, 0x00);
  q.file.start_not_less(rec::kOwnerKey, 0);
  q.file.read_next();
  while (status_is_plain_success(q) && owner_is(q, w.saved_owner) && r[rec::kClass.offset] == cls) {
    if (q.file.session_is(w.request_session.data()) || r[rec::kClass.offset] == 'T') {
      q.file.read_next();
      continue;
    }
    if (reject_new) return refuse_new_session(q, kRefusedExclusive);
    q.file.erase();
    q.file.read_next();
  }
}

// --- limit rule ------------------------------------------------------------------

struct LimitScan {
  std::uint64_t session_count = 0;
  std::int64_t oldest_age = 0;
  Key oldest_key{};
  bool has_oldest = false;
};

std::int64_t minute_number(const char date[8], const char time[8]);

// The clock as the idle ages compare with it. Each record is aged against
// the clock read after it was read from the file: the records that one call
// of the file handler handed over were read at one moment, so one reading
// of the clock serves them all.
class IdleClock {
 public:
  std::int64_t age_of_record(const Request& q) {
    if (q.file.file_calls() != read_after_call_) {
      char now_date[8], now_time[8];
      runtime::local_date_time(now_date, now_time);
      now_ = minute_number(now_date, now_time);
      read_after_call_ = q.file.file_calls();
    }
    const auto* r = reinterpret_cast<const char*>(q.file.record());
    const std::int64_t then = minute_number(r + rec::kUpdatedDate.offset, r + rec::kUpdatedTime.offset);
    if (then < 0 || now_ < 0) return 0;
    return std::max<std::int64_t>(now_ - then, 0);
  }

 private:
  std::uint64_t read_after_call_ = ~std::uint64_t{0};
  std::int64_t now_ = -1;
};

// Counts the owner's LINK records under the new session's class, the new
// session included, and collects the idle ones (none when no idle time is
// given). The new session itself is never idle: ending it would leave its
// block records without a LINK record.
LimitScan scan_owner_sessions(const Request& q, std::optional<std::uint64_t> idle_minutes) {
  StateWork& w = q.work;
  auto* r = q.file.record();
  const std::uint8_t cls = r[rec::kClass.offset];
  for (auto& entry : w.idle_table) entry.fill(' ');
  w.idle_count = 0;
  LimitScan scan;
  scan.oldest_key.fill(' ');

  // The scan needs of each record its key and its update stamp, which lie
  // in its first bytes: the file handler copies only those.
  // Several records come per call of the handler, as long as they share
  // the class and owner (the first bytes of key 1) that the scan goes on
  // with.
  constexpr auto kKeyAndStamps = static_cast<std::uint16_t>(rec::kStamps.offset + rec::kStamps.length);
  constexpr auto kClassAndOwner = static_cast<std::uint16_t>(rec::kClass.length + rec::kOwner.length);
  IdleClock clock;
  bytes::fill(r, rec::kSessionId, 0x00);
  q.file.set_kind(rec::kKindLink);
  q.file.start_not_less(rec::kOwnerKey, 0);
  q.file.read_next_leading_run(kKeyAndStamps, kClassAndOwner);
  while (status_is_plain_success(q) && owner_is(q, w.saved_owner) && r[rec::kClass.offset] == cls) {
    if (q.file.kind_is(rec::kKindLink)) {
      if (idle_minutes) {
        const std::int64_t age = clock.age_of_record(q);
        if (age > static_cast<std::int64_t>(*idle_minutes) && !key_is(q, w.new_session_key)) {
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
    q.file.read_next_leading_run(kKeyAndStamps, kClassAndOwner);
  }
  return scan;
}

void limit_rule(const Request& q) {
  StateWork& w = q.work;
  const auto* l = q.ts.link_copy.data();
  // A limit that is not a number is the caller's mistake: no other session
  // may end because of it, so the new session is refused as one over the
  // limit with nothing idle to make room. Idle minutes that are blank or not
  // a number make no session idle; they matter only once the owner is over
  // the limit.
  if (!bytes::all_digits(l, link::kSessionLimit)) return refuse_new_session(q, kRefusedOverLimit);
  const std::uint64_t limit = bytes::get_digits(l, link::kSessionLimit);
  std::optional<std::uint64_t> idle_minutes;
  if (bytes::all_digits(l, link::kIdleMinutes)) idle_minutes = bytes::get_digits(l, link::kIdleMinutes);
  const LimitScan scan = scan_owner_sessions(q, idle_minutes);

  if (scan.session_count <= limit) return;
  if (w.idle_count == 0) return refuse_new_session(q, kRefusedOverLimit);
  std::uint64_t excess = scan.session_count - limit;
  if (excess == 1 && scan.has_oldest) {
    end_session(q, scan.oldest_key);
    put_key(q, w.new_session_key);
    return;
  }
  // Every collected idle session ends, even when fewer would do.
  for (std::size_t i = 0; i < w.idle_count; ++i) {
    end_session(q, w.idle_table[i]);
    if (excess > 0) --excess;
  }
  put_key(q, w.new_session_key);
  if (excess != 0) refuse_new_session(q, kRefusedStillOverLimit);
}

void owner_rules(const Request& q) {
  const std::uint8_t cls = q.file.record()[rec::kClass.offset];
  if (cls == 'T') return;
  if (cls == 'O' && bytes::text_equals(q.ts.link_copy.data(), link::kSessionLimit, "000000000"))
    return exclusive_rule(q);
  limit_rule(q);
}

// --- alternative-owner rule ----------------------------------------------------

// The class the rule looks under: the first letter of the class override,
// or 'T' for a T session.
std::uint8_t alternative_class(const Request& q) {
  const auto* l = q.ts.link_copy.data();
  return l[link::kTSession.offset] == 'Y' ? 'T' : l[link::kClassOverride.offset];
}

bool same_alternative_owner(const Request& q) {
  const auto& key = q.work.new_session_key;
  return std::memcmp(q.file.record() + rec::kOwner.offset, key.data() + rec::kOwner.offset,
                     rec::kOwner.length + rec::kOwnerType.length + rec::kOwnerDigit.length) == 0;
}

// Ends every other class 'T' session of the same alternative owner, owner
// type and owner digit. The owner, type and digit are the new LINK
// record's, as the record header rule made them. The scan stays within the
// class it starts at: a new session of another class ends nothing, even
// when no record sorts between its class and the owner's class 'T'
// sessions.
void alternative_owner_rule(const Request& q) {
  q.pr.set_return_code(0);
  q.file.prepare_record();
  auto* r = q.file.record();
  std::memcpy(r + rec::kOwner.offset, q.work.new_session_key.data() + rec::kOwner.offset,
              rec::kOwner.length + rec::kOwnerType.length + rec::kOwnerDigit.length);
  const std::uint8_t cls = alternative_class(q);
  r[rec::kClass.offset] = cls;
  q.file.start_not_less(rec::kAltOwnerKey, 0);
  for (;;) {
    if (!q.file.read_next().ok()) return;
    if (!same_alternative_owner(q) || r[rec::kClass.offset] != 'T' || r[rec::kClass.offset] != cls) return;
    if (q.file.session_is(q.work.request_session.data())) continue;
    q.file.erase();
  }
}

// --- idle age ------------------------------------------------------------------------

bool digits_in(const char* p, std::size_t n) {
  return std::all_of(p, p + n, [](char c) { return c >= '0' && c <= '9'; });
}

// The calendar's day number of a date of eight digits. The limit rule's scan
// asks it for every LINK record and for the clock's date beside it, mostly
// of the same few dates: the last two answers are kept (per thread).
std::int32_t day_number(const char date[8]) {
  struct Kept {
    std::array<char, 8> date{};
    std::int32_t day = -1;
  };
  thread_local std::array<Kept, 2> kept;
  thread_local std::size_t older = 0;
  for (const Kept& k : kept)
    if (k.day >= 0 && std::memcmp(k.date.data(), date, 8) == 0) return k.day;
  Kept& k = kept[older];
  older = 1 - older;
  std::memcpy(k.date.data(), date, 8);
  k.day = runtime::integer_of_date(static_cast<std::uint32_t>(bytes::get_digits(date, {0, 8})));
  return k.day;
}

// Minutes since the calendar's day 1, or -1 when the stamp is not a date
// and time of the day.
std::int64_t minute_number(const char date[8], const char time[8]) {
  if (!digits_in(date, 8) || !digits_in(time, 4)) return -1;
  const auto day = day_number(date);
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

void run_session_rules(const Request& q) {
  const std::uint8_t type = q.ts.link_copy[link::kOwnerType.offset];
  if (type == '1' || type == '2') return alternative_owner_rule(q);
  owner_rules(q);
}

}  // namespace kestrilo::state
