// The purge starts on key 2 (updated date, session id, kind) just below the
// cutoff date, so it lands on the newest stale record and reads only stale
// records from there: its cost grows with what it deletes, not with the
// size of the file.
#include "state/stale_purge.h"

#include <cstring>

#include "platform/fcd/bytes.h"
#include "platform/runtime/runtime.h"
#include "state/state_record.h"
#include "state/state_request.h"

namespace kestrilo::state {

namespace {

bool updated_before(const std::uint8_t* r, const std::array<char, 8>& cutoff) {
  return std::memcmp(r + rec::kUpdatedDate.offset, cutoff.data(), cutoff.size()) < 0;
}

}  // namespace

std::array<char, 8> stale_cutoff(const char today[8]) {
  const auto day = runtime::integer_of_date(static_cast<std::uint32_t>(bytes::get_digits(today, {0, 8})));
  std::array<char, 8> cutoff{};
  bytes::put_digits(cutoff.data(), {0, 8}, runtime::date_of_integer(day - 7));
  return cutoff;
}

void stale_purge(const Request& q) {
  char now[21];
  runtime::current_date(now);
  const std::array<char, 8> cutoff = stale_cutoff(now);

  auto* r = q.file.record();
  bytes::fill(r, rec::kSessionId, 0x00);
  bytes::fill(r, rec::kKind, 0x00);
  bytes::fill(r, rec::kClass, 0x00);
  bytes::fill(r, rec::kOwner, 0x00);
  std::memcpy(r + rec::kUpdatedDate.offset, cutoff.data(), cutoff.size());

  if (q.file.start_less(rec::kAgeKey, 0).first == '2') return;  // nothing is stale
  q.file.read_next();
  while (q.file.status() == platform::st::kSuccess && updated_before(r, cutoff)) {
    q.file.erase();  // a record already gone is passed over
    q.file.read_previous();
  }
}

}  // namespace kestrilo::state
