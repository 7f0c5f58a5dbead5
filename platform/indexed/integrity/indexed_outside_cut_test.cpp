// A file of the pair cut to half its length from outside (truncate) while a
// process uses it: the process gets answers, never a signal (a store into a
// writable shared mapping past the cut would end it with SIGBUS), and once
// the index is rebuilt by another process it stores and reads its sessions
// correctly again, all three records of the same store.
#include <gtest/gtest.h>

#include "platform/indexed/format/fault.h"
#include "platform/indexed/integrity/rebuild_plan.h"
#include "platform/indexed/file/test_pair.h"

#if defined(KESTRILO_POSIX)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace kestrilo::indexed {
namespace {

using namespace testing;
namespace st = platform::st;
using Bytes = std::vector<std::uint8_t>;

// The three records (KAZST2, KAZSTD, LINK) of session `s` as stored by its
// store number `version`.
Bytes session_record(std::uint32_t s, std::uint32_t kind, std::uint32_t version) {
  Bytes r = make_record(3 * s + kind, version);
  char id[40];
  std::snprintf(id, sizeof id, "%032X    ", 0x5E55u + s);
  std::memcpy(r.data(), id, 36);
  return r;
}

// The pair as the file handler opens it for a program: kept in the pool of
// opens between requests, its users meeting in the region (or, set in the
// process that uses the pair, in a byte-range lock per operation).
bool live_in_region = true;
OpenOptions live_options() {
  OpenOptions o = test_options();
  o.pooled = true;
  o.shared_region = live_in_region;
  o.request_transaction = true;  // as the state file's opens: a store is one change
  return o;
}

// One store of a session: each record rewritten, or written where it is absent.
bool store(const std::string& path, std::uint32_t s, std::uint32_t version) {
  std::unique_ptr<IndexedFile> f;
  if (!IndexedFile::open(path, OpenMode::kUpdate, state_spec(), live_options(), f).ok()) return false;
  bool ok = true;
  for (std::uint32_t kind = 0; kind < 3 && ok; ++kind) {
    const Bytes r = session_record(s, kind, version);
    Bytes old = r;
    const platform::FileStatus found = f->read(0, old);
    ok = (found.ok() ? f->rewrite(r) : found == st::kNotFound ? f->write(r) : found).ok();
  }
  return f->close().ok() && ok;
}

// The session cancelled: each of its records deleted by its key.
bool cancel(const std::string& path, std::uint32_t s) {
  std::unique_ptr<IndexedFile> f;
  if (!IndexedFile::open(path, OpenMode::kUpdate, state_spec(), live_options(), f).ok()) return false;
  bool ok = true;
  for (std::uint32_t kind = 0; kind < 3; ++kind) ok = f->erase(session_record(s, kind, 0)).ok() && ok;
  return f->close().ok() && ok;
}

// Whether the pair holds store `version` of session `s`, every record of it.
bool holds(const std::string& path, std::uint32_t s, std::uint32_t version) {
  std::unique_ptr<IndexedFile> f;
  if (!IndexedFile::open(path, OpenMode::kUpdate, state_spec(), live_options(), f).ok()) return false;
  bool ok = true;
  for (std::uint32_t kind = 0; kind < 3 && ok; ++kind) {
    const Bytes want = session_record(s, kind, version);
    Bytes r = want;
    std::fill(r.begin() + 65, r.end(), 0);
    ok = f->read(0, r).ok() && r == want;
  }
  return f->close().ok() && ok;
}

// Stores and reads back store `version` of session `s`, a few tries at most.
bool stores_within_a_few_tries(const std::string& path, std::uint32_t s, std::uint32_t version) {
  for (int attempt = 0; attempt < 3; ++attempt)
    if (store(path, s, version) && holds(path, s, version)) return true;
  return false;
}

// Steps between the test and the process that uses the pair: one byte each way.
class Steps {
 public:
  Steps() {
    if (::pipe(to_child_) != 0 || ::pipe(to_parent_) != 0) std::abort();
  }
  ~Steps() {
    for (int fd : {to_child_[0], to_child_[1], to_parent_[0], to_parent_[1]}) ::close(fd);
  }
  void tell_child(char what = 'g') const { (void)!::write(to_child_[1], &what, 1); }
  void tell_parent() const { (void)!::write(to_parent_[1], "r", 1); }
  // False when the other side has gone (its end of the pipe closed with it).
  bool wait_child() const { return wait_on(to_parent_[0]); }
  bool wait_parent(char* what = nullptr) const { return wait_on(to_child_[0], what); }
  void keep_child_ends() {
    ::close(to_child_[1]);
    ::close(to_parent_[0]);
    to_child_[1] = to_parent_[0] = -1;
  }
  void keep_parent_ends() {
    ::close(to_child_[0]);
    ::close(to_parent_[1]);
    to_child_[0] = to_parent_[1] = -1;
  }

