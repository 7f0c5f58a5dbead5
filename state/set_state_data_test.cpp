// setvortandata driven through KESTRILO32 against a real state file pair:
// the parameter record is checked byte for byte after each outcome, the
// stored records through the file handler.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/indexed/file/indexed_file.h"
#include "tests/support/set_state_support.h"

namespace kestrilo::testing::set {
namespace {

using platform::FileStatus;
using platform::status;
using platform::status9;
namespace op = platform::op;

// The 36-byte session id most tests save under. session_id(2) stands for a different session, for
// a test that needs a second one in the file.
const std::string kSession = session_id(1);

// Shapes an address as trace_addresses writes it, in nine digits. The text of an unreadable block
// uses ten digits instead, so this helper does not fit those messages.
std::string nine(std::uint32_t v) {
  const auto d = nine_digits(v);
  return std::string(d.data(), d.size());
}

// The 65 key bytes of a default session's LINK record, as a trace shows them.
std::string link_key(const std::string& session, const Header& h = {}) {
  // The session's 36 bytes and the 6 of the kind put the class at byte 42. RecordStepFailure cuts
  // at that position to compare a key without its kind.
  std::string key = session + "LINK  ";
  key += h.cls;
  key += h.owner;
  // The owner field runs from byte 43 to byte 62. A seven-character owner ends at length 50, and
  // the resize adds 13 spaces so that the owner type lands at byte 63 and the digit at 64, the
  // last of 65.
  key.resize(63, ' ');
  key += h.owner_type;
  key += h.owner_digit;
  return key;
}

// Adds to the shared fixture what a stored session should look like. The expected block data is
// taken from the caller's own blocks at the time of the check, so a test that changes a block must
// do so before it sends the request.
class SetStateData : public SetStateTest {
 protected:
  // Holds for a request that passes the full block length. KazstdLength builds its own expectation
  // for shorter and longer ones.
  std::vector<std::uint8_t> kazstd_stored() const { return kazstd_.first(kBlock); }
  std::vector<std::uint8_t> kazst2_stored() const { return kazst2_.first(kBlock); }

  // What the LINK record stores: the data area as passed, "L " cleared.
  static std::vector<std::uint8_t> link_stored(const std::vector<std::uint8_t>& before) {
    // Cut from the parameter record as it was before the call, because the call itself changes
    // LINK-MESSAGE in the caller's area.
    std::vector<std::uint8_t> area(before.begin() + static_cast<std::ptrdiff_t>(param::kDataArea.offset),
                                   before.begin() + static_cast<std::ptrdiff_t>(param::kDataArea.end()));
    // The request marker is an 'L' followed by a space, so blanking the first byte is enough to
    // match what take_new_session_request leaves. Messages used by these tests for ordinary saves
    // begin with other letters and stay as they are.
    if (area[link::kMessage.offset] == 'L') area[link::kMessage.offset] = ' ';
    return area;
  }

  // Checks a session's three records together: their data, their shared key bytes and their
  // stamps. The creation date is a parameter because a rewrite keeps the old one while the update
  // stamps move on.
  void expect_session(const StateFileContents& c, const std::string& session, const std::vector<std::uint8_t>& before,
                      const Header& h, std::string_view created_date) {
    const StoredRecord* l = c.find(session, rec::kKindLink);
    const StoredRecord* d = c.find(session, rec::kKindKazstd);
    const StoredRecord* t = c.find(session, rec::kKindKazst2);
    // A fatal assertion leaves this helper but not the test that called it. A caller that goes on
    // to use the records has to wrap the call in ASSERT_NO_FATAL_FAILURE, as the first test does.
    ASSERT_TRUE(l && d && t);
    EXPECT_EQ(first_difference(data_of(*l), link_stored(before)), -1);
    EXPECT_EQ(first_difference(data_of(*d), kazstd_stored()), -1);
    EXPECT_EQ(first_difference(data_of(*t), kazst2_stored()), -1);
    for (const StoredRecord* r : {l, d, t}) {
      // Comparing with the LINK record's header shows that the block records were written under
      // its key. The checks that follow then tie that common header to the expected values.
      EXPECT_EQ(text_of(*r, rec::kHeader), text_of(*l, rec::kHeader));
      EXPECT_EQ(text_of(*r, rec::kClass)[0], h.cls);
      EXPECT_EQ(trimmed(text_of(*r, rec::kOwner)), h.owner);
      EXPECT_EQ(text_of(*r, rec::kOwnerType)[0], h.owner_type);
      EXPECT_EQ(text_of(*r, rec::kOwnerDigit)[0], h.owner_digit);
      // These stamps fit saves made at the test clock's starting time. The test that moves the
      // clock compares its stamps itself.
      EXPECT_EQ(text_of(*r, rec::kUpdatedDate), kNowDate);
      EXPECT_EQ(text_of(*r, rec::kUpdatedTime), kNowTime);
      EXPECT_EQ(text_of(*r, rec::kCreatedDate), created_date);
    }
  }

