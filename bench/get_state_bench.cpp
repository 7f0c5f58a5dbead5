// getkazstd, getlinkdata, setvortandataLast and cancelsession with 1 000 and
// 10 000 sessions in the state file, a session's whole road, and beside
// each the raw file I/O that the operation has to do at the least: the same
// number of record-sized reads and writes at random places of a file as big
// as the state file, with one open and close of it.
//
//   raw/getkazstd      reads 50 000 bytes, writes 25 000
//   raw/getlinkdata    reads 25 000
//   raw/setlast        reads 75 000, writes 75 000
//   raw/cancel         reads 75 000 (a delete carries no data)
//   raw/road           six opens; reads 300 000, writes 250 000 (the sum of
//                      the road's requests: a new session's three writes,
//                      getkazstd, a rewrite of all three records, a refresh,
//                      getlinkdata and the cancel)
//
// Every request goes through the entry point, as a host's call does.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/link_area.h"
#include "entry/entry_point.h"
#include "entry/thread_storage.h"
#include "platform/fcd/bytes.h"
#include "platform/fcd/fcd.h"
#include "platform/file_handler.h"
#include "platform/os/file_io.h"
#include "platform/os/host_os.h"
#include "platform/runtime/runtime.h"
#include "request/link_data.h"
#include "request/parameter_record.h"
#include "state/state_record.h"
#include "tests/support/state_file_reader.h"

namespace {

using namespace kestrilo;
namespace rec = state::rec;
namespace link = kestrilo::link;

constexpr std::size_t kBlock = 25000;
constexpr std::size_t kRecord = rec::kLength;

std::string session_id(std::uint64_t n, char lead = 'B') {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string id(32, '0');
  id[0] = lead;
  for (std::size_t i = 32; i > 20; --i, n >>= 4) id[i - 1] = kHex[n & 0xF];
  return id + "    ";
}

std::string owner_of(std::uint64_t n, const char* prefix = "OWNER-") {
  return prefix + bytes::digits(n, 8);
}

// The link data of a session with an owner of its own, so that the owner
// rules of a new session never meet another session.
std::vector<std::uint8_t> link_area(const std::string& owner) {
  return kestrilo::bench::own_owner_link_area(owner, kBlock);
}

// --- the state directory and its population ------------------------------------

class StateFixture {
 public:
  static StateFixture& get() {
    static StateFixture f;
    return f;
  }

  // Brings the file to exactly n sessions B..0 to B..n-1.
  void ensure(std::size_t n) {
    if (n == sessions_) return;
    if (n < sessions_) {
      std::filesystem::remove(data_ / "KESTRILO.DAT");
      std::filesystem::remove(data_ / "KESTRILO.IDX");
      sessions_ = 0;
    }
    std::vector<std::size_t> wanted;
    for (std::size_t i = sessions_; i < n; ++i) wanted.push_back(i);
    write_sessions(wanted);
    sessions_ = n;
    make_scratch(n * 3 * kRecord);
  }


  std::filesystem::path data_file() const { return data_ / "KESTRILO.DAT"; }

  // Writes the three records of each session straight through the file handler.
  void write_sessions(const std::vector<std::size_t>& which) {
    using namespace platform;
    testing::StatePairFcd own(data_file());
    Fcd& fcd = own.fcd();
    auto& area = own.area();
    file_handler(op::kOpenInputOutput, fcd);
    for (std::size_t i : which) {
      const std::string id = session_id(i);
      const std::string owner = owner_of(i);
      const auto link_data = link_area(owner);
      for (std::string_view kind : {rec::kKindKazst2, rec::kKindKazstd, rec::kKindLink}) {
        std::memset(area.data(), ' ', kRecord);
        bytes::put_text(area.data(), rec::kSessionId, id);
        bytes::put_text(area.data(), rec::kKind, kind);
        area[rec::kClass.offset] = 'O';
        bytes::put_text(area.data(), rec::kOwner, owner);
        area[rec::kOwnerDigit.offset] = '0';
        bytes::fill(area.data(), rec::kStamps, '0');
        // Stamped today: older records would fall to the purge of the road's new sessions.
        std::memcpy(area.data() + rec::kCreatedDate.offset, today_.data(), 8);
        std::memcpy(area.data() + rec::kUpdatedDate.offset, today_.data(), 8);
        if (kind == rec::kKindLink) {
          std::memcpy(area.data() + rec::kData.offset, link_data.data(), kBlock);
        } else {
          std::memset(area.data() + rec::kData.offset, kind == rec::kKindKazstd ? 'd' : 'e', kBlock);
        }
        file_handler(op::kWrite, fcd);
        if (!fcd.file_status().ok()) std::abort();
      }
    }
    file_handler(op::kClose, fcd);
  }

  std::size_t sessions() const { return sessions_; }
  const std::string& scratch() const { return scratch_path_; }
  std::uint64_t scratch_size() const { return scratch_size_; }

