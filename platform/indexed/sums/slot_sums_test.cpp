// The record sums beside a pair: a record whose own bytes were damaged reads
// as damage; crashes, rollbacks and writers that do not keep the sums never
// make a sound record look damaged; the verifier makes untrusted sums again.
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <random>

#include "platform/fcd/bytes.h"
#include "platform/indexed/format/crc32c.h"
#include "platform/indexed/format/fault.h"
#include "platform/indexed/format/format.h"
#include "platform/indexed/sums/slot_sums.h"
#include "platform/indexed/file/test_pair.h"

#if defined(KESTRILO_POSIX)
#include <sys/wait.h>
#include <unistd.h>

#include "platform/indexed/core/death_plan.h"
#include "platform/indexed/core/pager.h"
#endif

namespace kestrilo::indexed {
namespace {

using namespace testing;
namespace st = platform::st;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kSlot = 25128;
constexpr std::uint64_t kFirstSlot = 128;
constexpr std::uint32_t kRecords = 30;

std::uint64_t slot_at(std::uint32_t i) { return kFirstSlot + i * kSlot; }

TEST(Crc32c, KnownValuesAndTheHardwareFormAgreesWithThePortableOne) {
  EXPECT_EQ(crc32c("123456789", 9), 0xE3069283u);
  EXPECT_EQ(crc32c_portable("123456789", 9), 0xE3069283u);
  EXPECT_EQ(crc32c("", 0), 0u);
  std::mt19937 gen(7);
  Bytes data(3 * 3 * 4096 + 77);
  for (auto& b : data) b = static_cast<std::uint8_t>(gen());
  // Around the three-block stride of the hardware form, and the record length.
  for (std::size_t length : {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{4095}, std::size_t{12287},
                             std::size_t{12288}, std::size_t{12289}, std::size_t{24576}, std::size_t{25123},
                             data.size()})
    EXPECT_EQ(crc32c(data.data(), length), crc32c_portable(data.data(), length)) << length;
  RecordProperty("hardware", crc32c_in_hardware() ? "yes" : "no");
}

TEST(Crc32c, TheSumOfAChangedImageFromTheOldSumAndTheChangedRunsIsItsWholeSum) {
  using Runs = std::vector<std::pair<std::size_t, std::size_t>>;
  struct Case {
    const char* what;
    std::size_t length;
    Runs runs;  // changed at random inside each run
  };
  const std::vector<Case> cases = {
      {"nothing changed", 25123, {}},
      {"the first byte", 25123, {{0, 1}}},
      {"the last byte", 25123, {{25122, 25123}}},
      {"the whole image as one run", 25123, {{0, 25123}}},
      {"runs of every width around a word", 25123, {{3, 4}, {100, 107}, {200, 208}, {300, 309}, {5000, 5017}}},
      {"runs joined across bytes that did not change", 25123, {{97, 5000}, {12803, 17503}}},
      {"a short image", 9, {{2, 5}}},
      {"an image just below a power of two", 65535, {{1, 2}, {32767, 32769}}},
  };
  std::mt19937 gen(20261224);
  for (const Case& c : cases) {
    for (int round = 0; round < 20; ++round) {
      Bytes before(c.length);
      for (auto& b : before) b = static_cast<std::uint8_t>(gen());
      Bytes after = before;
      for (const auto& [from, to] : c.runs)
        for (std::size_t i = from; i < to; ++i)
          if (gen() % 3 != 0) after[i] = static_cast<std::uint8_t>(gen());
      const std::uint32_t sum = crc32c_changed(crc32c(before.data(), before.size()), before.data(), after.data(),
                                               after.size(), c.runs);
      ASSERT_EQ(sum, crc32c(after.data(), after.size())) << c.what << ", round " << round;
      ASSERT_EQ(sum, crc32c_portable(after.data(), after.size())) << c.what << ", round " << round;
    }
  }
}

TEST(SlotSums, TheFileLiesBesideThePairWithADotAndItsOwnExtension) {
  EXPECT_EQ(sums_path_for("/d/KESTRILO.DAT"), "/d/.KESTRILO.SUM");
  EXPECT_EQ(sums_path_for("/d/kestrilo.dat"), "/d/.kestrilo.sum");
  EXPECT_EQ(sums_path_for("NOEXT"), ".NOEXT.SUM");
}

class SumsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("SUMS.DAT");
    std::unique_ptr<IndexedFile> f;
    ASSERT_EQ(open(f), st::kSuccess);
    for (std::uint32_t n = 0; n < kRecords; ++n) ASSERT_EQ(f->write(make_record(n)), st::kSuccess);
    ASSERT_EQ(f->close(), st::kSuccess);
  }
  FileStatus open(std::unique_ptr<IndexedFile>& f, OpenMode mode = OpenMode::kUpdate) {
    return IndexedFile::open(path_, mode, state_spec(), test_options(), f);
  }
  // The pair of SetUp() made again, for the next case of a table.
  void fresh() {
    for (const std::string& p : {path_, index_path_for(path_), sums_path_for(path_)}) std::filesystem::remove(p);
    SetUp();
  }
  // Flips one byte of record n's own bytes on disk, at `at` within the record.
  void flip(std::uint32_t n, std::size_t at) {
    const Bytes all = read_bytes(path_);
    const std::uint64_t off = slot_at(n) + 4 + at;
    write_bytes(path_, off, {static_cast<std::uint8_t>(all[static_cast<std::size_t>(off)] ^ 0x01)});
  }
  // Reads every record in key order; the numbers of those that fail.
  std::vector<std::uint32_t> unreadable(IndexedFile& f) {
    std::vector<std::uint32_t> bad;
    for (std::uint32_t n = 0; n < kRecords; ++n) {
      Bytes r = make_record(n);
      if (!f.read(0, r).ok()) bad.push_back(n);
    }
    return bad;
  }
  // Whether the sums file's counter is node 0's (the sums are current).
  bool sums_current() {
    const Bytes sums = read_bytes(sums_path_for(path_));
    const Bytes idx = read_bytes(index_path_for(path_));
    return sums.size() >= SlotSums::kHeaderBytes && bytes::get_le32(sums.data(), 48) == bytes::get_be32(idx.data(), 104);
  }
  // A writer that does not keep the sums: a record's bytes and node 0's counter changed behind them.
  void change_behind_the_sums(std::uint32_t n) {
    Bytes r = make_record(n);
    const char text[] = "changed by another writer";
    std::memcpy(r.data() + 2000, text, sizeof text - 1);
    write_bytes(path_, slot_at(n) + 4, r);
    const Bytes idx = read_bytes(index_path_for(path_));
    Bytes count(4);
    bytes::put_be32(count.data(), 0, bytes::get_be32(idx.data(), 104) + 1);
    write_bytes(index_path_for(path_), 104, count);
  }

