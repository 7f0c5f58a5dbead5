// Truncated, damaged and foreign files: a failing status, never a crash, a
// hang or "39" for a pair whose attributes did not really change.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

#include "platform/fcd/bytes.h"
#include "platform/indexed/format/fault.h"
#include "platform/indexed/file/test_pair.h"

namespace kestrilo::indexed {
namespace {

using namespace testing;
namespace st = platform::st;
using Bytes = std::vector<std::uint8_t>;

// Enough that every root has children, which first_child_of_root() relies on. 22 of the 150 are
// erased again, and even the shortest entries, 50 key bytes and a 4-byte pointer, take 128 * 54 =
// 6912 bytes for the rest, far more than one node.
constexpr std::uint32_t kRecords = 150;
// Must be the node size the test options give the pair, since all offsets into the index below are
// computed from it.
constexpr std::uint64_t kNode = 1024;

// One sound pair, built once and copied for each case.
class CorruptTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    master_ = new TempDir();
    std::unique_ptr<IndexedFile> f;
    ASSERT_EQ(IndexedFile::open(master_->file("M.DAT"), OpenMode::kUpdate, state_spec(), test_options(), f),
              st::kSuccess);
    for (std::uint32_t n = 0; n < kRecords; ++n) ASSERT_EQ(f->write(make_record(n)), st::kSuccess);
    // Erases records 0, 7, ... 147, so that the pair also has free slots. Slot 0 is one of them
    // and slot 1 stays live, and the cases that damage slots count on both.
    for (std::uint32_t n = 0; n < kRecords; n += 7) ASSERT_EQ(f->erase(make_record(n)), st::kSuccess);
    // The copies must come from a closed pair: an open of one skips the full check, which lets
    // damage in the nodes reach the operations under test.
    ASSERT_EQ(f->close(), st::kSuccess);
  }
  static void TearDownTestSuite() {
    delete master_;
    master_ = nullptr;
  }
  // Runs before each test, and again for each case of a table. copy_file() throws when its target
  // exists, so those loops remove both files first.
  void SetUp() override {
    std::filesystem::copy_file(master_->file("M.DAT"), dat);
    std::filesystem::copy_file(master_->file("M.IDX"), idx);
  }
  // Inverts the bits of `mask` in one byte, so a second call with the same arguments restores it.
  // A position past the end fails the test but returns only from here; the caller goes on.
  void flip(const std::string& path, std::uint64_t at, std::uint8_t mask = 0x10) {
    Bytes b = read_bytes(path);
    ASSERT_LT(at, b.size());
    write_bytes(path, at, {static_cast<std::uint8_t>(b[static_cast<std::size_t>(at)] ^ mask)});
  }
  void put(const std::string& path, std::uint64_t at, Bytes bytes) { write_bytes(path, at, bytes); }
  FileStatus open(std::unique_ptr<IndexedFile>& f, OpenMode mode = OpenMode::kUpdate) {
    // Forgets the fault of an earlier call, so that last_fault() afterwards speaks of this open
    // alone.
    clear_fault();
    return IndexedFile::open(dat, mode, state_spec(), test_options(), f);
  }
  // Reads every record by every key and keyed; the first failing status.
  FileStatus sweep(IndexedFile& f) {
    clear_fault();
    Bytes r(kStateRecord);
    for (std::size_t k = 0; k < 4; ++k) {
      // A key of zero bytes with kNotLess begins at the lowest entry, so the reads that follow
      // walk the whole key.
      FileStatus s = f.start(k, StartMode::kNotLess, Bytes(kStateRecord, 0), 0);
      if (!s.ok()) return s;
      while ((s = f.read_next(r)).ok()) {
      }
      // The loop ends on the first status that is not a success, and the end of the file is the
      // only one that means the walk was complete.
      if (s != st::kAtEnd) return s;
    }
    // Looks up 1, 14, 27, ... 144 from the root. 14 and 105 are multiples of 7 and were erased, so
    // for them "not found" is the right answer.
    for (std::uint32_t n = 1; n < kRecords; n += 13) {
      r = make_record(n);
      const FileStatus s = f.read(0, r);
      if (!s.ok() && !(n % 7 == 0 && s == st::kNotFound)) return s;
    }
    // The master holds records 0 to 149, so 151 is new. Writing it needs an update open and
    // changes the pair: counts of live records have to be checked before a sweep.
    return f.write(make_record(kRecords + 1));
  }
  // Node 0 is the header and node 1 holds the key descriptions, so the roots of keys 0 to 3 are
  // nodes 2 to 5.
  std::uint64_t root(std::size_t k) const { return (2 + k) * kNode; }
  std::string node_of_first_child(std::size_t k) { return "node " + std::to_string(first_child_of_root(k) / kNode); }
  std::uint64_t first_child_of_root(std::size_t k) {
    const Bytes x = read_bytes(idx);
    // Entry 0 follows the 2 bytes that tell the bytes in use, and its pointer follows its key. For
    // key 2, with 50 key bytes, the pointer is at 2 + 50 = 52 in the root. The lengths must match
    // the keys of state_spec().
    const std::size_t klen = std::vector<std::size_t>{65, 63, 50, 65}[k];
    return bytes::get_be32(x.data() + root(k), 2 + klen);
  }

