// getkazstd against a real state file pair: the blocks handed out, the link
// record rewritten, every outcome of a missing record, a failed file call
// and a failed allocation, the trace marker, a zero byte in the session id.
#include <gtest/gtest.h>

#include "tests/support/get_state_support.h"

namespace kestrilo::testing::get {
namespace {

using platform::op::kOpenInputOutput;
using platform::op::kReadKeyed;
using platform::op::kReadNext;
using platform::op::kRewrite;
using platform::op::kStartNotLess;

// These values fill the caller's output fields before a call, so an untouched field can be told
// from one set to zero and from one given a new value. They differ from one another, so a value
// that lands in the wrong field shows as well.
constexpr std::uint32_t kKeptFirstAddress = 0x0A0A0A01;
constexpr std::uint32_t kKeptFirstHandle = 0x0A0A0A02;
constexpr std::uint32_t kKeptSecondAddress = 0x0A0A0A03;
constexpr std::uint32_t kKeptSecondHandle = 0x0A0A0A04;
// Neither zero nor one of the 80xx codes in the failure table: a successful call must leave this
// number in place, and a return code reset to 0 would be noticed.
constexpr std::int32_t kKeptReturnCode = 4711;
constexpr std::uint32_t kKeptError = 4712;
// Twenty characters with the closing space, the full width compared later, so the kept text needs
// no padding.
constexpr std::string_view kKeptStatusText = "status as passed in ";

// Builds a getkazstd request in which each output field already holds a known value. Without that,
// "left alone" and "set to zero" would look the same in a fresh record.
Param blocks_request(const std::string& session) {
  Param p("getkazstd", session);
  p.pr().set_return_code(kKeptReturnCode);
  p.pr().set_number(param::kErrorNumber, kKeptError);
  p.pr().set_number(param::kFirstBlockAddress, kKeptFirstAddress);
  p.pr().set_number(param::kFirstBlockHandle, kKeptFirstHandle);
  p.pr().set_number(param::kSecondBlockAddress, kKeptSecondAddress);
  p.pr().set_number(param::kSecondBlockHandle, kKeptSecondHandle);
  bytes::put_text(p.data(), param::kStatusText, kKeptStatusText);
  return p;
}

class GetStateBlocksTest : public StateOperationTest {
 protected:
  // The link record's data that a successful getkazstd leaves for `s`.
  static std::vector<std::uint8_t> saved_link_data(const Session& s, std::uint32_t first, std::uint32_t second) {
    // Mirrors save_addresses: the stored link bytes come first, then the two addresses and the
    // mark go over them. Link bytes outside those three fields must come through unchanged.
    std::vector<std::uint8_t> d(s.link.begin(), s.link.begin() + link::kLength);
    bytes::put_le32(d.data(), link::kKazstdAddress.offset, first);
    bytes::put_le32(d.data(), link::kKazst2Address.offset, second);
    d[link::kBlocksSaved.offset] = 'Y';
    // Only the tail beyond the link length is new here, and it is blank: the rewrite clears
    // whatever the rest of the record's data area held.
    d.resize(kBlock, ' ');
    return d;
  }
};

TEST_F(GetStateBlocksTest, HandsOutBothBlocksAndSavesTheirAddressesInTheLinkRecord) {
  const Session a(session_id(1), {}, 'a');
  // A second session with another header and fill letter, so that a block or a rewrite taken from
  // the wrong session would differ from what is expected.
  const Session b(session_id(2), {'T', "OWNER-TWO"}, 'k');
  store({a, b});
  AllocScope alloc;
  Param p = blocks_request(a.id);
  // Taken before the call and over the whole record, so the later comparison also covers the
  // return code, the error number and the status text.
  std::vector<std::uint8_t> before(p.data(), p.data() + param::kSize);

  call(p);

  const std::uint32_t first = p.number(param::kFirstBlockAddress);
  const std::uint32_t second = p.number(param::kSecondBlockAddress);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  EXPECT_NE(p.number(param::kFirstBlockHandle), 0u);
  EXPECT_NE(p.number(param::kSecondBlockHandle), 0u);
  // The operation locks each block once and never unlocks it, so the block cannot move, and a
  // further lock must give the very address reported to the caller.
  EXPECT_EQ(os::global_lock(p.number(param::kFirstBlockHandle)), first);
  EXPECT_EQ(os::global_lock(p.number(param::kSecondBlockHandle)), second);
  // Flags and size of the two allocations in call order, written as plain numbers rather than
  // through the constants under test: 0x42 is moveable (0x02) plus zero-initialised (0x40).
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> moveable_zeroed_25000{{0x42, 25000}, {0x42, 25000}};
  EXPECT_EQ(alloc.calls(), moveable_zeroed_25000);
  EXPECT_EQ(first_difference(block_at(first), a.kazstd), -1);
  EXPECT_EQ(first_difference(block_at(second), a.kazst2), -1);

  // Only the four block fields of the parameter record change.
  std::vector<std::uint8_t> after(p.data(), p.data() + param::kSize);
  // Puts the old bytes back over the four fields that may change. A difference that remains lies
  // in a field the call should not have written.
  for (auto f : {param::kFirstBlockAddress, param::kFirstBlockHandle, param::kSecondBlockAddress,
                 param::kSecondBlockHandle})
    std::memcpy(after.data() + f.offset, before.data() + f.offset, f.length);
  EXPECT_EQ(first_difference(after, before), -1);

  const auto file = stored();
  // Two sessions with three records each, 2 x 3 = 6: the link record is replaced in place and none
  // is added.
  ASSERT_EQ(file.records.size(), 6u);
  const StoredRecord* link_record = file.find(a.id, rec::kKindLink);
  ASSERT_NE(link_record, nullptr);
  // The header is still the session's own, because read_sibling changes just the kind and the
  // session id before each keyed read. The date and time are the ones stamped just before the
  // rewrite.
  StoredRecord expected = make_record(a.id, rec::kKindLink, a.header, saved_link_data(a, first, second),
                                      kNowDate, kNowTime);
  EXPECT_EQ(first_difference(*link_record, expected), -1);
  for (const auto& r : a.records()) {
    if (text_of(r, rec::kKind) != rec::kKindLink) {
      EXPECT_EQ(first_difference(*file.find(a.id, text_of(r, rec::kKind)), r), -1);
    }
  }
  for (const auto& r : b.records()) EXPECT_EQ(first_difference(*file.find(b.id, text_of(r, rec::kKind)), r), -1);
}

TEST_F(GetStateBlocksTest, TracesEveryStepOfASuccessfulCall) {
  const Session a(session_id(1), {}, 'a');
  store({a});
  // Tracing has to be on before the call. The operation would otherwise write nothing, or start
  // only at the marker check near its end.
  host_.run(trace_on);
  Param p = blocks_request(a.id);
  call(p);

  // Rebuilds the key text as traced: session id, six-character kind, the letter O, the owner
  // padded to 20 characters (9 for OWNER-ONE plus 11 spaces), then " 0".
  const auto key = [&](std::string_view kind) {
    return a.id + std::string(kind) + "O" + std::string("OWNER-ONE").append(11, ' ') + " 0";
  };
  const auto digits = [](std::uint32_t v) { auto d = nine_digits(v); return std::string(d.data(), d.size()); };
  std::vector<std::string> messages = trace_.messages();
  // Two lines from the dispatch on the way in, nine from getkazstd and one on the way out: 2 + 9 +
  // 1 = 12. A successful rewrite has no line of its own. The expected texts carry no trailing
  // spaces, although the entry and exit lines are traced with some.
  ASSERT_EQ(messages.size(), 12u);
  EXPECT_EQ(messages[0], "Entry : KESTRILO.DLL");
  EXPECT_EQ(messages[1], "Init  : KESTRILO First time load");
  EXPECT_EQ(messages[2], "Entry : GET-KAZSTD");
  EXPECT_TRUE(messages[3].starts_with("open  : 00 ")) << messages[3];
  EXPECT_TRUE(messages[3].ends_with("KESTRILO.DAT")) << messages[3];
  EXPECT_EQ(messages[4], "read1 : 'KAZSTD' looking for current session id: " + trimmed(a.id));
  EXPECT_EQ(messages[5], "read1 : 'KAZSTD'. Read ok. Key: " + key(rec::kKindKazstd));
  EXPECT_EQ(messages[6], "kazstd: Alloc: " + digits(p.number(param::kFirstBlockAddress)));
  EXPECT_EQ(messages[7], "read2 : 'KAZST2'. Read ok. Key: " + key(rec::kKindKazst2));
  EXPECT_EQ(messages[8], "kazst2: Alloc: " + digits(p.number(param::kSecondBlockAddress)));
  EXPECT_EQ(messages[9], "read3 : 'LINK  '. Read ok. Key: " + key(rec::kKindLink));
  EXPECT_EQ(messages[10], "Exit  : GET-KAZSTD");
  EXPECT_EQ(messages[11], "Exit  : KESTRILO.DLL");
  // getkazstd traces no detail on success; the function code shows lower-cased after the dispatch.
  for (const auto& line : trace_.lines()) EXPECT_EQ(line.detail, "");
  EXPECT_EQ(trace_.lines()[10].function, "getkazstd");
}

// --- every outcome of the failure table ------------------------------------------

enum class Handle { kKept, kNew, kZero };
// Kept apart from Handle because the two are checked differently, and because they part ways on
// failure: a failed read zeroes the first address but leaves the first handle with the caller.
enum class Address { kKept, kNew, kZero };

struct FailureCase {
  const char* name;
  // With KAZSTD missing, the lookup lands on another kind of the same session, which has its own
  // trace line. A missing KAZST2 or LINK makes a keyed read fail with status 23.
  std::vector<std::string_view> missing;  // kinds of the session not in the file
  bool session_in_file = true;
  // Decides how a lookup for an absent session ends. With a later session in the file it lands on
  // that one and reports "session-id not found"; with none, the read itself fails with status 23.
  bool other_session_after = true;
  // File operation, which occurrence of it fails, and the status returned. The KAZSTD record is
  // found by start and read next, so the first keyed read is for KAZST2 and the second for LINK:
  // {kReadKeyed, 2, ...} hits the link record.
  Fault fault;
  // Counted from 1: 1 fails the KAZSTD block, 2 the KAZST2 block, 0 neither.
  int failing_allocation = 0;
  Address first_address;
  Handle first_handle;
  Address second_address;
  Handle second_handle;
  std::int32_t error;  // return code and error number; 0: kept
  // The open failure keeps the caller's text because that path sets the status text without
  // copying it to the caller. Twenty blanks, by contrast, mean the field was overwritten with
  // spaces.
  std::string_view status_text;  // "": kept
  std::string trace;  // the line that tells the outcome
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class GetStateBlocksFailure : public GetStateBlocksTest, public ::testing::WithParamInterface<FailureCase> {};

const std::string kA = session_id(7);
// A status whose second byte is binary: 68 is the single byte 'D', so the raw characters read "9D"
// while the readable form is "9-068". The failed-read line shows both, the raw one first.
const std::string kStatus9_068 = std::string("9") + static_cast<char>(68);

// Rows follow the order of the steps in the operation. A failed read at any step zeroes the first
// address, even when the first block was already handed out, as in KazstdButNoKazst2 and
// LinkReadLocked; its handle stays valid. A failed second allocation or a failed rewrite does not
// go through that path, so the first address survives there.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, GetStateBlocksFailure,
    ::testing::Values(
        FailureCase{"OpenFails", {}, true, true, {kOpenInputOutput, 1, platform::status('3', '0')}, 0,
                    Address::kZero, Handle::kKept, Address::kKept, Handle::kKept, 8012, "",
                    "Failed on open file"},
        FailureCase{"LinkRecordButNoKazstd", {rec::kKindKazstd}, true, true, {}, 0, Address::kZero, Handle::kKept,
                    Address::kKept, Handle::kKept, 8015, "                    ",
                    "read1 : 'KAZSTD' not found: " + trimmed(kA)},
        FailureCase{"SessionNotInFile", {}, false, true, {}, 0, Address::kZero, Handle::kKept, Address::kKept,
                    Handle::kKept, 8015, "                    ", "read1 : session-id not found: " + trimmed(kA)},
        FailureCase{"NoRecordFollows", {}, false, false, {}, 0, Address::kZero, Handle::kKept, Address::kKept,
                    Handle::kKept, 8015, "23", "read  : 23 Failed on state read: 23"},
        FailureCase{"KazstdReadLocked", {}, true, true, {kReadNext, 1, platform::status9(68)}, 0, Address::kZero,
                    Handle::kKept, Address::kKept, Handle::kKept, 8015, "9-068",
                    "read  : " + kStatus9_068 + " Failed on state read: 9-068"},
        FailureCase{"KazstdStartFails", {}, true, true, {kStartNotLess, 1, platform::st::kCorruptIndex}, 0,
                    Address::kZero, Handle::kKept, Address::kKept, Handle::kKept, 8015, "9-041",
                    "read  : " + std::string("9") + static_cast<char>(41) + " Failed on state read: 9-041"},
        FailureCase{"FirstAllocationFails", {}, true, true, {}, 1, Address::kZero, Handle::kZero, Address::kKept,
                    Handle::kKept, 8003, "Unable to allocate m", "read1 : unable to allocate memory for 'KAZSTD'!!!"},
        FailureCase{"KazstdButNoKazst2", {rec::kKindKazst2}, true, true, {}, 0, Address::kZero, Handle::kNew,
                    Address::kKept, Handle::kKept, 8015, "23", "read  : 23 Failed on state read: 23"},
        FailureCase{"SecondAllocationFails", {}, true, true, {}, 2, Address::kNew, Handle::kNew, Address::kZero,
                    Handle::kZero, 8003, "Unable to allocate m", "read2 : unable to allocate memory for 'KAZST2'!!!"},
        FailureCase{"BlocksButNoLink", {rec::kKindLink}, true, true, {}, 0, Address::kZero, Handle::kNew,
                    Address::kNew, Handle::kNew, 8015, "23", "read  : 23 Failed on state read: 23"},
        FailureCase{"LinkReadLocked", {}, true, true, {kReadKeyed, 2, platform::status9(68)}, 0, Address::kZero,
                    Handle::kNew, Address::kNew, Handle::kNew, 8015, "9-068",
                    "read  : " + kStatus9_068 + " Failed on state read: 9-068"},
        FailureCase{"LinkRewriteFails", {}, true, true, {kRewrite, 1, platform::status('3', '0')}, 0, Address::kNew,
                    Handle::kNew, Address::kNew, Handle::kNew, 8014, "30",
                    "30 'LINK  ' failed rewrite - allocated memory NOT saved in state file!!!"}),
    CaseName());

TEST_P(GetStateBlocksFailure, LeavesTheParameterRecordAsTheOutcomeSays) {
  const FailureCase& c = GetParam();
  Session a(kA, {}, 'a');
  for (auto kind : c.missing) a.without(kind);
  std::vector<Session> sessions;
  if (c.session_in_file) sessions.push_back(a);
  // Its id follows kA in key order, which lets the lookup run on into it when kA has no records.
  if (c.other_session_after) sessions.emplace_back(session_id(9), Header{'G', "OWNER-NINE"}, 'n');
  store(sessions);
  const auto before = stored();
  host_.run(trace_on);
  Param p = blocks_request(kA);
  {
    // Both scopes end with the inner block, so the locks and the file reads in the checks below
    // run without the injected failures.
    FaultScope fault(c.fault);
    AllocScope alloc(c.failing_allocation);
    call(p);
  }

  // A new address must differ from the preset one as well as from zero; otherwise a field never
  // written would pass as new.
  const auto check_address = [&](bytes::Field f, Address want, std::uint32_t kept) {
    const std::uint32_t v = p.number(f);
    if (want == Address::kKept) { EXPECT_EQ(v, kept); }
    if (want == Address::kZero) { EXPECT_EQ(v, 0u); }
    if (want == Address::kNew) { EXPECT_TRUE(v != 0 && v != kept); }
  };
  const auto check_handle = [&](bytes::Field f, Handle want, std::uint32_t kept) {
    const std::uint32_t v = p.number(f);
    if (want == Handle::kKept) { EXPECT_EQ(v, kept); }
    if (want == Handle::kZero) { EXPECT_EQ(v, 0u); }
    // A handle handed out stays allocated, whatever failed after it.
    if (want == Handle::kNew) { EXPECT_NE(os::global_lock(v), 0u); }
  };
  check_address(param::kFirstBlockAddress, c.first_address, kKeptFirstAddress);
  check_handle(param::kFirstBlockHandle, c.first_handle, kKeptFirstHandle);
  check_address(param::kSecondBlockAddress, c.second_address, kKeptSecondAddress);
  check_handle(param::kSecondBlockHandle, c.second_handle, kKeptSecondHandle);
  // Goes through the handle rather than the address field, since a later failed read has zeroed
  // that field while the block and its contents remain.
  if (c.first_handle == Handle::kNew) {
    EXPECT_EQ(first_difference(block_at(os::global_lock(p.number(param::kFirstBlockHandle))), a.kazstd), -1);
  }

  EXPECT_EQ(p.rc(), c.error == 0 ? kKeptReturnCode : c.error);
  EXPECT_EQ(p.number(param::kErrorNumber), c.error == 0 ? kKeptError : static_cast<std::uint32_t>(c.error));
  // Pads the expected text to the 20 characters of the field: "23" gets 18 spaces, "9-068" gets
  // 15.
  const std::string want_text = c.status_text.empty() ? std::string(kKeptStatusText)
                                                      : std::string(c.status_text).append(20 - c.status_text.size(), ' ');
  EXPECT_EQ(p.status_text(), want_text);

  const auto messages = trace_.messages();
  // Searched for anywhere, because its position depends on how far the call got. The two exit
  // lines are fixed, since the close and the exit trace run on every path.
  EXPECT_NE(std::find(messages.begin(), messages.end(), c.trace), messages.end()) << c.trace;
  EXPECT_EQ(messages.back(), "Exit  : KESTRILO.DLL");
  EXPECT_EQ(messages[messages.size() - 2], "Exit  : GET-KAZSTD");

  // No failure changes the file.
  const auto after = stored();
  // Holds for the failed rewrite too: the addresses were put into the record area, but the stored
  // link record must still be the old one.
  EXPECT_EQ(after.records, before.records);
}

// --- the trace marker ------------------------------------------------------------

struct MarkerCase {
  const char* name;
  std::string_view marker;
  bool switches_on;
};

class GetStateBlocksMarker : public GetStateBlocksTest, public ::testing::WithParamInterface<MarkerCase> {};

// The comparison is exact and case-sensitive; "brixo " shows that five matching letters and a
// blank do not count.
INSTANTIATE_TEST_SUITE_P(Markers, GetStateBlocksMarker,
                         ::testing::Values(MarkerCase{"Exact", "brixol", true},
                                           MarkerCase{"Capitals", "BRIXOL", false},
                                           MarkerCase{"MixedCase", "Brixol", false},
                                           MarkerCase{"CutShort", "brixo ", false},
                                           MarkerCase{"Blank", "      ", false}),
                         CaseName());

TEST_P(GetStateBlocksMarker, SwitchesTracingOnForTheRestOfTheThread) {
  Session a(session_id(3), {}, 'a');
  // The marker goes into the stored link record because the operation checks the copy it has just
  // read from the file. Tracing is left off here, unlike in the tests above.
  bytes::put_text(a.link.data(), link::kTraceMarker, GetParam().marker);
  store({a});
  Param p = blocks_request(a.id);
  call(p);
  std::vector<std::string> first_call = trace_.messages();
  trace_.clear();
  // A different function on the same thread: the switch sits in the thread's context, so it must
  // outlast the call that set it.
  Param next("getlinkdata", a.id);
  call(next);

  if (!GetParam().switches_on) {
    EXPECT_TRUE(first_call.empty());
    EXPECT_TRUE(trace_.messages().empty());
    return;
  }
  // Lines before the marker check are lost, as tracing was still off: the entry, the reads and the
  // allocations do not appear. The announcement comes first, the successful rewrite adds nothing,
  // and the two exit lines follow.
  const std::vector<std::string> from_the_switch_on{"Kestrilo.dll detected 'brixol' - logging enabled...",
                                                    "Exit  : GET-KAZSTD", "Exit  : KESTRILO.DLL"};
  EXPECT_EQ(first_call, from_the_switch_on);
  const auto later = trace_.messages();
  ASSERT_FALSE(later.empty());
  EXPECT_EQ(later.front(), "Entry : KESTRILO.DLL");
  EXPECT_EQ(later.back(), "Exit  : KESTRILO.DLL");
}

// --- the session id and repeated calls ---------------------------------------------

TEST_F(GetStateBlocksTest, TheFirstZeroByteOfTheSessionIdCountsAsASpace) {
  // Stored id: 34 characters, a space, a zero byte. Passed: 34 characters
  // and two zero bytes, of which only the first becomes a space.
  std::string stored_id = session_id(5).substr(0, 34) + " " + std::string(1, '\0');
  // After the replacement this equals stored_id: 34 characters, a space, a zero byte. Turning both
  // zero bytes into spaces, or neither, would give a key that is not in the file.
  std::string passed_id = session_id(5).substr(0, 34) + std::string(2, '\0');
  store({Session(stored_id, {}, 'z'), Session(session_id(5), {}, 'y')});
  Param p = blocks_request("");
  // Copied as 36 raw bytes so that both zero bytes reach the field exactly as given.
  std::memcpy(p.data() + param::kSessionId.offset, passed_id.data(), 36);
  call(p);

  // Must stop the test on failure: a failed read leaves address 0, and the next line reads the
  // block at that address.
  ASSERT_EQ(p.rc(), kKeptReturnCode);
  // The 'z' fill belongs to the session stored under the shortened id, so this tells it from the
  // full-length id filled with 'y'.
  EXPECT_EQ(block_at(p.number(param::kFirstBlockAddress))[1], 'z' + 1);
  // The caller's field stays as passed: the replacement is made on the thread's copy.
  EXPECT_EQ(std::memcmp(p.data() + param::kSessionId.offset, passed_id.data(), 36), 0);
  on_host([&](ThreadStorage& ts) { EXPECT_EQ(std::string(ts.current_session.data(), 36), stored_id); });
}

TEST_F(GetStateBlocksTest, ASecondCallAllocatesNewBlocksAndKeepsTheEarlierOnes) {
  Session a(session_id(4), {}, 'a');
  // With the marker stored, the first call switches tracing on by itself and the second finds it
  // on already, which the count at the end relies on.
  bytes::put_text(a.link.data(), link::kTraceMarker, "brixol");
  store({a});
  Param one = blocks_request(a.id);
  call(one);
  Param two = blocks_request(a.id);
  call(two);

  // Nothing frees the first pair, so the second call cannot be given the same handles or
  // addresses.
  for (auto f : {param::kFirstBlockHandle, param::kSecondBlockHandle, param::kFirstBlockAddress,
                 param::kSecondBlockAddress})
    EXPECT_NE(one.number(f), two.number(f));
  EXPECT_EQ(os::global_lock(one.number(param::kFirstBlockHandle)), one.number(param::kFirstBlockAddress));
  EXPECT_EQ(os::global_lock(one.number(param::kSecondBlockHandle)), one.number(param::kSecondBlockAddress));
  EXPECT_EQ(first_difference(block_at(one.number(param::kFirstBlockAddress)), a.kazstd), -1);

  const auto contents = stored();
  const StoredRecord* link_record = contents.find(a.id, rec::kKindLink);
  ASSERT_NE(link_record, nullptr);
  const auto data = data_of(*link_record);
  // The link record has room for one pair of addresses and the latest call wins. The first pair is
  // now known only to the caller that received it.
  EXPECT_EQ(bytes::get_le32(data.data(), link::kKazstdAddress.offset), two.number(param::kFirstBlockAddress));
  EXPECT_EQ(bytes::get_le32(data.data(), link::kKazst2Address.offset), two.number(param::kSecondBlockAddress));
  // The switch was already on for the second call: it is announced once.
  const auto messages = trace_.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Kestrilo.dll detected 'brixol' - logging enabled..."),
            1);
}

}  // namespace
}  // namespace kestrilo::testing::get
