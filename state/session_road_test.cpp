// A session's whole road through KESTRILO32, with every stored byte checked
// after each step: getsessionid, setvortandata creating the session from the
// caller's blocks, getkazstd, the blocks changed and stored back,
// setvortandataLast, getlinkdata and cancelsession.
#include <gtest/gtest.h>

#include "tests/support/get_state_support.h"

namespace kestrilo::testing::get {
namespace {

using runtime::hooks::ClockReading;

// The four readings differ in both minutes and hundredths, so a stamp found in a record tells
// which step wrote it.
constexpr ClockReading kCreated{2024, 3, 15, 9, 0, 0, 1};
constexpr ClockReading kHandedOut{2024, 3, 15, 9, 5, 0, 2};
constexpr ClockReading kStoredBack{2024, 3, 15, 9, 10, 0, 3};
constexpr ClockReading kKeptFresh{2024, 3, 15, 9, 15, 0, 4};

std::string digits2(int v) { return bytes::digits(static_cast<std::uint64_t>(v), 2); }
std::string date_of(const ClockReading& c) {
  return bytes::digits(static_cast<std::uint64_t>(c.year), 4) + digits2(c.month) + digits2(c.day);
}
// Eight digits, HHMMSShh: kHandedOut gives "09050002".
std::string time_of(const ClockReading& c) {
  return digits2(c.hour) + digits2(c.minute) + digits2(c.second) + digits2(c.hundredths);
}

// A block of global memory as a host allocates it.
struct HostBlock {
  std::uint32_t handle = 0, address = 0;
  HostBlock() {
    // Moveable memory is known by its handle and has a usable address only once locked, so both
    // are kept: the address goes into the link data, the handle is needed to free the block.
    handle = os::global_alloc(os::kGmemMoveable | os::kGmemZeroInit, kBlock);
    address = os::global_lock(handle);
  }
  ~HostBlock() { os::global_free(handle); }
  // Copies kBlock bytes whatever the vector's size, so the vector must hold at least that many, as
  // those from pattern() do.
  void fill(const std::vector<std::uint8_t>& bytes) const {
    std::memcpy(os::address_pointer(address), bytes.data(), kBlock);
  }
};

// The head tells block and version apart, the fill covers the middle and the '#' sits on the very
// last byte, so a swapped, stale or shortened copy shows up in the comparison. The head must fit
// within kBlock.
std::vector<std::uint8_t> pattern(std::string_view head, std::uint8_t fill) {
  std::vector<std::uint8_t> v(kBlock, fill);
  std::memcpy(v.data(), head.data(), head.size());
  v[kBlock - 1] = '#';
  return v;
}

class SessionRoadTest : public StateOperationTest {
 protected:
  // The session's three records as they should stand.
  struct Stamp {
    std::string date, time;
  };
  // The link record and the block records have separate update stamps because getkazstd rewrites
  // only the former; the creation stamp is common to all three.
  struct Expected {
    Stamp created, link_updated, blocks_updated;
    std::vector<std::uint8_t> link, kazstd, kazst2;
  };

