// Errors of the operating system are "30" with the system's own text and the
// place, never damage (9/041); a file that ends early is damage, not an error
// of the system.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "platform/file_handler.h"
#include "platform/indexed/format/fault.h"
#include "platform/indexed/file/test_pair.h"
#include "platform/indexed/sharing/write_ahead_log.h"
#include "platform/fcd/key_definition.h"
#include "tests/support/state_fcd.h"

namespace kestrilo::indexed {
namespace {

using namespace testing;
namespace st = platform::st;
using Bytes = std::vector<std::uint8_t>;

// Records 0 to 39 are written in order, so record n lies in slot n, and any higher number, such as
// 45, is sure to be absent.
constexpr std::uint32_t kRecords = 40;

// Fails the reads (or writes) of one file from a given offset on, as a
// failing disk would: the file layer's fault seam.
struct Failing {
  // The fault hook is a plain function without a context argument, so what it needs to know is
  // kept in static members.
  static inline std::atomic<bool> armed{false};
  static inline os::FileIdentity target;
  static inline std::uint64_t from = 0;

  // Returns 0 to let the access through, or the error to inject. Only the starting offset counts:
  // an access that begins below the limit passes even if it reaches beyond it. Files are compared
  // by identity, so it does not matter which handle or path the engine uses.
  static int hit(const os::File& file, std::uint64_t offset, std::size_t) {
    if (!armed.load() || offset < from) return 0;
    os::FileIdentity id;
    return file.identity(id) == os::IoResult::kOk && id == target ? os::kDeviceIoError : 0;
  }
};

class IoErrorTest : public ::testing::Test {
 public:
  // Builds and closes a sound pair first, then learns the host's wording by making one read fail
  // on purpose. The tests compare with that text instead of a fixed string, since it differs
  // between systems.
  void SetUp() override {
    std::unique_ptr<IndexedFile> f;
    ASSERT_EQ(IndexedFile::open(dat, OpenMode::kUpdate, state_spec(), test_options(), f), st::kSuccess);
    for (std::uint32_t n = 0; n < kRecords; ++n) ASSERT_EQ(f->write(make_record(n)), st::kSuccess);
    ASSERT_EQ(f->close(), st::kSuccess);
    // The text the host gives for the error injected.
    os::set_io_faults({&Failing::hit, nullptr});
    // Offset 0 makes even the first byte fail. The open just below still succeeds, because only
    // reads are hooked.
    arm(dat, 0);
    os::File probe;
    ASSERT_EQ(os::File::open(dat.c_str(), os::OpenMode::kReadOnly, probe), os::IoResult::kOk);
    std::uint8_t byte = 0;
    ASSERT_EQ(probe.read_at(0, &byte, 1), os::IoResult::kError);
    // Taken right after the failed read, before another call can replace the system's last error.
    os_text = os::last_error_text();
    ASSERT_FALSE(os_text.empty());
    disarm();
  }
  // The hooks are removed as well as disarmed, so that later tests do their input and output
  // without them.
  void TearDown() override {
    disarm();
    os::set_io_faults({});
  }
  // The switch is set last, once target and offset are in place. If the identity cannot be found,
  // the assertion leaves this function with the fault still off.
  static void arm(const std::string& path, std::uint64_t from) {
    ASSERT_EQ(os::identity_of_path(path.c_str(), Failing::target), os::IoResult::kOk);
    Failing::from = from;
    Failing::armed = true;
  }
  static void disarm() { Failing::armed = false; }
  FileStatus open(std::unique_ptr<IndexedFile>& f) {
    return IndexedFile::open(dat, OpenMode::kUpdate, state_spec(), test_options(), f);
  }