  static TempDir* master_;
  // Declared before the two paths, whose initialisers use it: members are initialised in the order
  // of their declaration.
  TempDir dir;
  std::string dat = dir.file("C.DAT");
  std::string idx = dir.file("C.IDX");
};
TempDir* CorruptTest::master_ = nullptr;

TEST_F(CorruptTest, DamagedHeadersFailTheOpenWith941) {
  // Offsets in node 1 add up from its parts: 6 bytes, then for each key 7 bytes and 5 for each
  // component (offset, length, type). Key 0 has one component, so key 1 starts at 6 + 12. Its
  // first component is 1 byte long: mask 0x02 makes that 3, other keys than asked, while 0x01
  // makes it 0, a component of no bytes. For key 0, an offset of 0x6200 = 25088 plus its length
  // passes the record's 25123 bytes. The lengths written as 1, 44 are 256 + 44 = 300.
  const struct {
    const char* what;
    std::function<void(CorruptTest&)> damage;
    const char* reason;  // the place and the invariant the open names
  } cases[] = {
      {"index file cut inside its nodes", [](CorruptTest& t) { std::filesystem::resize_file(t.idx, 3000); },
       "index file: shorter than node 0's logical end"},
      {"data file cut to part of its header", [](CorruptTest& t) { std::filesystem::resize_file(t.dat, 100); },
       "data file: shorter than its header"},
      {"data file cut inside a slot", [](CorruptTest& t) { std::filesystem::resize_file(t.dat, file_size(t.dat) - 5000); },
       "data file: shorter than node 0's logical end"},
      {"data file emptied", [](CorruptTest& t) { std::filesystem::resize_file(t.dat, 0); },
       "data file: shorter than its header"},
      {"node 0 record type", [](CorruptTest& t) { t.flip(t.idx, 0, 0x40); }, "node 0: no header of an indexed file"},
      // One header alone telling another shape is damage, never "39".
      {"node 0 maximum record length", [](CorruptTest& t) { t.flip(t.idx, 57, 0x01); },
       "data file header: organisation or record lengths differ from node 0's"},
      {"node 0 minimum record length", [](CorruptTest& t) { t.flip(t.idx, 60, 0x01); },
       "data file header: organisation or record lengths differ from node 0's"},
      {"node 0 both record lengths", [](CorruptTest& t) { t.put(t.idx, 54, {0, 0, 1, 44, 0, 0, 1, 44}); },
       "data file header: organisation or record lengths differ from node 0's"},
      {"node 0 organisation", [](CorruptTest& t) { t.flip(t.idx, 39, 0x01); },
       "data file header: organisation or record lengths differ from node 0's"},
      {"node 0 recording mode", [](CorruptTest& t) { t.flip(t.idx, 48, 0x01); },
       "node 0: recording mode 1 does not fit the record lengths 25123 to 25123"},
      {"node 0 node size", [](CorruptTest& t) { t.flip(t.idx, 150, 0x08); }, "node 0: no node size"},
      {"node 0 another node size", [](CorruptTest& t) { t.put(t.idx, 144, {0, 0, 0, 0, 0, 0, 0x10, 0}); },
       "node 1: the key descriptions are malformed"},
      {"node 0 node body length", [](CorruptTest& t) { t.flip(t.idx, 175, 0x01); },
       "node 0: a fixed field or logical end"},
      {"node 0 key count", [](CorruptTest& t) { t.flip(t.idx, 141, 0x01); },
       "node 0: holds 5 keys, node 1 describes 4"},
      {"node 0 logical end of the index", [](CorruptTest& t) { t.flip(t.idx, 126, 0x01); },
       "node 0: a fixed field or logical end"},
      {"node 0 logical end of the data", [](CorruptTest& t) { t.flip(t.idx, 133, 0x20); },
       "node 0: the data file's logical end"},
      {"node 0 free-slot list head", [](CorruptTest& t) { t.flip(t.idx, 159, 0x01); },
       "node 0: a fixed field or logical end"},
      {"key description component offset", [](CorruptTest& t) { t.flip(t.idx, kNode + 6 + 12 + 7 + 1, 0x01); },
       "node 1: describes other keys than asked"},
      {"key description component length", [](CorruptTest& t) { t.flip(t.idx, kNode + 6 + 12 + 7 + 3, 0x02); },
       "node 1: describes other keys than asked"},
      {"key description component of no bytes", [](CorruptTest& t) { t.flip(t.idx, kNode + 6 + 12 + 7 + 3, 0x01); },
       "node 1: key 1: a component of no bytes"},
      {"key description component past the record", [](CorruptTest& t) { t.put(t.idx, kNode + 6 + 7, {0x62, 0x00}); },
       "node 1: key 0: a component reaches past the record length 25123"},
      {"key description component type", [](CorruptTest& t) { t.flip(t.idx, kNode + 6 + 7 + 4, 0x01); },
       "node 1: key 0: a component of a type this handler never writes"},
      {"key description duplicates", [](CorruptTest& t) { t.flip(t.idx, kNode + 6 + 12 + 7, 0x80); },
       "node 1: describes other keys than asked"},
      {"key description compression", [](CorruptTest& t) { t.flip(t.idx, kNode + 6 + 6, 0x01); },
       "node 1: describes other keys than asked"},
      {"key description node size for its keys", [](CorruptTest& t) { t.put(t.idx, kNode + 6 + 7 + 2, {0x02, 0x00}); },
       "node 1: key 0: 512 key bytes do not fit a node of 1024"},
      {"key description length", [](CorruptTest& t) { t.flip(t.idx, kNode + 1, 0x01); },
       "node 1: the key descriptions are malformed"},
      {"key description root", [](CorruptTest& t) { t.flip(t.idx, kNode + 6 + 5, 0x04); },
       "node 1: key 0 has its root at offset 2052 of the index, not at node 2"},
      {"key description root at another node", [](CorruptTest& t) { t.put(t.idx, kNode + 6 + 12 + 2, {0, 0, 0x18, 0}); },
       "node 1: key 1 has its root at node 6, not at node 3"},
      {"key description marker", [](CorruptTest& t) { t.flip(t.idx, 2 * kNode - 3, 0x01); },
       "node 1: the key descriptions are malformed"},
      {"data header record length", [](CorruptTest& t) { t.flip(t.dat, 57, 0x01); },
       "data file header: organisation or record lengths differ"},
      {"data header minimum record length", [](CorruptTest& t) { t.flip(t.dat, 61, 0x01); },
       "data file header: organisation or record lengths differ"},
      {"data header organisation", [](CorruptTest& t) { t.flip(t.dat, 39, 0x01); },
       "data file header: organisation or record lengths differ"},
      {"data header both record lengths", [](CorruptTest& t) { t.put(t.dat, 54, {0, 0, 1, 44, 0, 0, 1, 44}); },
       "data file header: organisation or record lengths differ"},
      {"data header record header length", [](CorruptTest& t) { t.flip(t.dat, 3, 0x01); },
       "data file header: its record header does not fit the maximum record length 25123"},
      {"data header magic", [](CorruptTest& t) { t.flip(t.dat, 37, 0x01); },
       "data file header: no header of an indexed file"},
      {"foreign index file", [](CorruptTest& t) { t.put(t.idx, 0, Bytes(4096, 'x')); },
       "node 0: no header of an indexed file"},
      {"foreign data file", [](CorruptTest& t) { t.put(t.dat, 0, Bytes(128, 0x7F)); },
       "data file header: no header of an indexed file"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dat);
    std::filesystem::remove(idx);
    SetUp();
    c.damage(*this);
    // Both opens meet the same damaged copy, so the open for input must leave it as it was, and
    // the one for update must refuse it too, not repair it.
    for (OpenMode mode : {OpenMode::kInput, OpenMode::kUpdate}) {
      std::unique_ptr<IndexedFile> f;
      EXPECT_EQ(open(f, mode), st::kCorruptIndex) << c.what;
      EXPECT_NE(last_fault().find(c.reason), std::string_view::npos) << c.what << ": " << last_fault();
    }
  }
}

