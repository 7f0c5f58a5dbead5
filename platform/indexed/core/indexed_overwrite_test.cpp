// A rewrite over the live record: the runs of changed bytes that lie close
// together go out in one write of the data file, with the unchanged bytes
// between them, and the change's redo log carries every byte that is
// written over the record, and every node written in place, before it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fcd/bytes.h"
#include "platform/indexed/core/btree.h"
#include "platform/indexed/format/format.h"
#include "platform/indexed/format/geometry.h"
#include "platform/indexed/file/indexed_file.h"
#include "platform/indexed/format/layout.h"
#include "platform/indexed/core/pager.h"
#include "platform/indexed/file/test_pair.h"
#include "platform/indexed/sharing/write_ahead_log.h"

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

struct Frame {
  std::uint8_t kind;
  std::uint8_t file;
  std::uint64_t offset;
  Bytes bytes;
};

// The frames of the change's write of the redo log (file 3 to the hook):
// heads of 32 bytes (kind, file, length at 4, offset at 8), then the bytes.
std::vector<Frame> log_frames(const std::vector<SeenWrite>& writes) {
  std::vector<Frame> frames;
  const auto log = std::find_if(writes.begin(), writes.end(), [](const SeenWrite& w) { return w.file == 3; });
  if (log == writes.end()) return frames;
  const Bytes& b = log->bytes;
  for (std::size_t pos = 0; pos + WriteAheadLog::kFrameHead <= b.size();) {
    const std::size_t length = bytes::get_be32(b.data(), pos + 4);
    Frame fr{b[pos], b[pos + 1], bytes::get_be64(b.data(), pos + 8), {}};
    pos += WriteAheadLog::kFrameHead;
    if (pos + length > b.size()) break;
    fr.bytes.assign(b.begin() + static_cast<std::ptrdiff_t>(pos), b.begin() + static_cast<std::ptrdiff_t>(pos + length));
    pos += length;
    frames.push_back(std::move(fr));
  }
  return frames;
}

// Whether `frames` carry the bytes `w` writes, at its place, before it.
bool carried(const std::vector<Frame>& frames, const SeenWrite& w) {
  return std::any_of(frames.begin(), frames.end(), [&](const Frame& fr) {
    return fr.file == w.file && fr.offset <= w.offset && w.offset + w.bytes.size() <= fr.offset + fr.bytes.size() &&
           std::equal(w.bytes.begin(), w.bytes.end(), fr.bytes.begin() + static_cast<std::ptrdiff_t>(w.offset - fr.offset));
  });
}

struct Case {
  const char* what;
  std::vector<std::size_t> changed;  // record bytes changed (past the keys)
  std::size_t writes;                // of the data file
};

TEST(IndexedOverwrite, CloseRunsGoOutInOneWriteThatTheLogCarriesWhole) {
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
      const std::vector<Frame> frames = log_frames(seen_writes());
      ASSERT_FALSE(frames.empty()) << what;
      EXPECT_EQ(seen_writes().front().file, 3) << what << ": the log is written first";
      EXPECT_EQ(frames.back().kind, WriteAheadLog::kCommitFrame) << what;
      const Bytes data_after = read_bytes(path);
      for (const SeenWrite& w : data_writes) {
        // Every byte written is the new image's, over the old one in its slot.
        EXPECT_TRUE(std::equal(w.bytes.begin(), w.bytes.end(), data_after.begin() + static_cast<std::ptrdiff_t>(w.offset)))
            << what;
        // And the log carries it, to be written again after a death.
        EXPECT_TRUE(carried(frames, w)) << what << ": no frame for the write at " << w.offset;
      }
      EXPECT_EQ(data_after.size(), data_before.size()) << what << ": rewritten in place";
      Bytes r = make_record(4);
      ASSERT_EQ(file->read(0, r), st::kSuccess) << what;
      EXPECT_EQ(r, next) << what;
    }
  }
}

// Every write of the index file (nodes in place, nodes taken at the end,
// node 0 last) is carried by a frame of the log written before it; node 0's
// is the commit frame.
TEST(IndexedOverwrite, TheLogCarriesEveryNodeWrittenInPlaceAndNode0Last) {
  for (bool region : {false, true}) {
    OpenOptions options = test_options();
    options.shared_region = region;
    TempDir dir;
    const std::string path = dir.file("NODES.DAT");
    std::unique_ptr<IndexedFile> file;
    ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), options, file), st::kSuccess);
    for (std::uint32_t n = 0; n < 40; ++n) ASSERT_EQ(file->write(make_record(n)), st::kSuccess);
    for (std::uint32_t n : {100u, 7u, 250u}) {
      seen_writes().clear();
      set_commit_write_hook(&note_write);
      const FileStatus s = n == 7 ? file->erase(make_record(n)) : file->write(make_record(n));
      set_commit_write_hook(nullptr);
      ASSERT_EQ(s, st::kSuccess) << n;
      const std::vector<Frame> frames = log_frames(seen_writes());
      ASSERT_FALSE(frames.empty()) << n;
      std::size_t nodes = 0;
      for (const SeenWrite& w : seen_writes()) {
        if (w.file != 0 || w.bytes.size() < 1024) continue;  // the nodes, side by side in one write
        for (std::size_t at = 0; at + 1024 <= w.bytes.size(); at += 1024) {
          ++nodes;
          const SeenWrite node{0, w.offset + at, Bytes(w.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                                       w.bytes.begin() + static_cast<std::ptrdiff_t>(at + 1024))};
          EXPECT_TRUE(carried(frames, node)) << n << ": the node write at " << node.offset << " has no frame";
        }
      }
      EXPECT_GT(nodes, 0u) << n << ": the change wrote nodes";
      const SeenWrite& last = seen_writes().back();
      EXPECT_TRUE(last.file == 0 && last.offset == 0 && last.bytes.size() == f::kHeaderBytes) << n;
      EXPECT_EQ(frames.back().kind, WriteAheadLog::kCommitFrame);
      EXPECT_EQ(frames.back().bytes, last.bytes) << n << ": the commit frame carries node 0 as written";
    }
  }
}

// A request's operation that fails after it staged a record again goes back
// to the image the earlier operations staged, however its own staging left
// the slot: with an image of its own (a run over the live record), or with
// nothing to write (back to the record as the request found it). The
// request then commits the earlier image, written over the live record,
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
    p.set_log_path(log_path_for(path));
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
