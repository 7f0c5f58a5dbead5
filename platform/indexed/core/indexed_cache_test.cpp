// The caches of one open: records and nodes that it read or wrote are served
// from memory while no other user has changed the pair since, and only then.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "platform/indexed/format/fault.h"
#include "platform/indexed/format/format.h"
#include "platform/indexed/core/record_cache.h"
#include "platform/indexed/file/test_pair.h"
#include "platform/os/file_io.h"
#include "platform/os/shared_page.h"

namespace kestrilo::indexed {
namespace {

using namespace testing;
namespace st = platform::st;
using Bytes = std::vector<std::uint8_t>;

// Transfers of the process while counted, by their length: whole records
// (with or without their slot header) and whole nodes.
std::atomic<int> record_reads{0};
std::atomic<int> node_reads{0};
std::atomic<int> slot_header_reads{0};
// Looks at the start of a slot (its header and key bytes), of this length.
std::atomic<std::size_t> slot_start_length{0};
std::atomic<int> slot_start_reads{0};

int count_read(const os::File&, std::uint64_t, std::size_t length) {
  if (length >= kStateRecord) ++record_reads;
  if (length == 1024) ++node_reads;
  if (length == 4) ++slot_header_reads;
  if (length == slot_start_length) ++slot_start_reads;
  return 0;
}

class CountedReads {
 public:
  CountedReads() : previous_(os::set_io_faults({&count_read, nullptr})) {
    record_reads = 0;
    node_reads = 0;
    slot_header_reads = 0;
    slot_start_reads = 0;
  }
  ~CountedReads() { os::set_io_faults(previous_); }

 private:
  os::IoFaults previous_;
};

TEST(RecordCache, KeepsAFewRecordsAndGivesUpTheLeastRecentlyUsed) {
  RecordCache cache;
  const std::uint8_t bytes[3] = {1, 2, 3};
  for (std::uint64_t slot = 1; slot <= RecordCache::kRecords; ++slot) cache.put(slot * 128, bytes, 3);
  ASSERT_NE(cache.find(128), nullptr);  // now the most recently used
  cache.put(9999, bytes, 3);
  EXPECT_NE(cache.find(128), nullptr);
  EXPECT_EQ(cache.find(256), nullptr) << "the least recently used one made room";
  EXPECT_NE(cache.find(9999), nullptr);
  const std::uint8_t other[3] = {7, 8, 9};
  cache.put(9999, other, 3);
  EXPECT_EQ(cache.find(9999)[0], 7) << "a slot written again holds its new image";
  cache.drop(9999);
  EXPECT_EQ(cache.find(9999), nullptr);
}

TEST(RecordCache, HandsAnImageOverWithoutACopyAndReusesTheRoomOfASpareOne) {
  RecordCache cache;
  const Bytes first(300, 'a'), second(300, 'b');
  cache.put(128, first.data(), first.size());
  const std::uint8_t* kept = cache.find(128);
  Bytes out;
  ASSERT_TRUE(cache.take(128, out));
  EXPECT_EQ(out, first);
  EXPECT_EQ(out.data(), kept) << "the kept bytes themselves, not a copy";
  EXPECT_EQ(cache.find(128), nullptr) << "a taken image is forgotten";
  EXPECT_FALSE(cache.take(128, out));
  EXPECT_EQ(out, first) << "a slot without an image leaves `out` as it was";
  const std::uint8_t* room = out.data();
  cache.put(128, second.data(), second.size(), std::move(out));
  ASSERT_NE(cache.find(128), nullptr);
  EXPECT_EQ(cache.find(128), room) << "the spare image's room holds the new one";
  EXPECT_TRUE(std::equal(second.begin(), second.end(), cache.find(128)));
}

struct Sharing {
  const char* name;
  bool region;
};
void PrintTo(const Sharing& s, std::ostream* out) { *out << s.name; }

class IndexedCacheTest : public ::testing::TestWithParam<Sharing> {
 protected:
  OpenOptions options() const {
    OpenOptions o = test_options();
    o.shared_region = GetParam().region;
    return o;
  }
  void SetUp() override {
    path_ = dir_.file("CACHE.DAT");
    ASSERT_EQ(IndexedFile::open(path_, OpenMode::kUpdate, state_spec(), options(), a_), st::kSuccess);
    ASSERT_EQ(IndexedFile::open(path_, OpenMode::kUpdate, state_spec(), options(), b_), st::kSuccess);
    for (std::uint32_t n = 0; n < 30; ++n) ASSERT_EQ(a_->write(make_record(n)), st::kSuccess);
  }
  Bytes read(IndexedFile& f, std::uint32_t n) {
    Bytes r = make_record(n);
    EXPECT_EQ(f.read(0, r), st::kSuccess);
    return r;
  }

