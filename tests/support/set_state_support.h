// Test support for setvortandata, the stale-record purge and the session
// rules: link data built field by field, sessions written straight into a
// state file pair, caller blocks in this process's global memory, a clock
// that a test sets, a file handler that counts calls and fails a chosen
// one, and a capture of the trace lines.
#pragma once

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "entry/thread_storage.h"
#include "platform/fcd/bytes.h"
#include "platform/fcd/fcd.h"
#include "platform/file_handler.h"
#include "platform/os/host_os.h"
#include "platform/runtime/runtime.h"
#include "request/link_data.h"
#include "request/parameter_record.h"
#include "request/trace.h"
#include "state/state_record.h"
#include "tests/support/host_thread.h"
#include "tests/support/param_builder.h"
#include "tests/support/state_dir.h"
#include "tests/support/state_file_reader.h"
#include "tests/support/trace_capture.h"

namespace kestrilo::testing::set {

namespace rec = state::rec;
namespace link = kestrilo::link;

inline constexpr std::size_t kBlock = 25000;

// A session id as getsessionid hands them out: 32 hex digits, four spaces.
inline std::string session_id(unsigned n) { return testing::session_id(n, 'C'); }

// --- link data -------------------------------------------------------------------

// A 25000-byte data area: the host's own bytes are a recognisable pattern,
// the fields of the state store are set by name.
class LinkArea {
 public:
  LinkArea() : bytes_(kBlock) {
    for (std::size_t i = 0; i < kBlock; ++i) bytes_[i] = static_cast<std::uint8_t>('a' + i % 23);
    message("");
    text(link::kAltOwner, "");
    at(link::kOwnerDigit) = '0';
    at(link::kOwnerType) = ' ';
    at(link::kTSession) = ' ';
    number(link::kKazstdAddress, 0);
    number(link::kKazstdLength, 0);
    number(link::kKazst2Address, 0);
    at(link::kBIndicator) = ' ';
    at(link::kClass) = 'A';
    text(link::kOwner, "OWNER-1");
    text(link::kSessionLimit, "000000099");
    text(link::kIdleMinutes, "000060");
    text(link::kClassOverride, "");
    at(link::kGIndicator) = ' ';
    at(link::kRejectNew) = ' ';
  }

  LinkArea& message(std::string_view m) { return text(link::kMessage, m); }
  LinkArea& new_session() { return message("L new session"); }
  LinkArea& cls(char c) { return put(link::kClass, c); }
  LinkArea& owner(std::string_view o) { return text(link::kOwner, o); }
  LinkArea& owner_type(char c) { return put(link::kOwnerType, c); }
  LinkArea& owner_digit(char c) { return put(link::kOwnerDigit, c); }
  LinkArea& alt_owner(std::string_view o) { return text(link::kAltOwner, o); }
  LinkArea& class_override(std::string_view o) { return text(link::kClassOverride, o); }
  LinkArea& t_session(char c) { return put(link::kTSession, c); }
  LinkArea& limit(std::string_view digits) { return text(link::kSessionLimit, digits); }
  LinkArea& idle_minutes(std::string_view digits) { return text(link::kIdleMinutes, digits); }
  LinkArea& reject_new(char c) { return put(link::kRejectNew, c); }
  LinkArea& kazstd(std::uint32_t address, std::uint32_t length) {
    number(link::kKazstdAddress, address);
    return number(link::kKazstdLength, length);
  }
  LinkArea& kazst2(std::uint32_t address) { return number(link::kKazst2Address, address); }

