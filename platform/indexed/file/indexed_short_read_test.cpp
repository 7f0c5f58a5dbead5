// The short read next / previous: only a record's leading bytes into the
// record area, with the answers of a whole read. Each walk below is made
// once with whole reads by a fresh open and once with short reads by an
// open that has read (and kept the leading bytes of) the records before,
// so that what the short reads take from memory is checked against the
// file as it stands.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "platform/fcd/bytes.h"
#include "platform/fcd/file_status.h"
#include "platform/indexed/format/fault.h"
#include "platform/indexed/sums/slot_sums.h"
#include "platform/indexed/file/test_pair.h"

namespace kestrilo::indexed::testing {
namespace {

namespace st = platform::st;
using platform::FileStatus;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kRecords = 90;
constexpr std::size_t kLeading = 97;  // keys and stamps of the state record
constexpr std::uint8_t kUntouched = 0xEE;

// Records are written in number order into slots one after the other.
std::uint64_t slot_at(std::uint32_t n) { return 128 + std::uint64_t{n} * 25128; }

// One read of a walk: its status and the bytes a short read hands out.
struct Step {
  FileStatus status;
  Bytes leading;
  bool operator==(const Step&) const = default;
};

enum class Mode { kLegacy, kRegion };

class ShortRead : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    path_ = dir_.file("KESTRILO.DAT");
    std::unique_ptr<IndexedFile> f;
    ASSERT_EQ(open(f), st::kSuccess);
    for (std::uint32_t n = 0; n < kRecords; ++n) ASSERT_EQ(f->write(make_record(n)), st::kSuccess);
    ASSERT_EQ(f->close(), st::kSuccess);
  }
  FileStatus open(std::unique_ptr<IndexedFile>& f) {
    OpenOptions o = test_options();
    o.shared_region = GetParam() == Mode::kRegion;
    return IndexedFile::open(path_, OpenMode::kUpdate, state_spec(), o, f);
  }
  // Every record of key `k` from its start, forward or backward; `leading`
  // 0 reads whole records.
  std::vector<Step> walk(IndexedFile& f, std::size_t k, bool forward, std::size_t leading) {
    Bytes r(kStateRecord, forward ? 0x00 : 0xFF);
    const FileStatus started = f.start(k, forward ? StartMode::kNotLess : StartMode::kLess, r, 0);
    EXPECT_EQ(started, st::kSuccess);
    std::vector<Step> steps;
    for (std::uint32_t i = 0; i <= kRecords + 1; ++i) {
      std::fill(r.begin(), r.end(), kUntouched);
      const FileStatus s = forward ? f.read_next(r, leading) : f.read_previous(r, leading);
      const bool damaged = s == st::kCorruptIndex;
      if (leading != 0 && s.ok()) {
        // Nothing past the leading bytes is written.
        EXPECT_TRUE(std::all_of(r.begin() + kLeading, r.end(), [](std::uint8_t b) { return b == kUntouched; }))
            << "record " << i << " of key " << k;
      }
      // A damaged record reads as the index's key alone, whatever was asked.
      const std::size_t shown = damaged ? kStateRecord : kLeading;
      steps.push_back({s, s.ok() || damaged ? Bytes(r.begin(), r.begin() + static_cast<long>(shown)) : Bytes{}});
      if (!s.ok() && !damaged) break;
    }
    return steps;
  }
  // The walks of every key both ways: by `short_reads` with short reads, by
  // a fresh open with whole reads.
  void expect_short_walks_as_whole(IndexedFile& short_reads, const char* when) {
    std::unique_ptr<IndexedFile> whole;
    ASSERT_EQ(open(whole), st::kSuccess);
    for (std::size_t k = 0; k < 4; ++k)
      for (bool forward : {true, false}) {
        const std::vector<Step> want = walk(*whole, k, forward, 0);
        EXPECT_GE(want.size(), std::size_t{2});
        EXPECT_TRUE(walk(short_reads, k, forward, kLeading) == want)
            << when << ": key " << k << (forward ? " forward" : " backward");
      }
    ASSERT_EQ(whole->close(), st::kSuccess);
  }
  // Flips one byte of record n's own bytes on disk, at `at` within the record.
  void flip(std::uint32_t n, std::size_t at) {
    const Bytes all = read_bytes(path_);
    const std::uint64_t off = slot_at(n) + 4 + at;
    write_bytes(path_, off, {static_cast<std::uint8_t>(all[static_cast<std::size_t>(off)] ^ 0x01)});
  }

  TempDir dir_;
  std::string path_;
};

