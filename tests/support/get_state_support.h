// Test support for the reading and refreshing state operations: sessions
// written straight into a state file pair (so a test can build any mix of
// records, including the broken ones), a file handler that fails a chosen
// call, an allocator that fails a chosen allocation, a fixed clock and a
// capture of the trace lines.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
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
#include "state/state_record.h"
#include "tests/support/host_thread.h"
#include "tests/support/param_builder.h"
#include "tests/support/state_dir.h"
#include "tests/support/state_file_reader.h"
#include "tests/support/trace_capture.h"

namespace kestrilo::testing::get {

namespace rec = state::rec;
namespace link = kestrilo::link;

inline constexpr std::size_t kBlock = 25000;

// A session id as getsessionid hands them out: 32 hex digits, four spaces.
inline std::string session_id(unsigned n) { return testing::session_id(n, 'A'); }

// What the record header rule makes of a session's link data.
struct Header {
  char cls = 'O';
  std::string owner = "OWNER-ONE";
  char owner_type = ' ';
  char owner_digit = '0';
};

inline constexpr std::string_view kCreatedDate = "20240301";
inline constexpr std::string_view kCreatedTime = "08150000";

// A 25000-byte data area whose link data yields `h` by the record header
// rule, with a recognisable fill of its own.
inline std::vector<std::uint8_t> link_area(const Header& h, std::uint8_t fill) {
  std::vector<std::uint8_t> a(kBlock, fill);
  auto* l = a.data();
  bytes::fill(l, link::kMessage, ' ');
  bytes::put_text(l, link::kClassOverride, "   ");
  l[link::kClass.offset] = static_cast<std::uint8_t>(h.cls);
  l[link::kBIndicator.offset] = ' ';
  l[link::kGIndicator.offset] = ' ';
  l[link::kTSession.offset] = ' ';
  bytes::put_text(l, link::kOwner, h.owner);
  l[link::kOwnerType.offset] = static_cast<std::uint8_t>(h.owner_type);
  l[link::kOwnerDigit.offset] = static_cast<std::uint8_t>(h.owner_digit);
  bytes::put_le32(l, link::kError.offset, 0);
  l[link::kBlocksSaved.offset] = ' ';
  bytes::put_le32(l, link::kKazstdAddress.offset, 0);
  bytes::put_le32(l, link::kKazstdLength.offset, kBlock);
  bytes::put_le32(l, link::kKazst2Address.offset, 0);
  bytes::put_text(l, link::kTraceMarker, "");
  return a;
}

inline StoredRecord make_record(std::string_view session, std::string_view kind, const Header& h,
                                const std::vector<std::uint8_t>& data, std::string_view updated_date = kCreatedDate,
                                std::string_view updated_time = kCreatedTime) {
  StoredRecord r(kStateRecordBytes, ' ');
  auto* p = r.data();
  bytes::put_text(p, rec::kSessionId, session);
  bytes::put_text(p, rec::kKind, kind);
  p[rec::kClass.offset] = static_cast<std::uint8_t>(h.cls);
  bytes::put_text(p, rec::kOwner, h.owner);
  p[rec::kOwnerType.offset] = static_cast<std::uint8_t>(h.owner_type);
  p[rec::kOwnerDigit.offset] = static_cast<std::uint8_t>(h.owner_digit);
  bytes::put_text(p, rec::kCreatedDate, kCreatedDate);
  bytes::put_text(p, rec::kCreatedTime, kCreatedTime);
  bytes::put_text(p, rec::kUpdatedDate, updated_date);
  bytes::put_text(p, rec::kUpdatedTime, updated_time);
  std::memcpy(p + rec::kData.offset, data.data(), std::min(data.size(), kBlock));
  return r;
}

// One session's three records; each kind can be left out.
struct Session {
  std::string id;
  Header header;
  std::vector<std::uint8_t> link, kazstd, kazst2;
  bool with_link = true, with_kazstd = true, with_kazst2 = true;

