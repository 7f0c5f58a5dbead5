// A session's whole road (getsessionid, setvortandata creating the session,
// getkazstd, setvortandata storing the blocks back, setvortandataLast,
// getlinkdata, cancelsession) run by 1, 2, 4, 8 and 16 clients at once,
// each a thread with sessions and an owner of its own, on the file pair or,
// when KESTRILO_POSTGRES names a server, on PostgreSQL (the benchmark's
// name says which). Run it once without and once with the variable to see
// the two side by side:
//
//   build/bench/bench/road_clients_bench
//   KESTRILO_POSTGRES='host=127.0.0.1 port=5432 dbname=...' build/bench/bench/road_clients_bench
//
// items_per_second counts requests; mean_us and p99_us are the time of one
// request of the road, averaged over the clients.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/link_area.h"
#include "entry/entry_point.h"
#include "platform/fcd/bytes.h"
#include "platform/os/host_os.h"
#include "platform/postgres/postgres.h"
#include "request/link_data.h"
#include "request/parameter_record.h"

namespace {

using namespace kestrilo;
namespace link = kestrilo::link;

constexpr std::size_t kBlock = 25000;

// The state directory, and on PostgreSQL a schema of the benchmark's own.
class Place {
 public:
  // Built on the first call, which main makes before the client threads start, and torn down after
  // main returns.
  static Place& get() {
    static Place p;
    return p;
  }
  const char* organisation() const { return postgres::chosen() ? "postgres" : "file pair"; }

 private:
  Place() {
    std::random_device rd;
    root_ = std::filesystem::temp_directory_path() / ("kestrilo-road-bench-" + std::to_string(rd()));
    std::filesystem::create_directories(root_ / "data");
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the first request. The current directory belongs to the whole process and is
    // therefore set here, ahead of the threads.
    std::ofstream(root_ / "KAZWRK.INI") << "KAZWRK=" << (root_ / "data").string() << "\n";
    std::filesystem::current_path(root_);
    if (postgres::chosen()) {
      // The settings as found are kept for making and dropping the schema, while the requests get
      // a copy whose search path leads into it. The DROP clears what a run that broke off left
      // behind.
      base_ = *postgres::hooks::settings();
      postgres::run_sql(base_, "DROP SCHEMA IF EXISTS kestrilo_bench CASCADE; CREATE SCHEMA kestrilo_bench");
      postgres::hooks::set_settings(postgres::Settings{base_.conninfo, "-csearch_path=kestrilo_bench"});
    }
  }
  ~Place() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    // base_ is filled only when PostgreSQL was chosen, so on the file pair there is no schema to
    // drop.
    if (!base_.conninfo.empty()) postgres::run_sql(base_, "DROP SCHEMA IF EXISTS kestrilo_bench CASCADE");
  }
  std::filesystem::path root_;
  postgres::Settings base_;
};

struct Request {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(param::kSize, ' ');
  std::vector<double> micros;
  param::ParameterRecord pr() { return param::ParameterRecord(bytes.data()); }
  std::uint8_t* link_data() { return bytes.data() + param::kLinkData.offset; }
  // One parameter record serves all steps, so the codes left by the step before are cleared first.
  // Only run_request lies between the two clock readings. The result is true when the return code
  // is 0.
  bool run(std::string_view function, const std::string& session) {
    bytes::put_text(bytes.data(), param::kFunctionCode, function);
    bytes::put_text(bytes.data(), param::kSessionId, session);
    pr().set_return_code(0);
    pr().set_number(param::kErrorNumber, 0);
    const auto t0 = std::chrono::steady_clock::now();
    run_request(bytes.data());
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    return pr().return_code() == 0;
  }
};

void BM_Road(benchmark::State& state) {
  Place::get();
  const std::uint32_t h1 = os::global_alloc(os::kGmemMoveable | os::kGmemZeroInit, kBlock);
  const std::uint32_t h2 = os::global_alloc(os::kGmemMoveable | os::kGmemZeroInit, kBlock);
  const std::uint32_t a1 = os::global_lock(h1), a2 = os::global_lock(h2);
  std::memset(os::address_pointer(a1), 'D', kBlock);
  std::memset(os::address_pointer(a2), 'E', kBlock);
  Request r;
  const std::string owner = "CLIENT-" + bytes::digits(static_cast<std::uint64_t>(state.thread_index()), 4);
  for (auto _ : state) {
    bool ok = r.run("getsessionid", "");
    const std::string id(reinterpret_cast<const char*>(r.bytes.data() + param::kSessionId.offset), 36);
    std::vector<std::uint8_t> area = kestrilo::bench::own_owner_link_area(owner, kBlock);
    auto* l = area.data();
    bytes::put_le32(l, link::kKazstdAddress.offset, a1);
    bytes::put_le32(l, link::kKazst2Address.offset, a2);
    bytes::put_text(l, link::kNewSessionRequest, "L ");
    std::memcpy(r.link_data(), area.data(), kBlock);
    ok = r.run("setvortandata", id) && ok;
    ok = r.run("getkazstd", id) && ok;
    const std::uint32_t g1 = r.pr().number(param::kFirstBlockHandle), g2 = r.pr().number(param::kSecondBlockHandle);
    bytes::put_le32(r.link_data(), link::kKazstdAddress.offset, r.pr().number(param::kFirstBlockAddress));
    bytes::put_le32(r.link_data(), link::kKazst2Address.offset, r.pr().number(param::kSecondBlockAddress));
    ok = r.run("setvortandata", id) && ok;
    os::global_free(g1);
    os::global_free(g2);
    ok = r.run("setvortandataLast", id) && ok;
    ok = r.run("getlinkdata", id) && ok;
    ok = r.run("cancelsession", id) && ok;
    if (!ok) {
      state.SkipWithError("a request of the road failed");
      break;
    }
  }
  os::global_free(h1);
  os::global_free(h2);
  std::sort(r.micros.begin(), r.micros.end());
  double sum = 0;
  for (double m : r.micros) sum += m;
  const std::size_t n = r.micros.size();
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  state.counters["mean_us"] = benchmark::Counter(n ? sum / static_cast<double>(n) : 0, benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(n ? r.micros[n * 99 / 100] : 0, benchmark::Counter::kAvgThreads);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = std::string("road on the ") + Place::get().organisation();
  // The thread count doubles from 1 to 16, with at least two seconds for each. Wall time makes
  // items_per_second the rate of all clients together.
  benchmark::RegisterBenchmark(name.c_str(), BM_Road)
      ->ThreadRange(1, 16)
      ->UseRealTime()
      ->MinTime(2.0)
      ->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