  LinkArea& text(bytes::Field f, std::string_view t) {
    bytes::put_text(bytes_.data(), f, t);
    return *this;
  }
  LinkArea& number(bytes::Field f, std::uint32_t v) {
    bytes::put_le32(bytes_.data(), f.offset, v);
    return *this;
  }
  LinkArea& put(bytes::Field f, char c) {
    at(f) = static_cast<std::uint8_t>(c);
    return *this;
  }
  std::uint8_t& at(bytes::Field f) { return bytes_[f.offset]; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// --- stored records ----------------------------------------------------------------

// The RECORD-HEADER a stored session carries.
struct Header {
  char cls = 'A';
  std::string owner = "OWNER-1";
  char owner_type = ' ';
  char owner_digit = '0';
};

// Stored records are dated the day before the test clock's day unless a
// test says otherwise.
struct Stamp {
  std::string date = "20240314";
  std::string time = "10000000";
};

inline StoredRecord make_record(std::string_view session, std::string_view kind, const Header& h, const Stamp& updated,
                                std::uint8_t fill) {
  StoredRecord r(kStateRecordBytes, ' ');
  auto* p = r.data();
  bytes::put_text(p, rec::kSessionId, session);
  bytes::put_text(p, rec::kKind, kind);
  p[rec::kClass.offset] = static_cast<std::uint8_t>(h.cls);
  bytes::put_text(p, rec::kOwner, h.owner);
  p[rec::kOwnerType.offset] = static_cast<std::uint8_t>(h.owner_type);
  p[rec::kOwnerDigit.offset] = static_cast<std::uint8_t>(h.owner_digit);
  bytes::put_text(p, rec::kCreatedDate, "20240101");
  bytes::put_text(p, rec::kCreatedTime, "08000000");
  bytes::put_text(p, rec::kUpdatedDate, updated.date);
  bytes::put_text(p, rec::kUpdatedTime, updated.time);
  bytes::fill(p, rec::kData, fill);
  return r;
}

// A session's three records with one update stamp.
inline std::vector<StoredRecord> session_records(std::string_view session, const Header& h, const Stamp& updated = {}) {
  return {make_record(session, rec::kKindKazst2, h, updated, '2'), make_record(session, rec::kKindKazstd, h, updated, '1'),
          make_record(session, rec::kKindLink, h, updated, 'L')};
}

// Writes records into the state file pair (created when absent) through the
// real file handler. False on any failure.
inline bool write_records(const std::filesystem::path& data_file, const std::vector<StoredRecord>& records) {
  using namespace platform;
  StatePairFcd pair(data_file);
  if (!pair.call(op::kOpenInputOutput)) return false;
  bool ok = true;
  for (const auto& r : records) {
    std::memcpy(pair.area().data(), r.data(), kStateRecordBytes);
    ok = pair.call(op::kWrite) && ok;
  }
  pair.call(op::kClose);
  return ok;
}

// A pair of another record length, as an older layout would have left it.
inline bool write_foreign_pair(const std::filesystem::path& data_file) {
  using namespace platform;
  const KeyDefinition keys[] = {{{{0, 10}}, true}};
  StateFcd pair(data_file, build_key_definition_block(keys), 100);
  file_handler(op::kOpenInputOutput, pair.fcd());
  if (!pair.fcd().file_status().ok()) return false;
  std::memcpy(pair.area().data(), "FOREIGN-01", 10);
  file_handler(op::kWrite, pair.fcd());
  const bool ok = pair.fcd().file_status().ok();
  file_handler(op::kClose, pair.fcd());
  return ok;
}

inline std::string text_of(const StoredRecord& r, bytes::Field f) { return std::string(bytes::text(r.data(), f)); }

inline std::vector<std::uint8_t> data_of(const StoredRecord& r) {
  return {r.begin() + static_cast<std::ptrdiff_t>(rec::kData.offset),
          r.begin() + static_cast<std::ptrdiff_t>(rec::kData.end())};
}

// The kinds a session has in the file, in key order ("KAZST2", "KAZSTD", "LINK  ").
inline std::vector<std::string> kinds_of(const StateFileContents& c, std::string_view session) {
  std::vector<std::string> out;
  for (const auto& [key, r] : c.records)
    if (key.compare(0, 36, session) == 0) out.push_back(key.substr(36, 6));
  return out;
}

// The first offset at which two byte ranges differ, or -1 when they are
// equal: a readable failure instead of two 25000-byte dumps.
template <typename A, typename B>
long first_difference(const A& a, const B& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i)
    if (static_cast<std::uint8_t>(a[i]) != static_cast<std::uint8_t>(b[i])) return static_cast<long>(i);
  return a.size() == b.size() ? -1 : static_cast<long>(n);
}

// --- caller blocks -------------------------------------------------------------------

// A block of the caller's memory below 4 GiB (the link data carries 4-byte
// addresses), filled with a pattern that marks both ends.
class CallerBlock {
 public:
  CallerBlock(std::size_t size, std::uint8_t fill) {
    handle_ = os::global_alloc(0, static_cast<std::uint32_t>(size));
    address_ = os::global_lock(handle_);
    auto* p = data();
    for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(fill + i % 7);
    p[0] = '<';
    p[size - 1] = '>';
  }
  ~CallerBlock() { os::global_free(handle_); }
  CallerBlock(const CallerBlock&) = delete;
  CallerBlock& operator=(const CallerBlock&) = delete;