 private:
  StateFixture() {
    std::random_device rd;
    root_ = std::filesystem::temp_directory_path() / ("kestrilo-bench-" + std::to_string(rd()));
    data_ = root_ / "data";
    std::filesystem::create_directories(data_);
    std::ofstream(root_ / "KAZWRK.INI") << "KAZWRK=" << data_.string() << "\n";
    std::filesystem::current_path(root_);
    scratch_path_ = (root_ / "raw.dat").string();
    runtime::local_date(today_.data());
  }
  ~StateFixture() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // A file as big as the state file's data, written once, for the raw I/O.
  void make_scratch(std::uint64_t size) {
    os::File f;
    os::File::open(scratch_path_.c_str(), os::OpenMode::kReadWriteCreate, f);
    f.truncate(0);
    std::vector<std::uint8_t> chunk(kRecord, 'r');
    for (std::uint64_t at = 0; at < size; at += kRecord) f.write_at(at, chunk.data(), kRecord);
    scratch_size_ = size;
  }

  std::filesystem::path root_, data_;
  std::string scratch_path_;
  std::uint64_t scratch_size_ = 0;
  std::size_t sessions_ = 0;
  std::array<char, 8> today_{};
};

// Sessions in a fixed pseudo-random order, the same for every run.
class Picker {
 public:
  explicit Picker(std::size_t n) : n_(n) {}
  std::size_t next() { return static_cast<std::size_t>(rng_() % n_); }