  TempDir dir_;
  std::string path_;
};

TEST_F(SumsTest, ARecordWithOneByteFlippedReadsAsDamageWithItsPlaceAndTheOthersReadFine) {
  struct Case {
    const char* what;
    std::size_t at;  // within the record
  };
  const Case cases[] = {{"in the body", 5000}, {"in the last byte", kStateRecord - 1}, {"in the filler", 25100}};
  for (const Case& c : cases) {
    fresh();
    flip(7, c.at);
    std::unique_ptr<IndexedFile> f;
    ASSERT_EQ(open(f), st::kSuccess) << c.what;
    clear_fault();
    Bytes r = make_record(7);
    EXPECT_EQ(f->read(0, r), st::kCorruptIndex) << c.what;
    EXPECT_EQ(last_fault(), "slot 7: record bytes do not match their checksum") << c.what;
    EXPECT_EQ(unreadable(*f), std::vector<std::uint32_t>{7}) << c.what;
    // In key order too, and by a rewrite that must read the record first.
    EXPECT_EQ(f->rewrite(make_record(7, 1)), st::kCorruptIndex) << c.what;
    const VerifyReport report = f->verify();
    EXPECT_EQ(report.record_sums, "checked") << c.what;
    ASSERT_EQ(report.problems.size(), 1u) << c.what;
    EXPECT_EQ(report.problems[0], "slot 7: record bytes do not match their checksum") << c.what;
    // The damaged record can still be deleted (a delete reads only its keys).
    EXPECT_EQ(f->erase(make_record(7)), st::kSuccess) << c.what;
    EXPECT_TRUE(f->verify().ok()) << c.what;
    ASSERT_EQ(f->close(), st::kSuccess);
  }
}

