// The PostgreSQL organisation against the file pair: the same calls on
// both give the same statuses, the same records and the same positions.
// These tests need a server: they run when KESTRILO_POSTGRES names one
// (scripts/test starts one), each in a schema of its own.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/fcd/fcd.h"
#include "platform/file_handler.h"
#include "platform/fcd/key_definition.h"
#include "platform/postgres/postgres.h"
#include "tests/support/state_dir.h"
#include "tests/support/state_file_reader.h"

namespace kestrilo::postgres {
namespace {

using platform::Fcd;
using platform::FileStatus;
using platform::OpCode;
namespace fcd = platform::fcd;
namespace op = platform::op;
namespace st = platform::st;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kRecord = testing::kStateRecordBytes;

// A status whose first byte is '9' carries a binary number in its second byte, so that byte is
// printed in decimal; the others are two characters, as in "35".
std::string shown(FileStatus s) {
  return s.first == '9' ? "9/" + std::to_string(s.second) : std::string{char(s.first), char(s.second)};
}

// One control block on the state file, through one organisation.
class Side {
 public:
  using Handler = void (*)(OpCode, Fcd&);
  Side(Handler h, const std::filesystem::path& data_file, std::vector<std::uint8_t> key_block)
      : handler_(h), state_(data_file, std::move(key_block)) {}
  FileStatus call(OpCode o, int key = 0, int leading = 0) {
    fcd().set_be16(fcd::kKeyNumber, static_cast<std::uint16_t>(key));
    fcd().set_be16(fcd::kKeyLength, static_cast<std::uint16_t>(leading));
    handler_(o, fcd());
    return fcd().file_status();
  }
  Bytes& area() { return state_.area(); }
  Fcd& fcd() { return state_.fcd(); }

 private:
  Handler handler_;
  testing::StateFcd state_;
};

class PostgresOrganisation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!chosen()) GTEST_SKIP() << "KESTRILO_POSTGRES names no server";
  }
  Side table() { return Side(&postgres_handler, dir_.data_file(), testing::state_key_block()); }
  Side pair() { return Side(&platform::indexed_handler, dir_.data_file(), testing::state_key_block()); }
  // Random calls on both organisations, answer by answer.
  void compare_with_the_pair();

  testing::StateDir dir_;
};

// A record from small pools of values, so that keys often collide.
Bytes random_record(std::mt19937& rng) {
  auto pick = [&](const char* pool) { return pool[std::uniform_int_distribution<std::size_t>(0, std::strlen(pool) - 1)(rng)]; };
  Bytes r(kRecord, ' ');
  // Two varying bytes give 16 session ids. With three kinds and two dates that makes 96 different
  // values of key 2, so a few hundred writes must run into duplicates on it even where the prime
  // key is new.
  r[0] = static_cast<std::uint8_t>(pick("ABCD"));
  r[1] = static_cast<std::uint8_t>(pick("0123"));
  static const char* kKinds[] = {"KAZST2", "KAZSTD", "LINK  "};
  std::memcpy(r.data() + 36, kKinds[std::uniform_int_distribution<int>(0, 2)(rng)], 6);
  r[42] = static_cast<std::uint8_t>(pick("OTG"));
  r[43] = static_cast<std::uint8_t>(pick("XY"));
  r[63] = static_cast<std::uint8_t>(pick(" 1"));
  r[64] = static_cast<std::uint8_t>(pick("01"));
  std::memcpy(r.data() + 81, pick("12") == '1' ? "20240101" : "20240315", 8);
  // Arbitrary bytes, zeros among them, make the comparison cover binary content; the random last
  // byte shows whether a record comes back to its full length.
  for (std::size_t i = 97; i < 97 + 40; ++i) r[i] = static_cast<std::uint8_t>(rng());
  r[kRecord - 1] = static_cast<std::uint8_t>(rng());
  return r;
}

