// The record cache's knowledge of complete stretches: a request may be
// answered a whole session from it only while the process holds every row
// of the session as of its last fetch or its own commit.
#include "platform/postgres/record_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrilo::postgres {
namespace {

// A prime key of two bytes, so a session's rows share the first byte and sort by kind.
Bytes key(char session, char kind) { return {static_cast<std::uint8_t>(session), static_cast<std::uint8_t>(kind)}; }
Bytes lo(char session) { return {static_cast<std::uint8_t>(session)}; }
// The stretch's exclusive end is the next session byte: {'S'} up to {'T'} takes in {'S','a'},
// since a vector sorts before any longer one it begins, and leaves out {'T','a'}.
Bytes hi(char session) { return {static_cast<std::uint8_t>(session + 1)}; }

// Gives an empty list both for nullopt and for an answer without rows, so the test checks
// has_value() separately.
std::vector<Bytes> keys_of(const std::optional<std::vector<CachedRow>>& rows) {
  std::vector<Bytes> out;
  if (rows)
    for (const CachedRow& r : *rows) out.push_back(r.key0);
  return out;
}

TEST(RecordCache, AStretchIsCompleteFromItsFetchUntilARowOfItIsNoLongerHeld) {
  const std::string token = "record-cache-test|1";
  const Bytes record(16, 'r');
  struct Case {
    const char* name;
    // A plain function pointer: the lambdas below capture nothing and get the token and record as
    // arguments.
    void (*meanwhile)(const std::string& token, const Bytes& record);
    std::vector<Bytes> complete;  // the rows answered; empty: not complete
    bool answered;
  };
  const Case cases[] = {
      {"nothing", [](const std::string&, const Bytes&) {}, {key('S', 'a'), key('S', 'b')}, true},
      {"a row rewritten by the process's commit",
       [](const std::string& t, const Bytes& r) { record_cache::put(t, key('S', 'a'), 9, r); },
       {key('S', 'a'), key('S', 'b')}, true},
      {"a row added by the process's commit",
       [](const std::string& t, const Bytes& r) { record_cache::put(t, key('S', 'c'), 9, r); },
       {key('S', 'a'), key('S', 'b'), key('S', 'c')}, true},
      {"a row deleted by the process's commit",
       [](const std::string&, const Bytes&) { record_cache::remove(key('S', 'a')); }, {key('S', 'b')}, true},
      {"every row deleted",
       [](const std::string&, const Bytes&) {
         // With 'a' gone, 'b' still keeps the stretch; removing 'b' leaves it without rows, so
         // remove() drops it and the answer is nullopt, not an empty list.
         record_cache::remove(key('S', 'a'));
         record_cache::remove(key('S', 'b'));
       },
       {}, false},
      {"a row no longer known", [](const std::string&, const Bytes&) { record_cache::erase(key('S', 'b')); }, {}, false},
      {"the stretch found changed", [](const std::string&, const Bytes&) { record_cache::forget_complete(lo('S')); }, {},
       false},
      {"another server", [](const std::string&, const Bytes& r) { record_cache::put("other|2", key('T', 'a'), 1, r); },
       {}, false},
  };
  for (const Case& c : cases) {
    // The cache is shared by the whole process. After a case that put a row under another token,
    // this first put clears everything and takes the token back.
    record_cache::put(token, key('S', 'a'), 7, record);
    record_cache::put(token, key('S', 'b'), 8, record);
    record_cache::put(token, key('U', 'a'), 8, record);  // another session's row
    record_cache::mark_complete(token, lo('S'), hi('S'));
    c.meanwhile(token, record);
    // The bounds must equal the marked ones: complete() finds a stretch by its exact start and
    // compares its end.
    const std::optional<std::vector<CachedRow>> rows = record_cache::complete(token, lo('S'), hi('S'));
    EXPECT_EQ(rows.has_value(), c.answered) << c.name;
    EXPECT_EQ(keys_of(rows), c.complete) << c.name;
    EXPECT_FALSE(record_cache::complete(token, lo('U'), hi('U'))) << c.name;  // held, never fetched whole
    // Unlike remove(), erase() drops the stretch holding the key even when no such row is held, so
    // neither the rows of 'S' nor its mark reach the next case.
    for (char kind : {'a', 'b', 'c'}) record_cache::erase(key('S', kind));
  }
}

}  // namespace
}  // namespace kestrilo::postgres