  Session(std::string session, Header h, std::uint8_t fill)
      : id(std::move(session)), header(std::move(h)), link(link_area(header, fill)),
        kazstd(kBlock, static_cast<std::uint8_t>(fill + 1)), kazst2(kBlock, static_cast<std::uint8_t>(fill + 2)) {
    // Mark the blocks' ends so that a copy cut short shows.
    kazstd[0] = 'S';
    kazstd[kBlock - 1] = 's';
    kazst2[0] = 'T';
    kazst2[kBlock - 1] = 't';
  }
  Session& without(std::string_view kind) {
    if (kind == rec::kKindLink) with_link = false;
    if (kind == rec::kKindKazstd) with_kazstd = false;
    if (kind == rec::kKindKazst2) with_kazst2 = false;
    return *this;
  }
  std::vector<StoredRecord> records() const {
    std::vector<StoredRecord> out;
    if (with_kazst2) out.push_back(make_record(id, rec::kKindKazst2, header, kazst2));
    if (with_kazstd) out.push_back(make_record(id, rec::kKindKazstd, header, kazstd));
    if (with_link) out.push_back(make_record(id, rec::kKindLink, header, link));
    return out;
  }
};

// Writes records into the state file pair (created when absent) through the
// real file handler with a control block of its own. False on any failure.
inline bool write_records(const std::filesystem::path& data_file, const std::vector<StoredRecord>& records) {
  StatePairFcd pair(data_file);
  if (!pair.call(platform::op::kOpenInputOutput)) return false;
  bool ok = true;
  for (const auto& r : records) {
    std::memcpy(pair.area().data(), r.data(), kStateRecordBytes);
    ok = pair.call(platform::op::kWrite) && ok;
  }
  pair.call(platform::op::kClose);
  return ok;
}

inline bool write_sessions(const std::filesystem::path& data_file, const std::vector<Session>& sessions) {
  std::vector<StoredRecord> all;
  for (const auto& s : sessions)
    for (auto& r : s.records()) all.push_back(std::move(r));
  return write_records(data_file, all);
}

inline std::string text_of(const StoredRecord& r, bytes::Field f) { return std::string(bytes::text(r.data(), f)); }

inline std::vector<std::uint8_t> data_of(const StoredRecord& r) {
  return {r.begin() + static_cast<std::ptrdiff_t>(rec::kData.offset),
          r.begin() + static_cast<std::ptrdiff_t>(rec::kData.end())};
}

// --- a file handler that fails one chosen call on the state file -------------

struct Fault {
  platform::OpCode op{0, 0};
  int nth = 0;                  // 1 = the first such call; 0 = no fault
  platform::FileStatus status;  // what the failed call reports
  bool after_real_call = false; // run the real call first, then report `status`
};

namespace detail {
inline Fault g_fault;
inline int g_fault_seen = 0;
inline void faulty_handler(platform::OpCode op, platform::Fcd& fcd) {
  const bool state_file = fcd.byte(platform::fcd::kOrganisation) == platform::fcd::kIndexed;
  if (state_file && g_fault.nth > 0 && op == g_fault.op && ++g_fault_seen == g_fault.nth) {
    if (g_fault.after_real_call) platform::file_handler(op, fcd);
    fcd.set_status(g_fault.status);
    return;
  }
  platform::file_handler(op, fcd);
}
}  // namespace detail

class FaultScope {
 public:
  explicit FaultScope(const Fault& f) {
    detail::g_fault = f;
    detail::g_fault_seen = 0;
    previous_ = platform::set_file_handler(f.nth > 0 ? detail::faulty_handler : nullptr);
  }
  ~FaultScope() {
    platform::set_file_handler(previous_);
    detail::g_fault = Fault{};
  }
  FaultScope(const FaultScope&) = delete;
  FaultScope& operator=(const FaultScope&) = delete;

