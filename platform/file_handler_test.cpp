/*
 * Drives the router and the seam in front of it with FCDs that are closed, and reads the status
 * each call leaves; the last tests check the FCD's own bytes and pointers. Closing a file that is
 * not open is enough to tell which side answered. The installed handler is shared by the whole
 * process, so the seam test has to take its own out again before it ends.
 */
#include "platform/file_handler.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrilo::platform {
namespace {

TEST(FileHandler, RoutesByOrganisation) {
  Fcd f;
  f.set_byte(fcd::kOrganisation, fcd::kLineSequential);
  file_handler(op::kClose, f);
  EXPECT_EQ(f.file_status(), st::kCloseNotOpen);  // the line-sequential side answered
  for (std::uint8_t org : {std::uint8_t{1}, std::uint8_t{3}, std::uint8_t{0x80}, std::uint8_t{0xFF}}) {
    f.set_byte(fcd::kOrganisation, org);
    // A success stored first keeps the status of the previous round from passing for this one.
    f.set_status(st::kSuccess);
    file_handler(op::kClose, f);
    EXPECT_EQ(f.file_status(), st::kBadOrganisation) << int(org);
  }
}

TEST(FileHandler, UnknownOperationCodes) {
  Fcd f;
  f.set_byte(fcd::kOrganisation, fcd::kLineSequential);
  // The router refuses the first two by their first byte. The third starts with 0xfa, so the
  // line-sequential handler has to refuse it.
  for (OpCode o : {OpCode{0x00, 0x80}, OpCode{0xfb, 0x00}, OpCode{0xfa, 0x42}}) {
    f.set_status(st::kSuccess);
    file_handler(o, f);
    EXPECT_EQ(f.file_status(), st::kBadOperation) << int(o.hi) << "/" << int(o.lo);
  }
}

// A FileHandlerFn is a plain function pointer without captures, so the recorder finds its list
// through this global.
std::vector<OpCode>* g_seen = nullptr;
void recording_handler(OpCode op, Fcd& fcd) {
  g_seen->push_back(op);
  fcd.set_status(status('9', 'X'));
}

TEST(FileHandler, SeamPutsAHandlerInFrontAndRestoresTheRealOne) {
  std::vector<OpCode> seen;
  g_seen = &seen;
  Fcd f;
  f.set_byte(fcd::kOrganisation, fcd::kLineSequential);
  EXPECT_EQ(set_file_handler(&recording_handler), nullptr);
  call_file_handler(op::kOpenInput, f);
  call_file_handler(op::kClose, f);
  EXPECT_EQ(f.file_status(), status('9', 'X'));
  EXPECT_EQ(seen, (std::vector<OpCode>{op::kOpenInput, op::kClose}));
  EXPECT_EQ(set_file_handler(nullptr), &recording_handler);
  call_file_handler(op::kClose, f);
  EXPECT_EQ(f.file_status(), st::kCloseNotOpen);
  // Still two: the third call went past the recorder.
  EXPECT_EQ(seen.size(), 2u);
  g_seen = nullptr;
}

TEST(Fcd, FreshBlockIsClosedAndZero) {
  Fcd f;
  EXPECT_FALSE(f.is_open());
  EXPECT_EQ(f.byte(fcd::kOpenMode), fcd::kClosed);
  for (std::size_t i = 0; i < fcd::kSize; ++i) {
    if (i == fcd::kOpenMode) continue;
    EXPECT_EQ(f.byte(i), 0) << i;
  }
}

TEST(Fcd, NumbersAreBigEndianAndAddressesNative) {
  Fcd f;
  f.set_be16(fcd::kMaxRecordLength, 25123);
  EXPECT_EQ(f.byte(38), 0x62);
  EXPECT_EQ(f.byte(39), 0x23);
  std::uint8_t area[4];
  char name[4];
  const std::uint8_t keys[4] = {};
  f.set_record_area(area);
  f.set_file_name(name);
  f.set_key_block(keys);
  EXPECT_EQ(f.record_area(), area);
  EXPECT_EQ(f.file_name(), name);
  EXPECT_EQ(f.key_block(), keys);
}

}  // namespace
}  // namespace kestrilo::platform