// A read in key order that meets a damaged record hands out none of its
// bytes, only the key the index gives it, and the next read goes on beyond
// it: a caller can name every damaged record, list the sound ones and
// delete the damaged one by that key.
TEST_F(SumsTest, AReadInKeyOrderGivesADamagedRecordsKeyOnlyAndGoesOnBeyondIt) {
  // In the body, and in the bytes of the keys themselves: the prime key's
  // session id and class, an alternate key's owner and the stamps.
  const std::size_t places[] = {5000, 10, 42, 50, 70, 90};
  for (std::size_t at : places) {
    SCOPED_TRACE(at);
    fresh();
    flip(7, at);
    std::unique_ptr<IndexedFile> f;
    ASSERT_EQ(open(f), st::kSuccess);
    Bytes r(kStateRecord, 0);
    ASSERT_EQ(f->start(0, StartMode::kNotLess, r, 0), st::kSuccess);
    std::size_t sound = 0;
    std::vector<Bytes> damaged;
    for (FileStatus s = f->read_next(r); s != st::kAtEnd; s = f->read_next(r)) {
      ASSERT_LT(sound + damaged.size(), std::size_t{kRecords});
      if (s.ok()) {
        ++sound;
        continue;
      }
      ASSERT_EQ(s, st::kCorruptIndex);
      damaged.push_back(r);
    }
    EXPECT_EQ(sound, kRecords - 1);
    ASSERT_EQ(damaged.size(), 1u);
    Bytes want(kStateRecord, 0);
    const Bytes seven = make_record(7);
    std::copy(seven.begin(), seven.begin() + 65, want.begin());
    EXPECT_TRUE(damaged[0] == want) << "only the prime key, from the index";
    // The delete by that key removes the record and every key's entry for it.
    EXPECT_EQ(f->erase(damaged[0]), st::kSuccess);
    const VerifyReport report = f->verify();
    EXPECT_TRUE(report.ok()) << report.problems.front();
    EXPECT_EQ(report.live_records, kRecords - 1);
    ASSERT_EQ(f->close(), st::kSuccess);
  }
}

// A record whose key bytes differ from its entries' while its own bytes
// match their sum is no damaged record: the delete refuses it as before.
TEST_F(SumsTest, ADeleteByAnotherKeyThanTheRecordsOwnNeedsTheRecordToFailItsSum) {
  std::unique_ptr<IndexedFile> f;
  ASSERT_EQ(open(f), st::kSuccess);
  ASSERT_EQ(f->close(), st::kSuccess);
  std::filesystem::remove(sums_path_for(path_));  // unchecked records: nothing fails a sum
  flip(7, 10);
  ASSERT_EQ(open(f), st::kSuccess);
  EXPECT_EQ(f->erase(make_record(7)), st::kCorruptIndex);
  ASSERT_EQ(f->close(), st::kSuccess);
}

// The open that checks a pair left open by a user that ended meets the
// record: the pair opens all the same (no new index either), and only that
// record reads as damage.
TEST_F(SumsTest, ADamagedRecordInAPairLeftOpenDoesNotKeepThePairFromOpening) {
  flip(11, 20000);
  write_bytes(index_path_for(path_), 6, {0, 1});  // integrity count 1, nobody there: left open
  const Bytes index_before = read_bytes(index_path_for(path_));
  for (OpenMode mode : {OpenMode::kInput, OpenMode::kUpdate}) {
    std::unique_ptr<IndexedFile> f;
    ASSERT_EQ(open(f, mode), st::kSuccess) << last_fault();
    EXPECT_EQ(unreadable(*f), std::vector<std::uint32_t>{11});
  }
  const Bytes index_after = read_bytes(index_path_for(path_));
  EXPECT_TRUE(std::equal(index_before.begin() + 241, index_before.end(), index_after.begin() + 241,
                         index_after.end()))
      << "the index was not rebuilt";
}

