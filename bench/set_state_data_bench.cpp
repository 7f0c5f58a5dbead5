// setvortandata through KESTRILO32 on a state file holding 1 000 or 10 000
// sessions: the save of an existing session (three 25000-byte rewrites) and
// of a new one (purge, LINK write, session rules, two block writes), beside
// the raw cost of writing the same three 25128-byte slots with pwrite.
//
// The state directory is a symbolic link that each benchmark points at the
// pair of its size, because a thread reads KAZWRK.INI only once.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "entry/entry_point.h"
#include "platform/fcd/bytes.h"
#include "platform/fcd/fcd.h"
#include "platform/file_handler.h"
#include "platform/fcd/key_definition.h"
#include "platform/os/host_os.h"
#include "platform/runtime/runtime.h"
#include "request/link_data.h"
#include "request/parameter_record.h"
#include "state/state_record.h"
#include "tests/support/state_file_reader.h"

namespace {

using namespace kestrilo;
namespace fs = std::filesystem;
namespace rec = state::rec;
namespace link = kestrilo::link;

constexpr std::size_t kBlock = 25000;
constexpr std::size_t kRecord = 25123;
constexpr std::size_t kSlot = 25128;  // header, record, padding

using testing::session_id;

std::string owner_of(unsigned n, const char* prefix) { return prefix + std::to_string(n); }


// Writes `sessions` sessions of one owner each (or all of `one_owner`),
// updated now, straight through the file handler.
bool populate(const fs::path& data_file, unsigned sessions, const char* one_owner = nullptr) {
  using namespace platform;
  testing::StatePairFcd pair(data_file);
  Fcd& fcd = pair.fcd();
  auto& area = pair.area();
  file_handler(op::kOpenInputOutput, fcd);
  if (!fcd.file_status().ok()) return false;
  char date[8], time[8];
  runtime::local_date_time(date, time);
  bool ok = true;
  for (unsigned i = 0; i < sessions && ok; ++i) {
    for (std::string_view kind : {rec::kKindKazst2, rec::kKindKazstd, rec::kKindLink}) {
      std::memset(area.data(), 'x', kRecord);
      bytes::put_text(area.data(), rec::kSessionId, session_id(i, 'B'));
      bytes::put_text(area.data(), rec::kKind, kind);
      area[rec::kClass.offset] = 'A';
      bytes::put_text(area.data(), rec::kOwner, one_owner != nullptr ? one_owner : owner_of(i, "OWNER-"));
      area[rec::kOwnerType.offset] = ' ';
      area[rec::kOwnerDigit.offset] = '0';
      for (auto f : {rec::kCreatedDate, rec::kUpdatedDate}) std::memcpy(area.data() + f.offset, date, 8);
      for (auto f : {rec::kCreatedTime, rec::kUpdatedTime}) std::memcpy(area.data() + f.offset, time, 8);
      bytes::fill(area.data(), rec::kFiller, ' ');
      file_handler(op::kWrite, fcd);
      ok = fcd.file_status().ok();
    }
  }
  file_handler(op::kClose, fcd);
  return ok;
}

// One temporary root for the whole run: KAZWRK.INI names root/data, a link
// to the pair of the benchmark's size.
class BenchRoot {
 public:
  BenchRoot() {
    std::string tmpl = (fs::temp_directory_path() / "kestrilo-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
    fs::current_path(root_);
    std::ofstream(root_ / "KAZWRK.INI") << "KAZWRK=" << (root_ / "data").string() << "\n";
  }
  ~BenchRoot() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Points root/data at the pair of `sessions` sessions (all of
  // `one_owner`, when given), built on first use.
  bool use(unsigned sessions, const char* one_owner = nullptr) {
    const fs::path dir =
        root_ / ("data-" + std::string(one_owner != nullptr ? one_owner : "") + std::to_string(sessions));
    if (!fs::exists(dir)) {
      fs::create_directory(dir);
      if (!populate(dir / "KESTRILO.DAT", sessions, one_owner)) return false;
    }
    std::error_code ec;
    fs::remove(root_ / "data", ec);
    fs::create_directory_symlink(dir, root_ / "data");
    return true;
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

BenchRoot& bench_root() {
  static BenchRoot root;
  return root;
}

// The two state blocks in the caller's memory (4-byte addresses).
struct CallerBlocks {
  std::uint32_t kazstd_handle = os::global_alloc(0, kBlock);
  std::uint32_t kazst2_handle = os::global_alloc(0, kBlock);
  std::uint32_t kazstd = os::global_lock(kazstd_handle);
  std::uint32_t kazst2 = os::global_lock(kazst2_handle);
  CallerBlocks() {
    std::memset(os::address_pointer(kazstd), 'D', kBlock);
    std::memset(os::address_pointer(kazst2), 'W', kBlock);
  }
  ~CallerBlocks() {
    os::global_free(kazstd_handle);
    os::global_free(kazst2_handle);
  }
};

class Request {
 public:
  explicit Request(const CallerBlocks& blocks) : bytes_(param::kSize, ' ') {
    auto* l = link();
    std::memset(l, 'h', link::kLength);
    bytes::fill(l, link::kMessage, ' ');
    bytes::put_le32(l, link::kKazstdAddress.offset, blocks.kazstd);
    bytes::put_le32(l, link::kKazstdLength.offset, kBlock);
    bytes::put_le32(l, link::kKazst2Address.offset, blocks.kazst2);
    l[link::kOwnerDigit.offset] = '0';
    l[link::kOwnerType.offset] = ' ';
    l[link::kTSession.offset] = ' ';
    l[link::kBIndicator.offset] = ' ';
    l[link::kGIndicator.offset] = ' ';
    l[link::kClass.offset] = 'A';
    bytes::put_text(l, link::kSessionLimit, "000000005");
    bytes::put_text(l, link::kIdleMinutes, "000060");
    bytes::put_text(l, link::kClassOverride, "");
    l[link::kRejectNew.offset] = ' ';
    bytes::put_text(l, link::kTraceMarker, "");
  }
  std::uint8_t* link() { return bytes_.data() + param::kLinkData.offset; }
  std::int32_t save(const std::string& session, const std::string& owner, bool new_session) {
    bytes::put_text(bytes_.data(), param::kFunctionCode, "setvortandata");
    bytes::put_text(bytes_.data(), param::kSessionId, session);
    bytes::put_text(link(), link::kOwner, owner);
    if (new_session) bytes::put_text(link(), link::kNewSessionRequest, "L ");
    return call();
  }
  std::int32_t cancel(const std::string& session) {
    bytes::put_text(bytes_.data(), param::kFunctionCode, "cancelsession");
    bytes::put_text(bytes_.data(), param::kSessionId, session);
    return call();
  }

 private:
  std::int32_t call() {
    run_request(bytes_.data());
    return static_cast<std::int32_t>(bytes::get_le32(bytes_.data(), param::kReturnCode.offset));
  }
  std::vector<std::uint8_t> bytes_;
};

void BM_SaveExistingSession(benchmark::State& state) {
  const auto sessions = static_cast<unsigned>(state.range(0));
  if (!bench_root().use(sessions)) return state.SkipWithError("cannot build the state file");
  CallerBlocks blocks;
  Request request(blocks);
  unsigned i = 0;
  for (auto _ : state) {
    const unsigned n = (i++ * 7919u) % sessions;
    if (request.save(session_id(n, 'B'), owner_of(n, "OWNER-"), false) != 0)
      return state.SkipWithError("save failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 3 * kSlot);
}

void BM_SaveNewSession(benchmark::State& state) {
  const auto sessions = static_cast<unsigned>(state.range(0));
  if (!bench_root().use(sessions)) return state.SkipWithError("cannot build the state file");
  CallerBlocks blocks;
  Request request(blocks);
  unsigned i = 0;
  for (auto _ : state) {
    const std::string id = session_id(i, 'E');
    if (request.save(id, owner_of(i, "NEW-"), true) != 0) return state.SkipWithError("save failed");
    state.PauseTiming();
    request.cancel(id);  // keeps the file at its size
    ++i;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 3 * kSlot);
}

// A new session of an owner that already holds `sessions` sessions (none
// idle, the limit far away): the session rules' scan of the owner's
// sessions, against one owner holding 10.
void BM_NewSessionOfAnOwnerHolding(benchmark::State& state) {
  const auto sessions = static_cast<unsigned>(state.range(0));
  if (!bench_root().use(sessions, "BUSY")) return state.SkipWithError("cannot build the state file");
  CallerBlocks blocks;
  Request request(blocks);
  bytes::put_text(request.link(), link::kSessionLimit, "000099999");
  unsigned i = 0;
  for (auto _ : state) {
    const std::string id = session_id(i, 'E');
    if (request.save(id, "BUSY", true) != 0) return state.SkipWithError("save failed");
    state.PauseTiming();
    request.cancel(id);  // keeps the owner at its count
    ++i;
    state.ResumeTiming();
  }
}

// The file handler calls that a save of an existing session makes (open,
// three keyed reads and rewrites, close), without the request around them:
// what the save costs beyond this is the state store's own work.
void BM_HandlerCallsOfASave(benchmark::State& state) {
  using namespace platform;
  const auto sessions = static_cast<unsigned>(state.range(0));
  if (!bench_root().use(sessions)) return state.SkipWithError("cannot build the state file");
  testing::StatePairFcd pair(bench_root().root() / "data" / "KESTRILO.DAT");
  Fcd& fcd = pair.fcd();
  auto& area = pair.area();
  unsigned i = 0;
  for (auto _ : state) {
    const unsigned n = (i++ * 7919u) % sessions;
    fcd.set_byte(fcd::kLockMode, 0x84);
    file_handler(op::kOpenInputOutput, fcd);
    for (std::string_view kind : {rec::kKindLink, rec::kKindKazstd, rec::kKindKazst2}) {
      bytes::put_text(area.data(), rec::kSessionId, session_id(n, 'B'));
      bytes::put_text(area.data(), rec::kKind, kind);
      area[rec::kClass.offset] = 'A';
      bytes::put_text(area.data(), rec::kOwner, owner_of(n, "OWNER-"));
      area[rec::kOwnerType.offset] = ' ';
      area[rec::kOwnerDigit.offset] = '0';
      fcd.set_be16(fcd::kKeyNumber, 0);
      file_handler(op::kReadKeyed, fcd);
      file_handler(op::kRewrite, fcd);
      if (!fcd.file_status().ok()) return state.SkipWithError("rewrite failed");
    }
    file_handler(op::kClose, fcd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 3 * kSlot);
}

// The same three slots written with pwrite into a file of the same size as
// the state file's data part, at scattered slot offsets.
void BM_RawPwriteOfThreeSlots(benchmark::State& state) {
  const auto sessions = static_cast<std::uint64_t>(state.range(0));
  const fs::path path = bench_root().root() / ("raw-" + std::to_string(sessions));
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return state.SkipWithError("cannot create the raw file");
  const std::uint64_t slots = sessions * 3;
  std::vector<std::uint8_t> slot(kSlot, 'r');
  for (std::uint64_t s = 0; s < slots; ++s)
    if (::pwrite(fd, slot.data(), kSlot, static_cast<off_t>(128 + s * kSlot)) != static_cast<ssize_t>(kSlot))
      return state.SkipWithError("cannot fill the raw file");
  std::uint64_t i = 0;
  for (auto _ : state) {
    const std::uint64_t first = (i++ * 7919u) % sessions * 3;
    for (std::uint64_t k = 0; k < 3; ++k)
      benchmark::DoNotOptimize(::pwrite(fd, slot.data(), kSlot, static_cast<off_t>(128 + (first + k) * kSlot)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 3 * kSlot);
  ::close(fd);
  fs::remove(path);
}

BENCHMARK(BM_RawPwriteOfThreeSlots)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HandlerCallsOfASave)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SaveExistingSession)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_NewSessionOfAnOwnerHolding)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SaveNewSession)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
