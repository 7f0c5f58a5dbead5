/*
 * Runs durable_from_text over a table of texts: near misses such as a 1 followed by a space, or
 * 11, must be off, as must a null pointer.
 */
#include "platform/indexed/durable_mode.h"

#include <gtest/gtest.h>

namespace kestrilo::platform {
namespace {

TEST(DurableMode, OnlyTheTextOneChoosesIt) {
  struct Case {
    const char* text;
    bool durable;
  };
  const Case cases[] = {{"1", true},   {nullptr, false}, {"", false},  {"0", false},
                        {"yes", false}, {"1 ", false},    {"11", false}, {"true", false}};
  for (const Case& c : cases)
    EXPECT_EQ(durable_from_text(c.text), c.durable) << (c.text == nullptr ? "(unset)" : c.text);
}

}  // namespace
}  // namespace kestrilo::platform