// setvortandata deletes a pair that answers "39": no single damaged bit of
// the headers that decide the attributes may make the pair look like one of
// another shape.
TEST_F(CorruptTest, NoBitOfTheHeadersFlippedAloneGives39) {
  TempDir small;
  const std::string sdat = small.file("S.DAT");
  const std::string sidx = index_path_for(sdat);
  {
    std::unique_ptr<IndexedFile> f;
    ASSERT_EQ(IndexedFile::open(sdat, OpenMode::kUpdate, state_spec(), test_options(), f), st::kSuccess);
    for (std::uint32_t n = 0; n < 4; ++n) ASSERT_EQ(f->write(make_record(n)), st::kSuccess);
  }
  const Bytes sound_idx = read_bytes(sidx);
  const Bytes sound_dat = read_bytes(sdat);
  // The first two bytes of node 1 tell how many of its bytes are in use. Only those and its last
  // four are flipped, not the unused space between, as every bit costs an open.
  const std::uint64_t node1_used = bytes::get_be16(sound_idx.data() + kNode, 0);
  struct Range {
    const std::string* path;
    std::uint64_t from, to;
  };
  const Range ranges[] = {{&sidx, 0, 241}, {&sidx, kNode, kNode + node1_used}, {&sidx, 2 * kNode - 4, 2 * kNode},
                          {&sdat, 0, 128}};
  // Counts the flips that the open accepts. Without it the test would also pass if each open
  // failed for some reason of its own.
  int opened = 0;
  for (const Range& r : ranges) {
    for (std::uint64_t at = r.from; at < r.to; ++at) {
      for (int bit = 0; bit < 8; ++bit) {
        flip(*r.path, at, static_cast<std::uint8_t>(1u << bit));
        std::unique_ptr<IndexedFile> f;
        clear_fault();
        // An open for input writes nothing here: the flip alone is undone after it.
        const FileStatus s = IndexedFile::open(sdat, OpenMode::kInput, state_spec(), test_options(), f);
        EXPECT_TRUE(s == st::kSuccess || s == st::kCorruptIndex)
            << file_name_of(*r.path) << " byte " << at << " bit " << bit << ": " << s.first << "/" << int(s.second);
        opened += s.ok() ? 1 : 0;
        // The handle goes first, so that the byte is restored with no open left on the pair.
        f.reset();
        flip(*r.path, at, static_cast<std::uint8_t>(1u << bit));
      }
    }
  }
  // Had a flip not been undone, or had an open written something, later rounds would have tested
  // more than one changed bit.
  EXPECT_EQ(read_bytes(sidx), sound_idx);
  EXPECT_EQ(read_bytes(sdat), sound_dat);
  EXPECT_GE(opened, 32) << "at least the bits of offset 100 and the stamps leave a pair that opens";
}

