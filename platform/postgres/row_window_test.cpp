// The rows fetched ahead answer a step only where they cover the key
// values completely, and follow the open's own changes.
#include "platform/postgres/row_window.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrilo::postgres {
namespace {

Bytes key(char c) { return Bytes{static_cast<std::uint8_t>(c)}; }
WindowRow row(char c) {
  return {key(c), key(c), std::make_shared<const Bytes>(Bytes{static_cast<std::uint8_t>(c)}), true, std::nullopt};
}

// "-": no row that way; "?": the window does not know; else the row's key.
std::string answer(const RowWindow& w, Seek how, char from) {
  const std::optional<const WindowRow*> got = w.seek(how, key(from));
  if (!got) return "?";
  return *got == nullptr ? "-" : std::string(1, static_cast<char>((*got)->key[0]));
}

TEST(RowWindow, AnswersOnlyWithinTheStretchItCoversAndFollowsTheOpensChanges) {
  RowWindow w;
  EXPECT_EQ(answer(w, Seek::kAtOrAfter, 'a'), "?");
  // A fetch of two rows at or after 'b' that found 'b' and 'd': [b, d] is known.
  w.fill({key('b'), true, false}, {key('d'), true, false}, {row('b'), row('d')});
  struct Case {
    Seek how;
    char from;
    const char* want;
  };
  const Case cases[] = {
      {Seek::kAtOrAfter, 'a', "?"}, {Seek::kAtOrAfter, 'b', "b"}, {Seek::kAfter, 'b', "d"},
      {Seek::kAtOrAfter, 'c', "d"}, {Seek::kAfter, 'd', "?"},     {Seek::kAtOrBefore, 'c', "b"},
      {Seek::kBefore, 'b', "?"},    {Seek::kBefore, 'e', "?"},     {Seek::kAtOrBefore, 'd', "d"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(answer(w, c.how, c.from), c.want) << static_cast<int>(c.how) << " from " << c.from;
  EXPECT_EQ(w.exact(key('c')).value(), nullptr);
  EXPECT_FALSE(w.exact(key('e')).has_value());

  w.put(row('c'));  // the open wrote 'c'
  EXPECT_EQ(answer(w, Seek::kAfter, 'b'), "c");
  w.put(row('x'));  // outside the stretch: not held
  EXPECT_EQ(answer(w, Seek::kAfter, 'd'), "?");
  w.erase(key('c'));  // and deleted it again
  EXPECT_EQ(answer(w, Seek::kAfter, 'b'), "d");
  w.erase(key('d'));
  EXPECT_EQ(answer(w, Seek::kAfter, 'b'), "?");  // 'd' was the end of what is known

  // A fetch that found fewer rows than it asked for knows the rest of the way.
  w.fill({key('b'), false, false}, {Bytes{}, true, true}, {row('c')});
  EXPECT_EQ(answer(w, Seek::kAfter, 'c'), "-");
  EXPECT_EQ(answer(w, Seek::kAtOrAfter, 'b'), "?");  // 'b' itself was not asked for
  EXPECT_EQ(answer(w, Seek::kAfter, 'b'), "c");
}

}  // namespace
}  // namespace kestrilo::postgres