 private:
  std::size_t n_;
  std::minstd_rand rng_{12345};
};

struct Request {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(param::kSize, ' ');
  param::ParameterRecord pr() { return param::ParameterRecord(bytes.data()); }
  void set(std::string_view function, const std::string& session) {
    bytes::put_text(bytes.data(), param::kFunctionCode, function);
    bytes::put_text(bytes.data(), param::kSessionId, session);
    pr().set_return_code(0);
    pr().set_number(param::kErrorNumber, 0);
  }
  void run(benchmark::State& state) {
    run_request(bytes.data());
    if (pr().return_code() != 0) state.SkipWithError("a request failed");
  }
};

void free_handed_out(Request& r) {
  os::global_free(r.pr().number(param::kFirstBlockHandle));
  os::global_free(r.pr().number(param::kSecondBlockHandle));
}

void set_bytes(benchmark::State& state, std::int64_t read, std::int64_t written) {
  state.counters["read"] = static_cast<double>(read);
  state.counters["written"] = static_cast<double>(written);
  state.SetBytesProcessed(state.iterations() * (read + written));
}

// --- the operations ------------------------------------------------------------

void BM_GetStateBlocks(benchmark::State& state) {
  auto& f = StateFixture::get();
  f.ensure(static_cast<std::size_t>(state.range(0)));
  Picker pick(f.sessions());
  Request r;
  for (auto _ : state) {
    r.set("getkazstd", session_id(pick.next()));
    r.run(state);
    free_handed_out(r);
  }
  set_bytes(state, 2 * kBlock, kBlock);
}

void BM_GetLinkData(benchmark::State& state) {
  auto& f = StateFixture::get();
  f.ensure(static_cast<std::size_t>(state.range(0)));
  Picker pick(f.sessions());
  Request r;
  r.set("getsessionid", session_id(0));
  r.run(state);  // the thread's first call reads KAZWRK.INI
  for (auto _ : state) {
    // The current session, as the thread's last getkazstd would have set it.
    const std::string id = session_id(pick.next());
    std::memcpy(thread_storage().current_session.data(), id.data(), 36);
    r.set("getlinkdata", id);
    r.run(state);
    if (bytes::get_le32(r.bytes.data() + param::kLinkData.offset, link::kError.offset) != 0)
      state.SkipWithError("link record not found");
  }
  set_bytes(state, kBlock, 0);
}

void BM_SetLastState(benchmark::State& state) {
  auto& f = StateFixture::get();
  f.ensure(static_cast<std::size_t>(state.range(0)));
  Picker pick(f.sessions());
  Request r;
  r.set("getsessionid", session_id(0));
  r.run(state);
  auto& copy = thread_storage().link_copy;
  const auto area = link_area("");
  std::memcpy(copy.data(), area.data(), copy.size());
  for (auto _ : state) {
    // The thread's link-data copy as the session's last setvortandata left it.
    const std::size_t i = pick.next();
    bytes::put_text(copy.data(), link::kOwner, owner_of(i));
    r.set("setvortandataLast", session_id(i));
    r.run(state);
  }
  set_bytes(state, 3 * kBlock, 3 * kBlock);
}

void BM_CancelSession(benchmark::State& state) {
  auto& f = StateFixture::get();
  f.ensure(static_cast<std::size_t>(state.range(0)));
  Picker pick(f.sessions());
  Request r;
  for (auto _ : state) {
    const std::size_t i = pick.next();
    r.set("cancelsession", session_id(i));
    r.run(state);
    state.PauseTiming();
    f.write_sessions({i});  // the file keeps its size
    state.ResumeTiming();
  }
  set_bytes(state, 3 * kBlock, 0);
}

// A new session's whole road; it ends cancelled, so the file keeps its size.
void BM_SessionRoad(benchmark::State& state) {
  auto& f = StateFixture::get();
  f.ensure(static_cast<std::size_t>(state.range(0)));
  const std::uint32_t h1 = os::global_alloc(os::kGmemMoveable | os::kGmemZeroInit, kBlock);
  const std::uint32_t h2 = os::global_alloc(os::kGmemMoveable | os::kGmemZeroInit, kBlock);
  const std::uint32_t a1 = os::global_lock(h1), a2 = os::global_lock(h2);
  std::memset(os::address_pointer(a1), 'D', kBlock);
  std::memset(os::address_pointer(a2), 'E', kBlock);
  Request r;
  std::uint64_t road = 0;
  for (auto _ : state) {
    r.set("getsessionid", "");
    r.run(state);
    const std::string id(reinterpret_cast<const char*>(r.bytes.data() + param::kSessionId.offset), 36);
    auto area = link_area(owner_of(road++, "ROAD-"));
    bytes::put_le32(area.data(), link::kKazstdAddress.offset, a1);
    bytes::put_le32(area.data(), link::kKazst2Address.offset, a2);
    bytes::put_text(area.data(), link::kNewSessionRequest, "L ");
    std::memcpy(r.bytes.data() + param::kDataArea.offset, area.data(), kBlock);
    r.set("setvortandata", id);
    r.run(state);
    r.set("getkazstd", id);
    r.run(state);
    bytes::put_le32(r.bytes.data() + param::kLinkData.offset, link::kKazstdAddress.offset,
                    r.pr().number(param::kFirstBlockAddress));
    bytes::put_le32(r.bytes.data() + param::kLinkData.offset, link::kKazst2Address.offset,
                    r.pr().number(param::kSecondBlockAddress));
    r.set("setvortandata", id);
    r.run(state);
    free_handed_out(r);
    r.set("setvortandataLast", id);
    r.run(state);
    r.set("getlinkdata", id);
    r.run(state);
    r.set("cancelsession", id);
    r.run(state);
  }
  os::global_free(h1);
  os::global_free(h2);
  set_bytes(state, 300000, 250000);
}

// The fixed cost of every operation: one open and close of the file pair
// through the file handler, with nothing read.
void BM_OpenClose(benchmark::State& state) {
  auto& f = StateFixture::get();
  f.ensure(static_cast<std::size_t>(state.range(0)));
  testing::StatePairFcd own(f.data_file());
  for (auto _ : state) {
    platform::file_handler(platform::op::kOpenInputOutput, own.fcd());
    if (!own.fcd().file_status().ok()) state.SkipWithError("open");
    platform::file_handler(platform::op::kClose, own.fcd());
  }
}

// --- the raw I/O beside them ------------------------------------------------------

template <int kOpens, int kReads, int kWrites>
void BM_Raw(benchmark::State& state) {
  auto& f = StateFixture::get();
  f.ensure(static_cast<std::size_t>(state.range(0)));
  const std::uint64_t slots = f.scratch_size() / kRecord;
  std::minstd_rand rng(777);
  std::vector<std::uint8_t> buffer(kBlock, 'w');
  for (auto _ : state) {
    for (int o = 0; o < kOpens; ++o) {
      os::File file;
      if (os::File::open(f.scratch().c_str(), os::OpenMode::kReadWrite, file) != os::IoResult::kOk)
        state.SkipWithError("scratch file");
      const int reads = o == 0 ? kReads : 0;
      const int writes = o == 0 ? kWrites : 0;
      for (int i = 0; i < reads; ++i) file.read_at(rng() % slots * kRecord, buffer.data(), kBlock);
      for (int i = 0; i < writes; ++i) file.write_at(rng() % slots * kRecord, buffer.data(), kBlock);
      benchmark::DoNotOptimize(buffer.data());
    }
  }
  set_bytes(state, static_cast<std::int64_t>(kReads * kBlock), static_cast<std::int64_t>(kWrites * kBlock));
}

}  // namespace

// Every benchmark with 1 000 sessions first, then with 10 000, so that the
// file is filled once for each size.
int main(int argc, char** argv) {
  struct Entry {
    const char* name;
    void (*fn)(benchmark::State&);
  };
  const Entry entries[] = {
      {"getkazstd", BM_GetStateBlocks},       {"raw/getkazstd", BM_Raw<1, 2, 1>},
      {"getlinkdata", BM_GetLinkData},        {"raw/getlinkdata", BM_Raw<1, 1, 0>},
      {"setvortandataLast", BM_SetLastState}, {"raw/setlast", BM_Raw<1, 3, 3>},
      {"cancelsession", BM_CancelSession},    {"raw/cancel", BM_Raw<1, 3, 0>},
      {"road", BM_SessionRoad},               {"raw/road", BM_Raw<6, 12, 10>},
      {"open+close of the pair", BM_OpenClose},
  };
  for (std::int64_t sessions : {1000, 10000})
    for (const Entry& e : entries)
      benchmark::RegisterBenchmark(e.name, e.fn)->ArgName("sessions")->Arg(sessions)->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
