// The states the pager's interface promises are checked in every build.
#include <gtest/gtest.h>

#include "platform/indexed/core/pager.h"
#include "platform/indexed/file/test_pair.h"

namespace kestrilo::indexed {
namespace {

using namespace testing;

#if GTEST_HAS_DEATH_TEST
TEST(EngineChecksDeathTest, TransactionOnlyCallsOutsideATransactionStopTheProcess) {
  // This style runs the test binary afresh for each death, so the child repeats the lines above
  // it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Geometry g;
  ASSERT_EQ(make_geometry(state_spec(), g), platform::st::kSuccess);
  // Neither file is opened: each call has to stop at its check before it needs one.
  os::File idx, dat;
  Pager p(g, idx, dat, 0xFFFFFFFFull, "T.IDX", "T.DAT");
  std::uint8_t* node = nullptr;
  EXPECT_DEATH(p.modify(2 * g.node_size, node), "engine check failed: in_txn_");
  EXPECT_DEATH(p.fresh(2 * g.node_size, node), "engine check failed: in_txn_");
  EXPECT_DEATH(p.stage_free(128), "engine check failed: in_txn_");
  EXPECT_DEATH(p.set_header_field(format::kDataEnd, 128), "engine check failed: in_txn_");
  // The deaths above took place in child processes, so this pager is still outside a transaction
  // until here.
  p.begin();
  EXPECT_DEATH(p.begin(), "engine check failed: !in_txn_");
  bool journal = false;
  EXPECT_DEATH(p.refresh(journal), "engine check failed: !in_txn_");
  // Ends the first begin(); the second died in its child.
  p.abort();
}
#endif

}  // namespace
}  // namespace kestrilo::indexed
