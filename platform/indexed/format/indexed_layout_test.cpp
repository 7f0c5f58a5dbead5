// Byte-level checks of the files the engine writes.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/fcd/bytes.h"
#include "platform/indexed/file/test_pair.h"

namespace kestrilo::indexed {
namespace {

using namespace testing;
using bytes::get_be16;
using bytes::get_be32;
using bytes::get_be64;

// A new pair with four keys has six nodes: node 0, the key descriptions and four roots, so the
// index file is 6 * 1024 = 6144 bytes.
constexpr std::size_t kNode = 1024;
// One slot is a 4-byte record header, 25123 record bytes and one byte of padding. The first starts
// at 128, right after the data file header, so the second starts at 128 + 25128 = 25256 and its
// record bytes at 25260.
constexpr std::size_t kSlot = 25128;

class LayoutTest : public ::testing::Test {
 protected:
  // Must stay the first member: the initialisers of `dat` and `idx` call dir.file(), and members
  // are initialised in the order they are declared. It also makes `file` go away before the
  // directory does.
  TempDir dir;
  std::string dat = dir.file("KESTRILO.DAT");
  std::string idx = dir.file("KESTRILO.IDX");
  std::unique_ptr<IndexedFile> file;

  void open() { ASSERT_EQ(IndexedFile::open(dat, OpenMode::kUpdate, state_spec(), test_options(), file), platform::st::kSuccess); }
};

// Reads both files back as plain bytes after close() and compares them with literal offsets, not
// with the constants of the format, so that a changed constant shows up here as a changed file.
TEST_F(LayoutTest, NewPairHasHeaderNodesAndEmptyRoots) {
  open();
  ASSERT_EQ(file->close(), platform::st::kSuccess);
  const auto d = read_bytes(dat);
  const auto x = read_bytes(idx);
  ASSERT_EQ(d.size(), 128u);
  ASSERT_EQ(x.size(), 6144u);

  // Data file header.
  EXPECT_EQ(std::vector<std::uint8_t>(d.begin(), d.begin() + 4), (std::vector<std::uint8_t>{0x30, 0x00, 0x00, 0x7C}));
  EXPECT_EQ(std::string(d.begin() + 8, d.begin() + 22), "26010212345600");
  // The creation stamp and the stamp after it start out equal; put_common() copies the same 14
  // characters to both places.
  EXPECT_EQ(std::string(d.begin() + 22, d.begin() + 36), "26010212345600");
  EXPECT_EQ(get_be16(d.data(), 36), 62);
  EXPECT_EQ(d[39], 2);
  EXPECT_EQ(d[48], 1);
  EXPECT_EQ(get_be32(d.data(), 54), 25123u);
  EXPECT_EQ(get_be32(d.data(), 58), 25123u);
  EXPECT_EQ(get_be32(d.data(), 108), 0x580E3B03u);
  for (std::size_t i : {4, 5, 6, 7, 38, 40, 41, 42, 49, 62, 100, 127}) EXPECT_EQ(d[i], 0) << i;

  // Node 0.
  EXPECT_EQ(x[0], 0x33);
  // With the byte before it this is 0x33FE: type 3 in the top four bits, then the 12-bit body
  // length 1024 - 2 = 1022 = 0x3FE.
  EXPECT_EQ(x[1], 0xFE);
  EXPECT_EQ(get_be16(x.data(), 2), 0);
  EXPECT_EQ(get_be16(x.data(), 6), 0) << "closed cleanly";
  EXPECT_EQ(std::string(x.begin() + 8, x.begin() + 22), "26010212345600");
  EXPECT_EQ(get_be16(x.data(), 36), 62);
  EXPECT_EQ(x[39], 2);
  EXPECT_EQ(x[43], 3);
  EXPECT_EQ(get_be16(x.data(), 46), 0);
  EXPECT_EQ(x[48], 0);
  EXPECT_EQ(x[50], 4);
  EXPECT_EQ(get_be32(x.data(), 54), 25123u);
  EXPECT_EQ(get_be32(x.data(), 58), 25123u);
  EXPECT_EQ(get_be32(x.data(), 108), 0x580E3B03u);
  EXPECT_EQ(get_be32(x.data(), 112), 0x580E3B03u);
  EXPECT_EQ(x[119], 1);
  // Logical end of the index file, the first byte after the last root. In a new pair it equals the
  // file size of 6144.
  EXPECT_EQ(get_be64(x.data(), 120), 6 * kNode);
  EXPECT_EQ(get_be64(x.data(), 128), 128u);
  EXPECT_EQ(x[136], 2);
  EXPECT_EQ(x[137], 2);
  EXPECT_EQ(x[138], 4);
  EXPECT_EQ(x[139], 4);
  EXPECT_EQ(get_be16(x.data(), 140), 4);
  EXPECT_EQ(x[142], 0);
  EXPECT_EQ(x[143], 2);
  // The position of node 1 is also the node size, and declared_node_size() reads it for that
  // purpose.
  EXPECT_EQ(get_be64(x.data(), 144), kNode);
  EXPECT_EQ(get_be64(x.data(), 152), 0u);
  EXPECT_EQ(get_be64(x.data(), 160), 0u);
  EXPECT_EQ(get_be32(x.data(), 172), kNode - 2);
  EXPECT_EQ(get_be64(x.data(), 184), 0u);
  for (std::size_t i = 241; i < kNode; ++i) ASSERT_EQ(x[i], 0) << i;

  // Key-description node.
  const std::uint8_t* kd = x.data() + kNode;
  EXPECT_EQ(get_be16(kd, 0), 104);
  EXPECT_EQ(get_be32(kd, 2), 0u);
  // A description takes 7 bytes and 5 more for each component, so these keys have 1, 4, 3 and 6
  // components. The lengths add up to 98, and with the 6 bytes before the first description the
  // node uses 104.
  const std::size_t lengths[] = {12, 27, 22, 37};
  std::size_t at = 6;
  const auto keys = state_keys();
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(get_be16(kd, at), lengths[k]);
    EXPECT_EQ(get_be32(kd, at + 2), (2 + k) * kNode);
    EXPECT_EQ(kd[at + 6], 0);
    for (std::size_t c = 0; c < keys[k].components.size(); ++c) {
      EXPECT_EQ(get_be16(kd, at + 7 + 5 * c), keys[k].components[c].offset);
      EXPECT_EQ(get_be16(kd, at + 9 + 5 * c), keys[k].components[c].length);
      EXPECT_EQ(kd[at + 11 + 5 * c], 0);
    }
    at += lengths[k];
  }
  EXPECT_EQ(at, 104u);
  EXPECT_EQ(kd[kNode - 4], 0xFF);
  EXPECT_EQ(kd[kNode - 3], 0x7E);
  EXPECT_EQ(kd[kNode - 2], 0x0D);
  EXPECT_EQ(kd[kNode - 1], 0x0A);