TEST_F(SumsTest, ChangesKeepTheSumsCurrentRecordByRecord) {
  std::unique_ptr<IndexedFile> f;
  ASSERT_EQ(open(f), st::kSuccess);
  Bytes in_place = make_record(3, 1);
  Bytes elsewhere = make_record(4, 2);
  std::fill(elsewhere.begin() + 200, elsewhere.end() - 2, 'y');
  ASSERT_EQ(f->rewrite(in_place), st::kSuccess);
  ASSERT_EQ(f->rewrite(elsewhere), st::kSuccess);
  ASSERT_EQ(f->erase(make_record(5)), st::kSuccess);
  ASSERT_EQ(f->write(make_record(100)), st::kSuccess);  // into the slot freed
  ASSERT_EQ(f->close(), st::kSuccess);
  EXPECT_TRUE(sums_current());
  ASSERT_EQ(open(f), st::kSuccess);
  const VerifyReport report = f->verify();
  EXPECT_TRUE(report.ok()) << report.problems.front();
  EXPECT_EQ(report.record_sums, "checked");
  Bytes r = make_record(3);
  ASSERT_EQ(f->read(0, r), st::kSuccess);
  EXPECT_EQ(r, in_place);
  r = make_record(100);
  ASSERT_EQ(f->read(0, r), st::kSuccess);
}

#if defined(KESTRILO_POSIX)
// A rewrite over the live record takes its new sum from the record's
// present one, known from the read that checked it or from this open's own
// write of it, and the bytes that changed. Known only while nobody else
// changed the pair: another process's rewrite of the same record in between
// leaves the sum to be found from the record as it is now.
TEST_F(SumsTest, RewritesInPlaceKeepSoundSumsWhoeverWroteTheRecordLast) {
  // Another process (with its own pager and sums) rewrites a record in place.
  auto rewrite_elsewhere = [&](const Bytes& record) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::unique_ptr<IndexedFile> f;
      if (open(f) != st::kSuccess) _exit(2);
      _exit(f->rewrite(record).ok() && f->close().ok() ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  };
  std::unique_ptr<IndexedFile> a;
  ASSERT_EQ(open(a), st::kSuccess);
  Bytes r = make_record(7);
  ASSERT_EQ(a->read(0, r), st::kSuccess);  // checked: its sum known
  ASSERT_EQ(a->rewrite(make_record(7, 1)), st::kSuccess);
  ASSERT_EQ(a->rewrite(make_record(7, 2)), st::kSuccess);  // from its own write
  rewrite_elsewhere(make_record(7, 3));
  ASSERT_EQ(a->rewrite(make_record(7, 4)), st::kSuccess);
  ASSERT_EQ(a->read(0, r), st::kSuccess);
  EXPECT_EQ(r, make_record(7, 4));
  rewrite_elsewhere(make_record(7, 5));
  ASSERT_EQ(a->rewrite(make_record(7, 6)), st::kSuccess);
  ASSERT_EQ(a->rewrite(make_record(8, 1)), st::kSuccess);  // a record it never read
  ASSERT_EQ(a->close(), st::kSuccess);
  EXPECT_TRUE(sums_current());
  std::unique_ptr<IndexedFile> c;
  ASSERT_EQ(open(c), st::kSuccess);
  EXPECT_EQ(unreadable(*c), std::vector<std::uint32_t>{});
  r = make_record(7);
  ASSERT_EQ(c->read(0, r), st::kSuccess);
  EXPECT_EQ(r, make_record(7, 6));
  const VerifyReport report = c->verify();
  EXPECT_TRUE(report.ok()) << report.problems.front();
  EXPECT_EQ(report.record_sums, "checked");
}
#endif