  std::uint32_t address() const { return address_; }
  std::uint8_t* data() const { return static_cast<std::uint8_t*>(os::address_pointer(address_)); }
  std::vector<std::uint8_t> first(std::size_t n) const { return {data(), data() + n}; }

 private:
  std::uint32_t handle_ = 0;
  std::uint32_t address_ = 0;
};

// An address in the first page, which no process maps.
inline constexpr std::uint32_t kUnreadableAddress = 0x10;

// A readable page below 4 GiB followed by one that cannot be read, for a
// range that starts in the caller's block and runs past its end.
class GuardedPage {
 public:
  GuardedPage() {
#if !defined(_WIN32) && defined(MAP_32BIT)
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (p == MAP_FAILED) return;
    base_ = static_cast<std::uint8_t*>(p);
    mprotect(base_ + page_, page_, PROT_NONE);
#endif
  }
  ~GuardedPage() {
#if !defined(_WIN32)
    if (base_ != nullptr) munmap(base_, 2 * page_);
#endif
  }
  GuardedPage(const GuardedPage&) = delete;
  GuardedPage& operator=(const GuardedPage&) = delete;

  bool available() const { return base_ != nullptr; }
  // The address `readable` bytes before the unreadable page.
  std::uint32_t address_before_end(std::size_t readable) const {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(base_ + page_ - readable));
  }

 private:
  std::uint8_t* base_ = nullptr;
  std::size_t page_ = 0;
};

// --- clock -----------------------------------------------------------------------------

namespace detail {
inline std::mutex g_clock_mu;
inline std::vector<runtime::hooks::ClockReading> g_readings;
inline std::size_t g_next = 0;
inline runtime::hooks::ClockReading listed_clock() {
  std::lock_guard<std::mutex> lock(g_clock_mu);
  return g_readings[std::min(g_next++, g_readings.size() - 1)];
}
}  // namespace detail

// Each reading of the clock takes the next entry; the last one repeats.
class TestClock {
 public:
  TestClock() {
    set({{2024, 3, 15, 10, 20, 30, 40}});
    runtime::hooks::set_clock(detail::listed_clock);
  }
  ~TestClock() { runtime::hooks::set_clock(nullptr); }
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  void set(std::vector<runtime::hooks::ClockReading> readings) {
    std::lock_guard<std::mutex> lock(detail::g_clock_mu);
    detail::g_readings = std::move(readings);
    detail::g_next = 0;
  }
};

inline constexpr std::string_view kNowDate = "20240315";
inline constexpr std::string_view kNowTime = "10203040";

// --- file handler: call counts and one failing call ----------------------------------

struct Fault {
  platform::OpCode op{0, 0};
  int nth = 0;                  // 1 = the first such call on the state file; 0 = none
  platform::FileStatus status;  // what the failed calls report instead of running
  int calls = 1;                // how many calls from the nth on fail
};

namespace detail {
inline std::mutex g_handler_mu;
inline Fault g_fault;
inline std::map<std::pair<int, int>, int> g_counts;
inline std::function<void(platform::OpCode)> g_before_call;
inline void counting_handler(platform::OpCode op, platform::Fcd& fcd) {
  if (fcd.byte(platform::fcd::kOrganisation) == platform::fcd::kIndexed) {
    std::unique_lock<std::mutex> lock(g_handler_mu);
    if (g_before_call) g_before_call(op);
    const int seen = ++g_counts[{op.hi, op.lo}];
    if (g_fault.nth > 0 && op == g_fault.op && seen >= g_fault.nth && seen < g_fault.nth + g_fault.calls) {
      fcd.set_status(g_fault.status);
      return;
    }
  }
  platform::file_handler(op, fcd);
}
}  // namespace detail

class HandlerCounter {
 public:
  HandlerCounter() {
    reset();
    previous_ = platform::set_file_handler(detail::counting_handler);
  }
  ~HandlerCounter() {
    platform::set_file_handler(previous_);
    detail::g_fault = Fault{};
    detail::g_before_call = nullptr;
  }
  HandlerCounter(const HandlerCounter&) = delete;
  HandlerCounter& operator=(const HandlerCounter&) = delete;