TEST_P(ShortRead, GivesTheLeadingBytesAndStatusOfAWholeReadOnEveryKeyBothWays) {
  std::unique_ptr<IndexedFile> f;
  ASSERT_EQ(open(f), st::kSuccess);
  expect_short_walks_as_whole(*f, "first walk, records read from the file");
  expect_short_walks_as_whole(*f, "second walk, leading bytes kept");
  // Asking for fewer bytes than the keys hold still hands out the keys.
  Bytes r(kStateRecord, 0);
  ASSERT_EQ(f->start(0, StartMode::kNotLess, r, 0), st::kSuccess);
  std::fill(r.begin(), r.end(), kUntouched);
  ASSERT_EQ(f->read_next(r, 1), st::kSuccess);
  Bytes first(kStateRecord, 0);
  ASSERT_EQ(f->start(0, StartMode::kNotLess, first, 0), st::kSuccess);
  ASSERT_EQ(f->read_next(first), st::kSuccess);
  // Every key's bytes: up to the end of key 2's update date, at 89.
  EXPECT_TRUE(std::equal(r.begin(), r.begin() + 89, first.begin()));
  EXPECT_EQ(r[89], kUntouched);
  ASSERT_EQ(f->close(), st::kSuccess);
}

// The kept leading bytes follow every change: another open's (between two
// walks, and between two reads of one walk) and the open's own.
TEST_P(ShortRead, SeesWhatAnotherOpenOrItselfChangedDeletedOrWroteInAFreedSlot) {
  std::unique_ptr<IndexedFile> a, b;
  ASSERT_EQ(open(a), st::kSuccess);
  ASSERT_EQ(open(b), st::kSuccess);
  expect_short_walks_as_whole(*a, "before the changes");

  // Another open: new stamps (key 2) and bodies, a record gone, and a new
  // one in its freed slot.
  ASSERT_EQ(b->rewrite(make_record(7, 5)), st::kSuccess);
  ASSERT_EQ(b->rewrite(make_record(31, 2)), st::kSuccess);
  ASSERT_EQ(b->erase(make_record(12)), st::kSuccess);
  ASSERT_EQ(b->write(make_record(500)), st::kSuccess);
  expect_short_walks_as_whole(*a, "after another open's changes");

  // Between two reads of one walk: the next record goes, a later one
  // changes its stamp.
  Bytes r(kStateRecord, 0x00);
  ASSERT_EQ(a->start(0, StartMode::kNotLess, r, 0), st::kSuccess);
  ASSERT_EQ(a->read_next(r, kLeading), st::kSuccess);
  Bytes next(kStateRecord, 0x00), later(kStateRecord, 0x00);
  {
    std::unique_ptr<IndexedFile> c;
    ASSERT_EQ(open(c), st::kSuccess);
    ASSERT_EQ(c->start(0, StartMode::kNotLess, r, 0), st::kSuccess);
    ASSERT_EQ(c->read_next(next), st::kSuccess);  // the record a stands on
    ASSERT_EQ(c->read_next(next), st::kSuccess);
    ASSERT_EQ(c->read_next(later), st::kSuccess);
    ASSERT_EQ(c->close(), st::kSuccess);
  }
  ASSERT_EQ(b->erase(next), st::kSuccess);
  Bytes changed = later;
  std::memcpy(changed.data() + 81, "20991231", 8);
  std::memcpy(changed.data() + 89, "23595999", 8);
  ASSERT_EQ(b->rewrite(changed), st::kSuccess);
  std::fill(r.begin(), r.end(), kUntouched);
  ASSERT_EQ(a->read_next(r, kLeading), st::kSuccess);
  EXPECT_TRUE(std::equal(r.begin(), r.begin() + kLeading, changed.begin())) << "the deleted record passed over";

  // Its own changes.
  ASSERT_EQ(a->rewrite(make_record(40, 9)), st::kSuccess);
  ASSERT_EQ(a->erase(make_record(41)), st::kSuccess);
  ASSERT_EQ(a->write(make_record(501)), st::kSuccess);
  expect_short_walks_as_whole(*a, "after the open's own changes");
  ASSERT_EQ(b->close(), st::kSuccess);
  ASSERT_EQ(a->close(), st::kSuccess);
}

// A record whose bytes fail their sum reads as damage, with the reason and
// the record area a whole read gives, wherever the damage lies (past the
// leading bytes too), and the walk goes on beyond it.
TEST_P(ShortRead, ADamagedRecordReadsAsDamageAsAWholeReadReportsIt) {
  for (std::size_t at : {std::size_t{5000}, std::size_t{90}, std::size_t{kStateRecord - 1}}) {
    SCOPED_TRACE(at);
    close_pooled_opens();
    flip(7, at);
    std::unique_ptr<IndexedFile> f;
    ASSERT_EQ(open(f), st::kSuccess);
    for (std::size_t k = 0; k < 4; ++k) {
      clear_fault();
      const std::vector<Step> steps = walk(*f, k, true, kLeading);
      ASSERT_EQ(steps.size(), std::size_t{kRecords + 1}) << "key " << k;
      const auto bad = std::count_if(steps.begin(), steps.end(), [](const Step& s) { return s.status == st::kCorruptIndex; });
      EXPECT_EQ(bad, 1) << "key " << k;
      EXPECT_EQ(last_fault(), "slot 7: record bytes do not match their checksum") << "key " << k;
      std::unique_ptr<IndexedFile> whole;
      ASSERT_EQ(open(whole), st::kSuccess);
      EXPECT_TRUE(walk(*whole, k, true, 0) == steps) << "key " << k;
      ASSERT_EQ(whole->close(), st::kSuccess);
    }
    ASSERT_EQ(f->close(), st::kSuccess);
    flip(7, at);  // sound again for the next place
  }
}