  // Compares the whole file, not just this session's records, so it holds only while no other
  // session is stored. A failed ASSERT in here leaves this helper alone; the test itself goes on
  // to its next step.
  void expect_file(const std::string& session, const Expected& e, const char* step) {
    SCOPED_TRACE(step);
    const Header header{};  // class O, OWNER-ONE, blank type, digit 0
    std::map<std::string, StoredRecord> want;
    struct Want {
      std::string_view kind;
      const std::vector<std::uint8_t>* data;
      const Stamp* updated;
    };
    for (const Want& w : {Want{rec::kKindKazst2, &e.kazst2, &e.blocks_updated},
                          Want{rec::kKindKazstd, &e.kazstd, &e.blocks_updated},
                          Want{rec::kKindLink, &e.link, &e.link_updated}}) {
      StoredRecord r = make_record(session, w.kind, header, *w.data, w.updated->date, w.updated->time);
      // The creation stamp is put in separately, since it stays at the first step's time while the
      // update stamp moves on.
      bytes::put_text(r.data(), rec::kCreatedDate, e.created.date);
      bytes::put_text(r.data(), rec::kCreatedTime, e.created.time);
      // The first 65 bytes are the record's key, by which the expected and the stored records are
      // matched.
      want.emplace(std::string(reinterpret_cast<const char*>(r.data()), 65), r);
    }
    const auto file = stored();
    ASSERT_TRUE(file.ok);
    // With equal counts and every expected key found below, the file can hold no extra record.
    ASSERT_EQ(file.records.size(), want.size());
    for (const auto& [key, r] : want) {
      const auto it = file.records.find(key);
      ASSERT_NE(it, file.records.end()) << key;
      EXPECT_EQ(first_difference(it->second, r), -1) << key;
    }
  }
};

// The steps build on each other: the same parameter record, session id and file are carried
// through, so their order cannot change.
TEST_F(SessionRoadTest, EveryStoredByteAfterEveryStep) {
  // getsessionid
  Param p("getsessionid", "");
  call(p);
  const std::string session = p.session();
  // A session id is 32 upper-case hexadecimal digits followed by four spaces.
  ASSERT_EQ(session.substr(32), "    ");
  ASSERT_EQ(session.find_first_not_of("0123456789ABCDEF"), 32u);

  // setvortandata with "L ": the session from the caller's blocks.
  HostBlock first, second;
  const auto kazstd_v1 = pattern("KAZSTD version 1", 'd');
  const auto kazst2_v1 = pattern("KAZST2 version 1", 'e');
  first.fill(kazstd_v1);
  second.fill(kazst2_v1);
  auto area = link_area(Header{}, 'r');
  // A limit of "000000000" would select the exclusive rule for class O. With 9 the limit rule
  // runs, counts one session and returns without ending or refusing anything; both this field and
  // the idle minutes must be all digits, or the new session is refused with code 1.
  bytes::put_text(area.data(), link::kSessionLimit, "000000009");
  bytes::put_text(area.data(), link::kIdleMinutes, "000060");
  area[link::kRejectNew.offset] = 'N';
  bytes::put_le32(area.data(), link::kKazstdAddress.offset, first.address);
  bytes::put_le32(area.data(), link::kKazst2Address.offset, second.address);
  bytes::put_text(area.data(), link::kNewSessionRequest, "L ");
  std::memcpy(p.data() + param::kDataArea.offset, area.data(), kBlock);
  p.set_function("setvortandata");
  clock_.set({kCreated});
  call(p);
  ASSERT_EQ(p.rc(), 0);
  // The stored link record is expected with spaces where the request had "L ". Clearing it here
  // also makes the later setvortandata, sent from this same area, update the session rather than
  // ask for a new one.
  bytes::put_text(area.data(), link::kNewSessionRequest, "  ");
  const Stamp created{date_of(kCreated), time_of(kCreated)};
  Expected e{created, created, created, area, kazstd_v1, kazst2_v1};
  expect_file(session, e, "created");

  // getkazstd: new blocks; the link record gets their addresses and 'Y'.
  p.set_function("getkazstd");
  clock_.set({kHandedOut});
  call(p);
  ASSERT_EQ(p.rc(), 0);
  const std::uint32_t kazstd_at = p.number(param::kFirstBlockAddress);
  const std::uint32_t kazst2_at = p.number(param::kSecondBlockAddress);
  EXPECT_EQ(first_difference(block_at(kazstd_at), kazstd_v1), -1);
  EXPECT_EQ(first_difference(block_at(kazst2_at), kazst2_v1), -1);
  // Cutting to 20300 bytes and growing again with spaces replaces the caller's 'r' bytes behind
  // LINK-DATA: the record rewritten by getkazstd is expected to hold spaces there.
  e.link.resize(link::kLength);
  bytes::put_le32(e.link.data(), link::kKazstdAddress.offset, kazstd_at);
  bytes::put_le32(e.link.data(), link::kKazst2Address.offset, kazst2_at);
  e.link[link::kBlocksSaved.offset] = 'Y';
  e.link.resize(kBlock, ' ');
  // Only the link record is rewritten: the block records keep their stamps.
  e.link_updated = {date_of(kHandedOut), time_of(kHandedOut)};
  expect_file(session, e, "handed out");

  // The caller changes the blocks at the returned addresses and stores them back.
  const auto kazstd_v2 = pattern("KAZSTD version 2", 'D');
  const auto kazst2_v2 = pattern("KAZST2 version 2", 'E');
  std::memcpy(os::address_pointer(kazstd_at), kazstd_v2.data(), kBlock);
  std::memcpy(os::address_pointer(kazst2_at), kazst2_v2.data(), kBlock);
  bytes::put_le32(area.data(), link::kKazstdAddress.offset, kazstd_at);
  bytes::put_le32(area.data(), link::kKazst2Address.offset, kazst2_at);
  // Offset 12000 belongs to none of the fields the state store uses, so this text must come
  // through as host data, unchanged.
  bytes::put_text(area.data(), {12000, 20}, "changed by the host");
  std::memcpy(p.data() + param::kDataArea.offset, area.data(), kBlock);
  p.set_function("setvortandata");
  clock_.set({kStoredBack});
  call(p);
  ASSERT_EQ(p.rc(), 0);
  const Stamp stored_back{date_of(kStoredBack), time_of(kStoredBack)};
  // The expected link data is the caller's area again, including its own bytes behind LINK-DATA,
  // not the version getkazstd had written. The creation stamp stays.
  Expected back{created, stored_back, stored_back, area, kazstd_v2, kazst2_v2};
  expect_file(session, back, "stored back");

  // setvortandataLast: only the update stamps change.
  p.set_function("setvortandataLast");
  clock_.set({kKeptFresh});
  call(p);
  ASSERT_EQ(p.rc(), 0);
  back.link_updated = back.blocks_updated = {date_of(kKeptFresh), time_of(kKeptFresh)};
  expect_file(session, back, "kept fresh");

  // getlinkdata: the stored link data, clean; the file unchanged.
  p.set_function("getlinkdata");
  // Overwrites what the last request left in the data area, so the comparison passes only if
  // getlinkdata filled all of it.
  bytes::fill(p.data(), param::kDataArea, 'x');
  call(p);
  std::vector<std::uint8_t> want_area(area.begin(), area.begin() + link::kLength);
  // Both block addresses are expected as zero in the returned copy, while the stored record keeps
  // them, as the file check below confirms.
  bytes::put_le32(want_area.data(), link::kKazstdAddress.offset, 0);
  bytes::put_le32(want_area.data(), link::kKazst2Address.offset, 0);
  want_area.resize(kBlock, ' ');
  EXPECT_EQ(first_difference(std::vector<std::uint8_t>(p.data() + param::kDataArea.offset,
                                                       p.data() + param::kDataArea.end()),
                             want_area),
            -1);
  expect_file(session, back, "link data read");

  // cancelsession: no record of the session is left.
  p.set_function("cancelsession");
  call(p);
  EXPECT_EQ(p.rc(), 0);
  const auto after = stored();
  // An empty map proves the deletion only if the file could be read, hence the check of ok first.
  EXPECT_TRUE(after.ok);
  EXPECT_TRUE(after.records.empty());
}

}  // namespace
}  // namespace kestrilo::testing::get