// Both headers telling another record length, within which the keys lie:
// the three agree on another shape.
TEST_F(CorruptTest, BothHeadersTellingAnotherRecordLengthGive39) {
  const Bytes lengths = {0, 0, 0x13, 0x88, 0, 0, 0x13, 0x88};  // 5000 and 5000
  // The lengths lie at the same offsets in both headers. With only one of the two writes the
  // headers would disagree, which is damage, 9/041, as in the table of damaged headers.
  put(idx, 54, lengths);
  put(dat, 54, lengths);
  for (OpenMode mode : {OpenMode::kInput, OpenMode::kUpdate}) {
    std::unique_ptr<IndexedFile> f;
    EXPECT_EQ(open(f, mode), st::kAttributes) << last_fault();
  }
}

// The headers stay sound here, so the open succeeds and the damage is met only when an operation
// reaches the node or slot. The sweep must then return the status and leave a fault that names the
// place.
TEST_F(CorruptTest, DamagedTreeNodesFailTheOperationsNotTheProcess) {
  using Reason = std::function<std::string(CorruptTest&)>;
  // Wraps a fixed text as a Reason. The cases on a child node need a computed one, because the
  // child's number depends on how the tree grew.
  auto text = [](const char* r) { return Reason([r](CorruptTest&) { return std::string(r); }); };
  // The pointers are offsets into the index, high byte first: {0, 0, 0x04, 0} is 1024, node 1, and
  // {0x10, 0, 0, 0} is 268435456, node 262144. A child claiming 0x03FF = 1023 bytes in use would
  // run over its own trailer. Slot 1 starts at 128 + 25128, behind the data file's header and slot
  // 0; its 4-byte header comes before the record, so + 4 + 3 is byte 3 of the record, inside key
  // 0. Mask 0x60 turns the slot's type from 4 into 2.
  const struct {
    const char* what;
    std::function<void(CorruptTest&)> damage;
    FileStatus status;
    Reason reason;  // the place and the invariant the failing operation names
  } cases[] = {
      {"root bytes in use", [](CorruptTest& t) { t.flip(t.idx, t.root(0) + 1, 0x40); }, st::kCorruptIndex,
       text("node 2 of key 0: bytes in use")},
      {"root key number", [](CorruptTest& t) { t.flip(t.idx, t.root(1) + kNode - 4, 0x01); }, st::kCorruptIndex,
       text("node 3 of key 1: holds key number 0")},
      {"root trailer", [](CorruptTest& t) { t.flip(t.idx, t.root(2) + kNode - 1, 0x01); }, st::kCorruptIndex,
       text("node 4 of key 2: no node trailer")},
      {"root flag bits differ", [](CorruptTest& t) { t.flip(t.idx, t.root(3), 0x80); }, st::kCorruptIndex,
       text("node 5 of key 3: flag bits differ")},
      {"root claims 13 levels",
       [](CorruptTest& t) {
         const Bytes x = read_bytes(t.idx);
         // The top bit of the level byte has to match the flag in the node's first byte, so it is
         // kept; otherwise the differing flags could be reported instead of the level.
         const std::uint8_t flag = x[static_cast<std::size_t>(t.root(0) + kNode - 3)] & 0x80;
         // Levels count from 0, so a root of level 12 claims 13 of them.
         t.put(t.idx, t.root(0) + kNode - 3, {static_cast<std::uint8_t>(flag | 12)});
       },
       st::kTooDeep, text("node 2 of key 0: root claims 13 levels")},
      {"child pointer to node 1",
       [](CorruptTest& t) { t.put(t.idx, t.root(0) + 2 + 65, {0, 0, 0x04, 0}); }, st::kCorruptIndex,
       text("node 2 of key 0: entry 0 points to node 1, no tree node")},
      {"child pointer past the end",
       [](CorruptTest& t) { t.put(t.idx, t.root(1) + 2 + 63, {0x10, 0, 0, 0}); }, st::kCorruptIndex,
       text("node 3 of key 1: entry 0 points to node 262144, no tree node")},
      {"child level", [](CorruptTest& t) { t.flip(t.idx, t.first_child_of_root(2) + kNode - 3, 0x01); },
       st::kCorruptIndex, [](CorruptTest& t) { return t.node_of_first_child(2) + " of key 2: level 1 where 0"; }},
      {"child bytes in use", [](CorruptTest& t) { t.put(t.idx, t.first_child_of_root(3), {0x03, 0xFF}); },
       st::kCorruptIndex, [](CorruptTest& t) { return t.node_of_first_child(3) + " of key 3: bytes in use (1023)"; }},
      {"child entries out of order", [](CorruptTest& t) { t.put(t.idx, t.first_child_of_root(0) + 2, {0xFF}); },
       st::kCorruptIndex,
       [](CorruptTest& t) { return t.node_of_first_child(0) + " of key 0: entries 0 and 1 out of order"; }},
      {"record slot type", [](CorruptTest& t) { t.flip(t.dat, 128 + 25128, 0x60); }, st::kCorruptIndex,
       text("slot 1: reached as a live record, but its header has type 2")},
      {"record key bytes", [](CorruptTest& t) { t.flip(t.dat, 128 + 25128 + 4 + 3, 0x01); }, st::kCorruptIndex,
       text("key 0: the entry for slot 1 holds other key bytes")},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dat);
    std::filesystem::remove(idx);
    SetUp();
    // Taken while the index is still sound: a reason may follow a root's pointer, which damage
    // could change.
    const std::string reason = c.reason(*this);
    c.damage(*this);
    std::unique_ptr<IndexedFile> f;
    ASSERT_EQ(open(f), st::kSuccess) << c.what << ": a closed pair is opened without a full check";
    EXPECT_EQ(sweep(*f), c.status) << c.what;
    // Checked before verify() runs, so that the fault is the one the sweep left.
    EXPECT_NE(last_fault().find(reason), std::string_view::npos) << c.what << ": " << last_fault();
    EXPECT_FALSE(f->verify().ok()) << c.what;
  }
}

