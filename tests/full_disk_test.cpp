// A disk that is full: no file may grow past the room the system has
// already set aside for it (its size, or what was allocated beyond it). The
// sessions that exist must go on working in full: getkazstd, getlinkdata,
// storing their state and refreshing it, warm and cold, since none of these
// needs a new record. New sessions fail with their error number and "30".
// Nothing is lost, the pair verifies, and once the disk has room again new
// sessions work.
//
// The disk is the file layer's fault seam: it fails with a full disk every
// write that would take a file past its room and every allocation of new
// room, and records the room allocated while there was some.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "platform/fcd/bytes.h"
#include "platform/indexed/maintenance/compact.h"
#include "platform/indexed/format/fault.h"
#include "platform/indexed/file/indexed_file.h"
#include "platform/indexed/file/test_pair.h"
#include "platform/os/file_io.h"
#include "platform/os/host_os.h"
#include "platform/runtime/runtime.h"
#include "request/link_data.h"
#include "request/parameter_record.h"
#include "state/state_file.h"
#include "state/state_record.h"
#include "tests/support/host_thread.h"
#include "tests/support/moving_clock.h"
#include "tests/support/pair_io_faults.h"
#include "tests/support/param_builder.h"
#include "tests/support/set_state_support.h"
#include "tests/support/state_dir.h"
#include "tests/support/state_file_reader.h"

namespace kestrilo::testing {
namespace {

namespace rec = state::rec;
using Bytes = std::vector<std::uint8_t>;
using set::CallerBlock;
using set::LinkArea;

constexpr std::size_t kBlock = 25000;
constexpr unsigned kSessions = 120;
constexpr bytes::Field kVersionMark{2000, 12};  // a field of the host's own in the link data
const std::string kSystemError = "30" + std::string(18, ' ');

// The disk. Room is tracked per file (device and number).
class FullDisk {
 public:
  FullDisk() {
    os::IoFaults f;
    f.write = &on_write;
    f.allocate = &on_allocate;
    previous_ = os::set_io_faults(f);
  }
  ~FullDisk() {
    full_ = false;
    os::set_io_faults(previous_);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  void fill() { full_ = true; }
  void make_room() { full_ = false; }
  // Writes and allocations refused since the disk was filled.
  int refused() const { return refused_; }

 private:
  using Id = std::pair<std::uint64_t, std::uint64_t>;
  static std::uint64_t room_of(const os::File& file, Id& id) {
    os::FileIdentity fi;
    std::uint64_t size = 0;
    if (file.identity(fi) != os::IoResult::kOk || file.size(size) != os::IoResult::kOk) return 0;
    id = {fi.device, fi.number};
    const auto it = allocated_.find(id);
    return std::max(size, it == allocated_.end() ? 0 : it->second);
  }
  static int on_write(const os::File& file, std::uint64_t offset, std::size_t length) {
    std::lock_guard<std::mutex> lock(mu_);
    Id id;
    if (!full_ || offset + length <= room_of(file, id)) return 0;
    ++refused_;
    return kDiskFullError;
  }
  static int on_allocate(const os::File& file, std::uint64_t offset, std::uint64_t length) {
    std::lock_guard<std::mutex> lock(mu_);
    Id id;
    const std::uint64_t room = room_of(file, id);
    if (offset + length <= room) return 0;
    if (full_) {
      ++refused_;
      return kDiskFullError;
    }
    allocated_[id] = offset + length;
    return 0;
  }

  static inline std::mutex mu_;
  static inline std::atomic<bool> full_{false};
  static inline std::atomic<int> refused_{0};
  static inline std::map<Id, std::uint64_t> allocated_;
  os::IoFaults previous_;
};


class FullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (dir_.on_postgres()) GTEST_SKIP() << "the file pair only: the state file is a table";
  }

  // LINK, KAZSTD and KAZST2 data of a session as the test expects them.
  using Session = std::array<Bytes, 3>;