void PostgresOrganisation::compare_with_the_pair() {
  Side t = table(), p = pair();
  ASSERT_EQ(t.call(op::kOpenInputOutput), st::kSuccess);
  ASSERT_EQ(p.call(op::kOpenInputOutput), st::kSuccess);
  std::mt19937 rng(20240315);
  const OpCode ops[] = {op::kWrite,     op::kWrite,        op::kWrite,        op::kRewrite,    op::kDelete,
                        op::kReadKeyed, op::kStartNotLess, op::kStartLess,    op::kReadNext,   op::kReadNext,
                        op::kReadNext,  op::kReadPrevious, op::kReadPrevious, op::kStartNotLess};
  const int leadings[] = {0, 1, 2, 21, 36, 42, 65, 70};
  int reads_compared = 0;
  for (int i = 0; i < 1500; ++i) {
    const OpCode o = ops[std::uniform_int_distribution<std::size_t>(0, std::size(ops) - 1)(rng)];
    const int key = std::uniform_int_distribution<int>(0, 3)(rng);
    const int leading = leadings[std::uniform_int_distribution<std::size_t>(0, std::size(leadings) - 1)(rng)];
    const bool sequential = o == op::kReadNext || o == op::kReadPrevious;
    if (!sequential) {
      const Bytes r = random_record(rng);
      t.area() = r;
      p.area() = r;
    }
    const FileStatus ts = t.call(o, key, leading);
    const FileStatus ps = p.call(o, key, leading);
    ASSERT_EQ(shown(ts), shown(ps)) << "call " << i << " op " << int(o.lo) << " key " << key << " leading " << leading;
    if (ps.ok() && (sequential || o == op::kReadKeyed)) {
      ASSERT_EQ(t.area(), p.area()) << "call " << i;
      ASSERT_EQ(t.fcd().be16(fcd::kCurRecordLength), kRecord);
      ++reads_compared;
    }
  }
  EXPECT_GT(reads_compared, 100);
  EXPECT_EQ(t.call(op::kClose), st::kSuccess);
  EXPECT_EQ(p.call(op::kClose), st::kSuccess);
}

TEST_F(PostgresOrganisation, GivesTheFilePairsStatusesRecordsAndPositions) { compare_with_the_pair(); }

// With the changes whose outcome the open predicts sent later, every
// answer is still the file pair's.
TEST_F(PostgresOrganisation, GivesTheFilePairsStatusesRecordsAndPositionsWithDeferredChanges) {
  const bool previous = hooks::set_deferred_changes(true);
  compare_with_the_pair();
  hooks::set_deferred_changes(previous);
}

// Walks one control block through closed, open for input and output, closed again and open for
// input. The order matters, since each expected status depends on the state the calls before it
// left.
TEST_F(PostgresOrganisation, StatusesOfOpenAndOfCallsOnAClosedTable) {
  Side t = table();
  EXPECT_EQ(shown(t.call(op::kOpenInput)), "35");  // no table yet, and open for input creates none
  for (OpCode o : {op::kClose, op::kReadNext, op::kStartNotLess, op::kReadKeyed})
    EXPECT_EQ(shown(t.call(o)), o == op::kClose ? "42" : "47");
  EXPECT_EQ(shown(t.call(op::kWrite)), "48");
  EXPECT_EQ(shown(t.call(op::kRewrite)), "49");
  EXPECT_EQ(shown(t.call(op::kDelete)), "49");
  ASSERT_EQ(shown(t.call(op::kOpenInputOutput)), "00");  // creates the table
  // A second open without a close is refused with 41 and leaves the table open, so the close after
  // it still succeeds.
  EXPECT_EQ(shown(t.call(op::kOpenInputOutput)), "41");
  EXPECT_EQ(shown(t.call(op::kClose)), "00");
  ASSERT_EQ(shown(t.call(op::kOpenInput)), "00");
  EXPECT_EQ(shown(t.call(op::kWrite)), "48");  // open for input only
  EXPECT_EQ(shown(t.call(op::kDelete)), "49");
  // The table exists but has no rows, so the first read is already at the end.
  EXPECT_EQ(shown(t.call(op::kReadNext)), "10");
  EXPECT_EQ(shown(t.call(op::kClose)), "00");
}

