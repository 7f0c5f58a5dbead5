// A session's whole road on PostgreSQL through the library's store and,
// in the same run, through two naive peers, driven by the same clients: N
// threads, each with an owner of its own, walking roads for a fixed time.
// The road is road_clients_bench's: getsessionid, setvortandata creating
// the session, getkazstd, setvortandata storing the blocks back,
// setvortandataLast, getlinkdata, cancelsession.
//
//   naive: file operations   the library's state operations on a naive
//                            mapping of the file handler: one autocommitted
//                            statement per file operation
//                            (bench/naive_mapping.h)
//   naive: requests          each request written straight as SQL, one
//                            autocommitted statement per step, without the
//                            library (bench/naive_requests.h)
//
// The library is measured with its pool (KESTRILO_POSTGRES_POOL, or
// --pool) and, where the clients outnumber that pool, a second time with
// as many connections as the peers use, one per client ("equal
// connections"), so that a point shows what the pool's bound costs.
//
// Two kinds of records: "spaces", blocks of spaces but for a few fields,
// as COBOL working storage mostly is, and "filled", the blocks that
// road_clients_bench stores (every byte 'D', every byte 'E'); "random"
// (bytes that do not compress) on request. The mappings take turns point
// by point, in an order that turns from round to round, so that a drift of
// a shared machine falls on all of them.
//
//   KESTRILO_POSTGRES='host=127.0.0.1 port=5432 dbname=...' build/bench/bench/road_naive_bench
//       [--clients 8,32] [--records spaces,filled] [--seconds 5] [--rounds 1] [--pool N] [--quick]
//       [--no-equal]     the library with its pool only, not also with a connection per client
//       [--no-options]   the server or a pooler sets search_path to kestrilo_naive_bench
//       [--library-only] the library's store alone
//
// Per point it prints the connections each store may use, roads per
// second, the median and 99th percentile of one road (the sum of its seven
// requests), round trips per road (each mapping counts its own), and the
// library's roads/s as a multiple of each peer's, with its pool and with
// equal connections. Without KESTRILO_POSTGRES it says so and ends with 0: there is
// nothing to measure. A failed request ends it with 1.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/link_area.h"
#include "bench/naive_mapping.h"
#include "bench/naive_requests.h"
#include "entry/entry_point.h"
#include "platform/fcd/bytes.h"
#include "platform/file_handler.h"
#include "platform/os/host_os.h"
#include "platform/postgres/postgres.h"
#include "request/link_data.h"
#include "request/parameter_record.h"

namespace {

using namespace kestrilo;
namespace link = kestrilo::link;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlock = 25000;
constexpr const char* kSchema = "kestrilo_naive_bench";

// Ends the process at once: other clients' threads are still in libpq.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "road_naive_bench: %s\n", why.c_str());
  std::fflush(nullptr);
  std::_Exit(1);
}

enum class Records { kSpaces, kFilled, kRandom };

const char* records_name(Records r) {
  switch (r) {
    case Records::kSpaces:
      return "spaces";
    case Records::kFilled:
      return "filled";
    case Records::kRandom:
      return "random";
  }
  return "?";
}

// A block as the host would hold it: `which` tells the two blocks apart.
void fill_block(std::uint8_t* b, Records r, int which, std::uint32_t seed) {
  switch (r) {
    case Records::kSpaces: {
      // A few fields of a working storage that is spaces elsewhere.
      std::memset(b, ' ', kBlock);
      for (std::size_t at : {0u, 120u, 1800u, 4096u, 9000u, 15500u, 21000u, 24900u}) {
        char field[40];
        const int n = std::snprintf(field, sizeof field, "F%d-%05zu-%08u", which, at, seed);
        std::memcpy(b + at, field, static_cast<std::size_t>(n));
      }
      return;
    }
    case Records::kFilled:
      std::memset(b, which == 1 ? 'D' : 'E', kBlock);
      return;
    case Records::kRandom: {
      std::mt19937 g(seed * 2 + static_cast<std::uint32_t>(which));
      for (std::size_t i = 0; i < kBlock; ++i) b[i] = static_cast<std::uint8_t>(g());
      return;
    }
  }
}

