// The run read through the indexed handler: several records' leading bytes
// per read next. Every walk below is made twice on two equal copies of one
// pair, once by runs and once by single reads of leading bytes, with the
// same changes at the same steps; the two must give the same answers in
// the same order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_handler.h"
#include "platform/indexed/file/test_pair.h"
#include "platform/fcd/key_definition.h"
#include "tests/support/state_fcd.h"

namespace kestrilo::platform {
namespace {

using indexed::testing::key_of;
using indexed::testing::make_record;
using indexed::testing::state_keys;
using indexed::testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kRecords = 600;  // several leaves of every key's tree
constexpr std::uint16_t kLeading = 97;   // keys and stamps of the state record

// Records are written in number order into slots one after the other.
std::uint64_t slot_at(std::uint32_t n) { return 128 + std::uint64_t{n} * 25128; }

class Open {
 public:
  explicit Open(const std::string& path) : state_(path, build_key_definition_block(state_keys())) {}
  FileStatus call(OpCode op) {
    indexed_handler(op, fcd());
    return fcd().file_status();
  }
  Fcd& fcd() { return state_.fcd(); }
  Bytes& area() { return state_.area(); }
  void put(const Bytes& r) { std::copy(r.begin(), r.end(), area().begin()); }

 private:
  kestrilo::testing::StateFcd state_;
};

// One answer of a walk: the status and the leading bytes handed out (for a
// damaged record the whole area: the index's key alone), and the reason
// the handler gave.
struct Step {
  FileStatus status;
  Bytes bytes;
  std::string reason;
  bool operator==(const Step&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Step& s) {
  return out << s.status.first << "/" << int(s.status.second) << " "
             << std::string(s.bytes.begin(), s.bytes.begin() + std::min<long>(65, static_cast<long>(s.bytes.size())))
             << " " << s.reason;
}

// What a walk does before a call of the handler: `at` is the number of
// records taken so far; the open that walks is given for its own changes,
// and the path of the copy it walks.
using Between = std::function<void(std::size_t at, Open& walker, const std::string& path)>;

struct Walk {
  std::size_t key = 0;
  std::uint16_t capacity = 0;  // 0: single reads, no run
  std::uint16_t same_key = 0;
  bool in_request = false;     // a write first, so that the reads run under the writers' lock
};

// The record area a walk starts from: key 0 at the session ids whose first
// digit that is not a padding zero is 8 or more,
// keys 1 and 3 at class B, key 2 at the update date 2026-00-50 (the dates
// of make_record run from 20260000 to 20260096).
Bytes start_area() {
  Bytes b(25123, 0x00);
  std::memset(b.data(), '0', 24);
  b[24] = '8';
  b[42] = 'B';
  std::memcpy(b.data() + 81, "20260050", 8);
  return b;
}
// The leading key bytes that the walks with a shared key share with the
// start: the session id's padding and first digit, the class, the date's
// year and month.
constexpr std::uint16_t kSharedKeyBytes[4] = {25, 1, 6, 1};

struct Calls {
  std::size_t by_runs = 0;
  std::size_t by_single_reads = 0;
};

class RunRead : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"pristine", "one", "two"}) std::filesystem::create_directories(dir_.file(d));
    Open f(dir_.file("pristine/KESTRILO.DAT"));
    ASSERT_EQ(f.call(op::kOpenInputOutput), st::kSuccess);
    for (std::uint32_t n = 0; n < kRecords; ++n) {
      f.put(make_record(n));
      ASSERT_EQ(f.call(op::kWrite), st::kSuccess);
    }
    ASSERT_EQ(f.call(op::kClose), st::kSuccess);
    indexed::close_pooled_opens();
  }
  std::string pristine() const { return dir_.file("pristine/KESTRILO.DAT"); }
  std::string one() const { return dir_.file("one/KESTRILO.DAT"); }
  std::string two() const { return dir_.file("two/KESTRILO.DAT"); }
  // Both copies as the pristine pair stands, with record sums of their own
  // (the sums file names the data file it belongs to); then `prepare` on each.
  void fresh_copies(const std::function<void(const std::string&)>& prepare) {
    indexed::close_pooled_opens();
    for (const char* to : {"one", "two"}) {
      std::filesystem::remove(std::filesystem::path(dir_.path()) / to / ".KESTRILO.SUM");
      for (const char* name : {"KESTRILO.DAT", "KESTRILO.IDX"}) {
        // Removed first: MinGW's copy_file does not overwrite.
        std::filesystem::remove(std::filesystem::path(dir_.path()) / to / name);
        std::filesystem::copy_file(std::filesystem::path(dir_.path()) / "pristine" / name,
                                   std::filesystem::path(dir_.path()) / to / name);
      }
      const std::string path = dir_.file(std::string(to) + "/KESTRILO.DAT");
      std::unique_ptr<indexed::IndexedFile> f;
      ASSERT_EQ(indexed::IndexedFile::open(path, indexed::OpenMode::kUpdate, indexed::testing::state_spec(),
                                           indexed::testing::test_options(), f),
                st::kSuccess);
      EXPECT_EQ(f->verify().record_sums, "rebuilt");
      ASSERT_EQ(f->close(true), st::kSuccess);
      if (prepare) prepare(path);
    }
  }

  // Reads the pair at `path` in key order from the start area, as the
  // session rules' scan reads: on while each read gives "00" (and past a
  // damaged record) and, with `same_key`, while the record shares the
  // start's first key bytes (the first that does not is read, then the walk
  // ends). By runs when `w.capacity` is not 0.
  std::vector<Step> walk(const std::string& path, const Walk& w, const Between& between, std::size_t& calls) {
    Open f(path);
    std::vector<Step> steps;
    EXPECT_EQ(f.call(op::kOpenInputOutput), st::kSuccess);
    if (w.in_request) {
      f.put(make_record(9000));
      EXPECT_EQ(f.call(op::kWrite), st::kSuccess);
    }
    f.put(start_area());
    const Bytes start_key = key_of(w.key, start_area());
    f.fcd().set_be16(fcd::kKeyNumber, static_cast<std::uint16_t>(w.key));
    f.fcd().set_be16(fcd::kKeyLength, 0);
    EXPECT_EQ(f.call(op::kStartNotLess), st::kSuccess);
    auto shares_start = [&](const Bytes& leading) {
      Bytes whole(25123, 0);
      std::copy(leading.begin(), leading.end(), whole.begin());
      return std::equal(start_key.begin(), start_key.begin() + w.same_key, key_of(w.key, whole).begin());
    };
    const std::size_t room = std::max<std::uint16_t>(w.capacity, 1);
    Bytes run(room * kLeading, 0xEE);
    std::vector<Bytes> pending;  // a run's records not yet taken
    Bytes area_after;            // the record area as the last read left it
    std::size_t taken = 0;
    for (std::size_t guard = 0; guard < 3 * kRecords; ++guard) {
      if (pending.empty()) {
        if (between) {
          between(taken, f, path);
          if (!area_after.empty()) f.area() = area_after;
        }
        f.fcd().set_be16(fcd::kReadLeading, kLeading);
        f.fcd().set_be16(fcd::kReadRun, w.capacity);
        f.fcd().set_be16(fcd::kReadRunSameKey, w.same_key);
        f.fcd().set_be16(fcd::kReadRunDelivered, 0);
        f.fcd().set_run_area(w.capacity > 0 ? run.data() : nullptr);
        const Bytes key_at_call = key_of(w.key, f.area());
        const FileStatus s = f.call(op::kReadNext);
        ++calls;
        area_after = f.area();
        const std::size_t delivered = f.fcd().be16(fcd::kReadRunDelivered);
        EXPECT_LE(delivered, room);
        const std::string reason(last_failure_reason());
        if (s == st::kSuccess && delivered > 0) {
          // The record area ends as the last record's read leaves it.
          EXPECT_TRUE(std::equal(f.area().begin(), f.area().begin() + kLeading,
                                 run.begin() + static_cast<long>((delivered - 1) * kLeading)));
          EXPECT_EQ(reason, "");
          for (std::size_t i = 0; i < delivered; ++i) {
            pending.emplace_back(run.begin() + static_cast<long>(i * kLeading),
                                 run.begin() + static_cast<long>((i + 1) * kLeading));
            // After the first, only records that share the key bytes asked for.
            if (i > 0) {
              Bytes whole(25123, 0);
              std::copy(pending.back().begin(), pending.back().end(), whole.begin());
              EXPECT_TRUE(std::equal(key_at_call.begin(), key_at_call.begin() + w.same_key, key_of(w.key, whole).begin()));
            }
          }
        } else {
          EXPECT_EQ(delivered, 0u);
          const bool damaged = s == st::kCorruptIndex;
          const Bytes shown = damaged ? f.area() : Bytes(f.area().begin(), f.area().begin() + kLeading);
          steps.push_back({s, s.ok() || damaged ? shown : Bytes{}, reason});
          if (!s.ok() && !damaged) break;
          ++taken;
          if (w.same_key != 0 && s.ok() && !shares_start(shown)) break;
          continue;
        }
      }
      const Bytes r = pending.front();
      pending.erase(pending.begin());
      steps.push_back({st::kSuccess, r, ""});
      ++taken;
      if (w.same_key != 0 && !shares_start(r)) break;
    }
    f.fcd().set_run_area(nullptr);
    EXPECT_EQ(f.call(op::kClose), st::kSuccess);
    return steps;
  }

  // The walk by runs on one copy and by single reads on the other, from the
  // pristine pair; `by_runs` before the run calls, `by_single_reads` before
  // each single read.
  struct Result {
    Calls calls;
    std::vector<Step> steps;
  };
  Result expect_runs_as_single_reads(const Walk& w, const Between& by_runs = {}, const Between& by_single_reads = {},
                                     const std::function<void(const std::string&)>& prepare = {}) {
    fresh_copies(prepare);
    Calls calls;
    const std::vector<Step> runs = walk(one(), w, by_runs, calls.by_runs);
    Walk single = w;
    single.capacity = 0;
    const std::vector<Step> singles = walk(two(), single, by_single_reads, calls.by_single_reads);
    EXPECT_GE(singles.size(), 2u);
    EXPECT_EQ(runs.size(), singles.size());
    for (std::size_t i = 0; i < std::min(runs.size(), singles.size()); ++i)
      if (!(runs[i] == singles[i])) {
        ADD_FAILURE() << "answer " << i << ": by runs " << runs[i] << "; by single reads " << singles[i];
        break;
      }
    indexed::close_pooled_opens();
    return {calls, singles};
  }

  TempDir dir_;
};

