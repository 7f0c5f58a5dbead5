// A damaged index never answers "absent" for a record it holds: a lookup
// that cannot tell absence from damage reports the damage (9/41).
//
// Rounds of seeded byte changes in the index of a pair of sessions (three
// records each, whose records stay untouched), then every session's
// records looked up as the state store does: a keyed read by the prime key,
// and a start not less than the session id and kind followed by a read next.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>

#include "platform/indexed/format/fault.h"
#include "platform/indexed/file/test_pair.h"

namespace kestrilo::indexed {
namespace {

using namespace testing;
namespace st = platform::st;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kSessions = 120;  // 360 records: three levels on key 0
constexpr std::size_t kNode = 1024;
constexpr int kRounds = 250;
const char* const kKinds[] = {"KAZST2", "KAZSTD", "LINK  "};

Bytes session_record(std::uint32_t session, int kind) {
  Bytes r(kStateRecord, ' ');
  char buf[64];
  std::snprintf(buf, sizeof buf, "%016X%016X    ", session * 2654435761u, session);
  std::memcpy(r.data(), buf, 36);
  std::memcpy(r.data() + 36, kKinds[kind], 6);
  r[42] = static_cast<std::uint8_t>('A' + session % 3);
  std::snprintf(buf, sizeof buf, "OWNER%015u", session % 17);
  std::memcpy(r.data() + 43, buf, 20);
  r[63] = ' ';
  r[64] = '0';
  std::snprintf(buf, sizeof buf, "%08u", 20260101 + session % 20);
  std::memcpy(r.data() + 81, buf, 8);
  std::snprintf(buf, sizeof buf, "state of %u/%d", session, kind);
  std::memcpy(r.data() + 97, buf, std::strlen(buf));
  return r;
}

bool stored(std::uint32_t session) { return session % 11 != 3; }  // the others are deleted again

// The record area of the state store's lookup: session id and kind, the
// rest of the prime key below every stored record's.
Bytes lookup_area(std::uint32_t session, int kind) {
  Bytes r = session_record(session, kind);
  std::fill(r.begin() + 42, r.begin() + 63, 0);
  r[63] = ' ';
  r[64] = '0';
  return r;
}

struct Pair {
  std::vector<std::pair<std::string, Bytes>> files;  // name in the directory, contents
};

class LookupDamageTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    TempDir master;
    {
      std::unique_ptr<IndexedFile> f;
      ASSERT_EQ(IndexedFile::open(master.file("L.DAT"), OpenMode::kUpdate, state_spec(), test_options(), f),
                st::kSuccess);
      for (std::uint32_t s = 0; s < kSessions; ++s)
        for (int k = 0; k < 3; ++k) ASSERT_EQ(f->write(session_record(s, k)), st::kSuccess);
      // Deletes leave bounds above the keys they bound and free nodes.
      for (std::uint32_t s = 0; s < kSessions; ++s)
        if (!stored(s)) {
          for (int k = 0; k < 3; ++k) ASSERT_EQ(f->erase(session_record(s, k)), st::kSuccess);
        }
      ASSERT_TRUE(f->verify().ok());
      ASSERT_EQ(f->close(true), st::kSuccess);
    }
    sound_ = new Pair;
    for (const auto& e : std::filesystem::directory_iterator(master.path()))
      sound_->files.emplace_back(e.path().filename().string(), read_bytes(e.path().string()));
  }
  static void TearDownTestSuite() {
    delete sound_;
    sound_ = nullptr;
  }

