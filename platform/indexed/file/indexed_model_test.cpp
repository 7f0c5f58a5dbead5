// Random operations on all four keys against an in-memory ordered model.
//
// Records are drawn from small pools of session ids, kinds, classes, owners,
// owner types and dates, so that writes and rewrites often collide on an
// alternate key ("22") and trees grow to several levels and shrink again.
// After every batch the verifier checks the pair.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>

#include "platform/indexed/file/test_pair.h"

namespace kestrilo::indexed {
namespace {

using namespace testing;
namespace st = platform::st;
using Bytes = std::vector<std::uint8_t>;

// Runs the same seeded random operations on an IndexedFile and on a model in memory, and requires
// the same status after each one and the same bytes from each successful read. Generator makes the
// records, Model foretells statuses and contents, and ModelCursor foretells which record a
// sequential read gives. The expected answer is worked out from the model before the model
// changes, and the model takes over a change only where success was expected. A wrong step in
// either therefore shows at that operation or at a later read or check.
constexpr std::size_t kKeys = 4;

// Each stored record has one entry in every map of by_key_, all leading to its prime key. put does
// not look for collisions, so the caller asks collides first; otherwise the entry of another
// record would be overwritten.
class Model {
 public:
  // With except_prime, entries that belong to that record do not count, so a rewrite may keep its
  // own alternate keys and collides only with those of other records.
  bool collides(const Bytes& r, std::optional<Bytes> except_prime = std::nullopt) const {
    for (std::size_t k = 0; k < kKeys; ++k) {
      auto it = by_key_[k].find(key_of(k, r));
      if (it != by_key_[k].end() && (!except_prime || it->second != *except_prime)) return true;
    }
    return false;
  }
  const Bytes* find(std::size_t k, const Bytes& key) const {
    auto it = by_key_[k].find(key);
    return it == by_key_[k].end() ? nullptr : &records_.at(it->second);
  }
  void put(const Bytes& r) {
    const Bytes prime = key_of(0, r);
    // The old key entries must go while the old record is still there to compute them from.
    // Otherwise a rewrite with a new date would leave the old date's entry pointing at the record.
    if (auto old = records_.find(prime); old != records_.end()) drop(old->second);
    records_[prime] = r;
    for (std::size_t k = 0; k < kKeys; ++k) by_key_[k][key_of(k, r)] = prime;
  }
  void erase(const Bytes& prime) {
    drop(records_.at(prime));
    records_.erase(prime);
  }
  std::size_t size() const { return records_.size(); }
  const std::map<Bytes, Bytes>& ordered(std::size_t k) const { return by_key_[k]; }
  const Bytes& record(const Bytes& prime) const { return records_.at(prime); }
  const std::map<Bytes, Bytes>& all() const { return records_; }

 private:
  void drop(const Bytes& r) {
    for (std::size_t k = 0; k < kKeys; ++k) by_key_[k].erase(key_of(k, r));
  }
  std::map<Bytes, Bytes> records_;           // prime key -> record
  std::map<Bytes, Bytes> by_key_[kKeys];     // key value -> prime key
};

// The engine's position rules, on the model.
struct ModelCursor {
  // kAt means the record at value has been dealt with, so a read moves past it. kFound is left by
  // a successful start, and the next read gives the record at value itself. kNone follows a failed
  // start.
  enum class State { kStartOfFile, kAt, kFound, kNone } state = State::kStartOfFile;
  std::size_t key = 0;
  Bytes value;