// Within a request (under the writers' lock) a read in key order goes on
// from where the last one stood; every operation that may move the trees
// or the position (a write, a delete, a start, a keyed read) makes the next
// read search again. Checked against the records as they stand, on every
// key, across leaves and levels, both ways.
TEST_P(ShortRead, ReadsInKeyOrderWithinARequestFollowItsOwnWritesDeletesStartsAndKeyedReads) {
  std::set<std::uint32_t> live;  // the records the pair holds, by number
  {
    std::unique_ptr<IndexedFile> extra;
    ASSERT_EQ(open(extra), st::kSuccess);
    for (std::uint32_t n = kRecords; n < 400; ++n) ASSERT_EQ(extra->write(make_record(n)), st::kSuccess);
    ASSERT_EQ(extra->close(), st::kSuccess);
    for (std::uint32_t n = 0; n < 400; ++n) live.insert(n);
  }
  std::uint32_t next_new = 1000;
  for (std::size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    std::map<Bytes, std::uint32_t> model;  // key k -> record number
    auto add = [&](std::uint32_t n) {
      live.insert(n);
      model[key_of(k, make_record(n))] = n;
    };
    for (std::uint32_t n : live) add(n);
    OpenOptions o = test_options();
    o.shared_region = GetParam() == Mode::kRegion;
    o.request_transaction = true;
    std::unique_ptr<IndexedFile> f;
    ASSERT_EQ(IndexedFile::open(path_, OpenMode::kUpdate, state_spec(), o, f), st::kSuccess);
    ASSERT_EQ(f->write(make_record(next_new)), st::kSuccess);  // the request's change begins
    add(next_new++);
    Bytes r(kStateRecord, 0);
    ASSERT_EQ(f->start(k, StartMode::kNotLess, r, 0), st::kSuccess);
    auto at = model.end();  // where the walk stands; end: before the first
    for (std::uint32_t i = 0; i < 2000; ++i) {
      const auto want = at == model.end() ? model.begin() : std::next(at);
      const FileStatus s = f->read_next(r);
      if (want == model.end()) {
        EXPECT_EQ(s, st::kAtEnd);
        break;
      }
      ASSERT_EQ(s, st::kSuccess) << i;
      ASSERT_TRUE(r == make_record(want->second)) << "read " << i;
      at = want;
      switch (i % 6) {
        case 1: {  // its own delete: the walk goes on from the deleted key
          ASSERT_EQ(f->erase(r), st::kSuccess);
          const auto gone = at;
          at = gone == model.begin() ? model.end() : std::prev(gone);
          live.erase(gone->second);
          model.erase(gone);
          ASSERT_EQ(f->read_previous(r), at == model.end() ? st::kAtEnd : st::kSuccess);
          if (at != model.end()) {
            ASSERT_TRUE(r == make_record(at->second)) << "before the deleted one, " << i;
          }
          break;
        }
        case 2:  // its own write, wherever it sorts
          ASSERT_EQ(f->write(make_record(next_new)), st::kSuccess);
          add(next_new++);
          break;
        case 3:  // back one and on again
          if (at != model.begin()) {
            ASSERT_EQ(f->read_previous(r), st::kSuccess);
            ASSERT_TRUE(r == make_record(std::prev(at)->second)) << i;
            ASSERT_EQ(f->read_next(r), st::kSuccess);
            ASSERT_TRUE(r == make_record(at->second)) << i;
          }
          break;
        case 4: {  // a keyed read elsewhere moves the position there
          const auto other = std::next(model.begin(), static_cast<long>(i % model.size()));
          Bytes probe = make_record(other->second);
          ASSERT_EQ(f->read(k, probe), st::kSuccess);
          at = other;
          break;
        }
        case 5: {  // a start at the record read: the next read gives it again
          Bytes probe = make_record(at->second);
          ASSERT_EQ(f->start(k, StartMode::kNotLess, probe, 0), st::kSuccess);
          at = at == model.begin() ? model.end() : std::prev(at);
          break;
        }
        default:
          break;
      }
    }
    ASSERT_EQ(f->close(), st::kSuccess);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ShortRead, ::testing::Values(Mode::kLegacy, Mode::kRegion),
                         [](const auto& mode) { return mode.param == Mode::kLegacy ? "Legacy" : "Region"; });

}  // namespace
}  // namespace kestrilo::indexed::testing
