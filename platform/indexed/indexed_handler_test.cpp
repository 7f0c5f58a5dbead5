// The FCD side of the indexed organisation: open modes, the "not open"
// family, key number and leading bytes from the FCD, record length after reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "platform/file_handler.h"
#include "platform/indexed/file/test_pair.h"
#include "platform/fcd/key_definition.h"
#include "tests/support/state_fcd.h"

namespace kestrilo::platform {
namespace {

using indexed::testing::make_record;
using indexed::testing::state_keys;
using indexed::testing::TempDir;

// An FCD set up as the state store sets the state file's, driven through
// the indexed handler.
class StateFcd {
 public:
  explicit StateFcd(const std::string& path) : state_(path, build_key_definition_block(state_keys())) {}
  FileStatus call(OpCode op) {
    indexed_handler(op, fcd);
    return fcd.file_status();
  }
  void put(const std::vector<std::uint8_t>& r) { std::memcpy(state_.area().data(), r.data(), r.size()); }
  std::vector<std::uint8_t> record() const { return state_.area(); }

 private:
  kestrilo::testing::StateFcd state_;

 public:
  Fcd& fcd = state_.fcd();
};

TEST(IndexedHandler, OperationsOfAClosedFileGiveTheNotOpenFamily) {
  TempDir dir;
  StateFcd f(dir.file("KESTRILO.DAT"));
  // Reads and starts share one status, and a delete answers with the rewrite's status since it has
  // none of its own here.
  const struct {
    OpCode op;
    FileStatus status;
  } cases[] = {
      {op::kClose, st::kCloseNotOpen},       {op::kReadNext, st::kReadNotOpen},
      {op::kReadPrevious, st::kReadNotOpen}, {op::kReadKeyed, st::kReadNotOpen},
      {op::kStartNotLess, st::kReadNotOpen}, {op::kStartLess, st::kReadNotOpen},
      {op::kWrite, st::kWriteNotOpen},       {op::kRewrite, st::kRewriteNotOpen},
      {op::kDelete, st::kRewriteNotOpen},
  };
  // The low byte of the operation code tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(f.call(c.op), c.status) << int(c.op.lo);
}

TEST(IndexedHandler, OpenCreatesRecordsTheModeAndRefusesASecondOpen) {
  TempDir dir;
  StateFcd f(dir.file("KESTRILO.DAT"));
  // An open for input does not create the pair, and the failed open must leave the mode byte at
  // closed.
  EXPECT_EQ(f.call(op::kOpenInput), st::kFileMissing);
  EXPECT_EQ(f.fcd.byte(fcd::kOpenMode), fcd::kClosed);
  ASSERT_EQ(f.call(op::kOpenInputOutput), st::kSuccess);
  EXPECT_EQ(f.fcd.byte(fcd::kOpenMode), fcd::kOpenInputOutput);
  EXPECT_TRUE(std::filesystem::exists(dir.file("KESTRILO.IDX")));
  // Both kinds of second open are refused, and neither may disturb the first: the close below
  // still succeeds.
  EXPECT_EQ(f.call(op::kOpenInputOutput), st::kAlreadyOpen);
  EXPECT_EQ(f.call(op::kOpenInput), st::kAlreadyOpen);
  ASSERT_EQ(f.call(op::kClose), st::kSuccess);
  EXPECT_EQ(f.fcd.byte(fcd::kOpenMode), fcd::kClosed);
  EXPECT_EQ(f.call(op::kClose), st::kCloseNotOpen);

  ASSERT_EQ(f.call(op::kOpenInput), st::kSuccess);
  EXPECT_EQ(f.fcd.byte(fcd::kOpenMode), fcd::kOpenInput);
  f.put(make_record(1));
  // The file is open here, but for input only, so changes give the same "not open" statuses as on
  // a closed file.
  EXPECT_EQ(f.call(op::kWrite), st::kWriteNotOpen);
  EXPECT_EQ(f.call(op::kRewrite), st::kRewriteNotOpen);
  EXPECT_EQ(f.call(op::kDelete), st::kRewriteNotOpen);
  EXPECT_EQ(f.call(op::kClose), st::kSuccess);
}

TEST(IndexedHandler, SessionLookupThroughTheFcd) {
  TempDir dir;
  StateFcd f(dir.file("KESTRILO.DAT"));
  ASSERT_EQ(f.call(op::kOpenInputOutput), st::kSuccess);
  const auto link = make_record(2);  // kind "LINK  "
  f.put(link);
  ASSERT_EQ(f.call(op::kWrite), st::kSuccess);
  EXPECT_EQ(f.call(op::kWrite), st::kDuplicateKey);

  // The lookup: session id and kind, then low bytes, start on 65 bytes, read next.
  auto probe = link;
  // Bytes 42 to 62 become zero, then 63 is a blank and 64 a '0', which completes the 65 bytes
  // given as key length. The probe sorts no higher than the stored key, so a start "not less"
  // lands on the record.
  std::memset(probe.data() + 42, 0, 21);
  probe[63] = ' ';
  probe[64] = '0';
  f.put(probe);
  f.fcd.set_be16(fcd::kKeyNumber, 0);
  f.fcd.set_be16(fcd::kKeyLength, 65);
  ASSERT_EQ(f.call(op::kStartNotLess), st::kSuccess);
  // Zeroed first, so that the 25123 checked below can only come from the read.
  f.fcd.set_be16(fcd::kCurRecordLength, 0);
  ASSERT_EQ(f.call(op::kReadNext), st::kSuccess);
  EXPECT_EQ(f.record(), link);
  EXPECT_EQ(f.fcd.be16(fcd::kCurRecordLength), 25123);
  EXPECT_EQ(f.call(op::kReadNext), st::kAtEnd);

  // Keyed read on key 2 from the FCD's key number.
  f.put(link);
  f.fcd.set_be16(fcd::kKeyNumber, 2);
  EXPECT_EQ(f.call(op::kReadKeyed), st::kSuccess);
  f.put(make_record(5));
  EXPECT_EQ(f.call(op::kReadKeyed), st::kNotFound);
  // The area still holds record 5 from the failed read, so the stored record is put back before
  // the delete.
  f.put(link);
  EXPECT_EQ(f.call(op::kDelete), st::kSuccess);
  EXPECT_EQ(f.call(op::kDelete), st::kNotFound);
  EXPECT_EQ(f.call(op::kRewrite), st::kNotFound);
  EXPECT_EQ(f.call(op::kClose), st::kSuccess);
}

// The library's short read: read next and previous with a number of leading
// bytes at offset 120 copy only those into the record area (at least the
// keys' bytes), with the status and record length of a whole read; the
// bytes at 0 copy the whole record, as for every host.
TEST(IndexedHandler, ReadsOnlyTheLeadingBytesTheFcdAsksFor) {
  TempDir dir;
  StateFcd f(dir.file("KESTRILO.DAT"));
  ASSERT_EQ(f.call(op::kOpenInputOutput), st::kSuccess);
  std::vector<std::vector<std::uint8_t>> records = {make_record(2), make_record(5)};
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    return std::memcmp(a.data(), b.data(), 65) < 0;  // in key 0 order
  });
  for (const auto& r : records) {
    f.put(r);
    ASSERT_EQ(f.call(op::kWrite), st::kSuccess);
  }
  const std::vector<std::uint8_t> marked(25123, 0xEE);
  struct Case {
    OpCode op;
    std::uint16_t leading;
    const std::vector<std::uint8_t>& record;
    std::size_t copied;
  };
  const Case cases[] = {{op::kReadNext, 97, records[0], 97},     {op::kReadNext, 97, records[1], 97},
                        {op::kReadPrevious, 10, records[0], 89}, {op::kReadNext, 0, records[1], 25123},
                        {op::kReadPrevious, 25123, records[0], 25123}};
  f.put(records[0]);
  f.fcd.set_be16(fcd::kKeyNumber, 0);
  f.fcd.set_be16(fcd::kKeyLength, 0);
  ASSERT_EQ(f.call(op::kStartNotLess), st::kSuccess);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.leading);
    f.put(marked);
    f.fcd.set_be16(fcd::kReadLeading, c.leading);
    f.fcd.set_be16(fcd::kCurRecordLength, 0);
    ASSERT_EQ(f.call(c.op), st::kSuccess);
    std::vector<std::uint8_t> want = marked;
    std::copy(c.record.begin(), c.record.begin() + static_cast<long>(c.copied), want.begin());
    EXPECT_EQ(f.record(), want);
    EXPECT_EQ(f.fcd.be16(fcd::kCurRecordLength), 25123);
  }
  f.fcd.set_be16(fcd::kReadLeading, 97);
  EXPECT_EQ(f.call(op::kReadPrevious), st::kAtEnd);
  EXPECT_EQ(f.call(op::kClose), st::kSuccess);
}