  void fail(const Fault& f) {
    std::lock_guard<std::mutex> lock(detail::g_handler_mu);
    detail::g_fault = f;
    detail::g_counts.clear();
  }
  void reset() {
    fail(Fault{});
    before_each_call(nullptr);
  }
  // Runs fn before every call on the state file (for example to move the
  // clock on at a chosen step of a request).
  void before_each_call(std::function<void(platform::OpCode)> fn) {
    std::lock_guard<std::mutex> lock(detail::g_handler_mu);
    detail::g_before_call = std::move(fn);
  }
  int count(platform::OpCode op) const {
    std::lock_guard<std::mutex> lock(detail::g_handler_mu);
    auto it = detail::g_counts.find({op.hi, op.lo});
    return it == detail::g_counts.end() ? 0 : it->second;
  }

 private:
  platform::FileHandlerFn previous_ = nullptr;
};

// --- trace capture ------------------------------------------------------------------

using testing::TraceLine;

// Operation tests look at the lines the operation wrote, without the entry's own.
class TraceCapture : public testing::TraceCapture {
 public:
  std::vector<TraceLine> lines() const { return operation_lines(); }
  std::vector<std::string> messages() const { return operation_messages(); }
};

// --- fixture ------------------------------------------------------------------------

// A state directory, the test clock, the trace capture, the handler counter
// and one host thread with its trace switch on; two caller blocks.
class SetStateTest : public ::testing::Test {
 protected:
  SetStateTest() {
    host_.run([] { thread_storage().trace.trace_switch = 1; });
  }

  void store(const std::vector<StoredRecord>& records) { ASSERT_TRUE(write_records(dir_.data_file(), records)); }
  StateFileContents stored() const { return read_state_file(dir_.data_file()); }

  // A parameter record for setvortandata whose link data points at the two
  // caller blocks (KAZSTD with its full length).
  Param request(const std::string& session, LinkArea link) {
    link.kazstd(kazstd_.address(), kBlock).kazst2(kazst2_.address());
    Param p("setvortandata", session);
    std::memcpy(p.data() + param::kDataArea.offset, link.bytes().data(), kBlock);
    bytes::put_text(p.data(), param::kStatusText, "status text in");
    return p;
  }
  void call(Param& p) {
    host_.run([&] { p.call(); });
  }
  // Sends the request and returns the record as the caller passed it.
  std::vector<std::uint8_t> send(Param& p) {
    std::vector<std::uint8_t> before(p.data(), p.data() + param::kSize);
    call(p);
    return before;
  }
  // What a request hands back: the link data with "L " cleared and, when
  // given, the status text in LINK-MESSAGE; the tail spaces; the return
  // code; the status text field either copied from LINK-MESSAGE or left.
  static std::vector<std::uint8_t> expected_record(std::vector<std::uint8_t> before, std::int32_t rc,
                                                   std::string_view message_now, bool status_text_copied) {
    auto* l = before.data() + param::kLinkData.offset;
    if (l[link::kMessage.offset] == 'L' && l[link::kMessage.offset + 1] == ' ') l[link::kMessage.offset] = ' ';
    if (!message_now.empty()) bytes::put_text(l, link::kMessage, message_now);
    bytes::fill(before.data(), param::kDataAreaTail, ' ');
    bytes::put_le32(before.data(), param::kReturnCode.offset, static_cast<std::uint32_t>(rc));
    if (status_text_copied) std::memcpy(before.data() + param::kStatusText.offset, l + link::kMessage.offset, 20);
    return before;
  }
  static void expect_record(Param& p, const std::vector<std::uint8_t>& expected) {
    const std::vector<std::uint8_t> got(p.data(), p.data() + param::kSize);
    EXPECT_EQ(first_difference(got, expected), -1) << "return code " << p.rc() << ", status text '"
                                                    << p.status_text() << "'";
  }

  StateDir dir_;
  TestClock clock_;
  TraceCapture trace_;
  HandlerCounter handler_;
  HostThread host_;
  CallerBlock kazstd_{30000, 'D'};
  CallerBlock kazst2_{kBlock, 'W'};
};

}  // namespace kestrilo::testing::set
