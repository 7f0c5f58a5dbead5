// A bounded soak of the whole library through its exported entry point:
// several processes share one state directory and run sessions' roads
// (new sessions, saves, block reads, refreshes, cancels) while the parent
// kills one of them with SIGKILL every few hundred milliseconds and starts
// another in its place, and plants stale sessions straight into the pair for
// the new sessions' purges to remove. Some owners are shared by every
// process, with the exclusive rule, so each new session of theirs ends the
// sessions other processes made.
//
// Every worker announces each change before it starts and reports its
// answer when it returns. At the end the parent checks that the pair
// verifies, that every record of every session whose changes were all
// acknowledged holds exactly the last acknowledged version (for a change cut
// by a kill: the version before or after it), and that a last new session
// purges every stale record. It prints what it did and exits with 1 when any
// acknowledged change was lost.
//
//   kestrilo_soak [seconds [processes]]     (default 40 s, 4 processes)
#include <poll.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kestrilo.h"
#include "platform/file_handler.h"
#include "platform/indexed/file/indexed_file.h"
#include "platform/indexed/file/test_pair.h"
#include "request/link_data.h"
#include "request/parameter_record.h"
#include "state/state_record.h"
#include "tests/support/state_file_reader.h"

namespace kestrilo::soak {
namespace {

// --- the parameter record and link data, as a C host fills them -----------------

constexpr std::size_t kRecordSize = param::kSize, kDataArea = param::kDataArea.offset, kBlock = 25000,
                      kStateData = state::rec::kData.offset;
constexpr std::size_t kFunctionCode = param::kFunctionCode.offset, kSessionId = param::kSessionId.offset,
                      kReturnCode = param::kReturnCode.offset;
constexpr std::size_t kFirstAddress = param::kFirstBlockAddress.offset, kFirstHandle = param::kFirstBlockHandle.offset,
                      kSecondHandle = param::kSecondBlockHandle.offset;
// Link data (offsets within it).
constexpr std::size_t kMessage = link::kMessage.offset, kKazstdAddress = link::kKazstdAddress.offset,
                      kKazstdLength = link::kKazstdLength.offset,
                      kKazst2Address = link::kKazst2Address.offset, kClass = link::kClass.offset,
                      kOwner = link::kOwner.offset, kLimit = link::kSessionLimit.offset,
                      kIdle = link::kIdleMinutes.offset;
// A field of the host's own in the link data: the version the worker saved.
constexpr std::size_t kVersionMark = 300;
constexpr std::size_t kIdLength = param::kSessionId.length;
namespace rec = state::rec;
constexpr std::string_view kStaleOwner = "STALE-OWNER";

void put_text(std::uint8_t* at, std::size_t length, std::string_view text) {
  std::memset(at, ' ', length);
  std::memcpy(at, text.data(), std::min(length, text.size()));
}
void put_le32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get_le32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0] | at[1] << 8 | at[2] << 16) | static_cast<std::uint32_t>(at[3]) << 24;
}

// What a block holds at a version: its first bytes name session and version.
std::string block_mark(const std::string& session, std::uint32_t version, char which) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%c %.32s v%08u", which, session.c_str(), version);
  return buf;
}
std::string version_mark(std::uint32_t version) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "V%08u", version);
  return buf;
}

struct Request {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kRecordSize, ' ');
  std::uint8_t* link() { return bytes.data() + kDataArea; }
  std::int32_t rc() const { return static_cast<std::int32_t>(get_le32(bytes.data() + kReturnCode)); }
  std::string session() const { return std::string(reinterpret_cast<const char*>(bytes.data() + kSessionId), kIdLength); }
  void call(const char* code, const std::string& session) {
    put_text(bytes.data() + kFunctionCode, param::kFunctionCode.length, code);
    put_text(bytes.data() + kSessionId, kIdLength, session);
    put_le32(bytes.data() + kReturnCode, 0);
    KESTRILO32(bytes.data());
  }
};

// --- what workers tell the parent --------------------------------------------------

enum class Op : std::uint8_t { kCreate, kSave, kCancel };

