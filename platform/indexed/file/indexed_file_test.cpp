// Operations, statuses and positions of the engine on one open.
#include <gtest/gtest.h>

#include "platform/indexed/file/test_pair.h"

namespace kestrilo::indexed {
namespace {

using namespace testing;
namespace st = platform::st;
using Record = std::vector<std::uint8_t>;

class EngineTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string dat = dir.file("STATE.DAT");
  std::unique_ptr<IndexedFile> file;

  void SetUp() override { reopen(); }
  void reopen(OpenMode mode = OpenMode::kUpdate) {
    file.reset();
    ASSERT_EQ(IndexedFile::open(dat, mode, state_spec(), test_options(), file), st::kSuccess);
  }
};

TEST_F(EngineTest, KeyedReadOnEveryKeyFindsTheRecord) {
  for (std::uint32_t n = 0; n < 50; ++n) ASSERT_EQ(file->write(make_record(n)), st::kSuccess);
  for (std::uint32_t n = 0; n < 50; ++n) {
    for (std::size_t k = 0; k < 4; ++k) {
      Record r(kStateRecord, 0);
      const Record want = make_record(n);
      // Only the key's bytes are set in the area.
      for (const auto& c : components_of(k))
        std::copy(want.begin() + c.offset, want.begin() + c.offset + c.length, r.begin() + c.offset);
      ASSERT_EQ(file->read(k, r), st::kSuccess) << n << " key " << k;
      EXPECT_EQ(r, want);
    }
  }
  Record missing = make_record(999);
  EXPECT_EQ(file->read(0, missing), st::kNotFound);
}

TEST_F(EngineTest, DuplicateOnAnyKeyIsRefusedBeforeAnythingChanges) {
  ASSERT_EQ(file->write(make_record(1)), st::kSuccess);
  ASSERT_EQ(file->write(make_record(2)), st::kSuccess);
  for (std::size_t k = 0; k < 4; ++k) {
    // A new prime key whose key k repeats record 1's.
    Record r = make_record(3);
    const Record one = make_record(1);
    for (const auto& c : components_of(k))
      std::copy(one.begin() + c.offset, one.begin() + c.offset + c.length, r.begin() + c.offset);
    EXPECT_EQ(file->write(r), st::kDuplicateKey) << "key " << k;
  }
  // Nothing of the refused writes is left on any key.
  for (std::size_t k = 0; k < 4; ++k) {
    Record r = make_record(0);
    ASSERT_EQ(file->start(k, StartMode::kNotLess, Record(kStateRecord, 0), 0), st::kSuccess);
    int count = 0;
    while (file->read_next(r) == st::kSuccess) ++count;
    EXPECT_EQ(count, 2) << "key " << k;
  }
}

TEST_F(EngineTest, RewriteAndDeleteStatuses) {
  ASSERT_EQ(file->write(make_record(1)), st::kSuccess);
  ASSERT_EQ(file->write(make_record(2)), st::kSuccess);
  EXPECT_EQ(file->rewrite(make_record(7)), st::kNotFound);
  EXPECT_EQ(file->erase(make_record(7)), st::kNotFound);

  const Record moved = make_record(1, 4);
  ASSERT_EQ(file->rewrite(moved), st::kSuccess);
  Record r = make_record(1);
  ASSERT_EQ(file->read(0, r), st::kSuccess);
  EXPECT_EQ(r, moved);
  // The old value of key 2 (the update date) is gone, the new one leads to it.
  r = make_record(1);
  EXPECT_EQ(file->read(2, r), st::kNotFound);
  r = moved;
  EXPECT_EQ(file->read(2, r), st::kSuccess);
  EXPECT_EQ(r, moved);

  ASSERT_EQ(file->erase(make_record(1)), st::kSuccess);
  r = make_record(1);
  EXPECT_EQ(file->read(0, r), st::kNotFound);
  EXPECT_EQ(file->erase(make_record(1)), st::kNotFound);
  r = make_record(2);
  EXPECT_EQ(file->read(0, r), st::kSuccess);
}

TEST_F(EngineTest, RewriteOntoAnotherRecordsAlternateKeyGives22) {
  // a and c share session id and kind, so key 2 (date, session id, kind)
  // tells them apart by the date alone.
  Record a = make_record(10);
  Record c = make_record(10);
  c[43] = 'X';  // another owner: another prime key, key 1 and key 3
  c[81] = '1';  // another date
  ASSERT_EQ(file->write(a), st::kSuccess);
  ASSERT_EQ(file->write(c), st::kSuccess);
  Record c2 = c;
  std::copy(a.begin() + 81, a.begin() + 89, c2.begin() + 81);
  EXPECT_EQ(file->rewrite(c2), st::kDuplicateKey);
  Record check = c;
  ASSERT_EQ(file->read(0, check), st::kSuccess);
  EXPECT_EQ(check, c) << "a refused rewrite leaves the record";
  check = c;
  EXPECT_EQ(file->read(2, check), st::kSuccess);
}

// Records 0..9 in key-0 order, as the engine must give them.
std::vector<Record> sorted_by(std::size_t k, std::vector<Record> records) {
  std::sort(records.begin(), records.end(),
            [k](const Record& a, const Record& b) { return key_of(k, a) < key_of(k, b); });
  return records;
}

TEST_F(EngineTest, ReadNextAfterOpenRunsInPrimeKeyOrderThenEnds) {
  std::vector<Record> all;
  for (std::uint32_t n = 0; n < 40; ++n) {
    all.push_back(make_record(n));
    ASSERT_EQ(file->write(all.back()), st::kSuccess);
  }
  reopen();
  const auto want = sorted_by(0, all);
  Record r(kStateRecord);
  for (const auto& w : want) {
    ASSERT_EQ(file->read_next(r), st::kSuccess);
    EXPECT_EQ(r, w);
  }
  EXPECT_EQ(file->read_next(r), st::kAtEnd);
  EXPECT_EQ(file->read_next(r), st::kAtEnd);
  // Going back from the end position gives the records before the last one.
  ASSERT_EQ(file->read_previous(r), st::kSuccess);
  EXPECT_EQ(r, want[want.size() - 2]);
}

TEST_F(EngineTest, StartAndReadInBothDirectionsOnEachKey) {
  std::vector<Record> all;
  for (std::uint32_t n = 0; n < 30; ++n) {
    all.push_back(make_record(n));
    ASSERT_EQ(file->write(all.back()), st::kSuccess);
  }
  for (std::size_t k = 0; k < 4; ++k) {
    const auto want = sorted_by(k, all);
    // Start not less than the 10th record's key: read next gives it, then on.
    ASSERT_EQ(file->start(k, StartMode::kNotLess, want[10], 0), st::kSuccess);
    Record r(kStateRecord);
    ASSERT_EQ(file->read_next(r), st::kSuccess);
    EXPECT_EQ(r, want[10]) << k;
    ASSERT_EQ(file->read_next(r), st::kSuccess);
    EXPECT_EQ(r, want[11]) << k;
    ASSERT_EQ(file->read_previous(r), st::kSuccess);
    EXPECT_EQ(r, want[10]) << k;
    // Start less than: the record before; read previous gives it too.
    ASSERT_EQ(file->start(k, StartMode::kLess, want[10], 0), st::kSuccess);
    ASSERT_EQ(file->read_previous(r), st::kSuccess);
    EXPECT_EQ(r, want[9]) << k;
    ASSERT_EQ(file->start(k, StartMode::kLess, want[10], 0), st::kSuccess);
    ASSERT_EQ(file->read_next(r), st::kSuccess);
    EXPECT_EQ(r, want[9]) << k;
    // Nothing less than the first key; nothing not less than past the last.
    // An unsuccessful start leaves no position: read next or previous "46".
    EXPECT_EQ(file->start(k, StartMode::kLess, want[0], 0), st::kNotFound);
    EXPECT_EQ(file->read_next(r), st::kNoValidNext);
    Record high(kStateRecord, 0xFF);
    EXPECT_EQ(file->start(k, StartMode::kNotLess, high, 0), st::kNotFound);
    EXPECT_EQ(file->read_previous(r), st::kNoValidNext);
  }
}

TEST_F(EngineTest, StartComparesTheLeadingBytes) {
  // Key 1 begins with class and owner: leading 21 bytes select an owner.
  Record a = make_record(1), b = make_record(2), c = make_record(3);
  for (Record* r : {&a, &b, &c}) {
    (*r)[42] = 'T';
    std::memcpy(r->data() + 43, "OWNER-B             ", 20);
  }
  std::memcpy(a.data() + 43, "OWNER-A             ", 20);
  std::memcpy(c.data() + 43, "OWNER-C             ", 20);
  for (Record* r : {&a, &b, &c}) ASSERT_EQ(file->write(*r), st::kSuccess);

  Record probe(kStateRecord, 0xFF);  // all bytes after the leading ones high
  probe[42] = 'T';
  std::memcpy(probe.data() + 43, "OWNER-B             ", 20);
  Record r(kStateRecord);
  ASSERT_EQ(file->start(1, StartMode::kNotLess, probe, 21), st::kSuccess);
  ASSERT_EQ(file->read_next(r), st::kSuccess);
  EXPECT_EQ(r, b) << "the first record of OWNER-B, whatever follows the 21 bytes";
  ASSERT_EQ(file->start(1, StartMode::kLess, probe, 21), st::kSuccess);
  ASSERT_EQ(file->read_previous(r), st::kSuccess);
  EXPECT_EQ(r, a);
  // Whole key (0 or too long): the 0xFF tail sorts after every OWNER-B key.
  for (std::size_t leading : {std::size_t{0}, std::size_t{500}}) {
    ASSERT_EQ(file->start(1, StartMode::kNotLess, probe, leading), st::kSuccess);
    ASSERT_EQ(file->read_next(r), st::kSuccess);
    EXPECT_EQ(r, c) << leading;
  }
}

TEST_F(EngineTest, PositionIsAKeyValueThatSurvivesDeletes) {
  std::vector<Record> all;
  for (std::uint32_t n = 0; n < 10; ++n) {
    all.push_back(make_record(n));
    ASSERT_EQ(file->write(all.back()), st::kSuccess);
  }
  const auto want = sorted_by(0, all);
  Record r(kStateRecord);
  ASSERT_EQ(file->read_next(r), st::kSuccess);
  ASSERT_EQ(file->read_next(r), st::kSuccess);
  EXPECT_EQ(r, want[1]);
  // Another open deletes the next record in between.
  std::unique_ptr<IndexedFile> other;
  ASSERT_EQ(IndexedFile::open(dat, OpenMode::kUpdate, state_spec(), test_options(), other), st::kSuccess);
  ASSERT_EQ(other->erase(want[2]), st::kSuccess);
  ASSERT_EQ(file->read_next(r), st::kSuccess);
  EXPECT_EQ(r, want[3]);
  // After our own delete the neighbours follow on both sides.
  ASSERT_EQ(file->erase(want[3]), st::kSuccess);
  ASSERT_EQ(file->read_next(r), st::kSuccess);
  EXPECT_EQ(r, want[4]);
  ASSERT_EQ(file->erase(want[4]), st::kSuccess);
  ASSERT_EQ(file->read_previous(r), st::kSuccess);
  EXPECT_EQ(r, want[1]);
  // After a keyed read, read next gives the record after it.
  r = want[6];
  ASSERT_EQ(file->read(0, r), st::kSuccess);
  ASSERT_EQ(file->read_next(r), st::kSuccess);
  EXPECT_EQ(r, want[7]);
}

TEST_F(EngineTest, InputOpenRefusesChangesAndAbsentPairGives35) {
  ASSERT_EQ(file->write(make_record(1)), st::kSuccess);
  reopen(OpenMode::kInput);
  EXPECT_EQ(file->write(make_record(2)), st::kWriteNotOpen);
  EXPECT_EQ(file->rewrite(make_record(1)), st::kRewriteNotOpen);
  EXPECT_EQ(file->erase(make_record(1)), st::kRewriteNotOpen);
  Record r = make_record(1);
  EXPECT_EQ(file->read(0, r), st::kSuccess);

  std::unique_ptr<IndexedFile> none;
  EXPECT_EQ(IndexedFile::open(dir.file("ABSENT.DAT"), OpenMode::kInput, state_spec(), test_options(), none),
            st::kFileMissing);
  EXPECT_FALSE(std::filesystem::exists(dir.file("ABSENT.DAT")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("ABSENT.IDX")));
}

TEST_F(EngineTest, WrongRecordLengthGives139) {
  EXPECT_EQ(file->write(Record(100, ' ')), st::kRecordLength);
}

struct AttributeCase {
  const char* name;
  FileSpec file_spec;
};

TEST_F(EngineTest, OtherAttributesGive39) {
  ASSERT_EQ(file->write(make_record(1)), st::kSuccess);
  ASSERT_EQ(file->close(), st::kSuccess);
  FileSpec shorter = state_spec(25000);
  FileSpec fewer_keys = state_spec();
  fewer_keys.keys.pop_back();
  FileSpec other_component = state_spec();
  other_component.keys[2].components[0] = {82, 8};
  FileSpec variable = state_spec();
  variable.min_record_length = 100;
  const AttributeCase cases[] = {
      {"record length", shorter}, {"key count", fewer_keys}, {"key component", other_component},
      {"variable records", variable}};
  for (const auto& c : cases) {
    std::unique_ptr<IndexedFile> f;
    EXPECT_EQ(IndexedFile::open(dat, OpenMode::kUpdate, c.file_spec, test_options(), f), st::kAttributes) << c.name;
  }
  // The pair itself is untouched.
  std::unique_ptr<IndexedFile> f;
  ASSERT_EQ(IndexedFile::open(dat, OpenMode::kUpdate, state_spec(), test_options(), f), st::kSuccess);
  Record r = make_record(1);
  EXPECT_EQ(f->read(0, r), st::kSuccess);
}

TEST_F(EngineTest, SizeLimitGives24AndLeavesThePairUsable) {
  file.reset();
  // Room for the header and two slots, not three.
  const std::uint64_t limit = 128 + 2 * 25128 + 100;
  ASSERT_EQ(IndexedFile::open(dat, OpenMode::kUpdate, state_spec(), test_options(limit), file), st::kSuccess);
  ASSERT_EQ(file->write(make_record(1)), st::kSuccess);
  ASSERT_EQ(file->write(make_record(2)), st::kSuccess);
  EXPECT_EQ(file->write(make_record(3)), st::kBoundary);
  Record r = make_record(3);
  EXPECT_EQ(file->read(0, r), st::kNotFound);
  ASSERT_EQ(file->erase(make_record(1)), st::kSuccess);
  EXPECT_EQ(file->write(make_record(3)), st::kSuccess) << "a freed slot is within the limit";
}

}  // namespace
}  // namespace kestrilo::indexed