// In region mode another user's change tells which slots it wrote: the sums
// of those records are forgotten, those of the others kept, and rewrites in
// place of either kind leave sound sums.
TEST_F(SumsTest, InRegionModeAnotherUsersRewriteMakesOnlyThatRecordsSumUnknown) {
  OpenOptions region = test_options();
  region.shared_region = true;
  std::unique_ptr<IndexedFile> a, b;
  ASSERT_EQ(IndexedFile::open(path_, OpenMode::kUpdate, state_spec(), region, a), st::kSuccess);
  ASSERT_EQ(IndexedFile::open(path_, OpenMode::kUpdate, state_spec(), region, b), st::kSuccess);
  for (std::uint32_t n : {7u, 8u}) {
    Bytes r = make_record(n);
    ASSERT_EQ(a->read(0, r), st::kSuccess);  // checked: its sum known
  }
  ASSERT_EQ(b->rewrite(make_record(7, 3)), st::kSuccess);
  ASSERT_EQ(a->rewrite(make_record(7, 4)), st::kSuccess);
  ASSERT_EQ(a->rewrite(make_record(8, 1)), st::kSuccess);
  ASSERT_EQ(a->close(), st::kSuccess);
  ASSERT_EQ(b->close(), st::kSuccess);
  EXPECT_TRUE(sums_current());
  std::unique_ptr<IndexedFile> c;
  ASSERT_EQ(open(c), st::kSuccess);
  EXPECT_EQ(unreadable(*c), std::vector<std::uint32_t>{}) << last_fault();
  const VerifyReport report = c->verify();
  EXPECT_TRUE(report.ok()) << report.problems.front();
  EXPECT_EQ(report.record_sums, "checked");
}

TEST_F(SumsTest, AWriterThatDoesNotKeepTheSumsLeavesThemUntrustedUntilTheVerifierMakesThemAgain) {
  change_behind_the_sums(9);
  std::unique_ptr<IndexedFile> f;
  ASSERT_EQ(open(f), st::kSuccess);
  Bytes r = make_record(9);
  EXPECT_EQ(f->read(0, r), st::kSuccess) << "untrusted, not wrong: " << last_fault();
  EXPECT_TRUE(unreadable(*f).empty());
  // A change of this build does not make them current again by itself.
  ASSERT_EQ(f->rewrite(make_record(10, 1)), st::kSuccess);
  EXPECT_FALSE(sums_current());
  const VerifyReport report = f->verify();
  EXPECT_TRUE(report.ok()) << report.problems.front();
  EXPECT_EQ(report.record_sums, "rebuilt");
  EXPECT_TRUE(sums_current());
  // From now on the records are checked again.
  flip(9, 3000);
  ASSERT_EQ(open(f), st::kSuccess);
  EXPECT_EQ(unreadable(*f), std::vector<std::uint32_t>{9});
}