TEST_F(CorruptTest, VerifierNamesWhatIsWrong) {
  // Damage that no operation of a sweep need meet; the verifier must, with
  // the place and what is wrong there.
  const struct {
    const char* what;
    std::function<void(CorruptTest&)> damage;
    const char* reported;
  } cases[] = {
      {"free-slot list dropped", [](CorruptTest& t) { t.put(t.idx, 152, Bytes(8, 0)); },
       "slot 0: free, but is not listed"},
      {"free slot made live again",
       [](CorruptTest& t) { t.put(t.dat, 128, {0x40, 0x00, 0x62, 0x23}); }, "slot 0: is live and listed free"},
      {"live slot's header made free",
       [](CorruptTest& t) { t.put(t.dat, 128 + 25128, {0x20, 0x00, 0x62, 0x23}); }, "slot 1: key 0 reaches free slot"},
      {"unused node byte set", [](CorruptTest& t) { t.put(t.idx, t.root(2) + 1000, {1}); },
       "node 4 of key 2: unused bytes not zero"},
      {"node 0 tail byte set", [](CorruptTest& t) { t.put(t.idx, 500, {1}); }, "node 0: byte 500 is not zero"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dat);
    std::filesystem::remove(idx);
    SetUp();
    c.damage(*this);
    std::unique_ptr<IndexedFile> f;
    ASSERT_EQ(IndexedFile::open(dat, OpenMode::kInput, state_spec(), test_options(), f), st::kSuccess) << c.what;
    const VerifyReport report = f->verify();
    bool named = false;
    // One damage can lead to several problems, so the expected one may stand anywhere in the
    // report.
    for (const auto& p : report.problems) named = named || p.find(c.reported) != std::string::npos;
    EXPECT_TRUE(named) << c.what << ": " << (report.ok() ? "no problem found" : report.problems.front());
  }
}