// One client: its parameter record, its owner and its two blocks.
class Client {
 public:
  Client(std::size_t index, Records records) : owner_("CLIENT-" + bytes::digits(index, 4)) {
    for (int i = 0; i < 2; ++i) {
      handle_[i] = os::global_alloc(os::kGmemMoveable | os::kGmemZeroInit, kBlock);
      address_[i] = os::global_lock(handle_[i]);
      if (address_[i] == 0) die("no global memory for a client's blocks");
      fill_block(block(address_[i]), records, i + 1, static_cast<std::uint32_t>(index));
    }
  }
  ~Client() {
    for (std::uint32_t h : handle_) os::global_free(h);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One road; its time is the sum of its requests' (the checks between them are not timed).
  double road() {
    micros_ = 0;
    call("getsessionid", "");
    const std::string id(reinterpret_cast<const char*>(pr_.data() + param::kSessionId.offset), 36);
    std::memcpy(link_data(), new_session_area().data(), kBlock);
    call("setvortandata", id);
    call("getkazstd", id);
    const std::uint32_t got[2] = {number(param::kFirstBlockAddress), number(param::kSecondBlockAddress)};
    const std::uint32_t handles[2] = {number(param::kFirstBlockHandle), number(param::kSecondBlockHandle)};
    for (int i = 0; i < 2; ++i)
      if (got[i] == 0 || std::memcmp(block(got[i]), block(address_[i]), kBlock) != 0)
        die("getkazstd gave back other blocks than were stored");
    bytes::put_le32(link_data(), link::kKazstdAddress.offset, got[0]);
    bytes::put_le32(link_data(), link::kKazst2Address.offset, got[1]);
    call("setvortandata", id);
    for (std::uint32_t h : handles) os::global_free(h);
    call("setvortandataLast", id);
    call("getlinkdata", id);
    if (bytes::get_le32(link_data(), link::kError.offset) != 0) die("getlinkdata set an error number");
    call("cancelsession", id);
    return micros_;
  }

  // The same road as SQL written per request (bench/naive_requests.h);
  // getsessionid still goes to the library, as on the other roads.
  double requests_road(bench::NaiveRequestsClient& peer) {
    micros_ = 0;
    call("getsessionid", "");
    const std::string id(reinterpret_cast<const char*>(pr_.data() + param::kSessionId.offset), 36);
    std::string fault;
    const double us = peer.road(id, fault);
    if (!fault.empty()) die("the naive requests' road failed: " + fault);
    return micros_ + us;
  }
  const std::string& owner() const { return owner_; }
  const std::uint8_t* block_data(int i) const { return block(address_[i]); }

 private:
  static std::uint8_t* block(std::uint32_t address) { return static_cast<std::uint8_t*>(os::address_pointer(address)); }
  std::uint8_t* link_data() { return pr_.data() + param::kLinkData.offset; }
  std::uint32_t number(bytes::Field f) { return param::ParameterRecord(pr_.data()).number(f); }

  std::vector<std::uint8_t> new_session_area() const {
    std::vector<std::uint8_t> area = kestrilo::bench::own_owner_link_area(owner_, kBlock);
    auto* l = area.data();
    bytes::put_le32(l, link::kKazstdAddress.offset, address_[0]);
    bytes::put_le32(l, link::kKazst2Address.offset, address_[1]);
    bytes::put_text(l, link::kNewSessionRequest, "L ");
    return area;
  }

  void call(std::string_view function, const std::string& session) {
    param::ParameterRecord pr(pr_.data());
    bytes::put_text(pr_.data(), param::kFunctionCode, function);
    bytes::put_text(pr_.data(), param::kSessionId, session);
    pr.set_return_code(0);
    pr.set_number(param::kErrorNumber, 0);
    const auto t0 = Clock::now();
    run_request(pr_.data());
    micros_ += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    if (pr.return_code() != 0) {
      const std::string text(reinterpret_cast<const char*>(pr_.data() + param::kStatusText.offset),
                             param::kStatusText.length);
      die(std::string(function) + " answered " + std::to_string(pr.return_code()) + " (error number " +
          std::to_string(pr.number(param::kErrorNumber)) + ", status text \"" + text + "\")");
    }
  }

  std::vector<std::uint8_t> pr_ = std::vector<std::uint8_t>(param::kSize, ' ');
  std::string owner_;
  std::uint32_t handle_[2] = {}, address_[2] = {};
  double micros_ = 0;
};

enum class Mapping { kLibrary, kLibraryEqual, kNaive, kRequests };
constexpr int kMappings = 4;

const char* mapping_name(Mapping m) {
  switch (m) {
    case Mapping::kLibrary:
      return "library";
    case Mapping::kLibraryEqual:
      return "library, equal connections";
    case Mapping::kNaive:
      return "naive: file operations";
    case Mapping::kRequests:
      return "naive: requests";
  }
  return "?";
}

struct Point {
  double roads_per_s = 0;
  double median_us = 0;
  double p99_us = 0;
  double round_trips_per_road = 0;
};

std::uint64_t round_trips(Mapping m) {
  switch (m) {
    case Mapping::kLibrary:
    case Mapping::kLibraryEqual:
      return postgres::round_trips();
    case Mapping::kNaive:
      return bench::naive_round_trips();
    case Mapping::kRequests:
      return bench::naive_requests_round_trips();
  }
  return 0;
}

// `clients` threads walk roads for `seconds`; a road counts when it ends within them.
Point measure(Mapping m, std::size_t clients, Records records, double seconds) {
  platform::set_file_handler(m == Mapping::kNaive ? bench::naive_handler : nullptr);
  std::barrier start(static_cast<std::ptrdiff_t>(clients + 1));
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> times(clients);
  std::vector<std::size_t> walked(clients, 0);
  Clock::time_point deadline{};
  std::vector<std::thread> pool;
  for (std::size_t i = 0; i < clients; ++i)
    pool.emplace_back([&, i] {
      Client c(i, records);
      bench::NaiveRequestsClient peer(c.owner(), c.block_data(0), c.block_data(1));
      auto road = [&] { return m == Mapping::kRequests ? c.requests_road(peer) : c.road(); };
      road();  // connects, and warms the server's caches
      road();
      start.arrive_and_wait();
      start.arrive_and_wait();  // the deadline is set
      while (!stop.load(std::memory_order_relaxed)) {
        const double us = road();
        ++walked[i];
        if (Clock::now() <= deadline) times[i].push_back(us);
      }
      bench::end_naive_connection();
      bench::end_naive_requests_connection();
    });
  start.arrive_and_wait();  // every client has connected and walked its first roads
  const std::uint64_t trips0 = round_trips(m);
  deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  start.arrive_and_wait();
  std::this_thread::sleep_until(deadline);
  stop = true;
  for (auto& t : pool) t.join();
  const std::uint64_t trips = round_trips(m) - trips0;
  platform::set_file_handler(nullptr);

  std::vector<double> all;
  std::size_t roads = 0;
  for (std::size_t i = 0; i < clients; ++i) {
    all.insert(all.end(), times[i].begin(), times[i].end());
    roads += walked[i];
  }
  std::sort(all.begin(), all.end());
  Point p;
  if (all.empty()) return p;
  p.roads_per_s = static_cast<double>(all.size()) / seconds;
  p.median_us = all[all.size() / 2];
  p.p99_us = all[all.size() * 99 / 100];
  p.round_trips_per_road = static_cast<double>(trips) / static_cast<double>(roads);
  return p;
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

struct Options {
  std::vector<std::size_t> clients = {8, 32};
  std::vector<Records> records = {Records::kSpaces, Records::kFilled};
  double seconds = 5;
  int rounds = 1;
  int pool = 0;  // 0: the library's setting
  // The schema is not named at connection start (libpq's `options`) but
  // left to the server or the pooler in between, e.g. PgBouncer's
  // connect_query: PgBouncer passes no `options` on.
  bool no_options = false;
  bool library_only = false;  // the naive mapping not measured
  bool equal = true;  // the library also with a connection per client, where that is more than its pool
};

Options parse(int argc, char** argv) {
  Options o;
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("option " + a + " needs a value");
      return argv[++i];
    };
    if (a == "--quick") {
      quick = true;
    } else if (a == "--clients") {
      o.clients.clear();
      for (const auto& c : split(value())) o.clients.push_back(std::stoul(c));
    } else if (a == "--records") {
      o.records.clear();
      for (const auto& r : split(value())) {
        if (r == "spaces") o.records.push_back(Records::kSpaces);
        else if (r == "filled") o.records.push_back(Records::kFilled);
        else if (r == "random") o.records.push_back(Records::kRandom);
        else die("records are spaces, filled or random, not " + r);
      }
    } else if (a == "--seconds") {
      o.seconds = std::stod(value());
    } else if (a == "--rounds") {
      o.rounds = std::stoi(value());
    } else if (a == "--library-only") {
      o.library_only = true;
    } else if (a == "--no-equal") {
      o.equal = false;
    } else if (a == "--no-options") {
      o.no_options = true;
    } else if (a == "--pool") {
      o.pool = std::stoi(value());
    } else {
      die("unknown option " + a +
          " (--clients 8,32 --records spaces,filled,random --seconds S --rounds N --pool N --no-equal --no-options --library-only --quick)");
    }
  }
  if (quick) {
    o.clients = {1, 2};
    o.seconds = 0.2;
    o.rounds = 1;
  }
  if (o.clients.empty() || o.records.empty() || o.seconds <= 0 || o.rounds < 1) die("nothing to measure");
  return o;
}