// Opens that follow one another each take the file's shape from their own
// FCD, whatever an earlier open declared: a pair made with the state file's
// keys and length opens again with them, and with nothing else.
TEST(IndexedHandler, EachOpenTakesTheKeysAndLengthsOfItsOwnFcd) {
  TempDir dir;
  StateFcd state(dir.file("KESTRILO.DAT"));
  ASSERT_EQ(state.call(op::kOpenInputOutput), st::kSuccess);
  ASSERT_EQ(state.call(op::kClose), st::kSuccess);

  auto three_keys = state_keys();
  three_keys.pop_back();
  auto other_part = state_keys();
  other_part[2].components[0].length = 6;  // the date cut short
  const struct {
    const char* what;
    std::vector<KeyDefinition> keys;
    std::uint16_t length;
  } cases[] = {
      {"a key fewer", three_keys, 25123},
      {"a key part of another length", other_part, 25123},
      {"the same keys, a shorter record", state_keys(), 25000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::uint8_t> block = build_key_definition_block(c.keys);
    StateFcd other(dir.file("KESTRILO.DAT"));
    other.fcd.set_key_block(block.data());
    other.fcd.set_be16(fcd::kMaxRecordLength, c.length);
    other.fcd.set_be16(fcd::kMinRecordLength, c.length);
    EXPECT_EQ(other.call(op::kOpenInputOutput), st::kAttributes);
    // A pair of its own is made with what this FCD declares, and then
    // refuses the state file's declaration.
    StateFcd own(dir.file(std::string("OWN") + std::to_string(&c - cases) + ".DAT"));
    own.fcd.set_key_block(block.data());
    own.fcd.set_be16(fcd::kMaxRecordLength, c.length);
    own.fcd.set_be16(fcd::kMinRecordLength, c.length);
    ASSERT_EQ(own.call(op::kOpenInputOutput), st::kSuccess);
    ASSERT_EQ(own.call(op::kClose), st::kSuccess);
    StateFcd as_state(dir.file(std::string("OWN") + std::to_string(&c - cases) + ".DAT"));
    EXPECT_EQ(as_state.call(op::kOpenInputOutput), st::kAttributes);
  }
  ASSERT_EQ(state.call(op::kOpenInputOutput), st::kSuccess);
  EXPECT_EQ(state.call(op::kClose), st::kSuccess);
}

TEST(IndexedHandler, ReleaseClosesAnOpenFile) {
  TempDir dir;
  {
    StateFcd f(dir.file("KESTRILO.DAT"));
    ASSERT_EQ(f.call(op::kOpenInputOutput), st::kSuccess);
    f.put(make_record(1));
    ASSERT_EQ(f.call(op::kWrite), st::kSuccess);
    // Released without a close operation: the handle must be gone and the mode byte back at
    // closed.
    release_indexed(f.fcd);
    EXPECT_EQ(f.fcd.indexed, nullptr);
    EXPECT_EQ(f.fcd.byte(fcd::kOpenMode), fcd::kClosed);
  }
  const auto idx = indexed::testing::read_bytes(dir.file("KESTRILO.IDX"));
  // Bytes 6 and 7 hold the integrity count, which is above zero while the pair is open for update.
  EXPECT_EQ(bytes::get_be16(idx.data(), 6), 0) << "closed cleanly";
}

}  // namespace
}  // namespace kestrilo::platform