  TempDir dir;
  std::string dat = dir.file("E.DAT");
  std::string idx = dir.file("E.IDX");
  std::string os_text;
};

TEST_F(IoErrorTest, FailedReadsGive30WithTheSystemsTextAndThePlace) {
  // Slot 0 lies at 128; each case's first failing read is the one named.
  const std::uint64_t slot5 = 128 + 5 * 25128;
  // The record just before record 5 in prime-key order, whose key bytes a
  // start at record 5 reads to check the entry before its place.
  std::uint32_t before5 = kRecords;
  for (std::uint32_t n = 0; n < kRecords; ++n)
    if (key_of(0, make_record(n)) < key_of(0, make_record(5)) &&
        (before5 == kRecords || key_of(0, make_record(n)) > key_of(0, make_record(before5))))
      before5 = n;
  ASSERT_LT(before5, kRecords);
  const std::uint64_t slot_before5 = 128 + before5 * 25128;
  const struct {
    const char* what;
    bool open_first;  // the operation runs on a pair opened before the fault
    const std::string* file;
    std::uint64_t from;
    std::function<FileStatus(std::unique_ptr<IndexedFile>&, IoErrorTest&)> run;
    std::string reason;
  } cases[] = {
      {"open, data file header", false, &dat, 0, [](auto& f, IoErrorTest& t) { return t.open(f); },
       "read of E.DAT at offset 0: "},
      {"open, node 1", false, &idx, 1024, [](auto& f, IoErrorTest& t) { return t.open(f); },
       "read of E.IDX at offset 1024: "},
      {"keyed read, a tree node", true, &idx, 2048,
       [](auto& f, IoErrorTest&) {
         Bytes r = make_record(5);
         return f->read(0, r);
       },
       "read of E.IDX at offset 2048: "},
      {"keyed read, the record", true, &dat, 128,
       [](auto& f, IoErrorTest&) {
         Bytes r = make_record(5);
         return f->read(0, r);
       },
       "read of E.DAT at offset " + std::to_string(slot5) + ": "},
      {"start, the record before its place", true, &dat, 128,
       [](auto& f, IoErrorTest&) { return f->start(0, StartMode::kNotLess, make_record(5), 0); },
       "read of E.DAT at offset " + std::to_string(slot_before5) + ": "},
      {"read next, the record", true, &dat, 128,
       [](auto& f, IoErrorTest& t) {
         // The start reads the key bytes of the record before its place.
         Bytes r = make_record(5);
         t.disarm();
         if (FileStatus s = f->start(0, StartMode::kNotLess, r, 0); !s.ok()) return s;
         t.arm(t.dat, 128);
         return f->read_next(r);
       },
       "read of E.DAT at offset " + std::to_string(slot5) + ": "},
      {"rewrite, the live record", true, &dat, 128,
       [](auto& f, IoErrorTest&) { return f->rewrite(make_record(5, 1)); },
       "read of E.DAT at offset " + std::to_string(slot5) + ": "},
  };
  for (const auto& c : cases) {
    std::unique_ptr<IndexedFile> f;
    if (c.open_first) {
      ASSERT_EQ(open(f), st::kSuccess) << c.what;
    }
    clear_fault();
    arm(*c.file, c.from);
    const FileStatus s = c.run(f, *this);
    disarm();
    EXPECT_EQ(s, st::kIoError) << c.what << ": " << last_fault();
    EXPECT_EQ(last_fault(), c.reason + os_text) << c.what;
    f.reset();
    // The pair itself is sound.
    ASSERT_EQ(open(f), st::kSuccess) << c.what;
    EXPECT_TRUE(f->verify().ok()) << c.what;
  }
}

// A start that fails leaves no position: a read next after it fails too,
// rather than deliver whatever record followed the earlier position.
TEST_F(IoErrorTest, ReadNextAfterAFailedStartDeliversNothing) {
  std::unique_ptr<IndexedFile> f;
  ASSERT_EQ(open(f), st::kSuccess);
  Bytes r = make_record(0);
  ASSERT_EQ(f->start(0, StartMode::kNotLess, r, 0), st::kSuccess);  // positioned on the first record
  f.reset();
  ASSERT_EQ(open(f), st::kSuccess);
  // The open has already read what it needs, so the start is the first call to meet the fault.
  arm(idx, 2048);
  r = make_record(5);
  EXPECT_EQ(f->start(0, StartMode::kNotLess, r, 0), st::kIoError);
  disarm();
  // A copy of the caller's buffer, to show that neither failing read writes into it.
  const Bytes before = r;
  EXPECT_EQ(f->read_next(r), st::kNoValidNext);
  EXPECT_EQ(f->read_previous(r), st::kNoValidNext);
  EXPECT_EQ(r, before);  // no record delivered
  // The buffer still holds the key of record 5, so the same start, now without the fault, leads to
  // that record.
  ASSERT_EQ(f->start(0, StartMode::kNotLess, r, 0), st::kSuccess);  // a new start positions again
  EXPECT_EQ(f->read_next(r), st::kSuccess);
  EXPECT_EQ(r, make_record(5));
}

// A write of the log that fails: the change never happened. A write in
// place that fails, where the bytes it wrote over cannot be put back either
// (every write of the data file fails): the change stands in the log, whole,
// and the next operation finishes it. Either way "30", and a whole pair.
TEST_F(IoErrorTest, AFailedWriteOfAChangeGives30AndLeavesThePairAsItWasOrWhollyChanged) {
  struct Case {
    const char* what;
    bool in_place;
  };
  for (const Case c : {Case{"the log's write fails", false}, Case{"every write of the data file fails", true}}) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<IndexedFile> f;
    ASSERT_EQ(open(f), st::kSuccess);
    Bytes r = make_record(7);
    ASSERT_EQ(f->read(0, r), st::kSuccess);
    const Bytes was = r;
    Bytes next = make_record(7, c.in_place ? 2 : 1);
    os::set_io_faults({nullptr, &Failing::hit});
    clear_fault();
    if (c.in_place) {
      arm(dat, 128);
    } else {
      arm(log_path_for(dat), 0);
    }
    const FileStatus s = f->rewrite(next);
    disarm();
    EXPECT_EQ(s, st::kIoError);
    const std::string file = c.in_place ? "E.DAT" : ".E.WAL";
    EXPECT_NE(last_fault().find("write of " + file + " at offset "), std::string_view::npos) << last_fault();
    EXPECT_NE(last_fault().find(os_text), std::string_view::npos) << last_fault();
    r = make_record(7);
    ASSERT_EQ(f->read(0, r), st::kSuccess);
    EXPECT_EQ(r, c.in_place ? next : was);
    EXPECT_TRUE(f->verify().ok());
  }
}

TEST_F(IoErrorTest, AFailedReadWhileCheckingAPairLeftOpenGives30) {
  // The count is big-endian, so these two bytes make it 1. The pair must be closed at this point,
  // as it is after SetUp.
  write_bytes(idx, 6, {0, 1});  // integrity count: a user ended without closing
  std::unique_ptr<IndexedFile> f;
  clear_fault();
  arm(idx, 2048);  // the headers read, the trees not
  const FileStatus s = open(f);
  disarm();
  EXPECT_EQ(s, st::kIoError) << last_fault();
  // Offset 2048 is node 2, with nodes of 1024 bytes.
  EXPECT_EQ(last_fault(), "check of a pair left open: node 2: read failed: " + os_text);
  // The failed check must not mark or change the pair: the next open succeeds.
  ASSERT_EQ(open(f), st::kSuccess);
  EXPECT_TRUE(f->verify().ok());
}

TEST_F(IoErrorTest, AFileCutShortIsDamageNotAnErrorOfTheSystem) {
  std::unique_ptr<IndexedFile> f;
  ASSERT_EQ(open(f), st::kSuccess);
  // Cut while open, so that the read meets the short file and not the open. The new size of 251508
  // leaves slots 0 to 9 whole and 100 bytes of slot 10; slot 12 would begin at 301664, beyond the
  // end.
  std::filesystem::resize_file(dat, 128 + 10 * 25128 + 100);
  clear_fault();
  Bytes r = make_record(12);
  EXPECT_EQ(f->read(0, r), st::kCorruptIndex);
  EXPECT_EQ(last_fault(), "read of E.DAT at offset " + std::to_string(128 + 12 * 25128) +
                              ": the file ends first (truncated)");
}

// Through the file handler: the reason of the thread's last failed call,
// cleared by the next call.
TEST_F(IoErrorTest, TheHandlerKeepsTheReasonOfTheLastFailedCall) {
  if (const char* pg = std::getenv("KESTRILO_POSTGRES"); pg != nullptr && *pg != '\0')
    GTEST_SKIP() << "the file pair's handler only: the indexed organisation is PostgreSQL";
  kestrilo::testing::StateFcd state(dat, platform::build_key_definition_block(state_keys()));
  platform::Fcd& fcd = state.fcd();
  std::vector<std::uint8_t>& area = state.area();
  auto call = [&](platform::OpCode op) {
    platform::call_file_handler(op, fcd);
    return fcd.file_status();
  };
  ASSERT_EQ(call(platform::op::kOpenInputOutput), st::kSuccess);
  EXPECT_EQ(platform::last_failure_reason(), "");

  const Bytes r = make_record(3);
  std::memcpy(area.data(), r.data(), r.size());
  arm(dat, 128);
  EXPECT_EQ(call(platform::op::kReadKeyed), st::kIoError);
  disarm();
  const std::string why(platform::last_failure_reason());
  EXPECT_EQ(why, "read of E.DAT at offset " + std::to_string(128 + 3 * 25128) + ": " + os_text);
  EXPECT_LT(why.size(), 190u);

  std::memcpy(area.data(), make_record(kRecords + 5).data(), kStateRecord);
  EXPECT_EQ(call(platform::op::kReadKeyed), st::kNotFound);
  EXPECT_EQ(platform::last_failure_reason(), "") << "a call that fails otherwise leaves no reason";

  // Damage: a slot's header made that of another record type.
  write_bytes(dat, 128 + 4 * 25128, {0x50});
  std::memcpy(area.data(), make_record(4).data(), kStateRecord);
  EXPECT_EQ(call(platform::op::kReadKeyed), st::kCorruptIndex);
  EXPECT_EQ(platform::last_failure_reason(), "slot 4: reached as a live record, but its header has type 5 and length 25123");
  EXPECT_EQ(call(platform::op::kClose), st::kSuccess);
  EXPECT_EQ(platform::last_failure_reason(), "");
}

}  // namespace
}  // namespace kestrilo::indexed