  // The prime key of the record the next read would give, if any.
  std::optional<Bytes> next(const Model& m, bool forward) const {
    const auto& tree = m.ordered(key);
    if (state == State::kNone || (state == State::kStartOfFile && !forward)) return std::nullopt;
    std::map<Bytes, Bytes>::const_iterator it;
    if (state == State::kStartOfFile) {
      it = tree.begin();
    } else if (forward) {
      // With keys 10, 20, 30 and value 20, reading forward gives 30 from kAt and 20 from kFound.
      // Backward, kAt gives 10 and kFound gives 20. The bounds need no entry at value, so a
      // deleted 20 still leaves a usable position.
      it = state == State::kAt ? tree.upper_bound(value) : tree.lower_bound(value);
    } else {
      it = state == State::kAt ? tree.lower_bound(value) : tree.upper_bound(value);
      if (it == tree.begin()) return std::nullopt;
      --it;
      return it->second;
    }
    if (it == tree.end()) return std::nullopt;
    return it->second;
  }
};

class Generator {
 public:
  explicit Generator(std::uint32_t seed, std::uint32_t length, std::uint32_t sessions)
      : rng_(seed), length_(length), sessions_(sessions) {}

  Bytes record(std::uint32_t version) {
    Bytes r(length_, ' ');
    char buf[64];
    // The odd factor, modulo 2^32, keeps different picks different but scatters their order: pick
    // 1 gives 9E3779B1 and pick 2 gives 3C6EF362, which sorts before it. The text is 32 digits and
    // 4 blanks, the 36 bytes copied below.
    std::snprintf(buf, sizeof buf, "%032X    ", pick(sessions_) * 2654435761u);
    std::memcpy(r.data(), buf, 36);
    static const char* kinds[] = {"KAZST2", "KAZSTD", "LINK  "};
    std::memcpy(r.data() + 36, kinds[pick(3)], 6);
    r[42] = static_cast<std::uint8_t>("TOG"[pick(2)]);
    std::snprintf(buf, sizeof buf, "OWNER-%014u", pick(3));
    std::memcpy(r.data() + 43, buf, 20);
    r[63] = static_cast<std::uint8_t>('1' + pick(2));
    r[64] = static_cast<std::uint8_t>('0' + pick(2));
    redate(r);
    std::snprintf(buf, sizeof buf, "v%u", version);
    std::memcpy(r.data() + 97, buf, std::strlen(buf));
    // The low byte of the version ends the record, so comparing whole records also covers the tail
    // of a long one.
    r[length_ - 1] = static_cast<std::uint8_t>(version);
    return r;
  }
  void redate(Bytes& r) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08u", 20260100 + pick(20));
    std::memcpy(r.data() + 81, buf, 8);
  }
  // n must not be 0, as n - 1 would wrap to the largest value; callers test for an empty model
  // first.
  std::uint32_t pick(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

 private:
  // All random choices draw from this one engine, so adding or moving a draw changes everything
  // that follows for the same seed.
  std::mt19937 rng_;
  std::uint32_t length_;
  std::uint32_t sessions_;
};

struct ModelRun {
  std::uint32_t seed;
  std::uint32_t record_length;
  std::uint32_t sessions;
  int ops;
  int grow_until;  // operations of the growing phase; then the pair shrinks back
};

class ModelTest : public ::testing::TestWithParam<ModelRun> {};

TEST_P(ModelTest, EngineAgreesWithTheModel) {
  const ModelRun run = GetParam();
  TempDir dir;
  const std::string path = dir.file("MODEL.DAT");
  const FileSpec file_spec = state_spec(run.record_length);
  std::unique_ptr<IndexedFile> file;
  ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, file_spec, test_options(), file), st::kSuccess);
  Model model;
  ModelCursor cursor;
  Generator gen(run.seed, run.record_length, run.sessions);
  std::uint32_t version = 0;
  unsigned deepest = 0;
  std::size_t largest = 0;

  // Needs a model that is not empty. Returns a copy, which the caller may alter without touching
  // the model.
  auto existing = [&]() -> Bytes {
    auto it = model.all().begin();
    std::advance(it, gen.pick(static_cast<std::uint32_t>(model.size())));
    return it->second;
  };