  Param store_request(const std::string& session, bool new_session) {
    ++version_;
    char mark[16];
    std::snprintf(mark, sizeof mark, "V%08u", version_);
    LinkArea link;
    if (new_session) link.new_session();
    link.limit("000009999").text(kVersionMark, mark);
    link.kazstd(kazstd_.address(), kBlock).kazst2(kazst2_.address());
    // Blocks wholly unlike the last ones: a rewrite in place of a few runs
    // cannot take them.
    for (std::size_t i = 0; i < kBlock; ++i) {
      kazstd_.data()[i] = static_cast<std::uint8_t>('A' + (i + version_) % 26);
      kazst2_.data()[i] = static_cast<std::uint8_t>('a' + (i * 7 + version_) % 26);
    }
    std::memcpy(kazstd_.data(), mark, 9);
    std::memcpy(kazst2_.data(), mark, 9);
    Param p("setvortandata", session);
    std::memcpy(p.data() + param::kDataArea.offset, link.bytes().data(), kBlock);
    return p;
  }
  Session stored_by(Param p) {
    std::uint8_t* area = p.data() + param::kDataArea.offset;
    if (area[link::kNewSessionRequest.offset] == 'L') area[link::kNewSessionRequest.offset] = ' ';
    return {Bytes(area, area + kBlock), kazstd_.first(kBlock), kazst2_.first(kBlock)};
  }
  void call(Param& p) {
    host_.run([&] { p.call(); });
  }
  // Stores `session` (new or not); true when acknowledged, and then in the model.
  bool store(const std::string& session, bool new_session, Param* answer = nullptr) {
    Param p = store_request(session, new_session);
    const Session s = stored_by(p);
    call(p);
    if (answer != nullptr) *answer = p;
    if (p.rc() != 0) return false;
    model_[session] = s;
    return true;
  }
  bool get_blocks(const std::string& session) {
    Param p("getkazstd", session);
    call(p);
    const bool ok = p.rc() == 0 && p.number(param::kSecondBlockAddress) != 0;
    if (ok) {
      Bytes& d = model_[session][0];
      bytes::put_le32(d.data(), link::kKazstdAddress.offset, p.number(param::kFirstBlockAddress));
      bytes::put_le32(d.data(), link::kKazst2Address.offset, p.number(param::kSecondBlockAddress));
      d[link::kBlocksSaved.offset] = 'Y';
      std::fill(d.begin() + link::kLength, d.end(), ' ');
    }
    for (auto f : {param::kFirstBlockHandle, param::kSecondBlockHandle})
      if (const std::uint32_t h = p.number(f); h != 0) os::global_free(h);
    return ok;
  }
  // After getkazstd of the same session: the stored link data comes back.
  bool get_link_data(const std::string& session) {
    Param p("getlinkdata", session);
    call(p);
    return bytes::get_le32(p.link(), link::kError.offset) == 0 &&
           bytes::text(p.link(), kVersionMark) == bytes::text(model_[session][0].data(), kVersionMark);
  }
  bool refresh(const std::string& session) {
    Param p("setvortandataLast", session);
    call(p);
    return p.rc() == 0;
  }

  void expect_pair_verifies(const std::string& where) {
    indexed::FileSpec file_spec;
    file_spec.max_record_length = file_spec.min_record_length = static_cast<std::uint32_t>(rec::kLength);
    file_spec.keys = state::state_file_keys();
    std::unique_ptr<indexed::IndexedFile> f;
    indexed::clear_fault();
    const platform::FileStatus s =
        indexed::IndexedFile::open(dir_.data_file().string(), indexed::OpenMode::kInput, file_spec, {}, f);
    ASSERT_TRUE(s.ok()) << where << ": status " << s.first << s.second << ", " << indexed::last_fault();
    const indexed::VerifyReport report = f->verify();
    EXPECT_TRUE(report.ok()) << where << ": " << (report.ok() ? "" : report.problems.front());
    f->close();
  }
  // Exactly the model's sessions, each record with exactly its bytes.
  void expect_model_stored(const std::string& where) {
    const StateFileContents stored = read_state_file(dir_.data_file());
    ASSERT_TRUE(stored.ok) << where;
    EXPECT_EQ(stored.records.size(), 3 * model_.size()) << where;
    const std::array<std::string_view, 3> kinds{rec::kKindLink, rec::kKindKazstd, rec::kKindKazst2};
    for (const auto& [id, s] : model_)
      for (std::size_t k = 0; k < kinds.size(); ++k) {
        const StoredRecord* r = stored.find(id, kinds[k]);
        ASSERT_NE(r, nullptr) << where << ": " << id << kinds[k];
        EXPECT_TRUE(std::equal(s[k].begin(), s[k].end(), r->begin() + static_cast<std::ptrdiff_t>(rec::kData.offset)))
            << where << ": " << id << kinds[k];
      }
  }

