// cancelsession against a real state file pair: the three records deleted
// whatever header they carry, a protected session, a C-string session id,
// missing records, and failed file calls.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include "tests/support/get_state_support.h"

namespace kestrilo::testing::get {
namespace {

using platform::op::kDelete;
using platform::op::kOpenInputOutput;
using platform::op::kReadNext;
using platform::op::kStartNotLess;

// A's neighbours on both sides are stored to show that a cancel leaves other sessions alone, even
// when a start for a missing record of A lands on the one behind it.
const std::string kBefore = session_id(0x10);
const std::string kA = session_id(0x20);
const std::string kAfter = session_id(0x30);

// The message is compared by its start only, the detail in full; with no kind given, the line's
// detail must be empty.
struct TraceWant {
  std::string message;    // the start of the message
  std::string detail_of;  // kind of A whose key is the detail; "": no detail
};

// The defaults describe a cancel that succeeds and removes all three records, so a case names only
// what differs from that.
struct CancelCase {
  const char* name = "";
  std::vector<std::string_view> missing{};  // kinds of A not in the file
  bool a_in_file = true;
  bool session_after = true;
  Header header{};
  bool protect = false;
  bool c_string_id = false;
  // Names a file operation, which of its calls is hit, and the status reported. Without a further
  // flag the call itself is not carried out, which is why a record whose delete is hit stays in
  // the file.
  Fault fault{};
  std::int32_t rc = 0;
  std::vector<std::string_view> remaining{};  // A's records still there afterwards
  bool copy_loaded = true;                     // A's link data becomes the thread's copy
  std::vector<TraceWant> traces{};             // lines the outcome traces (none: only entry, open, exit)
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class CancelSessionTest : public StateOperationTest, public ::testing::WithParamInterface<CancelCase> {};

std::vector<CancelCase> cases() {
  const auto s30 = platform::status('3', '0');
  std::vector<CancelCase> v;
  auto add = [&](CancelCase c) { v.push_back(std::move(c)); };
  add({.name = "AllThree"});
  add({.name = "AnyHeader", .header = {'T', "SOMEONE-ELSE", '1', '3'}});
  // Protection is not an error: the return code is 0, and the link data still becomes the thread's
  // copy.
  add({.name = "Protected", .protect = true, .remaining = {"LINK  ", "KAZSTD", "KAZST2"}});
  add({.name = "CStringId", .c_string_id = true});
  add({.name = "NoLinkRecord", .missing = {"LINK  "}, .copy_loaded = false});
  add({.name = "NoKazstdRecord", .missing = {"KAZSTD"}});
  // Kinds sort KAZST2, KAZSTD, LINK within a session, and the deletes run the other way. The
  // records behind the missing one are therefore already gone, and the start lands on the next
  // session without a trace.
  add({.name = "NoKazst2Record", .missing = {"KAZST2"}});
  add({.name = "NoRecords", .a_in_file = false, .copy_loaded = false});
  // With no record at or behind the search key, the start itself reports not found, and each kind
  // is passed over.
  add({.name = "NoRecordsAndNothingAfter", .a_in_file = false, .session_after = false, .copy_loaded = false});
  add({.name = "OpenFails",
       .fault = {kOpenInputOutput, 1, platform::status('3', '7')},
       .rc = 8012,
       .remaining = {"LINK  ", "KAZSTD", "KAZST2"},
       .copy_loaded = false,
       .traces = {{"open  : 37 open failed: ", ""}}});
  // A delete that reports not found is traced but leaves the return code at 0, and the run goes
  // on, so KAZST2 is still removed.
  add({.name = "LinkDeleteNotFound",
       .missing = {"KAZSTD"},
       .fault = {kDelete, 1, platform::st::kNotFound},
       .remaining = {"LINK  "},
       // The LINK record stays, so the start for KAZSTD finds it.
       .traces = {{"Unable to delete 'LINK'", "LINK  "},
                  {"del   : Unable to delete state record: KAZSTD " + trimmed(kA), "LINK  "}}});
  // A failed delete sets 8016 but does not stop the run: both block records are removed although
  // LINK stays.
  add({.name = "LinkDeleteFails",
       .fault = {kDelete, 1, s30},
       .rc = 8016,
       .remaining = {"LINK  "},
       .traces = {{"Unable to delete session data", "LINK  "}}});
  // The text is the same as for a failed LINK delete; the key in the detail tells the two apart.
  add({.name = "KazstdDeleteNotFound",
       .fault = {kDelete, 2, platform::st::kNotFound},
       .remaining = {"KAZSTD"},
       .traces = {{"Unable to delete session data", "KAZSTD"}}});
  add({.name = "KazstdDeleteFails",
       .fault = {kDelete, 2, s30},
       .rc = 8016,
       .remaining = {"KAZSTD"},
       .traces = {{"Invalid user session", "KAZSTD"}}});
  add({.name = "Kazst2DeleteFails",
       .fault = {kDelete, 3, platform::status9(68)},
       .rc = 8016,
       .remaining = {"KAZST2"},
       .traces = {{"Invalid user session", "KAZST2"}}});
  // The second start is the one for KAZSTD. LINK is gone by then, and the failure stops the run
  // before either block is touched.
  add({.name = "StartFailsBeforeTheBlocks",
       .fault = {kStartNotLess, 2, platform::status9(41)},
       .rc = 8016,
       .remaining = {"KAZSTD", "KAZST2"}});
  add({.name = "LinkReadFails",
       .fault = {kReadNext, 1, s30},
       .rc = 8016,
       .remaining = {"LINK  ", "KAZSTD", "KAZST2"},
       .copy_loaded = false});
  // The locked read delivers no record, so the protection is unknown to the operation. It has to
  // stop here, or it would go on to delete the blocks of a protected session.
  add({.name = "ProtectedLinkReadLocked",
       .protect = true,
       .fault = {kReadNext, 1, platform::status9(68)},
       .rc = 8016,
       .remaining = {"LINK  ", "KAZSTD", "KAZST2"},
       .copy_loaded = false});
  add({.name = "Kazst2ReadFails",
       .fault = {kReadNext, 3, s30},
       .rc = 8016,
       .remaining = {"KAZST2"}});
  // End of file on the read counts as no such record, so unlike the case above the return code
  // stays 0.
  add({.name = "Kazst2ReadAtEnd", .fault = {kReadNext, 3, platform::st::kAtEnd}, .remaining = {"KAZST2"}});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Outcomes, CancelSessionTest, ::testing::ValuesIn(cases()),
                         CaseName());

TEST_P(CancelSessionTest, DeletesTheSessionsRecordsAsTheOutcomeSays) {
  const CancelCase& c = GetParam();
  Session a(kA, c.header, 'a');
  if (c.protect) {
    a.link[link::kBIndicator.offset] = 'B';
    a.link[link::kGIndicator.offset] = 'G';
  }
  for (auto kind : c.missing) a.without(kind);
  std::vector<Session> sessions{Session(kBefore, {}, 'p')};
  if (c.a_in_file) sessions.push_back(a);
  if (c.session_after) sessions.emplace_back(kAfter, Header{}, 'q');
  store(sessions);
  const auto before = stored();
  on_host([](ThreadStorage&) { trace_on(); });

  std::string passed = kA;
  if (c.c_string_id) passed[35] = '\0';
  Param p("cancelsession", passed);
  // A value no outcome uses, so a return code of 0 proves that the operation set it.
  p.pr().set_return_code(4711);
  bytes::put_text(p.data(), param::kStatusText, "status as passed in");
  bytes::fill(p.data(), param::kDataArea, 'x');
  std::vector<std::uint8_t> untouched(p.data(), p.data() + param::kSize);
  {
    // The fault ends with this block; otherwise it could still be in force when the file is read
    // back below.
    FaultScope fault(c.fault);
    call(p);
  }

  EXPECT_EQ(p.rc(), c.rc);
  // Only the return code and a zero byte of the session id change.
  std::vector<std::uint8_t> after(p.data(), p.data() + param::kSize);
  // Putting 4711 back hides the one change that is expected. What may still differ is the zero
  // byte turned into a space, at 30 + 35 = 65.
  bytes::put_le32(after.data(), param::kReturnCode.offset, 4711);
  EXPECT_EQ(first_difference(after, untouched), c.c_string_id ? long(param::kSessionId.offset + 35) : -1);
  EXPECT_EQ(p.session(), kA);

  // Exactly A's remaining records are left, with every other session's.
  std::map<std::string, StoredRecord> want;
  // A key starts with the 36 characters of the session id, followed by the 6 of the kind.
  for (const auto& [key, r] : before.records) {
    const bool a_record = key.compare(0, 36, kA) == 0;
    const std::string kind = key.substr(36, 6);
    if (!a_record || std::find(c.remaining.begin(), c.remaining.end(), kind) != c.remaining.end())
      want.emplace(key, r);
  }
  const auto file = stored();
  EXPECT_EQ(file.records.size(), want.size());
  EXPECT_TRUE(file.records == want);

  // The link-data copy belongs to the thread that ran the call, so it is examined there. If no
  // link record was read, it still holds the spaces it was created with.
  on_host([&](ThreadStorage& ts) {
    const std::vector<std::uint8_t> copy(ts.link_copy.begin(), ts.link_copy.end());
    std::vector<std::uint8_t> want_copy(link::kLength, ' ');
    if (c.copy_loaded) want_copy.assign(a.link.begin(), a.link.begin() + link::kLength);
    EXPECT_EQ(first_difference(copy, want_copy), -1);
  });

  const auto lines = trace_.lines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[lines.size() - 2].message, "Exit  : CANCEL-SESSION");
  // The exact count proves that no outcome line was traced, also for cases such as LinkReadFails
  // that only set a return code.
  if (c.traces.empty()) {
    // Entry, init, entry of the operation, open, then the two exits.
    EXPECT_EQ(lines.size(), 6u);
    return;
  }
  for (const TraceWant& t : c.traces) {
    std::string detail;
    if (!t.detail_of.empty()) {
      // The key comes from the snapshot taken before the call, since the record may have been
      // deleted since.
      const StoredRecord* r = before.find(kA, t.detail_of);
      ASSERT_NE(r, nullptr);
      detail = trimmed(std::string_view(reinterpret_cast<const char*>(r->data()), 65));
    }
    // Any line may match, so the order of the expected traces is not checked.
    const bool traced = std::any_of(lines.begin(), lines.end(), [&](const TraceLine& line) {
      return line.message.starts_with(t.message) && line.detail == detail;
    });
    EXPECT_TRUE(traced) << t.message;
  }
}

// One byte flipped inside a stored record on disk (in place, behind the
// record sums): the cancel still deletes every record of the session by its
// key, the damaged one with a trace line that names it, and leaves the other
// sessions as they were.
TEST_F(CancelSessionTest, DeletesADamagedRecordByItsKey) {
  if (dir_.on_postgres()) GTEST_SKIP() << "the records are in a table";
  for (std::string_view damaged : {"LINK  ", "KAZSTD", "KAZST2"}) {
    SCOPED_TRACE(std::string(damaged));
    indexed::close_pooled_opens();
    for (const auto& e : std::filesystem::directory_iterator(dir_.data())) std::filesystem::remove(e.path());
    Session a(kA, {}, 'a');
    if (damaged == "LINK  ") {
      a.link[link::kBIndicator.offset] = 'B';  // protected, were its link data readable
      a.link[link::kGIndicator.offset] = 'G';
    }
    store({Session(kBefore, {}, 'p'), a, Session(kAfter, {}, 'q')});
    const auto before = stored();
    // Each slot starts with a 4-byte header before the record's key.
    std::ifstream in(dir_.data_file(), std::ios::binary);
    std::vector<char> dat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    const std::string key = kA + std::string(damaged);
    const auto at = std::search(dat.begin(), dat.end(), key.begin(), key.end());
    ASSERT_NE(at, dat.end());
    at[5000] ^= 0x01;
    std::ofstream(dir_.data_file(), std::ios::binary | std::ios::in).write(dat.data(), std::streamsize(dat.size()));
    on_host([](ThreadStorage&) { trace_on(); });
    trace_.clear();

    Param p("cancelsession", kA);
    call(p);

    EXPECT_EQ(p.rc(), 0);
    std::map<std::string, StoredRecord> want;
    for (const auto& [k, r] : before.records)
      if (k.compare(0, 36, kA) != 0) want.emplace(k, r);
    EXPECT_TRUE(stored().records == want);
    const std::string line = "del   : Damaged state record: " + std::string(damaged) + " " + trimmed(kA);
    const auto lines = trace_.lines();
    const StoredRecord* r = before.find(kA, damaged);
    ASSERT_NE(r, nullptr);
    const std::string detail = trimmed(std::string_view(reinterpret_cast<const char*>(r->data()), 65));
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const TraceLine& l) { return l.message == line && l.detail == detail; }))
        << line;
  }
}