 private:
  static bool wait_on(int fd, char* what = nullptr) {
    char c = 0;
    const bool got = ::read(fd, &c, 1) == 1;
    if (what != nullptr) *what = c;
    return got;
  }
  int to_child_[2]{-1, -1};
  int to_parent_[2]{-1, -1};
};

// What became of a child: "exit N" or the signal that ended it.
std::string ending(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + ::strsignal(WTERMSIG(status));
  return "unknown";
}

// The index rebuilt from the data file by another process, as the
// command-line tool rebuilds it (no pool, no region; an index that does not
// open emptied first, to be made anew); 0 when it succeeded.
int rebuild_in_another_process(const std::string& path) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    ::alarm(20);
    std::unique_ptr<IndexedFile> t;
    platform::FileStatus opened = IndexedFile::open(path, OpenMode::kUpdate, state_spec(), test_options(), t);
    std::string saved_as;
    if (opened == st::kCorruptIndex && empty_unusable_index(path, saved_as).ok())
      opened = IndexedFile::open(path, OpenMode::kUpdate, state_spec(), test_options(), t);
    if (!opened.ok()) ::_exit(1);
    if (!t->rebuild().ok()) ::_exit(2);
    ::_exit(t->close(true).ok() ? 0 : 3);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Another process stores session `s` (an open of its own, nothing cached)
// and ends; what it is answered does not matter.
void store_in_another_process(const std::string& path, std::uint32_t s, std::uint32_t version) {
  const pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) {
    ::alarm(20);
    (void)store(path, s, version);
    close_pooled_opens();
    ::_exit(0);
  }
  int status = 0;
  (void)::waitpid(child, &status, 0);
}

void cut_to_half(const std::string& file) { std::filesystem::resize_file(file, file_size(file) / 2); }

constexpr std::uint32_t kSessions = 6;

struct CutCase {
  const char* name;
  bool index;  // the index, else the data file
  // Whether a rebuild makes the pair whole: an index is made anew from the
  // data file; records cut from the data file are gone, and the pair then
  // answers its damage rather than opening.
  bool mended_by_rebuild;
};

class OutsideCutTest : public ::testing::TestWithParam<CutCase> {};