TEST_F(CorruptTest, JournalMarkWithoutAJournalIsRepairedByAnUpdateOpen) {
  // Sets the mark in node 0 alone, with no journal written to go with it.
  put(idx, 232, {1});
  std::unique_ptr<IndexedFile> f;
  // Comes before the open for update, which repairs the pair and would leave nothing to refuse.
  EXPECT_EQ(open(f, OpenMode::kInput), st::kCorruptIndex) << "an input open does not rebuild";
  ASSERT_EQ(open(f), st::kSuccess);
  const VerifyReport report = f->verify();
  ASSERT_TRUE(report.ok()) << report.problems.front();
  // (150 + 6) / 7 = 22 records were erased, which leaves 128. Counted before the sweep, which adds
  // a record.
  EXPECT_EQ(report.live_records, kRecords - (kRecords + 6) / 7);
  EXPECT_EQ(sweep(*f), st::kSuccess);
}

TEST_F(CorruptTest, LostIndexIsRebuiltFromTheDataFile) {
  std::filesystem::remove(idx);
  std::unique_ptr<IndexedFile> f;
  // An open for input does not create the index, so the open for update after it still finds it
  // missing.
  ASSERT_EQ(open(f, OpenMode::kInput), st::kFileMissing);
  ASSERT_EQ(open(f), st::kSuccess);
  const VerifyReport report = f->verify();
  ASSERT_TRUE(report.ok()) << report.problems.front();
  EXPECT_EQ(report.live_records, kRecords - (kRecords + 6) / 7);
  // The free slots are counted too: the rebuild has to find the 22 erased ones in the data file
  // and list them again, as the list's head was lost with the index.
  EXPECT_EQ(report.free_slots, (kRecords + 6) / 7);
  EXPECT_EQ(sweep(*f), st::kSuccess);
}