// The search for a kind the session lacks reads the next session's record:
// when that one is damaged, its key still tells that it is another
// session's, and the cancel goes on as for a sound one.
TEST_F(CancelSessionTest, ADamagedRecordOfTheNextSessionEndsTheSearchQuietly) {
  if (dir_.on_postgres()) GTEST_SKIP() << "the records are in a table";
  Session a(kA, {}, 'a');
  a.without("LINK  ");
  store({Session(kBefore, {}, 'p'), a, Session(kAfter, {}, 'q')});
  const auto before = stored();
  std::ifstream in(dir_.data_file(), std::ios::binary);
  std::vector<char> dat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const std::string key = kAfter + "KAZST2";
  const auto at = std::search(dat.begin(), dat.end(), key.begin(), key.end());
  ASSERT_NE(at, dat.end());
  at[5000] ^= 0x01;
  std::ofstream(dir_.data_file(), std::ios::binary | std::ios::in).write(dat.data(), std::streamsize(dat.size()));
  // The opens this process keeps hold the images of the records they read
  // and wrote lately, and nothing tells them of a byte changed behind the
  // file handler: fresh opens read the record as it lies, as another process would.
  indexed::close_pooled_opens();

  Param p("cancelsession", kA);
  call(p);

  EXPECT_EQ(p.rc(), 0);
  // The reading goes on past the damaged record, which hides none after it.
  const auto file = read_state_file_past_damage(dir_.data_file());
  ASSERT_TRUE(file.ok);
  std::set<std::string> sound, damaged;
  for (const auto& [k, r] : file.records) {
    sound.insert(k.substr(0, 42));
    const auto was = before.records.find(k);
    EXPECT_TRUE(was != before.records.end() && was->second == r) << k.substr(0, 42) << " is not as it was stored";
  }
  for (const auto& k : file.damaged) damaged.insert(k.substr(0, 42));
  // A's two block records are gone; every record of the other sessions
  // stays as it was, and the damaged one stays, still damaged.
  EXPECT_EQ(sound, (std::set<std::string>{kBefore + "KAZST2", kBefore + "KAZSTD", kBefore + "LINK  ",
                                          kAfter + "KAZSTD", kAfter + "LINK  "}));
  EXPECT_EQ(damaged, std::set<std::string>{kAfter + "KAZST2"});
}

}  // namespace
}  // namespace kestrilo::testing::get
