// A rewrite over the live record: the runs of changed bytes that lie close
// together go out in one write of the data file, with the unchanged bytes
// between them, and the change's journal keeps the present bytes of every
// byte that is written over the record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/indexed/btree.h"
#include "platform/indexed/format.h"
#include "platform/indexed/geometry.h"
#include "platform/indexed/indexed_file.h"
#include "platform/indexed/layout.h"
#include "platform/indexed/pager.h"
#include "platform/indexed/test_pair.h"

namespace kestrilo::indexed {
namespace {

namespace f = format;
namespace st = platform::st;
using namespace testing;
using Bytes = std::vector<std::uint8_t>;

struct SeenWrite {
  int file;
  std::uint64_t offset;
  Bytes bytes;
};

std::vector<SeenWrite>& seen_writes() {
  static std::vector<SeenWrite> writes;
  return writes;
}

void note_write(int, int file, std::uint64_t offset, const void* data, std::size_t length) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  seen_writes().push_back({file, offset, Bytes(p, p + length)});
}

struct JournalEntry {
  std::uint8_t file;
  std::uint64_t offset;
  Bytes bytes;
};

// The entries of the journal that the change's first write of the index
// carries (after any nodes taken past the end that go out with it).
std::vector<JournalEntry> journal_entries(const std::vector<SeenWrite>& writes) {
  std::vector<JournalEntry> entries;
  const auto first = std::find_if(writes.begin(), writes.end(), [](const SeenWrite& w) { return w.file == 0; });
  if (first == writes.end()) return entries;
  const Bytes& b = first->bytes;
  for (std::size_t at = 0; at + f::kJournalHeader <= b.size(); at += 1024) {
    const bool region = std::memcmp(b.data() + at, f::kRegionJournalMagic, 4) == 0;
    if (!region && std::memcmp(b.data() + at, f::kJournalMagic, 4) != 0) continue;
    const std::size_t count = bytes::get_be32(b.data(), at + 8);
    std::size_t pos = at + (region ? f::kRegionJournalHeader : f::kJournalHeader);
    for (std::size_t i = 0; i < count && pos + f::kJournalEntryHead <= b.size(); ++i) {
      JournalEntry e{b[pos], bytes::get_be64(b.data(), pos + 4), {}};
      const std::size_t length = bytes::get_be32(b.data(), pos + 12);
      pos += f::kJournalEntryHead;
      e.bytes.assign(b.begin() + static_cast<std::ptrdiff_t>(pos), b.begin() + static_cast<std::ptrdiff_t>(pos + length));
      pos += length;
      entries.push_back(std::move(e));
    }
    break;
  }
  return entries;
}

struct Case {
  const char* what;
  std::vector<std::size_t> changed;  // record bytes changed (past the keys)
  std::size_t writes;                // of the data file
};

TEST(IndexedOverwrite, CloseRunsGoOutInOneWriteThatTheJournalCoversWhole) {
  const Case cases[] = {
      {"one byte", {5000}, 1},
      {"two runs 499 bytes apart", {1000, 1500}, 1},
      {"two runs 4095 bytes apart", {1000, 5096}, 1},
      {"two runs 4096 bytes apart", {1000, 5097}, 2},
      {"three runs, the first two close", {1000, 3000, 20000}, 2},
      {"four runs far apart", {1000, 6000, 11000, 16000}, 4},
      {"four runs, all close", {1000, 3000, 5000, 7000}, 1},
      {"bytes at the edges of blocks of 128 and 2048", {127, 2047, 2048, 4223}, 1},
      {"the last byte alone", {kStateRecord - 1}, 1},
      {"the first byte past the keys and the last", {97, kStateRecord - 1}, 2},
  };
  for (bool region : {false, true}) {
    OpenOptions options = test_options();
    options.shared_region = region;
    for (const Case& c : cases) {
      const std::string what = std::string(c.what) + (region ? " (region mode)" : "");
      TempDir dir;
      const std::string path = dir.file("RUNS.DAT");
      std::unique_ptr<IndexedFile> file;
      ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), options, file), st::kSuccess);
      for (std::uint32_t n = 0; n < 6; ++n) ASSERT_EQ(file->write(make_record(n)), st::kSuccess);
      const Bytes data_before = read_bytes(path);
      Bytes next = make_record(4);
      for (std::size_t at : c.changed) next[at] = 'x';

      seen_writes().clear();
      set_commit_write_hook(&note_write);
      const FileStatus s = file->rewrite(next);
      set_commit_write_hook(nullptr);
      ASSERT_EQ(s, st::kSuccess) << what;