std::string utc_now() {
  const std::time_t t = std::time(nullptr);
  std::tm g{};
  gmtime_r(&t, &g);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &g);
  return buf;
}

// A directory with the work configuration, and a schema of the run's own for both tables.
class Place {
 public:
  Place(const std::string& conninfo, int pool, bool no_options) {
    std::random_device rd;
    root_ = std::filesystem::temp_directory_path() / ("kestrilo-naive-bench-" + std::to_string(rd()));
    std::filesystem::create_directories(root_ / "data");
    std::ofstream(root_ / "KAZWRK.INI") << "KAZWRK=" << (root_ / "data").string() << "\n";
    std::filesystem::current_path(root_);
    base_ = *postgres::hooks::settings();
    base_.conninfo = conninfo;
    std::string error;
    if (!postgres::run_sql(base_, std::string("DROP SCHEMA IF EXISTS ") + kSchema + " CASCADE; CREATE SCHEMA " + kSchema,
                           &error))
      die("cannot make the schema: " + error);
    library_ = base_;
    library_.server_options = no_options ? "" : std::string("-csearch_path=") + kSchema;
    if (pool > 0) library_.pool_size = pool;
    postgres::hooks::set_settings(library_);
    bench::set_naive_settings({conninfo, library_.server_options, "kestrilo_naive"});
    if (!bench::make_naive_requests_table({conninfo, library_.server_options, "kestrilo_naive"}, error))
      die("cannot make the naive requests' table: " + error);
  }
  ~Place() {
    run_termination();
    std::error_code ec;
    std::filesystem::current_path(root_.parent_path(), ec);
    std::filesystem::remove_all(root_, ec);
    postgres::run_sql(base_, std::string("DROP SCHEMA IF EXISTS ") + kSchema + " CASCADE");
  }
  int pool() const { return library_.pool_size; }
  // The library's pool for the next point: its own, or `connections`.
  // The pool's connections of other settings are made again at their next use.
  void use_pool(int connections) const {
    postgres::Settings s = library_;
    s.pool_size = connections;
    postgres::hooks::set_settings(s);
  }