TEST_F(SumsTest, AMissingShortOrForeignSumsFileIsNoDamageAndIsMadeAgainByTheVerifier) {
  struct Case {
    const char* what;
    void (*spoil)(const std::string& sums);
  };
  const Case cases[] = {
      {"missing", [](const std::string& s) { std::filesystem::remove(s); }},
      {"cut inside its header", [](const std::string& s) { std::filesystem::resize_file(s, 10); }},
      {"cut after its header", [](const std::string& s) { std::filesystem::resize_file(s, SlotSums::kHeaderBytes); }},
      {"cut inside its first block",
       [](const std::string& s) { std::filesystem::resize_file(s, SlotSums::kHeaderBytes + 100); }},
      {"foreign magic", [](const std::string& s) { write_bytes(s, 0, {'X', 'X', 'X', 'X'}); }},
      {"another record length", [](const std::string& s) { write_bytes(s, 8, {1, 0, 0, 0}); }},
      {"another creation stamp", [](const std::string& s) { write_bytes(s, 16, {'9'}); }},
  };
  for (const Case& c : cases) {
    fresh();
    c.spoil(sums_path_for(path_));
    std::unique_ptr<IndexedFile> f;
    ASSERT_EQ(open(f), st::kSuccess) << c.what;
    flip(2, 100);  // unchecked until the sums are made again
    EXPECT_TRUE(unreadable(*f).empty()) << c.what << ": " << last_fault();
    // Changes go on beside such a file, and leave no sum wrong.
    ASSERT_EQ(f->write(make_record(300)), st::kSuccess) << c.what;
    ASSERT_EQ(f->rewrite(make_record(20, 3)), st::kSuccess) << c.what;
    ASSERT_EQ(open(f), st::kSuccess);
    EXPECT_TRUE(unreadable(*f).empty()) << c.what << ": " << last_fault();
    flip(2, 100);
    const VerifyReport report = f->verify();
    EXPECT_TRUE(report.ok()) << c.what << ": " << report.problems.front();
    EXPECT_EQ(report.record_sums, "rebuilt") << c.what;
    flip(2, 100);
    EXPECT_EQ(unreadable(*f), std::vector<std::uint32_t>{2}) << c.what << ": checked once made again";
    ASSERT_EQ(f->close(), st::kSuccess);
  }
}

// Another open may write the sums file through a mapping of it as long as
// it last saw it: the verifier's rebuild keeps the file's length (zeros
// past the slots the pair has), so that open's writes for new slots land.
TEST_F(SumsTest, ARebuildOfTheSumsKeepsTheFileAsLongAsOtherOpensSawIt) {
  const std::string sums = sums_path_for(path_);
  const auto long_size = std::filesystem::file_size(sums) + 64 * 1024;
  std::filesystem::resize_file(sums, long_size);
  change_behind_the_sums(9);
  std::unique_ptr<IndexedFile> writer, checker;
  ASSERT_EQ(open(writer), st::kSuccess);
  ASSERT_EQ(writer->rewrite(make_record(11, 1)), st::kSuccess);  // the sums file opened, as long as it is
  ASSERT_EQ(open(checker), st::kSuccess);
  const VerifyReport report = checker->verify();
  ASSERT_EQ(report.record_sums, "rebuilt");
  EXPECT_EQ(std::filesystem::file_size(sums), long_size);
  const Bytes after = read_bytes(sums);
  EXPECT_TRUE(std::all_of(after.end() - 1024, after.end(), [](std::uint8_t b) { return b == 0; }));
  ASSERT_EQ(checker->write(make_record(1000)), st::kSuccess);  // moves node 0 on: the writer reads the sums again
  ASSERT_EQ(checker->close(), st::kSuccess);
  for (std::uint32_t n = 2000; n < 2700; ++n) ASSERT_EQ(writer->write(make_record(n)), st::kSuccess);
  ASSERT_EQ(writer->close(), st::kSuccess);
  EXPECT_TRUE(sums_current());
  ASSERT_EQ(open(checker), st::kSuccess);
  EXPECT_EQ(checker->verify().record_sums, "checked");
  flip(2650 - 2000 + kRecords + 1, 500);  // a record past the old slots, checked by its sum
  Bytes r = make_record(2650);
  EXPECT_EQ(checker->read(0, r).ok(), false);
}

TEST_F(SumsTest, AnOpenWithoutTheSumsReadsUncheckedAndLeavesThemBehind) {
  OpenOptions without = test_options();
  without.record_sums = false;
  flip(1, 500);
  std::unique_ptr<IndexedFile> f;
  ASSERT_EQ(IndexedFile::open(path_, OpenMode::kUpdate, state_spec(), without, f), st::kSuccess);
  EXPECT_TRUE(unreadable(*f).empty());
  ASSERT_EQ(f->rewrite(make_record(2, 4)), st::kSuccess);
  ASSERT_EQ(f->close(), st::kSuccess);
  EXPECT_FALSE(sums_current());
  ASSERT_EQ(open(f), st::kSuccess);
  EXPECT_TRUE(unreadable(*f).empty()) << "untrusted, not wrong: " << last_fault();
}