  TempDir dir_;
  std::string path_;
  std::unique_ptr<IndexedFile> a_, b_;
};

TEST_P(IndexedCacheTest, ARecordThisOpenReadOrWroteIsReadAgainOnlyAfterAnotherUsersChange) {
  Bytes r = make_record(5);
  ASSERT_EQ(a_->read(0, r), st::kSuccess);
  {
    CountedReads counted;
    EXPECT_EQ(read(*a_, 5), make_record(5));
    EXPECT_EQ(record_reads.load(), 0) << "read again, nothing changed";
  }
  ASSERT_EQ(a_->rewrite(make_record(5, 1)), st::kSuccess);
  ASSERT_EQ(a_->write(make_record(40)), st::kSuccess);
  {
    CountedReads counted;
    EXPECT_EQ(read(*a_, 5), make_record(5, 1));
    EXPECT_EQ(read(*a_, 40), make_record(40));
    EXPECT_EQ(record_reads.load(), 0) << "the images of this open's own changes";
  }
  ASSERT_EQ(b_->rewrite(make_record(5, 2)), st::kSuccess);
  {
    CountedReads counted;
    EXPECT_EQ(read(*a_, 5), make_record(5, 2)) << "another user's rewrite is seen";
    EXPECT_EQ(record_reads.load(), 1);
  }
  ASSERT_EQ(b_->erase(make_record(5)), st::kSuccess);
  ASSERT_EQ(b_->write(make_record(5, 3)), st::kSuccess);  // into the slot just freed
  EXPECT_EQ(read(*a_, 5), make_record(5, 3));
  ASSERT_EQ(a_->erase(make_record(40)), st::kSuccess);
  Bytes gone = make_record(40);
  EXPECT_EQ(a_->read(0, gone), st::kNotFound);
  EXPECT_TRUE(a_->verify().ok());
}

TEST_P(IndexedCacheTest, ARewriteAfterAReadOfTheSameRecordReadsItOnce) {
  CountedReads counted;
  EXPECT_EQ(read(*a_, 7), make_record(7));
  ASSERT_EQ(a_->rewrite(make_record(7, 1)), st::kSuccess);
  ASSERT_EQ(a_->rewrite(make_record(7, 2)), st::kSuccess);
  EXPECT_EQ(record_reads.load(), 1);
  EXPECT_EQ(read(*b_, 7), make_record(7, 2));
}

TEST_P(IndexedCacheTest, ARewriteWithTheSameImageKeepsTheRecordForTheNextRead) {
  CountedReads counted;
  EXPECT_EQ(read(*a_, 7), make_record(7));
  ASSERT_EQ(a_->rewrite(make_record(7)), st::kSuccess);
  EXPECT_EQ(read(*a_, 7), make_record(7));
  ASSERT_EQ(a_->rewrite(make_record(7)), st::kSuccess);
  ASSERT_EQ(a_->rewrite(make_record(7, 1)), st::kSuccess);
  EXPECT_EQ(read(*a_, 7), make_record(7, 1));
  EXPECT_EQ(record_reads.load(), 1);
  EXPECT_EQ(read(*b_, 7), make_record(7, 1));
}

// A node the trees found well formed is not checked again while the cache
// keeps its image; one read afresh after another user's change is.
TEST(IndexedCacheChecks, ANodeReadAfreshAfterAnotherUsersChangeIsCheckedAgain) {
  TempDir dir;
  const std::string path = dir.file("SOUND.DAT");
  std::unique_ptr<IndexedFile> file;
  ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), test_options(), file), st::kSuccess);
  for (std::uint32_t n = 0; n < 10; ++n) ASSERT_EQ(file->write(make_record(n)), st::kSuccess);
  Bytes r = make_record(7);
  ASSERT_EQ(file->read(0, r), st::kSuccess);
  ASSERT_EQ(file->read(0, r), st::kSuccess) << "the root, kept, found sound again";
  // Another user's change left key 0's root without its trailer (node 0's
  // change counter moved on with it).
  const std::string index = index_path_for(path);
  write_bytes(index, 2 * 1024 + 1022, Bytes{0, 0});
  const Bytes node0 = read_bytes(index);
  Bytes counter(node0.begin() + format::kChangeCount, node0.begin() + format::kChangeCount + 4);
  counter[3] = static_cast<std::uint8_t>(counter[3] + 1);
  write_bytes(index, format::kChangeCount, counter);
  EXPECT_EQ(file->read(0, r), st::kCorruptIndex);
}

// Region mode: the region tells what each change wrote.
class RegionCacheTest : public IndexedCacheTest {
 protected:
  void SetUp() override {
    if (!GetParam().region || !os::kHasSharedPages) GTEST_SKIP() << "region mode only";
    IndexedCacheTest::SetUp();
    for (std::uint32_t n = 0; n < 30; ++n) EXPECT_EQ(read(*a_, n), make_record(n));
  }
};