  for (int op = 1; op <= run.ops; ++op) {
    const bool growing = op <= run.grow_until;
    // Shares of write, rewrite, delete, keyed read, start; the rest reads on.
    const std::uint32_t grow_shares[] = {40, 15, 10, 10, 10};
    const std::uint32_t shrink_shares[] = {5, 10, 50, 10, 10};
    const std::uint32_t* share = growing ? grow_shares : shrink_shares;
    std::uint32_t bounds[5];
    // Running sums: 40, 55, 65, 75, 85 while growing and 5, 15, 65, 75, 85 while shrinking. A dice
    // of 50 is thus a rewrite in the first phase and a delete in the second, and 85 to 99 reads on
    // in both.
    for (std::uint32_t i = 0, sum = 0; i < 5; ++i) bounds[i] = sum += share[i];
    const std::uint32_t dice = gen.pick(100);
    Bytes area(run.record_length);
    if (dice < bounds[0]) {
      Bytes r = gen.record(++version);
      const FileStatus want = model.collides(r) ? st::kDuplicateKey : st::kSuccess;
      ASSERT_EQ(file->write(r), want) << "op " << op << " write";
      if (want.ok()) model.put(r);
    } else if (dice < bounds[1]) {
      // Rewrite: an existing record with a new date and body, or a missing one.
      Bytes r = model.size() > 0 && gen.chance(0.9) ? existing() : gen.record(0);
      gen.redate(r);
      r[97] = static_cast<std::uint8_t>('a' + gen.pick(26));
      const Bytes prime = key_of(0, r);
      FileStatus want = st::kSuccess;
      // A missing prime key is decided before any collision, so a record that is both missing and
      // colliding expects kNotFound.
      if (model.find(0, prime) == nullptr) {
        want = st::kNotFound;
      } else if (model.collides(r, prime)) {
        want = st::kDuplicateKey;
      }
      ASSERT_EQ(file->rewrite(r), want) << "op " << op << " rewrite";
      // The cursor keeps its old value even when the record under it gets a new alternate key, so
      // a record moved upwards can be met again when reading forward.
      if (want.ok()) model.put(r);
    } else if (dice < bounds[2]) {
      Bytes r = model.size() > 0 && gen.chance(0.85) ? existing() : gen.record(0);
      const Bytes prime = key_of(0, r);
      const bool present = model.find(0, prime) != nullptr;
      ASSERT_EQ(file->erase(r), present ? st::kSuccess : st::kNotFound) << "op " << op << " delete";
      if (present) {
        // Taken before the erase, while the record can still give its key. A successful delete
        // moves the position to where the record was on the cursor's current key, so the next read
        // gives a neighbour; a failed one leaves the cursor alone.
        const Bytes ref = key_of(cursor.key, model.record(prime));
        model.erase(prime);
        cursor.state = ModelCursor::State::kAt;
        cursor.value = ref;
      }
    } else if (dice < bounds[3]) {
      const std::size_t k = gen.pick(kKeys);
      Bytes r = model.size() > 0 && gen.chance(0.8) ? existing() : gen.record(0);
      area = r;
      const Bytes* want = model.find(k, key_of(k, r));
      ASSERT_EQ(file->read(k, area), want ? st::kSuccess : st::kNotFound) << "op " << op << " read key " << k;
      if (want) {
        ASSERT_EQ(area, *want);
        // Only a successful keyed read changes the key and position that later reads go on from.
        cursor = {ModelCursor::State::kAt, k, key_of(k, r)};
      }
    } else if (dice < bounds[4]) {
      const std::size_t k = gen.pick(kKeys);
      const bool not_less = gen.chance(0.5);
      Bytes r = model.size() > 0 && gen.chance(0.7) ? existing() : gen.record(0);
      const std::size_t klen = key_of(k, r).size();
      // 0 stands for the whole key, and so does a length beyond it: for a key of 8 bytes the draw
      // gives 1 to 11, and 9 to 11 count as 8.
      std::size_t leading = gen.chance(0.3) ? 0 : 1 + gen.pick(static_cast<std::uint32_t>(klen + 3));
      const std::size_t n = leading == 0 || leading > klen ? klen : leading;
      Bytes sought = key_of(k, r);
      // Zero bytes sort lowest, so this is the lowest value with the chosen leading bytes. With
      // two leading bytes, ABCD becomes AB and two zeros: not-less can then hit ABAA, while less
      // takes the last key before all those beginning with AB.
      std::fill(sought.begin() + static_cast<std::ptrdiff_t>(n), sought.end(), 0);
      const auto& tree = model.ordered(k);
      std::optional<Bytes> hit;
      auto it = tree.lower_bound(sought);
      if (not_less) {
        if (it != tree.end()) hit = it->first;
      } else if (it != tree.begin()) {
        hit = std::prev(it)->first;
      }
      ASSERT_EQ(file->start(k, not_less ? StartMode::kNotLess : StartMode::kLess, r, leading),
                hit ? st::kSuccess : st::kNotFound)
          << "op " << op << " start on key " << k;
      cursor.key = k;
      // The key changes even when the start fails, so a later delete takes its position on this
      // key.
      cursor.state = hit ? ModelCursor::State::kFound : ModelCursor::State::kNone;
      if (hit) cursor.value = *hit;
    } else {
      // A short run of reads in one direction.
      const bool forward = gen.chance(0.6);
      for (int i = 0, n = 1 + static_cast<int>(gen.pick(5)); i < n; ++i) {
        const std::optional<Bytes> want = cursor.next(model, forward);
        const FileStatus got = forward ? file->read_next(area) : file->read_previous(area);
        // After an unsuccessful start there is no position: "46".
        const FileStatus none = cursor.state == ModelCursor::State::kNone ? st::kNoValidNext : st::kAtEnd;
        ASSERT_EQ(got, want ? st::kSuccess : none) << "op " << op << (forward ? " next" : " previous");
        // Running off an end leaves the cursor where it was, so a read the other way, or one after
        // a new record is added there, goes on from the last position.
        if (!want) break;
        ASSERT_EQ(area, model.record(*want)) << "op " << op;
        cursor.state = ModelCursor::State::kAt;
        cursor.value = key_of(cursor.key, model.record(*want));
      }
    }
    largest = std::max(largest, model.size());

    if (op % 500 == 0) {
      const VerifyReport report = file->verify();
      ASSERT_TRUE(report.ok()) << "after op " << op << ": " << report.problems.front();
      ASSERT_EQ(report.live_records, model.size());
      for (unsigned levels : report.tree_levels) deepest = std::max(deepest, levels);
    }
    // The model is kept across the reopen, so later operations also test what reached the files.
    // Being a multiple of 500, this step comes right after a verify.
    if (op % 1500 == 0) {
      // A fresh open: no cache, position at the start again.
      ASSERT_EQ(file->close(), st::kSuccess);
      ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, file_spec, test_options(), file), st::kSuccess);
      cursor = ModelCursor{};
    }
  }
  EXPECT_GE(deepest, 3u) << "the trees should have grown to several levels";
  // Compares the peak with the final count: with 100 records left, the peak must have been at
  // least 501.
  EXPECT_GT(largest, 5 * model.size()) << "the pair should have shrunk back";
  const VerifyReport report = file->verify();
  EXPECT_TRUE(report.ok()) << (report.ok() ? "" : report.problems.front());
}

// The values are seed, record length, sessions, operations and end of growth. Growth takes half of
// each run, and every operation count is a multiple of 1500, so the last verify sees a freshly
// opened pair.
INSTANTIATE_TEST_SUITE_P(RandomRuns, ModelTest,
                         ::testing::Values(ModelRun{1, 120, 1200, 12000, 6000},
                                           ModelRun{2, 120, 1200, 12000, 6000},
                                           ModelRun{3, 4200, 600, 6000, 3000},
                                           ModelRun{4, kStateRecord, 400, 3000, 1500}));

}  // namespace
}  // namespace kestrilo::indexed