TEST_F(SumsTest, ARebuiltIndexKeepsTheSumsAndTheirJudgement) {
  flip(4, 9000);
  std::unique_ptr<IndexedFile> f;
  ASSERT_EQ(open(f), st::kSuccess);
  ASSERT_EQ(f->rebuild(), st::kSuccess);
  EXPECT_TRUE(sums_current());
  Bytes r = make_record(4);
  EXPECT_EQ(f->read(0, r), st::kCorruptIndex) << "a rebuild of the index blesses no damaged record";
  EXPECT_EQ(unreadable(*f), std::vector<std::uint32_t>{4});
}

#if defined(KESTRILO_POSIX)
// A child dies at each write of a change while this process keeps its own
// open, whose next operation rolls the change back; or it dies after half of
// the write, and the next opener recovers the pair. No record may then read
// as damage, and the sums stay current.
TEST_F(SumsTest, DeathAtAnyWriteOfAChangeNeverMakesASoundRecordLookDamaged) {
  struct Change {
    const char* what;
    FileStatus (*apply)(IndexedFile&);
  };
  static const Bytes kWholeBody = [] {
    Bytes r = make_record(6, 50);
    std::fill(r.begin() + 120, r.end() - 1, 'z');
    return r;
  }();
  const Change changes[] = {
      {"write at the end", [](IndexedFile& f) { return f.write(make_record(200)); }},
      {"rewrite in place", [](IndexedFile& f) { return f.rewrite(make_record(5, 9)); }},
      {"rewrite into another slot", [](IndexedFile& f) { return f.rewrite(kWholeBody); }},
      {"delete", [](IndexedFile& f) { return f.erase(make_record(8)); }},
  };
  for (const Change& change : changes) {
    bool completed = false;
    for (int k = 0; !completed && k < 64; ++k) {
      for (bool torn : {false, true}) {
        fresh();
        std::unique_ptr<IndexedFile> watcher;
        ASSERT_EQ(open(watcher), st::kSuccess);
        death_plan() = {k, torn, index_path_for(path_), path_, sums_path_for(path_)};
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
          std::unique_ptr<IndexedFile> f;
          if (open(f) != st::kSuccess) _exit(2);
          set_commit_write_hook(&die_at_planned_write);
          _exit(change.apply(*f).ok() ? 1 : 4);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        const int code = WEXITSTATUS(status);
        ASSERT_TRUE(code == 0 || code == 1) << change.what << " write " << k << ": child status " << code;
        completed = code == 1;
        if (torn) {
          // A torn journal mark is left to the next lone opener (its rebuild): reopen.
          watcher.reset();
          ASSERT_EQ(open(watcher), st::kSuccess) << change.what << " write " << k << " torn: " << last_fault();
        }
        Bytes r(kStateRecord);
        ASSERT_EQ(watcher->start(0, StartMode::kNotLess, Bytes(kStateRecord, 0), 0), st::kSuccess)
            << change.what << " write " << k << (torn ? " torn: " : ": ") << last_fault();
        std::uint32_t read = 0;
        FileStatus s;
        while ((s = watcher->read_next(r)).ok()) ++read;
        EXPECT_EQ(s, st::kAtEnd) << change.what << " write " << k << (torn ? " torn: " : ": ") << last_fault();
        EXPECT_GE(read, kRecords - 1) << change.what << " write " << k;
        EXPECT_TRUE(sums_current()) << change.what << " write " << k << (torn ? " torn" : "");
        const VerifyReport report = watcher->verify();
        EXPECT_TRUE(report.ok()) << change.what << " write " << k << ": " << report.problems.front();
        EXPECT_EQ(report.record_sums, "checked") << change.what << " write " << k;
        watcher.reset();
      }
    }
    EXPECT_TRUE(completed) << change.what;
  }
}
#endif

}  // namespace
}  // namespace kestrilo::indexed