 protected:
  // One round's damage: one to three changes in the tree nodes of the index.
  static std::string damage(Bytes& idx, std::mt19937& rng) {
    std::ostringstream what;
    const std::size_t nodes = idx.size() / kNode;
    const int changes = 1 + static_cast<int>(rng() % 3);
    for (int c = 0; c < changes; ++c) {
      const std::size_t node = static_cast<std::size_t>(2 + rng() % (nodes - 2));
      const std::size_t at = node * kNode + static_cast<std::size_t>(rng() % kNode);
      const auto how = static_cast<unsigned>(rng() % 5);
      what << " node " << node << " byte " << at % kNode << " how " << how << ";";
      switch (how) {
        case 0: idx[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
        case 1: idx[at] = static_cast<std::uint8_t>(rng()); break;
        case 2: idx[at] = static_cast<std::uint8_t>(idx[at] + (rng() % 2 ? 1 : -1)); break;
        case 3: {  // another node's offset as a pointer
          const std::uint64_t other = (2 + rng() % (nodes - 2)) * kNode;
          for (std::size_t i = 0; i < 4 && at + i < idx.size(); ++i)
            idx[at + i] = static_cast<std::uint8_t>(other >> (8 * (3 - i)));
          break;
        }
        default: {  // a key byte of an entry, one step up or down
          const std::size_t entry = node * kNode + 2 + static_cast<std::size_t>((rng() % 14) * 69 + rng() % 65);
          if (entry < idx.size()) idx[entry] = static_cast<std::uint8_t>(idx[entry] + (rng() % 2 ? 1 : -1));
          break;
        }
      }
    }
    return what.str();
  }

  static Pair* sound_;
};
Pair* LookupDamageTest::sound_ = nullptr;

// What a lookup of a stored record answered when it did not return that
// record: "" when it did, or reported damage.
std::string absent_answer(IndexedFile& f, std::uint32_t session, int kind) {
  const Bytes want = session_record(session, kind);
  Bytes area = want;
  FileStatus s = f.read(0, area);
  if (s == st::kNotFound) return "keyed read: 23";
  if (s.ok() && area != want) return "keyed read: another record";
  area = lookup_area(session, kind);
  s = f.start(0, StartMode::kNotLess, area, 0);
  if (s == st::kNotFound) return "start: 23";
  if (!s.ok()) return "";
  s = f.read_next(area);
  if (s == st::kAtEnd) return "read next: 10";
  if (!s.ok()) return "";
  if (std::memcmp(area.data(), want.data(), 36) != 0) return "read next: another session";
  if (std::memcmp(area.data() + 36, want.data() + 36, 6) != 0) return "read next: another kind";
  if (area != want) return "read next: other bytes";
  return "";
}

TEST_F(LookupDamageTest, NoStoredRecordAnswersAbsentFromADamagedIndex) {
  TempDir dir;
  int opened = 0, damaged = 0;
  std::vector<std::string> wrong;
  for (int round = 0; round < kRounds; ++round) {
    std::mt19937 rng(static_cast<std::uint32_t>(round) * 7919u + 17u);
    std::string what;
    for (const auto& [name, bytes] : sound_->files) {
      Bytes b = bytes;
      if (name == "L.IDX") what = damage(b, rng);
      std::ofstream(dir.file(name), std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    clear_fault();
    std::unique_ptr<IndexedFile> f;
    if (!IndexedFile::open(dir.file("L.DAT"), OpenMode::kInput, state_spec(), test_options(), f).ok()) continue;
    ++opened;
    for (std::uint32_t s = 0; s < kSessions; ++s) {
      if (!stored(s)) continue;
      for (int k = 0; k < 3; ++k) {
        const std::string answer = absent_answer(*f, s, k);
        if (!answer.empty() && wrong.size() < 20)
          wrong.push_back("round " + std::to_string(round) + " (" + what + "): session " + std::to_string(s) +
                          " " + kKinds[k] + ": " + answer);
      }
    }
    if (!f->verify().ok()) ++damaged;
    f->close(true);
    // A rewrite and a delete find the record by its prime key too.
    if (!IndexedFile::open(dir.file("L.DAT"), OpenMode::kUpdate, state_spec(), test_options(), f).ok()) continue;
    for (std::uint32_t s = round % 7; s < kSessions; s += 7) {
      if (!stored(s)) continue;
      const int k = static_cast<int>(s % 3);
      const bool rewrite = s % 2 == 0;
      const FileStatus answer = rewrite ? f->rewrite(session_record(s, k)) : f->erase(session_record(s, k));
      if (answer == st::kNotFound && wrong.size() < 20)
        wrong.push_back("round " + std::to_string(round) + " (" + what + "): session " + std::to_string(s) + " " +
                        kKinds[k] + ": " + (rewrite ? "rewrite" : "delete") + ": 23");
    }
    f->close(true);
  }
  std::string all;
  for (const std::string& w : wrong) all += w + "\n";
  EXPECT_TRUE(wrong.empty()) << all;
  // The rounds reach the trees: most pairs open, and many are damaged.
  EXPECT_GT(opened, kRounds / 2);
  EXPECT_GT(damaged, kRounds / 4);
}

}  // namespace
}  // namespace kestrilo::indexed