  // Empty roots at 2N..5N.
  for (std::size_t k = 0; k < 4; ++k) {
    const std::uint8_t* r = x.data() + (2 + k) * kNode;
    // Two bytes in use means that only the length field itself is there and no entry. The mask
    // removes the flag bit, which is not part of the length.
    EXPECT_EQ(get_be16(r, 0) & 0x7FFF, 2);
    EXPECT_EQ(r[kNode - 4], k);
    EXPECT_EQ(r[kNode - 3] & 0x7F, 0);
    EXPECT_EQ(r[kNode - 2], 0x0D);
    EXPECT_EQ(r[kNode - 1], 0x0A);
    for (std::size_t i = 2; i < kNode - 4; ++i) ASSERT_EQ(r[i], 0);
  }
}

// Two writes must fill neighbouring slots, and the root of every key must hold an entry for both
// records.
TEST_F(LayoutTest, RecordsGoToSlotsFrom128AndLeavesPointAtThem) {
  open();
  ASSERT_EQ(file->write(make_record(1)), platform::st::kSuccess);
  ASSERT_EQ(file->write(make_record(2)), platform::st::kSuccess);
  ASSERT_EQ(file->close(), platform::st::kSuccess);
  const auto d = read_bytes(dat);
  ASSERT_GE(d.size(), 128 + 2 * kSlot);
  const auto r1 = make_record(1), r2 = make_record(2);
  // Type 4, a live record, in the top four bits and the record length in the other 28.
  EXPECT_EQ(get_be32(d.data(), 128), 0x40000000u | 25123u);
  EXPECT_TRUE(std::equal(r1.begin(), r1.end(), d.begin() + 132));
  EXPECT_EQ(get_be32(d.data(), 25256), 0x40000000u | 25123u);
  EXPECT_TRUE(std::equal(r2.begin(), r2.end(), d.begin() + 25260));

  const auto x = read_bytes(idx);
  EXPECT_EQ(get_be64(x.data(), 128), 128 + 2 * kSlot) << "logical end of the data file";
  // Each root is a leaf with both entries, key bytes then a pointer, in order.
  for (std::size_t k = 0; k < 4; ++k) {
    const std::uint8_t* r = x.data() + (2 + k) * kNode;
    const std::size_t klen = std::vector<std::size_t>{65, 63, 50, 65}[k];
    // An entry is the key and a 4-byte pointer. For the third key, of 50 bytes, two entries and
    // the length field make 2 + 2 * 54 = 110.
    ASSERT_EQ(std::size_t{get_be16(r, 0) & 0x7FFFu}, 2 + 2 * (klen + 4));
    EXPECT_EQ(r[kNode - 3] & 0x7F, 0);
    EXPECT_EQ(bool(get_be16(r, 0) & 0x8000), bool(r[kNode - 3] & 0x80)) << "flags written equal";
    std::vector<std::uint32_t> pointers = {get_be32(r, 2 + klen), get_be32(r, 2 + 2 * klen + 4)};
    // Entries stand in key order, which need not be the order of writing and may differ from key
    // to key, so the pointers are sorted before they are compared.
    std::sort(pointers.begin(), pointers.end());
    EXPECT_EQ(pointers, (std::vector<std::uint32_t>{128, 25256}));
    EXPECT_LT(std::memcmp(r + 2, r + 2 + klen + 4, klen), 0);
  }
}

TEST_F(LayoutTest, DeletedSlotStaysAsType2AndIsListedFree) {
  open();
  for (std::uint32_t n = 1; n <= 3; ++n) ASSERT_EQ(file->write(make_record(n)), platform::st::kSuccess);
  ASSERT_EQ(file->erase(make_record(2)), platform::st::kSuccess);
  ASSERT_EQ(file->close(), platform::st::kSuccess);
  const auto d = read_bytes(dat);
  ASSERT_EQ(d.size(), 128 + 3 * kSlot);
  // Type 2 marks the free slot. The length stays in the header, so a reader can still step over
  // it.
  EXPECT_EQ(get_be32(d.data(), 25256), 0x20000000u | 25123u);
  const auto r2 = make_record(2);
  EXPECT_TRUE(std::equal(r2.begin(), r2.end(), d.begin() + 25260)) << "only the header changes";

  // A scan in physical order passes over the type-2 slot.
  std::vector<std::uint64_t> live;
  // Slots have one fixed size, so the scan needs no index: it steps by kSlot and looks at the type
  // bits only. The slots at 128 and 50384 remain, and the one at 25256 is passed over.
  for (std::uint64_t at = 128; at + kSlot <= d.size(); at += kSlot)
    if ((get_be32(d.data(), static_cast<std::size_t>(at)) >> 28) == 4) live.push_back(at);
  EXPECT_EQ(live, (std::vector<std::uint64_t>{128, 128 + 2 * kSlot}));

  const auto x = read_bytes(idx);
  // Node 0 holds the offset of the first free-slot list node here; 0 would mean an empty list.
  const std::uint64_t list = get_be64(x.data(), 152);
  ASSERT_NE(list, 0u);
  const std::uint8_t* l = x.data() + list;
  // Ten bytes in use: the 2-byte length, the 4-byte link to the next list node (0 at the end of
  // the list) and one 4-byte slot offset.
  EXPECT_EQ(get_be16(l, 0), 10);
  EXPECT_EQ(get_be32(l, 2), 0u);
  EXPECT_EQ(get_be32(l, 6), 25256u);
  EXPECT_EQ(l[kNode - 2], 0x0D);
  EXPECT_EQ(l[kNode - 1], 0x0A);
}

TEST_F(LayoutTest, FreeSlotIsReusedByTheNextWrite) {
  open();
  for (std::uint32_t n = 1; n <= 3; ++n) ASSERT_EQ(file->write(make_record(n)), platform::st::kSuccess);
  ASSERT_EQ(file->erase(make_record(2)), platform::st::kSuccess);
  ASSERT_EQ(file->write(make_record(9)), platform::st::kSuccess);
  ASSERT_EQ(file->close(), platform::st::kSuccess);
  const auto d = read_bytes(dat);
  // The size for three slots, although four records were written: the last one took the slot of
  // the erased record and nothing was appended.
  EXPECT_EQ(d.size(), 128 + 3 * kSlot);
  EXPECT_EQ(get_be32(d.data(), 25256), 0x40000000u | 25123u);
  const auto r9 = make_record(9);
  EXPECT_TRUE(std::equal(r9.begin(), r9.end(), d.begin() + 25260));
}

TEST_F(LayoutTest, PairOpenForUpdateAndNotClosedKeepsCountAboveZero) {
  open();
  ASSERT_EQ(file->write(make_record(1)), platform::st::kSuccess);
  // Reads the file from disk while the pair is still open, so the count must have reached the file
  // by then and not only at close().
  EXPECT_GT(get_be16(read_bytes(idx).data(), 6), 0);
  ASSERT_EQ(file->close(), platform::st::kSuccess);
  EXPECT_EQ(get_be16(read_bytes(idx).data(), 6), 0);
}

TEST_F(LayoutTest, NewFilesHaveNoAccessForOthers) {
  // With the mask cleared, the permission bits found below are those the engine asked for; a usual
  // mask could hide a wider mode. The old mask comes back before the first assertion on the files.
  const auto old = ::umask(0);
  open();
  ::umask(old);
  for (const auto& p : {dat, idx}) {
    struct stat sb {};
    ASSERT_EQ(::stat(p.c_str(), &sb), 0);
    EXPECT_EQ(static_cast<unsigned>(sb.st_mode & 0777), 0660u) << p;
  }
}

TEST(IndexPath, FollowsTheDataFileName) {
  EXPECT_EQ(index_path_for("/d/KESTRILO.DAT"), "/d/KESTRILO.IDX");
  EXPECT_EQ(index_path_for("/d/state.dat"), "/d/state.idx");
  // The dot in the directory name is no extension. A name without an extension gets the upper-case
  // one.
  EXPECT_EQ(index_path_for("/d.x/STATE"), "/d.x/STATE.IDX");
  EXPECT_EQ(index_path_for("STATE"), "STATE.IDX");
}

}  // namespace
}  // namespace kestrilo::indexed