  static std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
};

TEST_F(SetStateData, NewSessionWritesItsThreeRecordsAndClearsTheRequest) {
  Param p = request(kSession, LinkArea().new_session());
  const auto before = send(p);

  // The last argument is true where the status text field takes the start of LINK-MESSAGE. Here it
  // does, because the request ends with KAZST2 written and not rewritten.
  expect_record(p, expected_record(before, 0, "", true));
  // The caller's message began with "L ", which the request blanks before the copy. The first 20
  // characters are therefore two spaces, "new session" and padding.
  EXPECT_EQ(p.status_text(), "  new session       ");
  const StateFileContents c = stored();
  ASSERT_EQ(c.records.size(), 3u);
  ASSERT_NO_FATAL_FAILURE(expect_session(c, kSession, before, Header{}, kNowDate));
  const StoredRecord* link_record = c.find(kSession, rec::kKindLink);
  ASSERT_NE(link_record, nullptr);
  EXPECT_EQ(text_of(*link_record, rec::kCreatedTime), kNowTime);

  const std::vector<std::string> m = trace_.messages();
  // Two address lines, four lines for taking the blocks, one for the open, three for the reads and
  // one for the exit make 11. The purge and the session rules add no line of their own here.
  ASSERT_EQ(m.size(), 11u);
  EXPECT_EQ(m[0], "kazstd: " + nine(kazstd_.address()));
  EXPECT_EQ(m[1], "kazst2: " + nine(kazst2_.address()));
  EXPECT_EQ(m[2], "kazstd: Move KAZSTD mem - prior");
  // The code passes this text with a trailing space. The recorded messages come without it, so the
  // expected texts must not carry one.
  EXPECT_EQ(m[3], "kazstd: Move KAZSTD mem - done");
  EXPECT_EQ(m[4], "kazst2: Move KAZST2 mem - prior");
  EXPECT_EQ(m[5], "kazst2: Move KAZST2 mem - done");
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. The rest of the line holds the file's name, which depends on the test directory.
  EXPECT_EQ(m[6].rfind("open  : 00 ", 0), 0u) << m[6];
  EXPECT_NE(m[6].find("KESTRILO.DAT"), std::string::npos) << m[6];
  // Status 23 means the record was not found. It sends store_record to its write branch, so three
  // of these lines go with three new records.
  EXPECT_EQ(m[7], "read1 : 23 'LINK  '");
  EXPECT_EQ(m[8], "read2 : 23 'KAZSTD'");
  EXPECT_EQ(m[9], "read3 : 23 'KAZST2'");
  EXPECT_EQ(m[10], "Exit  : SET-VORTAN-DATA");
}

TEST_F(SetStateData, LaterSaveRewritesAllThreeAndKeepsCreationAndStatusText) {
  Param first = request(kSession, LinkArea().new_session());
  call(first);
  // Nine o'clock on 16 March gives the stamps "20240316" and "09000000". Moving the clock is what
  // lets the test tell update stamps from creation stamps.
  clock_.set({{2024, 3, 16, 9, 0, 0, 0}});
  // One changed byte in each block makes the second save's data differ from the first's, so a
  // block record left as it was would fail the comparison below.
  kazstd_.data()[100] = '!';
  kazst2_.data()[200] = '?';
  // Drops the first save's lines, so that the positions counted below belong to the second
  // request.
  trace_.clear();

  Param p = request(kSession, LinkArea().message("second save"));
  const auto before = send(p);

  // False here: rewriting KAZST2 as the last step ends the request without copying LINK-MESSAGE,
  // and the caller's own status text must survive.
  expect_record(p, expected_record(before, 0, "", false));
  EXPECT_EQ(p.status_text(), "status text in      ");
  const StateFileContents c = stored();
  ASSERT_EQ(c.records.size(), 3u);
  for (const auto& [key, r] : c.records) {
    EXPECT_EQ(text_of(r, rec::kCreatedDate), kNowDate);
    EXPECT_EQ(text_of(r, rec::kCreatedTime), kNowTime);
    EXPECT_EQ(text_of(r, rec::kUpdatedDate), "20240316");
    EXPECT_EQ(text_of(r, rec::kUpdatedTime), "09000000");
  }
  const StoredRecord* l = c.find(kSession, rec::kKindLink);
  const StoredRecord* d = c.find(kSession, rec::kKindKazstd);
  const StoredRecord* t = c.find(kSession, rec::kKindKazst2);
  ASSERT_TRUE(l && d && t);
  EXPECT_EQ(first_difference(data_of(*l), link_stored(before)), -1);
  EXPECT_EQ(first_difference(data_of(*d), kazstd_stored()), -1);
  EXPECT_EQ(first_difference(data_of(*t), kazst2_stored()), -1);
  const auto m = trace_.messages();
  // Skips the seven lines before the first read: two addresses, four for the blocks and one for
  // the open.
  EXPECT_EQ(std::vector<std::string>(m.begin() + 7, m.end()),
            (std::vector<std::string>{"read1 : 00 'LINK  '", "read2 : 00 'KAZSTD'", "read3 : 00 'KAZST2'",
                                      "Exit  : SET-VORTAN-DATA"}));
}

TEST_F(SetStateData, NewSessionRequestForAStoredSessionPurgesAndRewritesWithoutRules) {
  // A limit of 0 would refuse any new session of class 'A'; the rules do
  // not run because no LINK record is written.
  store(session_records(kSession, Header{}));
  // A session with old stamps, there for the purge to remove. Its disappearance below proves that
  // the purge ran although the requested session already existed.
  store(session_records(session_id(2), Header{.owner = "OTHER"}, {"20240301", "10000000"}));
  Param p = request(kSession, LinkArea().new_session().limit("000000000"));
  const auto before = send(p);

  expect_record(p, expected_record(before, 0, "", false));
  const StateFileContents c = stored();
  ASSERT_EQ(kinds_of(c, kSession), (std::vector<std::string>{"KAZST2", "KAZSTD", "LINK  "}));
  EXPECT_TRUE(kinds_of(c, session_id(2)).empty());
  const StoredRecord* link_record = c.find(kSession, rec::kKindLink);
  ASSERT_NE(link_record, nullptr);
  // The stored creation date survives, so the LINK record was rewritten in place. Had the purge
  // removed it first, the request would have written it anew with the present date.
  EXPECT_EQ(text_of(*link_record, rec::kCreatedDate), "20240101");
  // The count of this operation is the test's sign that the session rules were skipped. The purge
  // did run, so it must manage without this operation for the check to hold.
  EXPECT_EQ(handler_.count(op::kStartNotLess), 0);
}

TEST_F(SetStateData, FirstSaveWithoutNewSessionRequestWritesNothing) {
  Param p = request(kSession, LinkArea().message("no request"));
  const auto before = send(p);

  // Without the new-session marker, store_record may not write a missing LINK record. It reports
  // the write error 8014 with the read's status 23, and the two block records are never reached.
  expect_record(p, expected_record(before, 8014, "23", true));
  // The status text replaces the whole message: 2 characters and 998 spaces fill the 1000 bytes,
  // and nothing of "no request" remains.
  EXPECT_EQ(p.link_text(link::kMessage), "23" + std::string(998, ' '));
  EXPECT_EQ(p.status_text(), "23" + std::string(18, ' '));
  const StateFileContents c = stored();
  EXPECT_TRUE(c.ok);
  EXPECT_TRUE(c.records.empty());
  const auto lines = trace_.lines();
  ASSERT_GE(lines.size(), 2u);
  // The exit line comes last, so the failure is the line before it. It says "write1" although no
  // write was tried, because a refused write shares the text of a failed one.
  EXPECT_EQ(lines[lines.size() - 2].message, "Unable to write1: 23");
  EXPECT_EQ(lines[lines.size() - 2].detail, link_key(kSession));
}

// --- the KAZSTD length ----------------------------------------------------------------

struct LengthCase {
  const char* name;
  std::uint32_t length;
  // An address of 0 is acceptable only together with a length of 0, when nothing is read from it.
  bool zero_address;
  std::size_t copied;  // bytes of the block stored, spaces after
};

class KazstdLength : public SetStateData, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(KazstdLength, StoresTheBlockCutOrPaddedToItsLength) {
  const LengthCase& c = GetParam();
  LinkArea link = LinkArea().new_session();
  Param p = request(kSession, link);
  // Patched into the finished parameter record, so that these values replace the ones request()
  // has set up.
  bytes::put_le32(p.link(), link::kKazstdLength.offset, c.length);
  if (c.zero_address) bytes::put_le32(p.link(), link::kKazstdAddress.offset, 0);
  const auto before = send(p);