TEST_P(RegionCacheTest, AnotherUsersChangeDropsOnlyTheNodesAndRecordsItWrote) {
  ASSERT_EQ(b_->rewrite(make_record(5, 1)), st::kSuccess);  // in place, key 2's entry moved
  {
    CountedReads counted;
    EXPECT_EQ(read(*a_, 29), make_record(29));
    EXPECT_EQ(node_reads.load(), 0) << "key 0's nodes were not written";
    EXPECT_EQ(record_reads.load(), 0) << "nor record 29";
    EXPECT_EQ(read(*a_, 5), make_record(5, 1));
    EXPECT_EQ(record_reads.load(), 1) << "record 5 was";
  }
  // Changes that split and merge nodes and move the free lists.
  for (std::uint32_t n = 30; n < 45; ++n) ASSERT_EQ(b_->write(make_record(n)), st::kSuccess);
  for (std::uint32_t n = 0; n < 10; ++n) ASSERT_EQ(b_->erase(make_record(n * 3)), st::kSuccess);
  for (std::uint32_t n = 0; n < 45; ++n) {
    Bytes r = make_record(n);
    EXPECT_EQ(a_->read(0, r), n % 3 == 0 && n < 30 ? st::kNotFound : st::kSuccess) << n;
    Bytes by_owner = make_record(n);
    EXPECT_EQ(a_->read(1, by_owner), n % 3 == 0 && n < 30 ? st::kNotFound : st::kSuccess) << n;
  }
  EXPECT_TRUE(a_->verify().ok());
}

TEST_P(RegionCacheTest, AnOpenMoreChangesBehindThanTheRegionTellsDropsEverything) {
  for (std::uint32_t v = 1; v <= 40; ++v) ASSERT_EQ(b_->rewrite(make_record(5, v)), st::kSuccess);
  CountedReads counted;
  EXPECT_EQ(read(*a_, 29), make_record(29));
  EXPECT_GT(node_reads.load(), 0);
  EXPECT_EQ(read(*a_, 5), make_record(5, 40));
}

INSTANTIATE_TEST_SUITE_P(Modes, RegionCacheTest, ::testing::ValuesIn(std::vector<Sharing>{{"Region", true}}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_P(IndexedCacheTest, AWriteIntoASlotThisOpenFreedReadsNoSlotHeader) {
  ASSERT_EQ(a_->erase(make_record(7)), st::kSuccess);
  {
    CountedReads counted;
    ASSERT_EQ(a_->write(make_record(50)), st::kSuccess);  // into the slot just freed
    EXPECT_EQ(slot_header_reads.load(), 0);
  }
  ASSERT_EQ(b_->erase(make_record(8)), st::kSuccess);
  {
    CountedReads counted;
    ASSERT_EQ(a_->write(make_record(51)), st::kSuccess);  // into the slot another user freed
    EXPECT_EQ(slot_header_reads.load(), 1) << "its header is checked on disk";
  }
  EXPECT_EQ(read(*b_, 50), make_record(50));
  EXPECT_EQ(read(*b_, 51), make_record(51));
  EXPECT_TRUE(a_->verify().ok());
}

// A record whose session id is `id`: lower-case letters sort
// after the upper-case hexadecimal ids of make_record().
Bytes record_with_id(const std::string& id, std::uint32_t n) {
  Bytes r = make_record(n);
  std::copy(id.begin(), id.end(), r.begin());
  return r;
}

// A key sought and not found is vouched for by the keys of the records on
// either side of it. Those looked at once are known to the open until
// another user changes their slots: a slot freed and taken by a record of
// another key beside the key sought is looked at again (a stale look would
// find other key bytes than the index's and call the pair damaged).
TEST_P(IndexedCacheTest, TheNeighboursOfAKeyNotFoundAreLookedAtAgainOnlyAfterAnotherUsersChange) {
  slot_start_length = a_->geometry().record_header + a_->geometry().key_extent;
  const Bytes below = record_with_id(std::string(36, 'x'), 1), above = record_with_id(std::string(36, 'z'), 2);
  const Bytes sought = record_with_id(std::string(36, 'y'), 3);
  ASSERT_EQ(b_->write(below), st::kSuccess);
  ASSERT_EQ(b_->write(above), st::kSuccess);
  Bytes r = sought;
  ASSERT_EQ(a_->read(0, r), st::kNotFound);
  {
    CountedReads counted;
    r = sought;
    EXPECT_EQ(a_->read(0, r), st::kNotFound);
    EXPECT_EQ(slot_start_reads.load(), 0) << "both neighbours known";
  }
  const std::uint64_t data_size = file_size(path_);
  ASSERT_EQ(b_->erase(above), st::kSuccess);
  const Bytes beside = record_with_id(std::string(35, 'y') + "z", 4);  // between the key sought and `above`
  ASSERT_EQ(b_->write(beside), st::kSuccess);
  ASSERT_EQ(file_size(path_), data_size) << "the new record took the slot just freed";
  {
    CountedReads counted;
    r = sought;
    EXPECT_EQ(a_->read(0, r), st::kNotFound) << last_fault();
    EXPECT_GE(slot_start_reads.load(), 1) << "the slot another user wrote is looked at again";
  }
  r = beside;
  EXPECT_EQ(a_->read(0, r), st::kSuccess);
  EXPECT_EQ(r, beside);
  EXPECT_TRUE(a_->verify().ok());
}

std::vector<Sharing> sharings() {
  std::vector<Sharing> s{{"Legacy", false}};
  if (os::kHasSharedPages) s.push_back({"Region", true});
  return s;
}

INSTANTIATE_TEST_SUITE_P(Modes, IndexedCacheTest, ::testing::ValuesIn(sharings()),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kestrilo::indexed