TEST_F(CorruptTest, DamagedIndexLeftByACrashedUserIsRebuilt) {
  // The integrity count says "not closed"; a node is damaged: the opener,
  // alone, checks the pair, finds the damage and rebuilds the index.
  put(idx, 6, {0, 1});
  // Byte 10 of the node is byte 8 of its first key, behind the 2 bytes that tell the bytes in use.
  // The entry then differs from its record, which only a check of the whole pair finds at the
  // open. Without the count set above, the open would succeed with the damage still there.
  flip(idx, first_child_of_root(1) + 10, 0x01);
  std::unique_ptr<IndexedFile> f;
  ASSERT_EQ(open(f), st::kSuccess);
  const VerifyReport report = f->verify();
  ASSERT_TRUE(report.ok()) << report.problems.front();
  // The sweep walks the key that was damaged as well, so it shows that the rebuilt index serves
  // all four.
  EXPECT_EQ(sweep(*f), st::kSuccess);
}

TEST_F(CorruptTest, SingleFlippedBytesNeverCrashHangOrGive39) {
  // The statuses a damaged index may lead to; "39" is left out, so it fails the test. The set
  // needs an order for its elements, which the comparison gives by the first and then the second
  // part of the status.
  const std::set<FileStatus, bool (*)(const FileStatus&, const FileStatus&)> allowed(
      {st::kSuccess, st::kAtEnd, st::kDuplicateKey, st::kNotFound, st::kCorruptIndex, st::kTooDeep},
      [](const FileStatus& a, const FileStatus& b) { return a.first != b.first ? a.first < b.first : a.second < b.second; });
  // A fixed seed gives the same 120 flips in each run for an index of the same size, so a failure
  // can be repeated.
  std::mt19937 gen(7);
  const std::uint64_t isize = file_size(idx);
  for (int i = 0; i < 120; ++i) {
    std::filesystem::remove(dat);
    std::filesystem::remove(idx);
    SetUp();
    // Mostly the used nodes, sometimes node 0.
    const std::uint64_t at = i % 3 == 0 ? gen() % 241 : gen() % isize;
    const auto mask = static_cast<std::uint8_t>(1u << (gen() % 8));
    flip(idx, at, mask);
    std::unique_ptr<IndexedFile> f;
    // Opened for update, so the open may also repair what it finds, and a success does not mean
    // that the flipped bit is still there.
    const FileStatus s = open(f);
    EXPECT_TRUE(allowed.count(s)) << "byte " << at << ": open gave " << s.first << "/" << int(s.second);
    if (!s.ok()) continue;
    const FileStatus swept = sweep(*f);
    EXPECT_TRUE(allowed.count(swept)) << "byte " << at << ": " << swept.first << "/" << int(swept.second);
    // The report is not looked at, since the flip may have hit a byte that does no harm or one
    // already repaired. What counts is that verify() and close() return.
    f->verify();
    f->close();
  }
}

}  // namespace
}  // namespace kestrilo::indexed