      std::vector<SeenWrite> data_writes;
      for (const SeenWrite& w : seen_writes())
        if (w.file == 1) data_writes.push_back(w);
      EXPECT_EQ(data_writes.size(), c.writes) << what;
      const std::vector<JournalEntry> journal = journal_entries(seen_writes());
      ASSERT_FALSE(journal.empty()) << what;
      const Bytes data_after = read_bytes(path);
      for (const SeenWrite& w : data_writes) {
        // Every byte written is the new image's, over the old one in its slot.
        EXPECT_TRUE(std::equal(w.bytes.begin(), w.bytes.end(), data_after.begin() + static_cast<std::ptrdiff_t>(w.offset)))
            << what;
        // And the journal holds its present bytes for the undo.
        const auto entry = std::find_if(journal.begin(), journal.end(), [&](const JournalEntry& e) {
          return e.file == 1 && e.offset <= w.offset && w.offset + w.bytes.size() <= e.offset + e.bytes.size();
        });
        ASSERT_NE(entry, journal.end()) << what << ": no journal entry for the write at " << w.offset;
        const std::size_t into = static_cast<std::size_t>(w.offset - entry->offset);
        EXPECT_TRUE(std::equal(entry->bytes.begin() + static_cast<std::ptrdiff_t>(into),
                               entry->bytes.begin() + static_cast<std::ptrdiff_t>(into + w.bytes.size()),
                               data_before.begin() + static_cast<std::ptrdiff_t>(w.offset)))
            << what << ": the journal does not hold the present bytes at " << w.offset;
      }
      EXPECT_EQ(data_after.size(), data_before.size()) << what << ": rewritten in place";
      Bytes r = make_record(4);
      ASSERT_EQ(file->read(0, r), st::kSuccess) << what;
      EXPECT_EQ(r, next) << what;
    }
  }
}

// Of each node written over in place, the journal keeps the runs of bytes
// that differ, runs less than 16 bytes apart joined: each entry begins and
// ends with a differing byte, holds the node's present bytes and no 16 equal
// ones in a row, entries of one node lie 16 bytes or more apart, and no
// differing byte is left out.
TEST(IndexedOverwrite, TheJournalKeepsTheDifferingRunsOfEveryNodeWrittenInPlace) {
  constexpr std::size_t kNode = 1024;
  for (bool region : {false, true}) {
    OpenOptions options = test_options();
    options.shared_region = region;
    TempDir dir;
    const std::string path = dir.file("NODES.DAT");
    std::unique_ptr<IndexedFile> file;
    ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), options, file), st::kSuccess);
    for (std::uint32_t n = 0; n < 40; ++n) ASSERT_EQ(file->write(make_record(n)), st::kSuccess);
    for (std::uint32_t n : {100u, 7u, 250u}) {
      const Bytes index_before = read_bytes(index_path_for(path));
      seen_writes().clear();
      set_commit_write_hook(&note_write);
      const FileStatus s = n == 7 ? file->erase(make_record(n)) : file->write(make_record(n));
      set_commit_write_hook(nullptr);
      ASSERT_EQ(s, st::kSuccess) << n;
      const std::vector<JournalEntry> journal = journal_entries(seen_writes());
      const Bytes index_after = read_bytes(index_path_for(path));
      std::size_t nodes_checked = 0;
      // Nodes past the committed logical end were taken into use: nothing to restore.
      const std::uint64_t committed_end = bytes::get_be64(index_before.data(), format::kIndexEnd);
      for (std::size_t node = 2 * kNode; node + kNode <= committed_end; node += kNode) {
        std::vector<const JournalEntry*> entries;
        for (const JournalEntry& e : journal)
          if (e.file == 0 && e.offset >= node && e.offset < node + kNode) entries.push_back(&e);
        std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->offset < b->offset; });
        std::vector<bool> covered(kNode, false);
        for (std::size_t k = 0; k < entries.size(); ++k) {
          const JournalEntry& e = *entries[k];
          const std::size_t at = static_cast<std::size_t>(e.offset - node);
          ASSERT_LE(at + e.bytes.size(), kNode);
          EXPECT_TRUE(std::equal(e.bytes.begin(), e.bytes.end(), index_before.begin() + static_cast<std::ptrdiff_t>(node + at)))
              << "node at " << node << ": an entry holds other than its present bytes";
          EXPECT_NE(index_before[node + at], index_after[node + at]) << "node at " << node << ": an entry's first byte";
          const std::size_t last = node + at + e.bytes.size() - 1;
          EXPECT_NE(index_before[last], index_after[last]) << "node at " << node << ": an entry's last byte";
          if (k > 0) {
            const JournalEntry& p = *entries[k - 1];
            EXPECT_GE(e.offset - (p.offset + p.bytes.size()), 16u) << "node at " << node << ": entries not joined";
          }
          std::size_t same = 0, longest_same = 0;
          for (std::size_t b = at; b < at + e.bytes.size(); ++b) {
            covered[b] = true;
            same = index_before[node + b] == index_after[node + b] ? same + 1 : 0;
            longest_same = std::max(longest_same, same);
          }
          EXPECT_LT(longest_same, 16u) << "node at " << node << ": an entry joins runs 16 or more bytes apart";
        }
        for (std::size_t b = 0; b < kNode; ++b)
          if (index_before[node + b] != index_after[node + b] && !covered[b]) {
            ADD_FAILURE() << "node at " << node << ": byte " << b << " changed without a journal entry";
            break;
          }
        if (!entries.empty()) ++nodes_checked;
      }
      EXPECT_GT(nodes_checked, 0u) << n << ": the change wrote nodes in place";
    }
  }
}