  StateDir dir_;
  MovingClock clock_;
  HostThread host_;
  FullDisk disk_;
  CallerBlock kazstd_{kBlock, 'D'};
  CallerBlock kazst2_{kBlock, 'W'};
  std::map<std::string, Session> model_;
  std::uint32_t version_ = 0;
};

TEST_F(FullDiskTest, ExistingSessionsKeepWorkingNewOnesFailWithoutLosingAnything) {
  std::vector<std::string> sessions;
  for (unsigned i = 0; i < kSessions; ++i) {
    sessions.push_back(session_id(i, 'B'));
    ASSERT_TRUE(store(sessions.back(), true)) << i;
  }
  disk_.fill();

  // Every tenth session's requests each open the pair afresh.
  for (unsigned i = 0; i < kSessions; ++i) {
    const std::string& id = sessions[i];
    const bool cold = i % 10 == 0;
    auto maybe_cold = [&] {
      if (cold) indexed::close_pooled_opens();
    };
    const std::string where = "session " + std::to_string(i) + (cold ? " (cold)" : "");
    maybe_cold();
    EXPECT_TRUE(get_blocks(id)) << where << ": getkazstd";
    maybe_cold();
    EXPECT_TRUE(get_link_data(id)) << where << ": getlinkdata";
    maybe_cold();
    EXPECT_TRUE(store(id, false)) << where << ": setvortandata";
    maybe_cold();
    EXPECT_TRUE(refresh(id)) << where << ": setvortandataLast";
    maybe_cold();
    EXPECT_TRUE(get_blocks(id)) << where << ": getkazstd after the store";
  }
  // The disk did refuse: the stores found no room for other slots.
  EXPECT_GT(disk_.refused(), 0);

  for (unsigned i = 0; i < 3; ++i) {
    Param answer;
    EXPECT_FALSE(store(session_id(500 + i, 'N'), true, &answer)) << i;
    EXPECT_EQ(answer.rc(), 8014) << i;
    EXPECT_EQ(answer.status_text(), kSystemError) << i;
  }
  indexed::close_pooled_opens();
  expect_pair_verifies("on the full disk");
  expect_model_stored("on the full disk");

  disk_.make_room();
  for (unsigned i = 0; i < 3; ++i) EXPECT_TRUE(store(session_id(500 + i, 'N'), true)) << i;
  EXPECT_TRUE(store(sessions.front(), false));
  indexed::close_pooled_opens();
  expect_pair_verifies("with room again");
  expect_model_stored("with room again");
}

// --- the room kept for the journal ----------------------------------------------------

#if !defined(_WIN32)
// The bytes the file system holds for a file (its allocated blocks), past
// its end too.
std::uint64_t allocated_bytes(const std::string& path) {
  struct stat sb {};
  return ::stat(path.c_str(), &sb) == 0 ? static_cast<std::uint64_t>(sb.st_blocks) * 512 : 0;
}

std::uint64_t index_end_of(const std::string& index_path) {
  const Bytes node0 = indexed::testing::read_bytes(index_path);
  return node0.size() < 128 ? 0 : bytes::get_be64(node0.data(), 120);
}

// After every way the index file gets its end (a change that moves it, a
// compaction or a rebuild, both of which cut the file there) the file system
// holds room past the end for the nodes a rewrite may take there: 8 nodes
// per key. A file at its logical end with room beyond verifies.
TEST(JournalRoom, IsKeptPastTheIndexEndAfterChangesCompactionAndRebuild) {
  using namespace indexed::testing;
  TempDir dir;
  const std::string dat = dir.file("R.DAT"), idx = dir.file("R.IDX");
  std::unique_ptr<indexed::IndexedFile> f;
  ASSERT_TRUE(indexed::IndexedFile::open(dat, indexed::OpenMode::kUpdate, state_spec(), test_options(), f).ok());
  for (std::uint32_t n = 0; n < 60; ++n) ASSERT_TRUE(f->write(make_record(n)).ok());
  for (std::uint32_t n = 0; n < 60; n += 2) ASSERT_TRUE(f->erase(make_record(n)).ok());
  const std::uint64_t kRoom = 8 * 4 * 1024;
  auto expect_room = [&](const std::string& after) {
    const std::uint64_t end = index_end_of(idx);
    EXPECT_GE(allocated_bytes(idx), end + kRoom) << after << ": index end " << end;
    const indexed::VerifyReport report = f->verify();
    EXPECT_TRUE(report.ok()) << after << ": " << (report.ok() ? "" : report.problems.front());
  };
  expect_room("writes and deletes");

  indexed::CompactResult compacted;
  ASSERT_TRUE(indexed::compact_pair(*f, compacted).ok());
  ASSERT_LT(compacted.index_after, compacted.index_before) << "the compaction cut nothing: no test";
  EXPECT_EQ(file_size(idx), compacted.index_after);
  expect_room("the compaction");

  ASSERT_TRUE(f->rebuild().ok());
  expect_room("the rebuild");
  ASSERT_TRUE(f->close().ok());
}

// A request is one change: on a full disk, right after a compaction has cut
// the index file to its end, the redo log's room (allocated once) takes a
// request that rewrites a session's three records wholly in place (no room
// for other slots), and the request is committed.
TEST(JournalRoom, TakesTheJournalOfARequestThatRewritesThreeRecordsWhollyOnAFullDisk) {
  using namespace indexed::testing;
  TempDir dir;
  FullDisk disk;  // records the room allocated from the start
  const std::string dat = dir.file("Q.DAT");
  indexed::OpenOptions options = test_options();
  options.request_transaction = true;
  std::unique_ptr<indexed::IndexedFile> f;
  ASSERT_TRUE(indexed::IndexedFile::open(dat, indexed::OpenMode::kUpdate, state_spec(), options, f).ok());
  for (std::uint32_t n = 0; n < 30; ++n) ASSERT_TRUE(f->write(make_record(n)).ok());
  ASSERT_TRUE(f->close().ok());
  ASSERT_TRUE(indexed::IndexedFile::open(dat, indexed::OpenMode::kUpdate, state_spec(), options, f).ok());
  indexed::CompactResult compacted;
  ASSERT_TRUE(indexed::compact_pair(*f, compacted).ok());
  // A body wholly unlike the stored one: no rewrite in place of a few runs.
  auto rewritten = [](std::uint32_t n) {
    std::vector<std::uint8_t> r = make_record(n, 1);
    for (std::size_t i = 200; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>('a' + (i * 7 + n) % 26);
    return r;
  };
  disk.fill();
  for (std::uint32_t n = 3; n < 6; ++n) ASSERT_TRUE(f->rewrite(rewritten(n)).ok()) << n;
  const platform::FileStatus committed = f->close();
  EXPECT_TRUE(committed.ok()) << committed.first << committed.second << ": " << indexed::last_fault();
  disk.make_room();
  ASSERT_TRUE(indexed::IndexedFile::open(dat, indexed::OpenMode::kInput, state_spec(), test_options(), f).ok());
  for (std::uint32_t n = 0; n < 30; ++n) {
    std::vector<std::uint8_t> r = make_record(n);
    ASSERT_TRUE(f->read(0, r).ok()) << n;
    EXPECT_TRUE(r == (n >= 3 && n < 6 ? rewritten(n) : make_record(n))) << n;
  }
  const indexed::VerifyReport report = f->verify();
  EXPECT_TRUE(report.ok()) << (report.ok() ? "" : report.problems.front());
  ASSERT_TRUE(f->close().ok());
}
#endif

}  // namespace
}  // namespace kestrilo::testing
