// The engine's own rules for the shape of its trees, read from the index
// file's bytes: a full left node at a right-edge split, the merge at a
// quarter, the root's collapse after deletes, and which of the records that
// repeat a key a rebuild keeps.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "platform/fcd/bytes.h"
#include "platform/indexed/file/test_pair.h"

namespace kestrilo::indexed {
namespace {

using namespace testing;
using bytes::get_be16;
using bytes::get_be32;
namespace st = platform::st;
using Bytes = std::vector<std::uint8_t>;

// Records of 16 bytes with one key of 8: nodes of 512 bytes hold 42 entries
// of 12 bytes, the root of the key is node 2.
constexpr std::uint32_t kRecord = 16;
constexpr std::size_t kNode = 512;
constexpr std::size_t kEntry = 12;
constexpr std::size_t kFull = 42;
constexpr std::uint64_t kRoot = 2 * kNode;
constexpr std::uint64_t kSlot = 20;  // 2-byte header, 16 bytes, rounded to 4

FileSpec small_spec() {
  using platform::KeyComponent;
  return FileSpec{kRecord, kRecord, {platform::KeyDefinition{{KeyComponent{0, 8}}, true, false, 0}}};
}

Bytes record(std::uint32_t key, const char* body = "body") {
  Bytes r(kRecord, ' ');
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08u", key);
  std::memcpy(r.data(), buf, 8);
  std::memcpy(r.data() + 8, body, std::min<std::size_t>(8, std::strlen(body)));
  return r;
}

// One tree node as the index file holds it.
struct Node {
  std::size_t count = 0;
  unsigned level = 0;
  std::vector<std::uint64_t> pointers;
};

class TreeRulesTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void open() {
    ASSERT_EQ(IndexedFile::open(dat, OpenMode::kUpdate, small_spec(), test_options(), file), st::kSuccess);
  }
  void write(std::uint32_t key, const char* body = "body") { ASSERT_EQ(file->write(record(key, body)), st::kSuccess); }
  void erase(std::uint32_t key) { ASSERT_EQ(file->erase(record(key)), st::kSuccess); }
  Node node(std::uint64_t at) const {
    const Bytes x = read_bytes(idx);
    const std::uint8_t* n = x.data() + at;
    Node out;
    out.count = ((get_be16(n, 0) & 0x7FFF) - 2) / kEntry;
    out.level = n[kNode - 3] & 0x7F;
    for (std::size_t i = 0; i < out.count; ++i) out.pointers.push_back(get_be32(n, 2 + i * kEntry + 8));
    return out;
  }
  // Entries in each child of the root, left to right.
  std::vector<std::size_t> leaves() const {
    std::vector<std::size_t> counts;
    for (std::uint64_t child : node(kRoot).pointers) counts.push_back(node(child).count);
    return counts;
  }
  void expect_sound() {
    const VerifyReport report = file->verify();
    EXPECT_TRUE(report.ok()) << report.problems.front();
  }

