// The limit rule's scan of an owner holding many sessions, which takes the
// owner's LINK records in runs of several per call of the file handler:
// every case ends the same sessions and answers the same code as a scan
// whose every read is a call of its own.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/fcd/fcd.h"
#include "platform/file_handler.h"
#include "tests/support/set_state_support.h"

namespace kestrilo::testing::set {
namespace {

namespace op = platform::op;

constexpr unsigned kOthers = 300;  // the owner's other sessions: many leaves of the owner key
const Stamp kFresh{"20240315", "10000000"};  // 20 minutes before the clock
const Stamp kIdle{"20240315", "08000000"};   // 140 minutes
const Stamp kIdler{"20240315", "07000000"};  // 200 minutes

// A handler in front that reads one record per call: it takes the run
// read's fields away before the real handler sees them.
void single_reads(platform::OpCode code, platform::Fcd& fcd) {
  fcd.set_be16(platform::fcd::kReadRun, 0);
  detail::counting_handler(code, fcd);
}

struct ScanCase {
  const char* name;
  const char* limit;
  std::vector<unsigned> idle;   // of the others, 140 minutes idle
  std::vector<unsigned> idler;  // 200 minutes idle
  std::int32_t rc;
  std::size_t ended;            // of the others
};

class OwnerScan : public SetStateTest, public ::testing::WithParamInterface<ScanCase> {
 protected:
  struct Outcome {
    std::int32_t rc = -1;
    std::set<std::string> sessions;  // those with any record afterwards
    int read_nexts = 0;
  };
  Outcome run(bool by_runs) {
    const ScanCase& c = GetParam();
    indexed::close_pooled_opens();  // a parked open would hold the pair's files on Windows
    std::filesystem::remove_all(dir_.data_file().parent_path());
    std::filesystem::create_directories(dir_.data_file().parent_path());
    std::vector<StoredRecord> records;
    for (unsigned n = 1; n <= kOthers; ++n) {
      const bool idle = std::find(c.idle.begin(), c.idle.end(), n) != c.idle.end();
      const bool idler = std::find(c.idler.begin(), c.idler.end(), n) != c.idler.end();
      for (auto& r : session_records(session_id(n), {}, idler ? kIdler : idle ? kIdle : kFresh))
        records.push_back(std::move(r));
    }
    store(records);
    handler_.reset();
    platform::FileHandlerFn previous = nullptr;
    if (!by_runs) previous = platform::set_file_handler(single_reads);
    Param p = request(session_id(0), LinkArea().limit(c.limit).idle_minutes("000060").new_session());
    call(p);
    if (!by_runs) platform::set_file_handler(previous);
    Outcome o;
    o.rc = p.rc();
    o.read_nexts = handler_.count(op::kReadNext);
    for (const auto& [key, record] : stored().records) o.sessions.insert(key.substr(0, 36));
    return o;
  }
};

TEST_P(OwnerScan, EndsAndRefusesAsAScanOfSingleReadsDoes) {
  if (dir_.on_postgres()) GTEST_SKIP() << "the file pair only: the sessions are written into its data file";
  const ScanCase& c = GetParam();
  const Outcome by_runs = run(true);
  const Outcome by_single_reads = run(false);
  EXPECT_EQ(by_runs.rc, c.rc);
  EXPECT_EQ(by_runs.rc, by_single_reads.rc);
  EXPECT_EQ(by_runs.sessions, by_single_reads.sessions);
  const std::size_t all = kOthers + (c.rc == 0 ? 1 : 0);
  EXPECT_EQ(by_runs.sessions.size(), all - c.ended);
  // The scan read the owner's records in runs: far fewer calls.
  EXPECT_LT(by_runs.read_nexts * 4, by_single_reads.read_nexts);
}

INSTANTIATE_TEST_SUITE_P(
    Owners, OwnerScan,
    ::testing::Values(
        ScanCase{"OverTheLimitNoneIdle", "000000300", {}, {}, 1, 0},
        ScanCase{"WithinTheLimit", "000000301", {40, 160}, {}, 0, 0},
        // Excess 1: the oldest of the idle ones ends, wherever it stands.
        ScanCase{"ExcessOneEndsTheOldest", "000000300", {3, 150, 299}, {211}, 0, 1},
        // Excess 4: all five idle ones end.
        ScanCase{"ExcessFourEndsEveryIdleOne", "000000297", {17, 88, 140, 260}, {201}, 0, 5},
        // Excess 11: five end, and the new session is refused still.
        ScanCase{"ExcessElevenEndsFiveAndRefuses", "000000290", {17, 88, 140, 260}, {201}, 2, 5}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace kestrilo::testing::set