  expect_record(p, expected_record(before, 0, "", true));
  // The expectation follows the same two steps as the code: take the first bytes, then fill with
  // spaces. A length of 100 leaves 100 bytes of the block and 24900 spaces.
  std::vector<std::uint8_t> want = kazstd_.first(c.copied);
  want.resize(kBlock, ' ');
  const auto contents = stored();
  const StoredRecord* d = contents.find(kSession, rec::kKindKazstd);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(first_difference(data_of(*d), want), -1);
}

// Length 0 must give a record of 25000 spaces, with or without an address. Length 30000 is lowered
// to 25000 before the read, so it stores the same as the full length.
INSTANTIATE_TEST_SUITE_P(Lengths, KazstdLength,
                         ::testing::Values(LengthCase{"Zero", 0, false, 0}, LengthCase{"ZeroAtAddressZero", 0, true, 0},
                                           LengthCase{"Short", 100, false, 100},
                                           LengthCase{"Full", 25000, false, 25000},
                                           LengthCase{"LongerIsCut", 30000, false, 25000}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// --- the caller's memory ----------------------------------------------------------------

struct MemoryCase {
  const char* name;
  // Chooses which block's link data the test spoils. The other block stays readable, so the
  // failure can come from one side only.
  bool kazstd_unreadable;
  std::uint32_t kazstd_address;  // used when kazstd_unreadable
  std::uint32_t kazstd_length;
  std::uint32_t kazst2_address;  // used when !kazstd_unreadable
  // The complete text expected in LINK-MESSAGE. Its first six characters are the block's name,
  // which the test reuses to build the trace line.
  std::string message;
};

class CallerMemory : public SetStateData, public ::testing::WithParamInterface<MemoryCase> {};

TEST_P(CallerMemory, UnreadableBlockEndsTheRequestBeforeTheOpen) {
  const MemoryCase& c = GetParam();
  Param p = request(kSession, LinkArea().new_session());
  if (c.kazstd_unreadable) {
    bytes::put_le32(p.link(), link::kKazstdAddress.offset, c.kazstd_address);
    bytes::put_le32(p.link(), link::kKazstdLength.offset, c.kazstd_length);
  } else {
    bytes::put_le32(p.link(), link::kKazst2Address.offset, c.kazst2_address);
  }
  const auto before = send(p);

  expect_record(p, expected_record(before, 8020, c.message, true));
  // The status text field is 20 characters wide, which is just enough for the block's name and
  // "not readable:". The address and length can be read in LINK-MESSAGE alone.
  EXPECT_EQ(p.status_text(), c.message.substr(0, 20));
  // Both blocks are checked before the open, so a bad address must leave no trace on disk, not
  // even an empty state file.
  EXPECT_EQ(handler_.count(op::kOpenInputOutput), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_.data_file()));
  const auto m = trace_.messages();
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(m[m.size() - 2], "Unable to read " + c.message.substr(0, 6) + " mem: " + c.message);
  EXPECT_EQ(m.back(), "Exit  : SET-VORTAN-DATA");
}

// The text reports the length as passed: 70000 appears in full although at most 25000 bytes would
// be read. KAZST2 has no length of its own and reports 25000. The case at address 0 needs a length
// of at least 1, since length 0 there is accepted.
INSTANTIATE_TEST_SUITE_P(
    Blocks, CallerMemory,
    ::testing::Values(
        MemoryCase{"KazstdAddressZero", true, 0, 1, 0, "KAZSTD not readable: address 0000000000 length 0000000001"},
        MemoryCase{"KazstdUnmapped", true, kUnreadableAddress, 25000, 0,
                   "KAZSTD not readable: address 0000000016 length 0000025000"},
        MemoryCase{"KazstdUnmappedLongLength", true, kUnreadableAddress, 70000, 0,
                   "KAZSTD not readable: address 0000000016 length 0000070000"},
        // Every digit of a 32-bit address shows, not its low nine.
        MemoryCase{"KazstdAddressAboveNineDigits", true, 4294967280u, 25000, 0,
                   "KAZSTD not readable: address 4294967280 length 0000025000"},
        MemoryCase{"Kazst2AddressZero", false, 0, 0, 0, "KAZST2 not readable: address 0000000000 length 0000025000"},
        MemoryCase{"Kazst2Unmapped", false, 0, 0, kUnreadableAddress,
                   "KAZST2 not readable: address 0000000016 length 0000025000"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The two blocks are read together: when neither can be read, the first
// is the one reported, as when they are read one after the other.
TEST_F(SetStateData, WhenNeitherBlockIsReadableKazstdIsTheOneReported) {
  Param p = request(kSession, LinkArea().new_session());
  bytes::put_le32(p.link(), link::kKazstdAddress.offset, kUnreadableAddress);
  bytes::put_le32(p.link(), link::kKazstdLength.offset, 25000);
  bytes::put_le32(p.link(), link::kKazst2Address.offset, kUnreadableAddress);
  call(p);
  EXPECT_EQ(p.rc(), 8020);
  // take_kazstd runs first and ends the request, so take_kazst2 never gets to replace the message
  // with its own.
  EXPECT_EQ(p.status_text(), "KAZSTD not readable:");
  EXPECT_FALSE(std::filesystem::exists(dir_.data_file()));
}

TEST_F(SetStateData, KazstdRunningPastTheCallersBlockIsRefusedToo) {
  GuardedPage guarded;
  // The link data holds 32-bit addresses, so the guarded page has to lie low enough to be named in
  // it. Where the host cannot map one there, the case cannot be built.
  if (!guarded.available()) GTEST_SKIP() << "no low mapping on this host";
  Param p = request(kSession, LinkArea().new_session());
  // Only 100 bytes are readable from this address, while 25000 are asked for. A block that can be
  // read in part must be refused like one that cannot be read at all.
  bytes::put_le32(p.link(), link::kKazstdAddress.offset, guarded.address_before_end(100));
  bytes::put_le32(p.link(), link::kKazstdLength.offset, 25000);
  call(p);
  EXPECT_EQ(p.rc(), 8020);
  EXPECT_EQ(p.status_text(), "KAZSTD not readable:");
  EXPECT_FALSE(std::filesystem::exists(dir_.data_file()));
}

#if !defined(_WIN32)
// Blocks of the library's own allocator that cannot be read whole: one
// shorter than the length read, whose slot still holds an earlier block's
// bytes; a released one; one whose third page its owner made unreadable.
enum class OwnBlock { kShort, kReleased, kThirdPageUnreadable };

struct OwnBlockCase {
  const char* name;
  OwnBlock kind;
  bool as_kazstd;  // else as KAZST2
};

// Builds a faulty block of the library's allocator for one test and undoes it in the destructor,
// which also runs when an assertion or a skip ends the test early.
class OwnBlockCaller : public SetStateData, public ::testing::WithParamInterface<OwnBlockCase> {
 protected:
  // The block's address; `handle_` names it while it is live.
  std::uint32_t make_block(OwnBlock kind) {
    const std::uint32_t earlier = os::global_alloc(0, kBlock);
    const std::uint32_t address = os::global_lock(earlier);
    // Fills the slot with recognisable bytes. After a release and a shorter allocation they can
    // still lie behind the new block's 100 bytes, where a plain copy would pick them up.
    std::memset(os::address_pointer(address), 'S', kBlock);
    if (kind == OwnBlock::kReleased) {
      os::global_free(earlier);
      // The address is handed out although its block is gone, and handle_ stays 0 so that the
      // destructor does not free it a second time.
      return address;
    }
    if (kind == OwnBlock::kShort) {
      os::global_free(earlier);
      // Relies on the allocator giving this thread its last released slot again. The new block
      // then sits where the 25000-byte one was.
      handle_ = os::global_alloc(0, 100);  // the same thread's last released slot
      return os::global_lock(handle_);
    }
    handle_ = earlier;
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // With pages of 4096 bytes this is offset 8192, well inside the 25000 bytes. The block's
    // beginning stays readable, so checking the first page alone would not reveal the fault.
    guarded_ = static_cast<std::uint8_t*>(os::address_pointer(address)) + 2 * page_;
    // A null guarded_ records that the protection did not take effect. The test then skips, and
    // the destructor has nothing to restore.
    if (mprotect(guarded_, page_, PROT_NONE) != 0) guarded_ = nullptr;
    return address;
  }
  ~OwnBlockCaller() override {
    // Access comes back before the block is freed, because the allocator may touch the page or
    // give the slot to someone else.
    if (guarded_ != nullptr) mprotect(guarded_, page_, PROT_READ | PROT_WRITE);
    if (handle_ != 0) os::global_free(handle_);
  }

  std::uint32_t handle_ = 0;
  std::uint8_t* guarded_ = nullptr;
  std::size_t page_ = 0;
};

TEST_P(OwnBlockCaller, IsRefusedAsUnreadableAndNothingIsStored) {
  const OwnBlockCase& c = GetParam();
  const std::uint32_t address = make_block(c.kind);
  if (c.kind == OwnBlock::kShort) {
    // Without a live block the short case would test some other address than the one intended.
    ASSERT_NE(handle_, 0u);
  }
  if (c.kind == OwnBlock::kThirdPageUnreadable && guarded_ == nullptr) GTEST_SKIP() << "mprotect refused";
  Param p = request(kSession, LinkArea().new_session());
  // Replaces one address and leaves the other block as request() set it. For KAZST2 this means
  // that the first block reads well and the second alone fails.
  bytes::put_le32(p.link(), c.as_kazstd ? link::kKazstdAddress.offset : link::kKazst2Address.offset, address);
  call(p);
  EXPECT_EQ(p.rc(), 8020);
  EXPECT_EQ(p.status_text(), c.as_kazstd ? "KAZSTD not readable:" : "KAZST2 not readable:");
  EXPECT_FALSE(std::filesystem::exists(dir_.data_file()));
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, OwnBlockCaller,
    ::testing::Values(OwnBlockCase{"ShortKazstd", OwnBlock::kShort, true},
                      OwnBlockCase{"ShortKazst2", OwnBlock::kShort, false},
                      OwnBlockCase{"ReleasedKazstd", OwnBlock::kReleased, true},
                      OwnBlockCase{"ReleasedKazst2", OwnBlock::kReleased, false},
                      OwnBlockCase{"ThirdPageUnreadableKazstd", OwnBlock::kThirdPageUnreadable, true},
                      OwnBlockCase{"ThirdPageUnreadableKazst2", OwnBlock::kThirdPageUnreadable, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });
#endif

// --- the open ---------------------------------------------------------------------------------

TEST_F(SetStateData, PairOfOtherAttributesIsDeletedAndCreatedAnew) {
  // Deleting and recreating applies to files on disk, so there is nothing to check when the state
  // is kept in a database.
  if (dir_.on_postgres()) GTEST_SKIP() << "the file pair only: a table of other attributes is never replaced";
  ASSERT_TRUE(write_foreign_pair(dir_.data_file()));
  Param p = request(kSession, LinkArea().message("no request"));
  const auto before = send(p);

  // The recreated pair is empty and the request carries no new-session marker, so the outcome is
  // that of a first save without one: 8014 with status 23.
  expect_record(p, expected_record(before, 8014, "23", true));
  const StateFileContents c = stored();
  EXPECT_TRUE(c.ok);
  EXPECT_TRUE(c.records.empty());
  const auto lines = trace_.lines();
  // Positions 0 to 5 hold the address and block lines, 6 the first open with status 39, 7 and 8
  // the deletions, and 9 the first read. The second open leaves no line when it succeeds.
  ASSERT_GE(lines.size(), 10u);
  EXPECT_EQ(lines[6].message.rfind("open  : 39 ", 0), 0u) << lines[6].message;
  EXPECT_EQ(lines[7].message, "Deleted KESTRILO.DAT");
  EXPECT_NE(lines[7].detail.find("KESTRILO.DAT"), std::string::npos);
  // The name is rebuilt for the index file between the two deletions, which is why this line's
  // detail must name KESTRILO.IDX.
  EXPECT_EQ(lines[8].message, "Delete KESTRILO.IDX");
  EXPECT_NE(lines[8].detail.find("KESTRILO.IDX"), std::string::npos);
  EXPECT_EQ(lines[9].message, "read1 : 23 'LINK  '");
}

TEST_F(SetStateData, NewSessionOnAPairOfOtherAttributesIsStoredInTheNewPair) {
  if (dir_.on_postgres()) GTEST_SKIP() << "the file pair only: a table of other attributes is never replaced";
  ASSERT_TRUE(write_foreign_pair(dir_.data_file()));
  Param p = request(kSession, LinkArea().new_session());
  const auto before = send(p);

  expect_record(p, expected_record(before, 0, "", true));
  const StateFileContents c = stored();
  ASSERT_EQ(c.records.size(), 3u);
  expect_session(c, kSession, before, Header{}, kNowDate);
}

// A pair of other attributes that another handler wrote: node 0 of its index
// carries that handler's value at offset 100. It is told by its headers all
// the same, deleted and created anew.
TEST_F(SetStateData, PairOfOtherAttributesOfAnotherHandlerIsCreatedAnew) {
  if (dir_.on_postgres()) GTEST_SKIP() << "the file pair only: a table of other attributes is never replaced";
  {
    // Made by the engine itself, kept by no open of this process.
    const indexed::FileSpec older{100, 100, {platform::KeyDefinition{{{0, 10}}, true, false, 0}}};
    std::unique_ptr<indexed::IndexedFile> f;
    ASSERT_EQ(indexed::IndexedFile::open(dir_.data_file().string(), indexed::OpenMode::kUpdate, older, {}, f),
              platform::st::kSuccess);
    // One record of the full 100 bytes, so that the pair to be replaced is not an empty one.
    ASSERT_EQ(f->write(std::vector<std::uint8_t>(100, 'F')), platform::st::kSuccess);
    ASSERT_EQ(f->close(true), platform::st::kSuccess);
  }
  {
    // Opening for both reading and writing keeps the file's contents. Output alone would truncate
    // the index and destroy the headers by which the pair is recognised. The block closes the
    // stream before the request opens the pair.
    std::fstream index(dir_.index_file(), std::ios::binary | std::ios::in | std::ios::out);
    index.seekp(100);
    index.write("XHND", 4);
    ASSERT_TRUE(index.good());
  }
  Param p = request(kSession, LinkArea().new_session());
  const auto before = send(p);

  expect_record(p, expected_record(before, 0, "", true));
  const StateFileContents c = stored();
  ASSERT_EQ(c.records.size(), 3u);
  expect_session(c, kSession, before, Header{}, kNowDate);
  const auto lines = trace_.lines();
  ASSERT_GE(lines.size(), 9u);
  EXPECT_EQ(lines[6].message.rfind("open  : 39 ", 0), 0u) << lines[6].message;
  EXPECT_EQ(lines[7].message, "Deleted KESTRILO.DAT");
  EXPECT_EQ(lines[8].message, "Delete KESTRILO.IDX");
}

struct OpenCase {
  const char* name;
  FileStatus status;
  // How many opens in a row fail, counted from the first. One lets the reopening succeed, two make
  // it fail as well.
  int failing_opens;
  std::int32_t rc;
  std::string message;          // LINK-MESSAGE afterwards ("" when unchanged)
  std::string failure_trace;    // "" when the request goes on
  bool deletes;
};

class OpenFailure : public SetStateData, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenFailure, EndsOrReopensAsTheStatusSays) {
  const OpenCase& c = GetParam();
  // The failure is injected at the handler, so the test needs no file of that condition. The
  // deletions may then find no file, which the request tolerates because it does not examine their
  // results.
  handler_.fail({op::kOpenInputOutput, 1, c.status, c.failing_opens});
  Param p = request(kSession, LinkArea().new_session());
  const auto before = send(p);

  expect_record(p, expected_record(before, c.rc, c.message, true));
  const auto m = trace_.messages();
  const bool deleted = std::find(m.begin(), m.end(), "Deleted KESTRILO.DAT") != m.end();
  EXPECT_EQ(deleted, c.deletes);
  if (c.failure_trace.empty()) {
    // Three stored records show that the request went on after the reopening and ran to its normal
    // end.
    EXPECT_EQ(kinds_of(stored(), kSession).size(), 3u);
  } else {
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(m[m.size() - 2], c.failure_trace);
    // No record may be read once the open has failed for good.
    EXPECT_EQ(handler_.count(op::kReadKeyed), 0);
  }
}

// Statuses 39 and 9/139 are the two that lead to deletion and one more open. When 39 comes twice,
// the request gives up with 8012. Statuses 37 and 9/068 end it at once and must leave the files
// alone.
INSTANTIATE_TEST_SUITE_P(
    Opens, OpenFailure,
    ::testing::Values(OpenCase{"RecordLengthThenFine", status9(139), 1, 0, "", "", true},
                      OpenCase{"AttributesTwice", status('3', '9'), 2, 8012, "39", "Unable to open after delete", true},
                      OpenCase{"NotPermitted", status('3', '7'), 1, 8012, "37", "Unable to open", false},
                      OpenCase{"Locked", status9(68), 1, 8012, "9-068", "Unable to open", false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Runs without the fixture, because it needs a state directory of its own and supplies the clock,
// the host thread and the two blocks itself.
TEST(SetStateDataDirectory, TooLongForTheNameIsNeverOpened) {
  StateDir dir(false);
  // A last path component of 240 characters makes the file's name too long, and the open ends with
  // 9/161. That status does not mean other attributes, so nothing is deleted.
  dir.write_ini_lines("KAZWRK=" + (dir.data() / std::string(240, 'd')).string() + "\n");
  TestClock clock;
  HostThread host;
  CallerBlock kazstd(kBlock, 'D'), kazst2(kBlock, 'W');
  LinkArea link = LinkArea().new_session().kazstd(kazstd.address(), kBlock).kazst2(kazst2.address());
  Param p("setvortandata", kSession);
  std::memcpy(p.data() + param::kDataArea.offset, link.bytes().data(), kBlock);
  host.run([&] { p.call(); });
  EXPECT_EQ(p.rc(), 8012);
  EXPECT_EQ(p.status_text(), "9-161               ");
  EXPECT_EQ(p.link_text(link::kMessage).substr(0, 6), "9-161 ");
}

// --- failures of the record operations --------------------------------------------------

struct RecordFailure {
  const char* name;
  bool existing;            // the session's records are stored first
  platform::OpCode op;
  // Counts operations of this kind within the request. A step reads once and then rewrites or
  // writes once, so the number is also that of the failing step.
  int nth;
  FileStatus status;
  std::int32_t rc;
  std::string text;         // the status text
  std::string trace;        // the failure line's prefix, the status text follows
  std::vector<std::string> kinds;  // the session's records afterwards
  int rewritten;            // how many of them carry the request's update stamps
};

class RecordStepFailure : public SetStateData, public ::testing::WithParamInterface<RecordFailure> {};

TEST_P(RecordStepFailure, EndsWithItsCodeStatusTextAndTrace) {
  const RecordFailure& c = GetParam();
  if (c.existing) store(session_records(kSession, Header{}));
  handler_.fail({c.op, c.nth, c.status});
  // Stored records are met with an ordinary save, which leads to rewrites. Without them the
  // request must ask for a new session, or it would stop before any write.
  Param p = request(kSession, c.existing ? LinkArea().message("save") : LinkArea().new_session());
  const auto before = send(p);

  expect_record(p, expected_record(before, c.rc, c.text, true));
  const StateFileContents s = stored();
  EXPECT_EQ(kinds_of(s, kSession), c.kinds);
  int now_stamped = 0;
  // The records stored beforehand carry older update stamps, so a present date marks the ones this
  // request has changed.
  for (const auto& [key, r] : s.records) now_stamped += text_of(r, rec::kUpdatedDate) == kNowDate ? 1 : 0;
  EXPECT_EQ(now_stamped, c.rewritten);
  const auto lines = trace_.lines();
  ASSERT_GE(lines.size(), 2u);
  const TraceLine& failure = lines[lines.size() - 2];
  EXPECT_EQ(failure.message, c.trace + c.text);
  EXPECT_EQ(failure.detail.substr(0, 36), kSession);
  // Bytes 36 to 41 hold the kind, which changes with the failing step, and are left out. The
  // class, owner, type and digit after them must match the LINK record's key in every case.
  EXPECT_EQ(failure.detail.substr(42), link_key(kSession).substr(42));
}

// Listed in key order, in which '2' sorts before 'D' and 'K' before 'L'.
const std::vector<std::string> kAll{"KAZST2", "KAZSTD", "LINK  "};

// Steps completed before the failure are not undone. A failed second write leaves the LINK record
// behind, and a failed third read leaves two records with new stamps. A failed rewrite gives 8019
// for LINK and 8013 for either block.
INSTANTIATE_TEST_SUITE_P(
    Steps, RecordStepFailure,
    ::testing::Values(
        RecordFailure{"Read1", true, op::kReadKeyed, 1, status9(68), 8015, "9-068", "Read1 failed unexpectedly: ", kAll, 0},
        RecordFailure{"Rewrite1", true, op::kRewrite, 1, status('3', '0'), 8019, "30", "Unable to rewrite1: ", kAll, 0},
        RecordFailure{"Write1", false, op::kWrite, 1, status('2', '4'), 8014, "24", "Unable to write1: ", {}, 0},
        RecordFailure{"Read2", true, op::kReadKeyed, 2, status('3', '0'), 8015, "30", "Read2 failed unexpectedly: ", kAll, 1},
        RecordFailure{"Rewrite2", true, op::kRewrite, 2, status9(68), 8013, "9-068", "Unable to rewrite2: ", kAll, 1},
        RecordFailure{"Write2", false, op::kWrite, 2, status('2', '2'), 8014, "22", "Unable to write2: ", {"LINK  "}, 1},
        RecordFailure{"Read3", true, op::kReadKeyed, 3, status9(41), 8015, "9-041", "Read3 failed unexpectedly: ", kAll, 2},
        RecordFailure{"Rewrite3", true, op::kRewrite, 3, status('3', '0'), 8013, "30", "Unable to rewrite3: ", kAll, 2},
        RecordFailure{"Write3", false, op::kWrite, 3, status('2', '4'), 8014, "24", "Unable to write3: ",
                      {"KAZSTD", "LINK  "}, 2}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// --- keys --------------------------------------------------------------------------------------

TEST_F(SetStateData, LinkDataOfAnotherHeaderDoesNotFindTheStoredSession) {
  store(session_records(kSession, Header{}));
  Param without = request(kSession, LinkArea().owner("OWNER-2"));
  call(without);
  // The owner is part of the key, so the same session id under another owner is a missing record
  // and the save is refused.
  EXPECT_EQ(without.rc(), 8014);
  EXPECT_EQ(stored().records.size(), 3u);

  Param with = request(kSession, LinkArea().owner("OWNER-2").new_session());
  call(with);
  EXPECT_EQ(with.rc(), 0);
  const StateFileContents c = stored();
  // The new session is stored beside the old one: two sets of three records share the session id
  // and differ in the owner.
  ASSERT_EQ(c.records.size(), 6u);
  int second_set = 0;
  for (const auto& [key, r] : c.records) second_set += trimmed(text_of(r, rec::kOwner)) == "OWNER-2" ? 1 : 0;
  EXPECT_EQ(second_set, 3);
}

TEST_F(SetStateData, SessionIdFromACStringIsStoredAsTheOthersReadIt) {
  std::string c_string = kSession;
  // Stands for a caller that ends its id with a zero byte. The request turns the zero into a space
  // in its own copy, and the key then equals kSession.
  c_string[32] = '\0';
  Param p = request(c_string, LinkArea().new_session());
  const auto before = send(p);
  // The conversion must not show in the caller's parameter record, which keeps its zero byte.
  expect_record(p, expected_record(before, 0, "", true));
  EXPECT_EQ(kinds_of(stored(), kSession), kAll);

  Param again = request(c_string, LinkArea());
  call(again);
  EXPECT_EQ(again.rc(), 0);
  // Still three records: the second save found the first one's by the same converted key.
  EXPECT_EQ(stored().records.size(), 3u);
}

// The block records carry the LINK record's key whatever the owner type,
// owner digit and class override, so the session can be saved again.
struct HeaderCase {
  const char* name;
  LinkArea link;
  Header header;  // what the record header rule makes of it
};

class SessionHeader : public SetStateData, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(SessionHeader, BlockRecordsShareTheLinkRecordsKey) {
  const HeaderCase& c = GetParam();
  // Works on a copy, because the second save below starts again from the case's link data without
  // the new-session marker.
  LinkArea link = c.link;
  Param p = request(kSession, link.new_session());
  const auto before = send(p);
  expect_record(p, expected_record(before, 0, "", true));
  expect_session(stored(), kSession, before, c.header, kNowDate);

  trace_.clear();
  LinkArea again_link = c.link;
  Param again = request(kSession, again_link.message("again"));
  call(again);
  // This save carries no new-session marker, so it can return 0 only if the LINK record is found
  // under the key built from the same link data.
  EXPECT_EQ(again.rc(), 0);
  // A block record stored under a different key would be missed and written again, and the count
  // would rise above three.
  EXPECT_EQ(stored().records.size(), 3u);
  const auto m = trace_.messages();
  EXPECT_NE(std::find(m.begin(), m.end(), "read3 : 00 'KAZST2'"), m.end());
}

// Owner types 1 and 2 take the alternative owner, while 3 keeps the normal one. Class G needs both
// indicators, and a T session overrides it. A class override counts when it is exactly "T  ": "TX
// " and "X  " leave class A. An owner digit of 'A' is stored as '1'.
INSTANTIATE_TEST_SUITE_P(
    Headers, SessionHeader,
    ::testing::Values(
        HeaderCase{"OwnerTypeAndDigit", LinkArea().owner_type('3').owner_digit('7'), {'A', "OWNER-1", '3', '7'}},
        HeaderCase{"AlternativeOwnerWithClassOverride",
                   LinkArea().owner_type('1').owner_digit('4').alt_owner("ALT-9").class_override("X  "),
                   {'A', "ALT-9", '1', '4'}},
        HeaderCase{"AlternativeOwnerOfATSession",
                   LinkArea().owner_type('2').owner_digit('0').alt_owner("ALT-9").t_session('Y').class_override("O  "),
                   {'T', "ALT-9", '2', '0'}},
        HeaderCase{"ClassG", LinkArea().put(link::kBIndicator, 'B').put(link::kGIndicator, 'G').owner_digit('5'),
                   {'G', "OWNER-1", ' ', '5'}},
        HeaderCase{"BWithoutG", LinkArea().put(link::kBIndicator, 'B'), {'A', "OWNER-1", ' ', '0'}},
        HeaderCase{"TSessionOverClassG",
                   LinkArea().put(link::kBIndicator, 'B').put(link::kGIndicator, 'G').t_session('Y'),
                   {'T', "OWNER-1", ' ', '0'}},
        HeaderCase{"ClassOverrideT", LinkArea().class_override("T  "), {'T', "OWNER-1", ' ', '0'}},
        HeaderCase{"ClassOverrideTFollowedByMore", LinkArea().class_override("TX "), {'A', "OWNER-1", ' ', '0'}},
        HeaderCase{"OwnerTypeThreeKeepsTheOwner", LinkArea().owner_type('3').alt_owner("ALT-9"),
                   {'A', "OWNER-1", '3', '0'}},
        HeaderCase{"OwnerTypeTwoTakesTheAlternative", LinkArea().owner_type('2').alt_owner("ALT-9"),
                   {'A', "ALT-9", '2', '0'}},
        HeaderCase{"OwnerDigitNotADigit", LinkArea().owner_digit('A'), {'A', "OWNER-1", ' ', '1'}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace kestrilo::testing::set