TEST_F(RunRead, GivesWhatSingleReadsGiveOnEveryKeyAcrossLeavesWithAndWithoutASharedKey) {
  for (std::size_t key = 0; key < 4; ++key)
    for (std::uint16_t capacity : {std::uint16_t{2}, std::uint16_t{7}, std::uint16_t{128}, std::uint16_t{1000}})
      for (std::uint16_t same_key : {std::uint16_t{0}, kSharedKeyBytes[key]}) {
        SCOPED_TRACE(::testing::Message() << "key " << key << " capacity " << capacity << " same key " << same_key);
        const Calls calls = expect_runs_as_single_reads({key, capacity, same_key, true}).calls;
        // Within a request a call reads on through the leaf.
        if (capacity >= 7) {
          EXPECT_LT(calls.by_runs * 3, calls.by_single_reads);
        }
      }
  // Outside a request each call reads one record.
  const Calls calls = expect_runs_as_single_reads({1, 128, 0, false}).calls;
  EXPECT_EQ(calls.by_runs, calls.by_single_reads);
}

// A run ends before a record whose bytes fail their sum; the next call
// answers it as a read next does (9/041, the key alone, the reason), and
// the walk goes on beyond it.
TEST_F(RunRead, EndsBeforeADamagedRecordWhichTheNextCallReportsAsAReadNextDoes) {
  for (std::uint32_t n : {55u, 472u}) {
    for (std::size_t at : {std::size_t{5000}, std::size_t{90}}) {
      SCOPED_TRACE(::testing::Message() << "record " << n << " at " << at);
      auto flip = [&](const std::string& path) {
        const Bytes all = indexed::testing::read_bytes(path);
        const std::uint64_t off = slot_at(n) + 4 + at;
        indexed::testing::write_bytes(path, off, {static_cast<std::uint8_t>(all[static_cast<std::size_t>(off)] ^ 0x01)});
      };
      for (std::size_t key = 0; key < 4; ++key) {
        const std::vector<Step> steps = expect_runs_as_single_reads({key, 128, 0, true}, {}, {}, flip).steps;
        const auto damaged = std::count_if(steps.begin(), steps.end(), [n](const Step& s) {
          return s.status == st::kCorruptIndex && s.reason == "slot " + std::to_string(n) + ": record bytes do not match their checksum";
        });
        // Both records lie within every walk: class B, dated 50 or later, id 8 or more.
        EXPECT_EQ(damaged, 1) << "key " << key;
      }
    }
  }
}

