/*
 * Checks the trace writer's lines byte for byte as a debug capture receives them. Each fixture
 * test gets fresh thread storage tied to a getsessionid record and a faked thread id, and the
 * switch stays off until the test turns it on. The tests then compare captured lines by position,
 * counted from 0, and look into the thread's fields to see what a line leaves behind.
 */
#include "request/trace.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "entry/thread_storage.h"
#include "support/debug_capture.h"
#include "support/param_builder.h"

namespace kestrilo {
namespace {

class TraceWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    ts_ = std::make_unique<ThreadStorage>();
    param_.set_function("getsessionid");
    // The tests call the writer directly, so the fixture itself has to set the record pointer.
    ts_->param = param_.data();
    capture_.fake_thread_id(4660);
  }
  void switch_on() { ts_->trace.trace_switch = 1; }

  testing::DebugCapture capture_;
  testing::Param param_;
  // Declared after param_ and so destroyed before it: the record pointer held in here does not
  // outlive the record.
  std::unique_ptr<ThreadStorage> ts_;
};

std::string spaces(std::size_t n) { return std::string(n, ' '); }

TEST_F(TraceWriter, TheLineByteForByte) {
  switch_on();
  trace_message(*ts_, "Exit  : KESTRILO.DLL");
  // The five spaces are the name's four and a separator; the nine are eight that fill the
  // 12-character function code to 20, and a separator. The sum is 8+1+8+5+12+9+20+180+1+200 = 444.
  const std::string expected = "00004660" + spaces(1) + "KESTRILO" + spaces(5) + "getsessionid" + spaces(9) +
                               "Exit  : KESTRILO.DLL" + spaces(180) + spaces(1) + spaces(200);
  ASSERT_EQ(expected.size(), 444u);
  ASSERT_EQ(capture_.lines().size(), 1u);
  EXPECT_EQ(capture_.lines()[0], expected);
  EXPECT_EQ(ts_->trace.line[444], '\0');
}

TEST_F(TraceWriter, ThreadIdShowsItsLowOrderEightDigits) {
  switch_on();
  // The high digits are lost, so 123456789 and 23456789 would look the same in a trace.
  const std::pair<std::uint32_t, std::string> cases[] = {
      {123456789, "23456789"}, {0, "00000000"}, {4294967295u, "94967295"}, {99999999, "99999999"}};
  for (const auto& [id, digits] : cases) {
    capture_.clear();
    capture_.fake_thread_id(id);
    trace_message(*ts_, "x");
    ASSERT_EQ(capture_.lines().size(), 1u);
    EXPECT_EQ(capture_.lines()[0].substr(0, 9), digits + " ") << id;
  }
}

TEST_F(TraceWriter, FunctionCodeAsItStandsWhenTheLineIsWritten) {
  switch_on();
  param_.set_function("SetVortanDataLast_and_more_text");  // 31 characters: the field keeps 30, the line 20
  trace_message(*ts_, "a");
  param_.set_function("cancelsession");
  trace_message(*ts_, "b");
  ts_->param = nullptr;  // between calls
  trace_message(*ts_, "c");
  const auto lines = capture_.lines();
  ASSERT_EQ(lines.size(), 3u);
  // Position 21 is the separator before the function code and 42 the one after it, so 22
  // characters show the cut at 20 and both neighbours.
  EXPECT_EQ(lines[0].substr(21, 22), " SetVortanDataLast_an ");
  EXPECT_EQ(lines[1].substr(21, 22), " cancelsession        ");
  EXPECT_EQ(lines[2].substr(21, 22), spaces(22));
}

TEST_F(TraceWriter, AZeroByteInTheFunctionCodeEndsTheLine) {
  switch_on();
  // The debug output takes a zero-terminated string, so everything behind the zero byte is lost,
  // the message included.
  param_.data()[6] = '\0';  // "getses\0ionid"
  trace_message(*ts_, "Entry : KESTRILO.DLL");
  ASSERT_EQ(capture_.lines().size(), 1u);
  EXPECT_EQ(capture_.lines()[0], "00004660 KESTRILO     getses");
}

TEST_F(TraceWriter, MessageAndDetailAreCutAt200) {
  switch_on();
  // The 200th character is 'X', so it must appear while 'Y' must not; in the detail the 'Z' is the
  // one cut off.
  const std::string long_message = std::string(199, 'm') + "XY";
  const std::string long_detail = std::string(200, 'd') + "Z";
  trace_message(*ts_, long_message, long_detail);
  // A short text after a full one shows that the rest of each field is refilled with spaces.
  trace_message(*ts_, "short", "detail");
  const auto lines = capture_.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 444u);
  EXPECT_EQ(lines[0].substr(42, 202), " " + std::string(199, 'm') + "X" + " ");
  EXPECT_EQ(lines[0].substr(244), std::string(200, 'd'));
  EXPECT_EQ(lines[1].substr(43, 200), "short" + spaces(195));
  EXPECT_EQ(lines[1].substr(244), "detail" + spaces(194));
}

TEST_F(TraceWriter, SwitchOffSendsNothingAndBlanksTheFields) {
  trace_message(*ts_, "placed while off", "with detail");
  EXPECT_TRUE(capture_.lines().empty());
  EXPECT_EQ(std::string(ts_->trace.message.data(), 200), spaces(200));
  EXPECT_EQ(std::string(ts_->trace.detail.data(), 200), spaces(200));
  switch_on();
  write_trace(*ts_);  // the message placed while off is gone
  ASSERT_EQ(capture_.lines().size(), 1u);
  // From position 43 on there are 200 blanks of message, the separator and 200 blanks of detail:
  // 401.
  EXPECT_EQ(capture_.lines()[0].substr(43), spaces(401));
}

TEST_F(TraceWriter, FieldsAreBlankAfterEveryLine) {
  switch_on();
  trace_message(*ts_, "one", "first detail");
  EXPECT_EQ(std::string(ts_->trace.message.data(), 200), spaces(200));
  EXPECT_EQ(std::string(ts_->trace.detail.data(), 200), spaces(200));
  trace_message(*ts_, "two");
  ASSERT_EQ(capture_.lines().size(), 2u);
  EXPECT_EQ(capture_.lines()[1].substr(244), spaces(200));  // no detail from the line before
}

// Values from 1000000000 up lose their leading digit, so that one shows as nine zeros and
// 4294967295 as 294967295.
TEST(NineDigits, LowOrderNineDigitsWithLeadingZeros) {
  const std::pair<std::uint32_t, std::string> cases[] = {
      {0, "000000000"}, {42, "000000042"}, {999999999, "999999999"}, {1000000000, "000000000"},
      {4294967295u, "294967295"}};
  for (const auto& [v, text] : cases) {
    const auto d = nine_digits(v);
    EXPECT_EQ(std::string(d.data(), d.size()), text) << v;
  }
}

}  // namespace
}  // namespace kestrilo