// A request's operation that fails after it staged a record again goes back
// to the image the earlier operations staged, however its own staging left
// the slot: with an image of its own (a run over the live record), or with
// nothing to write (back to the record as the request found it). The
// request then commits the earlier image, journalled over the live record,
// while the caller's area has since been reused.
TEST(IndexedOverwrite, AFailedOperationOfARequestLeavesTheSlotAsTheEarlierOnesStagedIt) {
  struct Again {
    const char* what;
    bool back_to_the_record;  // the second image is the record as found
  };
  for (const Again& again : {Again{"a second run", false}, Again{"back to the record as found", true}}) {
    TempDir dir;
    const std::string path = dir.file("MARK.DAT");
    std::unique_ptr<IndexedFile> file;
    ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), test_options(), file), st::kSuccess);
    for (std::uint32_t n = 0; n < 6; ++n) ASSERT_EQ(file->write(make_record(n)), st::kSuccess);
    ASSERT_EQ(file->close(), st::kSuccess);

    Geometry g;
    ASSERT_EQ(make_geometry(state_spec(), g), st::kSuccess);
    os::File idx, dat;
    ASSERT_EQ(os::File::open(index_path_for(path).c_str(), os::OpenMode::kReadWrite, idx), os::IoResult::kOk);
    ASSERT_EQ(os::File::open(path.c_str(), os::OpenMode::kReadWrite, dat), os::IoResult::kOk);
    Pager p(g, idx, dat, 0xFFFFFFFFull, "MARK.IDX", "MARK.DAT");
    bool journal_active = false;
    ASSERT_EQ(p.refresh(journal_active), st::kSuccess);
    const Bytes found = make_record(4);
    bool live = false;
    std::uint64_t slot = 0;
    ASSERT_EQ(Tree(p, 0).find(key_of(0, found).data(), live, slot), st::kSuccess);
    ASSERT_TRUE(live);

    p.begin();
    p.copy_images(true);
    Bytes area = found;
    area[5000] = 'x';
    const Bytes first = area;
    Bytes stored = found;
    p.mark();
    ASSERT_TRUE(p.stage_overwrite(slot, area.data(), stored)) << again.what;
    p.drop_mark();
    area = found;
    if (!again.back_to_the_record) area[9000] = 'y';
    stored = found;
    p.mark();
    ASSERT_TRUE(p.stage_overwrite(slot, area.data(), stored)) << again.what;
    std::fill(area.begin(), area.end(), '?');  // the caller's area, reused
    p.back_to_mark();
    Stamp stamp{};
    std::memset(stamp.text, '0', sizeof stamp.text);
    ASSERT_EQ(p.commit(stamp), st::kSuccess) << again.what;

    ASSERT_EQ(IndexedFile::open(path, OpenMode::kInput, state_spec(), test_options(), file), st::kSuccess);
    Bytes r = make_record(4);
    ASSERT_EQ(file->read(0, r), st::kSuccess) << again.what;
    EXPECT_EQ(r, first) << again.what;
    const VerifyReport report = file->verify();
    EXPECT_TRUE(report.ok()) << again.what << ": " << (report.ok() ? "" : report.problems.front());
    ASSERT_EQ(file->close(), st::kSuccess);
  }
}

}  // namespace
}  // namespace kestrilo::indexed