struct Notice {
  std::uint8_t done;  // 0 = about to start, 1 = returned
  Op op;
  std::uint8_t kept;  // a session of the worker's own owner (checked at the end)
  std::uint8_t pad;
  std::int32_t rc;
  std::uint32_t version;
  char session[param::kSessionId.length];
};
static_assert(sizeof(Notice) < PIPE_BUF, "notices are written whole");

// Requests served, counted by every worker in memory shared with the parent.
std::atomic<std::uint64_t>* served = nullptr;

class Worker {
 public:
  Worker(int fd, std::uint32_t number, std::uint32_t seed) : fd_(fd), number_(number), gen_(seed) {
    const std::uint32_t size = kBlock;
    for (int i = 0; i < 2; ++i)
      if (KESTRILO_GLOBALALLOC(&size, &handle_[i], &address_[i]) != 0) _exit(20);
  }

  [[noreturn]] void run() {
    for (;;) step();
  }

 private:
  struct Session {
    std::string id;
    std::uint32_t version = 0;
  };

  std::uint32_t rng() { return static_cast<std::uint32_t>(gen_()); }
  std::uint8_t* block(int i) { return reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(address_[i])); }

  void call(Request& r, const char* code, const std::string& session) {
    r.call(code, session);
    served->fetch_add(1, std::memory_order_relaxed);
  }

  void tell(std::uint8_t done, Op op, bool kept, const std::string& session, std::uint32_t version,
            std::int32_t rc) {
    Notice n{done, op, static_cast<std::uint8_t>(kept), 0, rc, version, {}};
    std::memcpy(n.session, session.data(), kIdLength);
    if (::write(fd_, &n, sizeof n) != sizeof n) _exit(21);
  }

  std::string new_id() {
    Request r;
    call(r, "getsessionid", std::string(36, ' '));
    if (r.rc() != 0) _exit(22);
    return r.session();
  }

  // Link data of a kept session (the worker's own owner, a generous limit) or
  // of a shared owner under the exclusive rule; blocks marked with the version.
  void fill(Request& r, const Session& s, bool kept, bool create, int shared_owner) {
    std::uint8_t* l = r.link();
    put_text(l + kMessage, 1000, create ? "L " : "");
    l[kClass] = kept ? 'A' : 'O';
    char owner[24];
    if (kept) std::snprintf(owner, sizeof owner, "KEEP-%u", number_);
    else std::snprintf(owner, sizeof owner, "SHARED-%d", shared_owner);
    put_text(l + kOwner, 20, owner);
    put_text(l + kLimit, 9, kept ? "000000099" : "000000000");
    put_text(l + kIdle, 6, "000060");
    put_text(l + kVersionMark, 9, version_mark(s.version));
    put_le32(l + kKazstdAddress, address_[0]);
    put_le32(l + kKazstdLength, kBlock);
    put_le32(l + kKazst2Address, address_[1]);
    put_text(block(0), kBlock, block_mark(s.id, s.version, 'D'));
    put_text(block(1), kBlock, block_mark(s.id, s.version, '2'));
  }

  void save(Session& s, bool kept, bool create, int shared_owner) {
    ++s.version;
    Request r;
    fill(r, s, kept, create, shared_owner);
    const Op op = create ? Op::kCreate : Op::kSave;
    tell(0, op, kept, s.id, s.version, 0);
    call(r, "setvortandata", s.id);
    tell(1, op, kept, s.id, s.version, r.rc());
    if (kept && r.rc() == 0 && rng() % 3 == 0) {
      // A refresh, on the link data the save left in the thread.
      Request refresh;
      call(refresh, "setvortandataLast", s.id);
      if (refresh.rc() != 0) tell(1, Op::kSave, kept, s.id, s.version, refresh.rc());
    }
  }

  // A kept session's blocks as last saved, then its link data.
  void read_back(const Session& s) {
    Request r;
    call(r, "getkazstd", s.id);
    if (r.rc() != 0) {
      tell(1, Op::kSave, true, s.id, s.version, r.rc());
      return;
    }
    const auto* kazstd = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(get_le32(r.bytes.data() + kFirstAddress)));
    const std::string want = block_mark(s.id, s.version, 'D');
    if (std::memcmp(kazstd, want.data(), want.size()) != 0) tell(1, Op::kSave, true, s.id, s.version, -1);
    for (std::size_t at : {kFirstHandle, kSecondHandle}) {
      const std::uint32_t h = get_le32(r.bytes.data() + at);
      KESTRILO_GLOBALFREE(&h);
    }
    Request l;
    call(l, "getlinkdata", s.id);
  }

  void cancel(const Session& s, bool kept) {
    Request r;
    tell(0, Op::kCancel, kept, s.id, s.version, 0);
    call(r, "cancelsession", s.id);
    tell(1, Op::kCancel, kept, s.id, s.version, r.rc());
  }

  void step() {
    const std::uint32_t dice = rng() % 100;
    if (dice < 15 || kept_.empty()) {
      if (kept_.size() >= 6) {
        cancel(kept_.front(), true);
        kept_.erase(kept_.begin());
      }
      kept_.push_back({new_id(), 0});
      save(kept_.back(), true, true, 0);
    } else if (dice < 50) {
      save(kept_[rng() % kept_.size()], true, false, 0);
    } else if (dice < 65) {
      read_back(kept_[rng() % kept_.size()]);
    } else if (dice < 70) {
      const std::size_t i = rng() % kept_.size();
      cancel(kept_[i], true);
      kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (dice < 85 || shared_.empty()) {
      // A new session of a shared owner ends the owner's other sessions,
      // whichever process made them.
      const int owner = static_cast<int>(rng() % 2);
      Session s{new_id(), 0};
      save(s, false, true, owner);
      shared_.push_back({s, owner});
      if (shared_.size() > 8) shared_.erase(shared_.begin());
    } else if (dice < 95) {
      auto& [s, owner] = shared_[rng() % shared_.size()];
      save(s, false, false, owner);
    } else {
      const std::size_t i = rng() % shared_.size();
      cancel(shared_[i].first, false);
      shared_.erase(shared_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }

  int fd_;
  std::uint32_t number_;
  std::mt19937 gen_;
  std::uint32_t handle_[2] = {}, address_[2] = {};
  std::vector<Session> kept_;
  std::vector<std::pair<Session, int>> shared_;
};

// --- the parent's book of kept sessions --------------------------------------------

struct Expected {
  bool present = false;       // after the last acknowledged change
  std::uint32_t version = 0;  // of the last acknowledged save
  bool in_flight = false;     // a change cut short by a kill
  Op flight_op = Op::kSave;
  std::uint32_t flight_version = 0;
};

struct Book {
  std::map<std::string, Expected> kept;
  std::uint64_t unexpected = 0;  // a kept session's change refused, or its blocks read wrong
  std::uint64_t acknowledged = 0;

  std::uint64_t ended_by_rules = 0;  // shared sessions found ended at their next save

  void take(const Notice& n) {
    if (!n.kept) {
      ended_by_rules += n.done == 1 && n.op == Op::kSave && n.rc == 8014;
      return;
    }
    const std::string id(n.session, kIdLength);
    Expected& e = kept[id];
    if (n.done == 0) {
      e.in_flight = true;
      e.flight_op = n.op;
      e.flight_version = n.version;
      return;
    }
    e.in_flight = false;
    if (n.rc != 0) {
      ++unexpected;
      std::fprintf(stderr, "soak: kept session %.32s v%u: answer %d\n", n.session, n.version, n.rc);
      return;
    }
    ++acknowledged;
    e.present = n.op != Op::kCancel;
    if (e.present) e.version = n.version;
  }

  // Records of the kept sessions that do not hold what was acknowledged.
  std::uint64_t lost(const testing::StateFileContents& stored) const {
    std::uint64_t lost = 0;
    for (const auto& entry : kept) {
      const std::string& id = entry.first;
      const Expected& e = entry.second;
      for (const char* kind : {"LINK  ", "KAZSTD", "KAZST2"}) {
        const testing::StoredRecord* r = stored.find(id, kind);
        auto holds = [&](std::uint32_t v) {
          if (r == nullptr) return false;
          const std::string mark = kind[0] == 'L' ? version_mark(v) : block_mark(id, v, kind[5] == 'D' ? 'D' : '2');
          const std::size_t at = kStateData + (kind[0] == 'L' ? kVersionMark : 0);
          return std::memcmp(r->data() + at, mark.data(), mark.size()) == 0;
        };
        bool sound = e.present ? holds(e.version) : r == nullptr;
        if (!sound && e.in_flight)
          sound = e.flight_op == Op::kCancel ? r == nullptr : holds(e.flight_version);
        if (!sound) {
          ++lost;
          std::fprintf(stderr, "soak: %.32s %s: %s\n", id.c_str(), kind,
                       r == nullptr ? "missing" : "not the acknowledged version");
        }
      }
    }
    return lost;
  }
};

// The state directory: a working directory of its own with KAZWRK.INI.
struct StateDir {
  std::filesystem::path root, data;
  StateDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrilo-soak-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::exit(2);
    root = tmpl;
    data = root / "data";
    std::filesystem::create_directory(data);
    std::filesystem::current_path(root);
    std::ofstream(root / "KAZWRK.INI") << "KAZWRK=" << data.string() << "\n";
  }
  ~StateDir() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

// Stale sessions written straight into the pair: three records each,
// updated ten years ago, for the next new session's purge.
std::uint32_t plant_stale(const std::filesystem::path& data_file, std::uint32_t first, std::uint32_t count) {
  testing::StatePairFcd pair(data_file);
  if (!pair.call(platform::op::kOpenInputOutput)) return 0;
  std::uint32_t planted = 0;
  for (std::uint32_t n = first; n < first + count; ++n) {
    for (std::string_view kind : {rec::kKindKazst2, rec::kKindKazstd, rec::kKindLink}) {
      std::uint8_t* r = pair.area().data();
      std::fill(pair.area().begin(), pair.area().end(), ' ');
      put_text(r + rec::kSessionId.offset, rec::kSessionId.length, testing::session_id(n, 'F'));
      put_text(r + rec::kKind.offset, rec::kKind.length, std::string(kind));
      r[rec::kClass.offset] = 'A';
      put_text(r + rec::kOwner.offset, rec::kOwner.length, kStaleOwner);
      r[rec::kOwnerDigit.offset] = '0';
      for (const bytes::Field f : {rec::kCreatedDate, rec::kUpdatedDate})
        put_text(r + f.offset, 2 * f.length, "2016010112000000");  // date and time
      if (pair.call(platform::op::kWrite)) ++planted;
    }
  }
  pair.call(platform::op::kClose);
  platform::end_kept_opens();
  return planted;
}

// A last new session, made by this process: its purge leaves no stale record.
bool last_new_session() {
  bool ok = false;
  std::thread host([&] {
    const std::uint32_t size = kBlock;
    std::uint32_t handle = 0, address = 0;
    if (KESTRILO_GLOBALALLOC(&size, &handle, &address) != 0) return;
    Request id;
    id.call("getsessionid", std::string(36, ' '));
    Request r;
    put_text(r.link() + kMessage, 1000, "L ");
    r.link()[kClass] = 'A';
    put_text(r.link() + kOwner, 20, "LAST");
    put_text(r.link() + kLimit, 9, "000000099");
    put_text(r.link() + kIdle, 6, "000060");
    put_le32(r.link() + kKazstdAddress, address);
    put_le32(r.link() + kKazstdLength, kBlock);
    put_le32(r.link() + kKazst2Address, address);
    r.call("setvortandata", id.session());
    ok = id.rc() == 0 && r.rc() == 0;
    KESTRILO32_TERMINATE();
    KESTRILO_GLOBALFREE(&handle);
  });
  host.join();
  return ok;
}

std::size_t stale_records(const testing::StateFileContents& stored) {
  std::size_t n = 0;
  for (const auto& [key, r] : stored.records)
    n += key.compare(rec::kOwner.offset, kStaleOwner.size(), kStaleOwner) == 0;
  return n;
}

bool pair_verifies(const std::filesystem::path& data_file) {
  std::unique_ptr<indexed::IndexedFile> f;
  if (!indexed::IndexedFile::open(data_file.string(), indexed::OpenMode::kUpdate, indexed::testing::state_spec(),
                                  {}, f).ok())
    return false;
  const indexed::VerifyReport report = f->verify();
  if (!report.ok()) std::fprintf(stderr, "soak: the pair does not verify: %s\n", report.problems.front().c_str());
  f->close(true);
  return report.ok();
}

int run(int seconds, int processes) {
  StateDir dir;
  const std::filesystem::path data_file = dir.data / "KESTRILO.DAT";
  void* shared = ::mmap(nullptr, sizeof(std::atomic<std::uint64_t>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return 2;
  served = new (shared) std::atomic<std::uint64_t>(0);
  int fds[2];
  if (::pipe(fds) != 0) return 2;
  std::mt19937 gen(20261224);
  auto rng = [&gen] { return static_cast<std::uint32_t>(gen()); };

  std::uint32_t next_worker = 0;
  auto spawn = [&]() -> pid_t {
    const std::uint32_t number = next_worker++;
    const std::uint32_t seed = rng();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      Worker(fds[1], number, seed).run();
    }
    return pid;
  };

  Book book;
  auto read_notices = [&](int timeout_ms) {
    pollfd p{fds[0], POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
      Notice n;
      if (::read(fds[0], &n, sizeof n) != sizeof n) return;
      book.take(n);
    }
  };

  std::vector<pid_t> live;
  for (int i = 0; i < processes; ++i) live.push_back(spawn());
  std::uint64_t kills = 0, planted = 0;
  std::uint32_t stale_next = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  auto last_plant = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    read_notices(100 + static_cast<int>(rng() % 300));
    const std::size_t victim = rng() % live.size();
    ::kill(live[victim], SIGKILL);
    int status = 0;
    ::waitpid(live[victim], &status, 0);
    if (!WIFSIGNALED(status)) {
      std::fprintf(stderr, "soak: a worker ended by itself (status %d)\n", WEXITSTATUS(status));
      ++book.unexpected;
    }
    ++kills;
    live[victim] = spawn();
    if (std::chrono::steady_clock::now() - last_plant > std::chrono::seconds(1)) {
      planted += plant_stale(data_file, stale_next, 3);
      stale_next += 3;
      last_plant = std::chrono::steady_clock::now();
    }
  }
  for (pid_t pid : live) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ++kills;
  }
  ::close(fds[1]);
  for (Notice n; ::read(fds[0], &n, sizeof n) == sizeof n;) book.take(n);
  ::close(fds[0]);

  const bool verified = pair_verifies(data_file);
  const testing::StateFileContents stored = testing::read_state_file(data_file);
  platform::end_kept_opens();
  const std::uint64_t lost = stored.ok ? book.lost(stored) : book.kept.size() * 3;
  const bool purged = last_new_session();
  const testing::StateFileContents after = testing::read_state_file(data_file);
  platform::end_kept_opens();
  const std::size_t stale_left = stale_records(after);

  std::printf("soak: %d s, %d processes: requests served %llu, acknowledged changes of kept sessions %llu, "
              "shared sessions ended by the rules %llu, kills survived %llu, faults injected %llu (SIGKILL), stale records planted %llu, left after a "
              "new session %zu, pair verifies %s, records lost %llu\n",
              seconds, processes, static_cast<unsigned long long>(served->load()),
              static_cast<unsigned long long>(book.acknowledged),
              static_cast<unsigned long long>(book.ended_by_rules), static_cast<unsigned long long>(kills),
              static_cast<unsigned long long>(kills), static_cast<unsigned long long>(planted), stale_left,
              verified ? "yes" : "no", static_cast<unsigned long long>(lost));
  return verified && lost == 0 && book.unexpected == 0 && purged && stale_left == 0 ? 0 : 1;
}

}  // namespace
}  // namespace kestrilo::soak

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 40;
  const int processes = argc > 2 ? std::atoi(argv[2]) : 4;
  if (seconds <= 0 || processes <= 0) {
    std::fprintf(stderr, "usage: kestrilo_soak [seconds [processes]]\n");
    return 2;
  }
  return kestrilo::soak::run(seconds, processes);
}