TEST_F(PostgresOrganisation, OtherAttributesThanTheTableRecordedGive39) {
  {
    // Creates the table with the usual attributes, which the opens below must then disagree with.
    Side t = table();
    ASSERT_EQ(t.call(op::kOpenInputOutput), st::kSuccess);
    t.call(op::kClose);
  }
  using platform::KeyDefinition;
  const KeyDefinition fewer_keys[] = {{{{0, 65}}, true}, {{{81, 8}, {0, 36}, {36, 6}}}};
  // Four keys, as many as the table has, so a comparison of the number of keys alone would let
  // this block through.
  const KeyDefinition other_part[] = {{{{0, 65}}, true},
                                      {{{42, 1}, {43, 20}, {36, 6}, {0, 36}}},
                                      {{{81, 8}, {0, 36}, {36, 6}}},
                                      {{{42, 1}, {43, 20}, {63, 1}, {64, 1}, {0, 36}, {36, 6}}}};
  for (const auto& block : {platform::build_key_definition_block(fewer_keys), platform::build_key_definition_block(other_part)}) {
    Side t(&postgres_handler, dir_.data_file(), block);
    EXPECT_EQ(shown(t.call(op::kOpenInputOutput)), "39");
    // A refused open must also leave the control block closed, not just return the status.
    EXPECT_FALSE(t.fcd().is_open());
  }
  Side shorter = table();
  // Both lengths change together, so the records stay fixed-length and the length itself is what
  // differs: 25000 against 25123.
  shorter.fcd().set_be16(fcd::kMaxRecordLength, 25000);
  shorter.fcd().set_be16(fcd::kMinRecordLength, 25000);
  EXPECT_EQ(shown(shorter.call(op::kOpenInputOutput)), "39");
  Side variable = table();
  // Here the maximum length and the keys match; the smaller minimum asks for variable-length
  // records, and that alone gives 39.
  variable.fcd().set_be16(fcd::kMinRecordLength, 100);
  EXPECT_EQ(shown(variable.call(op::kOpenInputOutput)), "39");
  // A block that asks for duplicates on a key is refused as the engine refuses a malformed one.
  KeyDefinition duplicates[] = {{{{0, 65}}, true}, {{{81, 8}}}};
  duplicates[1].duplicates = true;
  Side dup(&postgres_handler, dir_.data_file(), platform::build_key_definition_block(duplicates));
  EXPECT_EQ(dup.call(op::kOpenInputOutput), st::kBadOperation);
}

TEST_F(PostgresOrganisation, RecordsAreStoredAsTheirExactBytes) {
  Side t = table();
  ASSERT_EQ(t.call(op::kOpenInputOutput), st::kSuccess);
  std::mt19937 rng(7);
  Bytes r = random_record(rng);
  // 7 has no factor in common with 256, so any 256 neighbouring positions take all 256 byte
  // values.
  for (std::size_t i = 97; i < kRecord; ++i) r[i] = static_cast<std::uint8_t>(i * 7);  // every byte value, zeros too
  t.area() = r;
  ASSERT_EQ(t.call(op::kWrite), st::kSuccess);
  t.call(op::kClose);
  // What another tool sees with SQL: the record column holds the 25123 bytes.
  std::string error;
  Settings s = *hooks::settings();
  // run_sql() reports success or failure and no rows, so the check sits inside the statement: the
  // exception turns a wrong count into a failure. SQL counts bytes from 1, so "from 1 for 65" is
  // offsets 0 to 64.
  ASSERT_TRUE(run_sql(s,
                      "DO $$ BEGIN IF (SELECT count(*) FROM kestrilo_state WHERE length(record) = 25123"
                      " AND substring(record from 1 for 65) = key0) <> 1 THEN RAISE EXCEPTION 'not stored whole'; END IF; END $$",
                      &error))
      << error;
  Side again = table();
  ASSERT_EQ(again.call(op::kOpenInputOutput), st::kSuccess);
  again.area() = r;
  // Leaves just the 65 bytes of the prime key, so whatever else matches afterwards must have come
  // from the table.
  std::fill(again.area().begin() + 65, again.area().end(), 0);
  ASSERT_EQ(again.call(op::kReadKeyed), st::kSuccess);
  EXPECT_EQ(again.area(), r);
}

