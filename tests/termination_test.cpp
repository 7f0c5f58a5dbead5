// The termination entry ends what the library keeps open between requests:
// afterwards the state file pair is marked closed cleanly.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "entry/entry_point.h"
#include "platform/fcd/bytes.h"
#include "support/host_thread.h"
#include "support/param_builder.h"
#include "support/state_dir.h"

namespace kestrilo {
namespace {

std::uint16_t integrity_count(const std::filesystem::path& index_file) {
  std::ifstream in(index_file, std::ios::binary);
  std::vector<std::uint8_t> head(8, 0);
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  return bytes::get_be16(head.data(), 6);
}

TEST(Termination, LeavesTheStateFilePairClosedCleanly) {
  testing::StateDir dir;
  if (dir.on_postgres()) GTEST_SKIP() << "the file pair only: the state file is a table";
  {
    testing::HostThread host;
    host.run([] {
      testing::Param p("getkazstd", "00000000000000000000000000000000");
      p.call();
      EXPECT_EQ(p.rc(), 8015);  // no such session: the pair was opened and closed
    });
    ASSERT_TRUE(std::filesystem::exists(dir.index_file()));
    host.run([] { EXPECT_EQ(run_termination(), 0); });
  }
  EXPECT_EQ(integrity_count(dir.index_file()), 0);
}

}  // namespace
}  // namespace kestrilo