 private:
  std::filesystem::path root_;
  postgres::Settings base_;
  postgres::Settings library_;
};

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const char* conninfo = std::getenv("KESTRILO_POSTGRES");
  if (conninfo == nullptr || *conninfo == '\0' || !postgres::supported()) {
    std::printf("road_naive_bench: no server to measure on (KESTRILO_POSTGRES not set, or a build without PostgreSQL)\n");
    return 0;
  }
  Place place(conninfo, o.pool, o.no_options);
  std::printf("road on PostgreSQL, the library's store beside two naive peers, %s\n", utc_now().c_str());
  std::printf("%.1f s per point, the library's pool %d connections%s, the peers one per client\n\n", o.seconds,
              place.pool(), o.equal ? " (and one per client where the clients are more)" : "");
  std::printf(
      "| records | clients | mapping | connections | roads/s | road median µs | road p99 µs | round trips/road | library "
      "x this | equal connections x this |\n");
  std::printf("|---|---:|---|---:|---:|---:|---:|---:|---:|---:|\n");
  for (int round = 0; round < o.rounds; ++round)
    for (std::size_t clients : o.clients)
      for (Records r : o.records) {
        // With no more clients than its pool, the library has a connection per client already.
        const bool equal = o.equal && clients > static_cast<std::size_t>(place.pool());
        std::vector<Mapping> order = {Mapping::kLibrary};
        if (equal) order.push_back(Mapping::kLibraryEqual);
        if (!o.library_only) order.insert(order.end(), {Mapping::kNaive, Mapping::kRequests});
        // The order turns from round to round, so that none always meets another's after-effects.
        Point points[kMappings];
        for (std::size_t k = 0; k < order.size(); ++k) {
          const Mapping m = order[(k + static_cast<std::size_t>(round)) % order.size()];
          place.use_pool(m == Mapping::kLibraryEqual ? static_cast<int>(clients) : place.pool());
          points[static_cast<int>(m)] = measure(m, clients, r, o.seconds);
        }
        place.use_pool(place.pool());
        auto times = [](const Point& library, const Point& peer) {
          if (library.roads_per_s <= 0 || peer.roads_per_s <= 0) return std::string();
          char buf[32];
          std::snprintf(buf, sizeof buf, "%.2fx", library.roads_per_s / peer.roads_per_s);
          return std::string(buf);
        };
        for (Mapping m : order) {
          const Point& p = points[static_cast<int>(m)];
          const bool library = m == Mapping::kLibrary || m == Mapping::kLibraryEqual;
          const std::size_t connections =
              m == Mapping::kLibrary ? std::min(clients, static_cast<std::size_t>(place.pool())) : clients;
          std::printf("| %s | %zu | %s | %zu | %.0f | %.0f | %.0f | %.1f | %s | %s |\n", records_name(r), clients,
                      mapping_name(m), connections, p.roads_per_s, p.median_us, p.p99_us, p.round_trips_per_road,
                      library ? "" : times(points[0], p).c_str(),
                      library ? "" : times(points[static_cast<int>(equal ? Mapping::kLibraryEqual : Mapping::kLibrary)], p).c_str());
        }
        std::fflush(stdout);
      }
  return 0;
}