// A change whose outcome the open predicted from the rows it read answers
// at once and goes out with the close's COMMIT. When another client changed
// the row in between, the prediction is wrong: the close fails (9/208) and
// the request's changes are all rolled back, never reported as made.
TEST_F(PostgresOrganisation, ADeferredChangeThatFindsTheRowChangedFailsTheCloseAndTheRequestGoesBack) {
  const bool previous = hooks::set_deferred_changes(true);
  struct Case {
    const char* name;
    OpCode change;
    const char* meanwhile;  // SQL of another client on the row read; nullptr: none
    const char* close;
    bool block_meanwhile = false;  // another client writes the new record first
  };
  const Case cases[] = {
      {"nobody else", op::kRewrite, nullptr, "00"},
      {"rewritten meanwhile", op::kRewrite,
       "UPDATE kestrilo_state SET record = overlay(record placing '\\x5a'::bytea from 200) WHERE key0 = $k", "9/208"},
      {"deleted meanwhile", op::kDelete, "DELETE FROM kestrilo_state WHERE key0 = $k", "9/208"},
      {"its new record written meanwhile", op::kRewrite, nullptr, "9/208", true},
  };
  const Settings s = *hooks::settings();
  for (const Case& c : cases) {
    const char session = static_cast<char>('A' + (&c - cases));
    Bytes link(kRecord, ' '), block(kRecord, ' ');
    link[0] = block[0] = static_cast<std::uint8_t>(session);
    std::memcpy(link.data() + 36, "LINK  ", 6);
    std::memcpy(block.data() + 36, "KAZSTD", 6);
    std::string key0 = "'\\x";
    for (std::size_t i = 0; i < 65; ++i) {
      key0 += "0123456789abcdef"[link[i] >> 4];
      key0 += "0123456789abcdef"[link[i] & 15];
    }
    key0 += "'::bytea";
    {
      Side t = table();
      ASSERT_EQ(t.call(op::kOpenInputOutput), st::kSuccess);
      t.area() = link;
      ASSERT_EQ(t.call(op::kWrite), st::kSuccess);
      ASSERT_EQ(t.call(op::kClose), st::kSuccess);
    }
    Side t = table();
    ASSERT_EQ(t.call(op::kOpenInputOutput), st::kSuccess);
    t.area() = link;
    ASSERT_EQ(t.call(op::kReadKeyed), st::kSuccess) << c.name;  // the session's rows, with their versions
    t.area() = block;
    EXPECT_EQ(shown(t.call(op::kWrite)), "00") << c.name;
    if (c.meanwhile != nullptr) {
      std::string sql = c.meanwhile;
      sql.replace(sql.find("$k"), 2, key0);
      std::string error;
      ASSERT_TRUE(run_sql(s, sql, &error)) << error;
    }
    if (c.block_meanwhile) {
      Side other = table();
      ASSERT_EQ(other.call(op::kOpenInputOutput), st::kSuccess);
      other.area() = block;
      ASSERT_EQ(other.call(op::kWrite), st::kSuccess);
      ASSERT_EQ(other.call(op::kClose), st::kSuccess);
    }
    t.area() = link;
    t.area()[300] = 'R';
    EXPECT_EQ(shown(t.call(c.change)), "00") << c.name;
    EXPECT_EQ(shown(t.call(op::kClose)), c.close) << c.name;

    Side after = table();
    ASSERT_EQ(after.call(op::kOpenInput), st::kSuccess);
    after.area() = block;
    const bool changed_meanwhile = c.meanwhile != nullptr || c.block_meanwhile;
    EXPECT_EQ(shown(after.call(op::kReadKeyed)), c.meanwhile == nullptr ? "00" : "23") << c.name;
    after.area() = link;
    const FileStatus read = after.call(op::kReadKeyed);
    if (c.change == op::kDelete) {
      EXPECT_EQ(shown(read), "23") << c.name;  // the other client's delete, and ours rolled back with it
    } else {
      ASSERT_EQ(shown(read), "00") << c.name;
      EXPECT_EQ(after.area()[300], changed_meanwhile ? ' ' : 'R') << c.name;
      EXPECT_EQ(after.area()[199], c.meanwhile == nullptr ? ' ' : 'Z') << c.name;
    }
    after.call(op::kClose);
  }
  hooks::set_deferred_changes(previous);
}

