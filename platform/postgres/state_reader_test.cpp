// The reader for tools, on a table that the organisation filled.
#include "platform/postgres/state_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/state_dir.h"
#include "tests/support/state_file_reader.h"

namespace kestrilo::postgres {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a record that differs by `n` in its session id and in byte 97, which is 'a' + n. The SQL
// in the tests finds a row by that byte: 99 is 'c', record 2.
Bytes record(unsigned n, const char* updated) {
  Bytes r(testing::kStateRecordBytes, ' ');
  const std::string id = testing::session_id(n, 'R');
  std::memcpy(r.data(), id.data(), 36);
  std::memcpy(r.data() + 36, "LINK  ", 6);
  r[42] = 'O';
  std::memcpy(r.data() + 43, "READER-OWNER", 12);
  r[64] = '0';
  std::memcpy(r.data() + 81, updated, 8);
  r[97] = static_cast<std::uint8_t>('a' + n);
  return r;
}

// The prime key is the first 65 bytes of the record.
Bytes prime(const Bytes& r) { return Bytes(r.begin(), r.begin() + 65); }

class Reader : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!dir_.on_postgres()) GTEST_SKIP() << "KESTRILO_POSTGRES names no server";
    testing::StatePairFcd table(dir_.data_file());
    ASSERT_TRUE(table.call(platform::op::kOpenInputOutput));
    for (unsigned n = 0; n < 7; ++n) {
      // Records 0 to 2 get the old date and 3 to 6 the new one, so a cutoff between the two dates
      // must select exactly the first three.
      records_.push_back(record(n, n < 3 ? "20240101" : "20240315"));
      table.area() = records_.back();
      ASSERT_TRUE(table.call(platform::op::kWrite));
    }
    table.call(platform::op::kClose);
  }
  testing::StateDir dir_;
  std::vector<Bytes> records_;
};

TEST_F(Reader, PagesShowsPurgesAndChecksTheTable) {
  StateReader reader(*hooks::settings());
  ASSERT_TRUE(reader.open()) << reader.error();
  EXPECT_EQ(reader.record_length(), testing::kStateRecordBytes);
  ASSERT_EQ(reader.keys().size(), 4u);
  EXPECT_EQ(reader.keys()[3].length(), 65u);

  std::vector<Bytes> all, page;
  Bytes after;
  // Seven records in pages of three come as 3, 3 and 1, and a fourth, empty page ends the loop. A
  // failed call ends it too, and the comparison below then shows the missing records.
  while (reader.records_after(after, 3, page) && !page.empty()) {
    all.insert(all.end(), page.begin(), page.end());
    after = prime(page.back());
  }
  EXPECT_EQ(all, records_);  // written in prime-key order

  bool found = false;
  Bytes one;
  ASSERT_TRUE(reader.record(prime(records_[4]), found, one));
  EXPECT_TRUE(found);
  EXPECT_EQ(one, records_[4]);

  std::vector<Bytes> stale;
  ASSERT_TRUE(reader.updated_before("20240308", 100, stale));
  EXPECT_EQ(stale, std::vector<Bytes>(records_.begin(), records_.begin() + 3));
  ASSERT_TRUE(reader.erase(prime(records_[0]), found));
  EXPECT_TRUE(found);
  // Erasing a record that is gone succeeds as a statement; `found` alone tells the difference.
  ASSERT_TRUE(reader.erase(prime(records_[0]), found));
  EXPECT_FALSE(found);

  std::vector<std::string> problems;
  // The erased row took its key columns with it, so the table is still consistent with six rows.
  ASSERT_TRUE(reader.check(problems));
  EXPECT_TRUE(problems.empty());
  // Another tool changed a record with SQL, not its key columns.
  ASSERT_TRUE(run_sql(*hooks::settings(),
                      "UPDATE kestrilo_state SET record = overlay(record placing '\\x58'::bytea from 44 for 1)"
                      " WHERE get_byte(record, 97) = 99"));
  ASSERT_TRUE(reader.check(problems));
  // The SQL replaced byte 44, counted from 1, which is offset 43 and the first letter of the
  // owner. The length is unchanged, so the row passes the length test and is reported once for
  // each key that covers this byte; key 2 does not.
  ASSERT_EQ(problems.size(), 3u);  // keys 0, 1 and 3 hold the owner
  EXPECT_NE(problems[1].find("key1 is not its record's key"), std::string::npos) << problems[1];
}

TEST_F(Reader, WalksBackThroughKey2APageAtATimeAndGivesThePrimeKeyColumns) {
  StateReader reader(*hooks::settings());
  ASSERT_TRUE(reader.open()) << reader.error();
  const std::string cutoff = "20240308";
  Bytes below(cutoff.begin(), cutoff.end());
  // Padded with zeros to the full key length, so the bound sorts before every key that begins with
  // the cutoff date.
  below.resize(reader.keys()[2].length(), 0);
  std::vector<Bytes> walked, page;
  // Three old records in pages of two come as 2 and 1, then an empty page.
  while (reader.key2_below(below, 2, page) && !page.empty()) {
    walked.insert(walked.end(), page.begin(), page.end());
    below = reader.key_of(2, page.back());
    // An empty key would make the next page empty and end the walk early without an error, so the
    // length is checked at each step.
    ASSERT_EQ(below.size(), reader.keys()[2].length());
  }
  // The three share one date, so the session id that follows it in key 2 decides their order,
  // highest first.
  EXPECT_EQ(walked, (std::vector<Bytes>{records_[2], records_[1], records_[0]}));

  // A row whose record was cut short by another writer still pages by its key column.
  ASSERT_TRUE(run_sql(*hooks::settings(), "UPDATE kestrilo_state SET record = substring(record from 1 for 10)"
                                          " WHERE get_byte(record, 97) = 99"));
  std::vector<Bytes> primes, rows;
  // Starts after record 1, so the page holds the shortened record 2 and the whole record 3. The
  // next row is reached although the record before it no longer contains its own key.
  ASSERT_TRUE(reader.rows_after(prime(records_[1]), 2, primes, rows));
  ASSERT_EQ(primes.size(), 2u);
  EXPECT_EQ(primes[0], prime(records_[2]));
  EXPECT_EQ(rows[0].size(), 10u);
  EXPECT_EQ(primes[1], prime(records_[3]));
  EXPECT_EQ(rows[1], records_[3]);
  // Ten bytes are not the recorded length, so no key is gathered from them.
  EXPECT_TRUE(reader.key_of(2, rows[0]).empty());

  // Attributes of another schema: the server answered, the table is foreign.
  ASSERT_TRUE(run_sql(*hooks::settings(), "UPDATE kestrilo_state_attributes SET key_layout = 'x'"));
  StateReader again(*hooks::settings());
  // 'x' has no '+', so the layout cannot be parsed. The new reader has to load the attributes
  // itself; the first one still holds the old layout.
  EXPECT_FALSE(again.open());
  EXPECT_TRUE(again.foreign());
}

TEST_F(Reader, AServerThatCannotBeReachedIsAnErrorWithoutTheConnectionString) {
  StateReader reader(Settings{"host=127.0.0.1 port=1 user=kestrilo password=secret-word connect_timeout=2", ""});
  EXPECT_FALSE(reader.open());
  // No server answered, so nothing is known about the table, and the reader must not call it
  // foreign.
  EXPECT_FALSE(reader.foreign());
  EXPECT_FALSE(reader.error().empty());
  EXPECT_EQ(reader.error().find("secret-word"), std::string::npos) << reader.error();
}

}  // namespace
}  // namespace kestrilo::postgres