 private:
  platform::FileHandlerFn previous_;
};

// --- an allocator that fails one chosen allocation ----------------------------

namespace detail {
inline int g_alloc_fail_at = 0;
inline int g_alloc_seen = 0;
inline std::vector<std::pair<std::uint32_t, std::uint32_t>> g_alloc_calls;  // flags, size
inline std::uint32_t counting_alloc(std::uint32_t flags, std::uint32_t size) {
  g_alloc_calls.emplace_back(flags, size);
  if (++g_alloc_seen == g_alloc_fail_at) return 0;
  return os::global_alloc(flags, size);
}
}  // namespace detail

// Counts every allocation of the library and fails the nth (0: none).
class AllocScope {
 public:
  explicit AllocScope(int fail_at = 0) {
    detail::g_alloc_fail_at = fail_at;
    detail::g_alloc_seen = 0;
    detail::g_alloc_calls.clear();
    runtime::hooks::set_global_alloc(detail::counting_alloc);
  }
  ~AllocScope() { runtime::hooks::set_global_alloc(nullptr); }
  AllocScope(const AllocScope&) = delete;
  AllocScope& operator=(const AllocScope&) = delete;
  const std::vector<std::pair<std::uint32_t, std::uint32_t>>& calls() const { return detail::g_alloc_calls; }
};

// --- a clock that reads from a list -----------------------------------------------

namespace detail {
inline std::vector<runtime::hooks::ClockReading> g_clock_readings;
inline std::size_t g_clock_next = 0;
inline runtime::hooks::ClockReading listed_clock() {
  const auto& r = g_clock_readings;
  return r[std::min(g_clock_next++, r.size() - 1)];
}
}  // namespace detail

// Each reading of the clock takes the next entry; the last one repeats.
class ClockScope {
 public:
  explicit ClockScope(std::vector<runtime::hooks::ClockReading> readings) {
    detail::g_clock_readings = std::move(readings);
    detail::g_clock_next = 0;
    runtime::hooks::set_clock(detail::listed_clock);
  }
  ~ClockScope() { runtime::hooks::set_clock(nullptr); }
  // Later readings come from this list instead.
  void set(std::vector<runtime::hooks::ClockReading> readings) {
    detail::g_clock_readings = std::move(readings);
    detail::g_clock_next = 0;
  }
  ClockScope(const ClockScope&) = delete;
  ClockScope& operator=(const ClockScope&) = delete;
};

inline constexpr runtime::hooks::ClockReading kNow{2024, 3, 15, 10, 20, 30, 40};
inline constexpr std::string_view kNowDate = "20240315";
inline constexpr std::string_view kNowTime = "10203040";
inline constexpr runtime::hooks::ClockReading kLater{2024, 3, 15, 11, 22, 33, 44};
inline constexpr std::string_view kLaterDate = "20240315";
inline constexpr std::string_view kLaterTime = "11223344";

// --- trace capture ---------------------------------------------------------------

using testing::TraceCapture;
using testing::TraceLine;

// Turns the calling thread's trace switch on, as a marked getkazstd would.
inline void trace_on() { thread_storage().trace.trace_switch = 1; }

using testing::trimmed;

// The first offset at which two byte ranges differ, or -1 when they are
// equal (of equal length): a readable failure instead of two 25000-byte dumps.
template <typename A, typename B>
long first_difference(const A& a, const B& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i)
    if (static_cast<std::uint8_t>(a[i]) != static_cast<std::uint8_t>(b[i])) return static_cast<long>(i);
  return a.size() == b.size() ? -1 : static_cast<long>(n);
}

// The 25000 bytes of a block in this process's global memory.
inline std::vector<std::uint8_t> block_at(std::uint32_t address) {
  const auto* p = static_cast<const std::uint8_t*>(os::address_pointer(address));
  return {p, p + kBlock};
}

// Names a parameterised case by its `name` member.
struct CaseName {
  template <typename P>
  std::string operator()(const ::testing::TestParamInfo<P>& p) const {
    return p.param.name;
  }
};

// A state directory, a fixed clock, the trace capture and one host thread
// (fresh per-thread storage). The blocks that a test's calls hand out are
// released at its end.
class StateOperationTest : public ::testing::Test {
 protected:
  ~StateOperationTest() override {
    for (std::uint32_t h : handles_) os::global_free(h);
  }

  void store(const std::vector<Session>& sessions) { ASSERT_TRUE(write_sessions(dir_.data_file(), sessions)); }
  StateFileContents stored() const { return read_state_file(dir_.data_file()); }

  void call(Param& p) {
    host_.run([&] { p.call(); });
    for (auto f : {param::kFirstBlockHandle, param::kSecondBlockHandle})
      if (p.number(f) != 0) handles_.push_back(p.number(f));
  }
  // Runs fn on the host thread, with its storage.
  void on_host(const std::function<void(ThreadStorage&)>& fn) {
    host_.run([&] { fn(thread_storage()); });
  }

  StateDir dir_;
  ClockScope clock_{{kNow}};
  TraceCapture trace_;
  HostThread host_;
  std::vector<std::uint32_t> handles_;
};

}  // namespace kestrilo::testing::get