// A caller that runs its request again when asked (the FCD's kMayRunAgain)
// is answered a session's rows from what the process holds, with no round
// trip, and the close checks them ahead of the request's changes. When
// another client changed the session since this process last saw it, the
// close answers kRunAgain and nothing of the request is changed. A caller
// without the flag is answered from the table, as always.
TEST_F(PostgresOrganisation, ARequestAnsweredFromTheCacheChangesNothingWhenTheSessionChangedMeanwhile) {
  const bool previous = hooks::set_deferred_changes(true);
  struct Case {
    const char* name;
    bool may_run_again;
    const char* meanwhile;  // SQL of another client on the session ($s: its session id byte); nullptr: none
    const char* close;
    std::uint64_t read_trips;  // round trips of the request's read of LINK
  };
  const Case cases[] = {
      {"nobody else", true, nullptr, "00", 0},
      {"a record read rewritten", true,
       "UPDATE kestrilo_state SET record = overlay(record placing '\x5a'::bytea from 200)"
       " WHERE get_byte(key0, 0) = $s AND substring(key0 from 37 for 6) = 'KAZSTD'::bytea",
       "9/210", 0},
      {"a record added", true,
       "INSERT INTO kestrilo_state SELECT overlay(key0 placing 'KAZST2'::bytea from 37),"
       " overlay(key1 placing 'KAZST2'::bytea from 22), overlay(key2 placing 'KAZST2'::bytea from 45),"
       " overlay(key3 placing 'KAZST2'::bytea from 24), overlay(record placing 'KAZST2'::bytea from 37)"
       " FROM kestrilo_state WHERE get_byte(key0, 0) = $s AND substring(key0 from 37 for 6) = 'LINK  '::bytea",
       "9/210", 0},
      {"a record deleted", true,
       "DELETE FROM kestrilo_state WHERE get_byte(key0, 0) = $s AND substring(key0 from 37 for 6) = 'KAZSTD'::bytea",
       "9/210", 0},
      {"without the flag, a record read rewritten", false,
       "UPDATE kestrilo_state SET record = overlay(record placing '\x5a'::bytea from 200)"
       " WHERE get_byte(key0, 0) = $s AND substring(key0 from 37 for 6) = 'KAZSTD'::bytea",
       "00", 1},
  };
  const Settings s = *hooks::settings();
  for (const Case& c : cases) {
    const char session = static_cast<char>('A' + (&c - cases));
    Bytes link(kRecord, ' '), block(kRecord, ' ');
    link[0] = block[0] = static_cast<std::uint8_t>(session);
    std::memcpy(link.data() + 36, "LINK  ", 6);
    std::memcpy(block.data() + 36, "KAZSTD", 6);
    {
      Side t = table();  // the session made, then read whole: the process holds all of it
      ASSERT_EQ(t.call(op::kOpenInputOutput), st::kSuccess);
      for (const Bytes* r : {&link, &block}) {
        t.area() = *r;
        ASSERT_EQ(t.call(op::kWrite), st::kSuccess);
      }
      ASSERT_EQ(t.call(op::kClose), st::kSuccess);
      ASSERT_EQ(t.call(op::kOpenInputOutput), st::kSuccess);
      t.area() = link;
      ASSERT_EQ(t.call(op::kReadKeyed), st::kSuccess);
      ASSERT_EQ(t.call(op::kClose), st::kSuccess);
    }
    if (c.meanwhile != nullptr) {
      std::string sql = c.meanwhile;
      sql.replace(sql.find("$s"), 2, std::to_string(int(session)));
      std::string error;
      ASSERT_TRUE(run_sql(s, sql, &error)) << c.name << ": " << error;
    }
    Side t = table();
    t.fcd().set_byte(fcd::kMayRunAgain, c.may_run_again ? 1 : 0);
    ASSERT_EQ(t.call(op::kOpenInputOutput), st::kSuccess);
    t.area() = block;
    const std::uint64_t before = round_trips();
    ASSERT_EQ(shown(t.call(op::kReadKeyed)), "00") << c.name;  // from the cache even when deleted meanwhile
    EXPECT_EQ(round_trips() - before, c.read_trips) << c.name;
    if (!c.may_run_again) {
      EXPECT_EQ(t.area()[199], 'Z') << c.name;  // the other client's change, seen whole
    }
    t.area() = link;
    ASSERT_EQ(shown(t.call(op::kReadKeyed)), "00") << c.name;
    t.area()[300] = 'R';
    EXPECT_EQ(shown(t.call(op::kRewrite)), "00") << c.name;
    EXPECT_EQ(shown(t.call(op::kClose)), c.close) << c.name;

    Side after = table();
    ASSERT_EQ(after.call(op::kOpenInput), st::kSuccess);
    after.area() = link;
    ASSERT_EQ(shown(after.call(op::kReadKeyed)), "00") << c.name;
    EXPECT_EQ(after.area()[300], std::string(c.close) == "00" ? 'R' : ' ') << c.name;
    after.call(op::kClose);
  }
  hooks::set_deferred_changes(previous);
}

// Each thread has a connection of its own, as each process has.
TEST_F(PostgresOrganisation, ClientsThatCreateTheTableTogetherAllSucceed) {
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread writes its own element, so no lock is needed, and
  // the results are read after every join.
  std::vector<FileStatus> got(8);
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] {
      Side t = table();
      got[i] = t.call(op::kOpenInputOutput);
      t.call(op::kClose);
      // The connection belongs to the thread, so it has to be ended from inside it.
      end_thread_connection();
    });
  for (auto& th : threads) th.join();
  for (FileStatus s : got) EXPECT_EQ(shown(s), "00");
}

TEST_F(PostgresOrganisation, AServerThatCannotBeReachedFailsTheOpenAndTheNextOpenConnectsAgain) {
  const Settings reachable = *hooks::settings();
  Side t = table();
  ASSERT_EQ(t.call(op::kOpenInputOutput), st::kSuccess);
  t.call(op::kClose);
  hooks::set_settings(Settings{"host=127.0.0.1 port=1 connect_timeout=2 user=kestrilo password=not-shown", ""});
  EXPECT_EQ(shown(t.call(op::kOpenInputOutput)), "9/201");  // nothing answers at port 1
  EXPECT_FALSE(t.fcd().is_open());
  hooks::set_settings(reachable);
  EXPECT_EQ(shown(t.call(op::kOpenInputOutput)), "00");
}

}  // namespace
}  // namespace kestrilo::postgres