  TempDir dir;
  std::string dat = dir.file("R.DAT");
  std::string idx = dir.file("R.IDX");
  std::unique_ptr<IndexedFile> file;
};

TEST_F(TreeRulesTest, ASplitAtTheRightEdgeLeavesTheLeftNodeFull) {
  for (std::uint32_t k = 0; k < kFull; ++k) write(10 * k);
  EXPECT_EQ(node(kRoot).level, 0u);
  EXPECT_EQ(node(kRoot).count, kFull);
  write(10 * kFull);  // after every key: the right edge
  EXPECT_EQ(node(kRoot).level, 1u);
  EXPECT_EQ(leaves(), (std::vector<std::size_t>{kFull, 1}));
  expect_sound();
}

TEST_F(TreeRulesTest, ASplitInsideTheTreeHalvesTheNode) {
  for (std::uint32_t k = 0; k < kFull; ++k) write(10 * k);
  write(5);  // between the first two keys
  EXPECT_EQ(node(kRoot).level, 1u);
  EXPECT_EQ(leaves(), (std::vector<std::size_t>{(kFull + 1) / 2, (kFull + 2) / 2}));
  expect_sound();
}

TEST_F(TreeRulesTest, ANodeMergesWithItsNeighbourOnceAtMostAQuarterFull) {
  // Leaves of 42 (keys 0..41) and 19 (42..60) entries.
  for (std::uint32_t k = 0; k <= 60; ++k) write(k);
  ASSERT_EQ(leaves(), (std::vector<std::size_t>{kFull, 19}));
  const std::size_t quarter = kFull / 4;  // 10: 4 x 10 <= 42 < 4 x 11
  std::uint32_t next = 0;
  while (node(node(kRoot).pointers[0]).count > quarter + 1) {
    ASSERT_LT(next, 42u) << "the left leaf never came down to a quarter";
    ASSERT_NO_FATAL_FAILURE(erase(next++));
    ASSERT_EQ(node(kRoot).level, 1u) << "merged above a quarter, after " << next << " deletes";
  }
  EXPECT_EQ(leaves(), (std::vector<std::size_t>{quarter + 1, 19})) << "above a quarter: no merge";
  erase(next++);
  // The two leaves became one; the root, left with one child, took it over.
  EXPECT_EQ(node(kRoot).level, 0u);
  EXPECT_EQ(node(kRoot).count, quarter + 19);
  expect_sound();
}

TEST_F(TreeRulesTest, TheRootTakesOverItsLastChildAfterDeletes) {
  // Three levels: more leaves than one node above them holds.
  // A right-edge split leaves full leaves, so 42 x 42 + 1 records make a
  // third level; four times as many bound the loop, so that a broken split
  // fails the test instead of never ending it.
  constexpr std::uint32_t kThirdLevelBy = 4 * kFull * kFull;
  std::uint32_t written = 0;
  while (node(kRoot).level < 2) {
    ASSERT_LT(written, kThirdLevelBy) << "no third level after " << written << " records";
    ASSERT_NO_FATAL_FAILURE(write(written++));
  }
  expect_sound();
  // Deleting from the top down empties the right-hand nodes one by one.
  while (written > 30) ASSERT_NO_FATAL_FAILURE(erase(--written));
  EXPECT_EQ(node(kRoot).level, 0u) << "a root with one child takes over its entries, level after level";
  EXPECT_EQ(node(kRoot).count, 30u);
  const VerifyReport report = file->verify();
  ASSERT_TRUE(report.ok()) << report.problems.front();
  EXPECT_EQ(report.tree_nodes, std::vector<std::uint64_t>{1});
  EXPECT_EQ(report.tree_levels, std::vector<unsigned>{1});
}

// A node above the leaves whose last leaf was emptied (and freed) keeps its
// parent's bound above every key left below it: a start between the two
// goes on to the next node's keys, it does not stop at that node.
TEST_F(TreeRulesTest, AStartAboveTheKeysOfAnEmptiedLastLeafFindsTheNextKey) {
  // Ascending keys fill each node: 43 leaves of 42, the first 42 under the
  // root's first child, the last one under its second.
  constexpr auto kSquare = static_cast<std::uint32_t>(kFull * kFull);
  constexpr std::uint32_t kKeys = kSquare + 36;
  for (std::uint32_t k = 0; k < kKeys; ++k) write(10 * k);
  ASSERT_EQ(node(kRoot).level, 2u);
  ASSERT_EQ(node(kRoot).count, 2u);
  ASSERT_EQ(node(node(kRoot).pointers[0]).count, kFull);
  // The first key of the first child's last leaf.
  const std::uint32_t last_leaf = kSquare - static_cast<std::uint32_t>(kFull);
  for (std::uint32_t k = last_leaf; k < kSquare; ++k) erase(10 * k);
  ASSERT_EQ(node(node(kRoot).pointers[0]).count, kFull - 1) << "the emptied leaf is gone";
  expect_sound();
  for (const std::uint32_t from : {10 * last_leaf, 10 * last_leaf + 5, 10 * (kSquare - 1)}) {
    SCOPED_TRACE(from);
    Bytes r = record(from);
    ASSERT_EQ(file->start(0, StartMode::kNotLess, r, 0), st::kSuccess);
    ASSERT_EQ(file->read_next(r), st::kSuccess);
    EXPECT_EQ(r, record(10 * kSquare));
  }
  // Read next from the last key before that place.
  Bytes r = record(10 * (last_leaf - 1));
  ASSERT_EQ(file->read(0, r), st::kSuccess);
  ASSERT_EQ(file->read_next(r), st::kSuccess);
  EXPECT_EQ(r, record(10 * kSquare));
}

// A node freed by a merge keeps nothing a search could take for entries: a
// damaged pointer that reaches it reads as damage, never as the absence of
// the keys that moved into its neighbour. (The first node freed becomes the
// free-node list's node; the second is listed in it as it was.)
TEST_F(TreeRulesTest, ANodeFreedByAMergeReachedThroughADamagedPointerIsDamage) {
  // Leaves of 42 (0..41), 42 (42..83), 42 (84..125) and 19 (126..144).
  for (std::uint32_t k = 0; k <= 144; ++k) write(k);
  ASSERT_EQ(leaves(), (std::vector<std::size_t>{kFull, kFull, kFull, 19}));
  const std::uint64_t third = node(kRoot).pointers[2];
  std::uint32_t from_third = 84, from_second = 42;
  while (node(kRoot).count == 4) erase(from_third++);   // the third leaf takes in the fourth
  while (node(kRoot).count == 3) erase(from_second++);  // the second takes in the third
  ASSERT_EQ(node(kRoot).count, 2u);
  expect_sound();
  file.reset();
  // The root's second entry pointing to the freed third leaf instead.
  Bytes p(4);
  bytes::put_be32(p.data(), 0, static_cast<std::uint32_t>(third));
  write_bytes(idx, kRoot + 2 + kEntry + 8, p);
  open();
  Bytes r = record(from_second);
  EXPECT_EQ(file->read(0, r), st::kCorruptIndex);
  r = record(from_second);
  EXPECT_EQ(file->start(0, StartMode::kNotLess, r, 0), st::kCorruptIndex);
}

TEST_F(TreeRulesTest, ARebuildKeepsTheRecordNearestTheStartOfTheFileOfThoseRepeatingAKey) {
  write(1, "first");
  write(2, "second");
  write(3, "third");
  ASSERT_EQ(file->close(), st::kSuccess);
  file.reset();
  // Slot 2 and slot 0 now both carry key 1; slot 1 keeps key 2.
  write_bytes(dat, 128 + 2 * kSlot + 2, record(1, "third"));
  std::filesystem::remove(idx);
  open();
  Bytes r = record(1);
  ASSERT_EQ(file->read(0, r), st::kSuccess);
  EXPECT_EQ(r, record(1, "first"));
  r = record(3);
  EXPECT_EQ(file->read(0, r), st::kNotFound);
  const VerifyReport report = file->verify();
  ASSERT_TRUE(report.ok()) << report.problems.front();
  EXPECT_EQ(report.live_records, 2u);
  EXPECT_EQ(report.free_slots, 1u) << "the record left out becomes a free slot";
  const Bytes d = read_bytes(dat);
  EXPECT_EQ(d[128 + 2 * kSlot] >> 4, 2) << "slot 2's header is a free slot's";
}

}  // namespace
}  // namespace kestrilo::indexed