// Changes between two calls: the walking open's own within its request
// (a record just ahead deleted, a later one rewritten with other stamps, a
// new one written), and the same by another open outside it.
TEST_F(RunRead, FollowsChangesMadeBetweenTwoCallsByItselfOrByAnotherOpen) {
  for (std::size_t key = 0; key < 4; ++key) {
    SCOPED_TRACE(key);
    // The records ahead of the walk in this key's order, to name those it
    // is about to read.
    std::map<Bytes, std::uint32_t> order;
    for (std::uint32_t n = 0; n < kRecords; ++n) order[key_of(key, make_record(n))] = n;
    std::vector<std::uint32_t> ahead;
    for (const auto& [k, n] : order)
      if (k >= key_of(key, start_area())) ahead.push_back(n);
    auto change = [&](Open& by, std::size_t at) {
      if (at + 3 >= ahead.size()) return;
      by.put(make_record(ahead[at]));
      by.call(op::kDelete);  // "23" when a change before took it already: the same on both copies
      by.put(make_record(ahead[at + 2], 1));
      by.call(op::kRewrite);
      by.put(make_record(7000 + static_cast<std::uint32_t>(at)));
      EXPECT_EQ(by.call(op::kWrite), st::kSuccess);
    };
    for (bool own : {true, false}) {
      SCOPED_TRACE(own ? "its own changes" : "another open's");
      // The run walk changes at its calls, some 40 records apart; the
      // single reads at the same places.
      std::vector<std::size_t> places;
      auto apply = [&](std::size_t at, Open& walker, const std::string& path) {
        if (own) return change(walker, at);
        Open other(path);
        ASSERT_EQ(other.call(op::kOpenInputOutput), st::kSuccess);
        change(other, at);
        ASSERT_EQ(other.call(op::kClose), st::kSuccess);
      };
      auto at_runs = [&](std::size_t at, Open& walker, const std::string& path) {
        if (at < (places.empty() ? 1 : places.back() + 40)) return;
        places.push_back(at);
        apply(at, walker, path);
      };
      auto at_singles = [&](std::size_t at, Open& walker, const std::string& path) {
        if (std::find(places.begin(), places.end(), at) != places.end()) apply(at, walker, path);
      };
      expect_runs_as_single_reads({key, 16, 0, own}, at_runs, at_singles);
      EXPECT_GE(places.size(), 3u);
    }
  }
}

}  // namespace
}  // namespace kestrilo::platform