// The process that uses the pair stores every session, then again and again
// while the file is cut, then once more after the rebuild: its exit code
// says which step failed; a signal (SIGBUS, or SIGALRM for a hang) is the
// fault this guards against.
TEST_P(OutsideCutTest, AUserOfThePairGetsAnswersNeverASignalAndWorksOnAfterARebuild) {
  TempDir dir;
  const std::string path = dir.file("K.DAT");
  const std::string cut = GetParam().index ? index_path_for(path) : path;
  Steps steps;
  const pid_t user = ::fork();
  ASSERT_GE(user, 0);
  if (user == 0) {
    steps.keep_child_ends();
    ::alarm(30);
    for (std::uint32_t s = 0; s < kSessions; ++s)
      if (!store(path, s, 1)) ::_exit(10);
    steps.tell_parent();
    if (!steps.wait_parent()) ::_exit(11);
    // The file is cut: every answer is allowed here, but no signal.
    for (std::uint32_t n = 0; n < 2 * kSessions; ++n) {
      (void)store(path, n % kSessions, 2);
      (void)holds(path, n % kSessions, 2);
      (void)cancel(path, n % kSessions);
      (void)store(path, n % kSessions, 2);
    }
    steps.tell_parent();
    if (!steps.wait_parent()) ::_exit(12);
    for (std::uint32_t s = 0; s < kSessions; ++s)
      if (!stores_within_a_few_tries(path, s, 3) && GetParam().mended_by_rebuild) ::_exit(20 + static_cast<int>(s));
    close_pooled_opens();
    ::_exit(0);
  }
  steps.keep_parent_ends();
  if (steps.wait_child()) {
    cut_to_half(cut);
    steps.tell_child();
    if (steps.wait_child()) {
      const int rebuilt = rebuild_in_another_process(path);
      EXPECT_LT(rebuilt, 100) << "the rebuild ended by signal " << rebuilt - 100;
      if (GetParam().mended_by_rebuild) {
        EXPECT_EQ(rebuilt, 0) << "1 open, 2 rebuild, 3 close";
      }
      steps.tell_child();
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(user, &status, 0), user);
  EXPECT_EQ(ending(status), "exit 0")
      << "10 the first stores, 11-12 the steps, 20+ session N not stored after the rebuild";
}

INSTANTIATE_TEST_SUITE_P(, OutsideCutTest,
                         ::testing::Values(CutCase{"Index", true, true}, CutCase{"DataFile", false, false}),
                         [](const ::testing::TestParamInfo<CutCase>& p) { return std::string(p.param.name); });

// A live process keeps its open of the pair parked in the pool and stores one
// session again and again, while the index is cut to half and rebuilt by
// another process, round after round: after each rebuild its next store of
// the session is whole (LINK, KAZSTD and KAZST2 of that store, never one of
// an older store), within a few tries.
void rounds_of_cut_and_rebuild(bool region) {
  SCOPED_TRACE(region ? "region mode" : "byte-range locks");
  constexpr std::uint32_t kRounds = 150;
  constexpr std::uint32_t kSessionsBeside = 40;
  TempDir dir;
  const std::string path = dir.file("K.DAT");
  Steps steps;
  const pid_t user = ::fork();
  ASSERT_GE(user, 0);
  if (user == 0) {
    steps.keep_child_ends();
    ::alarm(60);
    live_in_region = region;
    // Sessions beside it, so that the index holds more leaves than one and
    // the cut takes nodes in use, not only the room kept past the end.
    for (std::uint32_t s = kSessionsBeside; s > 0; --s)
      if (!store(path, s, 1)) ::_exit(10);
    if (!store(path, 0, 1)) ::_exit(10);
    for (std::uint32_t round = 0; round < kRounds; ++round) {
      const std::uint32_t v = 3 * round + 2;
      steps.tell_parent();  // cut now
      if (!steps.wait_parent()) ::_exit(11);
      const bool acknowledged = store(path, 0, v);  // across the cut: any answer
      steps.tell_parent();  // rebuild now
      char rebuilt = 0;
      if (!steps.wait_parent(&rebuilt)) ::_exit(11);
      if (rebuilt == 'l') {
        // Refused while this process uses the pair: it leaves, as an
        // operator stops the hosts, and comes back after the rebuild.
        close_pooled_opens();
        steps.tell_parent();
        if (!steps.wait_parent()) ::_exit(11);
      }
      if (acknowledged && !holds(path, 0, v)) ::_exit(30);
      if (!acknowledged && !holds(path, 0, v - 1) && !holds(path, 0, v)) ::_exit(31);
      if (!stores_within_a_few_tries(path, 0, v + 1)) ::_exit(20);
      if (!store(path, 0, v + 2) || !holds(path, 0, v + 2)) ::_exit(21);
    }
    close_pooled_opens();
    ::_exit(0);
  }
  steps.keep_parent_ends();
  std::uint32_t rounds = 0, refused = 0;
  int rebuilt = 0;
  while (rebuilt == 0 && steps.wait_child()) {
    cut_to_half(index_path_for(path));
    // Every other round a fresh process meets the cut index first.
    if (rounds % 2 == 1) store_in_another_process(path, 1, 1000 + rounds);
    steps.tell_child();
    if (!steps.wait_child()) break;
    rebuilt = rebuild_in_another_process(path);
    if (rebuilt == 1) {
      // An index cut below its logical end does not open; it is emptied to
      // be made anew only by a user alone (kestrilo rebuild answers 30 then).
      ++refused;
      steps.tell_child('l');
      if (!steps.wait_child()) break;
      rebuilt = rebuild_in_another_process(path);
    }
    steps.tell_child();
    ++rounds;
  }
  ::testing::Test::RecordProperty("rebuilds_refused_while_in_use", static_cast<int>(refused));
  EXPECT_EQ(rebuilt, 0) << "in round " << rounds << ": 1 open, 2 rebuild, 3 close, 100+ a signal";
  int status = 0;
  ASSERT_EQ(::waitpid(user, &status, 0), user);
  EXPECT_EQ(ending(status), "exit 0") << "after round " << rounds
                                      << ": 10 the first stores, 11 the steps, 20 the session not stored whole "
                                         "after the rebuild, 21 a later store, 30-31 the rebuilt index";
  EXPECT_EQ(rounds, kRounds);
}

// A rebuild refused because the index does not open while the live process
// uses the pair is made once the process has left its opens (it then comes
// back). An acknowledged store across the cut is what the rebuilt index
// finds (exit 30 otherwise); one that failed leaves the session whole, all
// three records of the store before it or all of the failed one (31).
TEST(OutsideCutRounds, ALiveUserStoresItsSessionWholeAfterEachCutAndRebuild) {
  for (const bool region : {true, false}) rounds_of_cut_and_rebuild(region);
}

}  // namespace
}  // namespace kestrilo::indexed

#endif  // KESTRILO_POSIX
