// What the server makes of the table and of its statements: the record
// column's compression, and plans that the server keeps instead of making
// again at every execution. They run when KESTRILO_POSTGRES names a server
// (scripts/test starts one), each in a schema of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fcd/key_definition.h"
#include "platform/postgres/connection.h"
#include "platform/postgres/postgres.h"
#include "platform/postgres/state_table.h"
#include "tests/support/state_dir.h"
#include "tests/support/state_file_reader.h"

namespace kestrilo::postgres {
namespace {

class StateTable : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!dir_.on_postgres()) GTEST_SKIP() << "KESTRILO_POSTGRES names no server";
    const std::vector<std::uint8_t> block = testing::state_key_block();
    layout_ = TableLayout{static_cast<std::uint32_t>(testing::kStateRecordBytes),
                          *platform::parse_key_definition_block(block.data())};
    ASSERT_TRUE(c_.ensure(*hooks::settings(), 1));
    ASSERT_EQ(create_table(c_, layout_), Outcome::kOk);
  }
  // The first value of a one-row, one-column text answer ("" when none).
  std::string text(const std::string& sql) {
    Result r;
    if (c_.run_text(sql, r) != Outcome::kOk || PQntuples(r.get()) != 1) return "(failed: " + sql + ")";
    return PQgetvalue(r.get(), 0, 0);
  }
  // Session `id`'s record of `kind`, of owner `owner`.
  Bytes record(char id, const char* kind, char owner) const {
    Bytes r(layout_.record_length, ' ');
    r[0] = static_cast<std::uint8_t>(id);
    std::copy(kind, kind + 6, r.begin() + 36);
    r[42] = 'O';
    r[43] = static_cast<std::uint8_t>(owner);
    std::copy_n("20240101", 8, r.begin() + 81);
    return r;
  }

  testing::StateDir dir_;
  TableLayout layout_;
  Connection c_;
};

TEST_F(StateTable, TheRecordColumnIsCompressedWithLz4WhereTheServerHasIt) {
  // A server built without lz4 refuses the setting; the table is made all
  // the same, with the server's default compression.
  Result probe;
  const bool has_lz4 = c_.run_text("SELECT set_config('default_toast_compression', 'lz4', true)", probe) == Outcome::kOk;
  EXPECT_EQ(text("SELECT attcompression::text FROM pg_attribute WHERE attrelid = 'kestrilo_state'::regclass"
                 " AND attname = 'record'"),
            has_lz4 ? "l" : "");
  ASSERT_EQ(insert_row(c_, layout_, record('A', "LINK  ", 'X').data()), Outcome::kOk);
  ASSERT_EQ(c_.finish(), Outcome::kOk);
  EXPECT_EQ(text("SELECT coalesce(pg_column_compression(record), 'none') FROM kestrilo_state"),
            has_lz4 ? "lz4" : "pglz");
}

// The steps ahead on a key are answered by statements whose plan the
// server builds once per connection: a custom plan costs a planning at
// every execution, which is most of such a statement's time.
TEST_F(StateTable, TheStatementsThatFetchRowsAheadKeepOneGenericPlan) {
  for (char id : {'A', 'B', 'C'}) {
    ASSERT_EQ(insert_row(c_, layout_, record(id, "LINK  ", 'X').data()), Outcome::kOk);
    ASSERT_EQ(insert_row(c_, layout_, record(id, "KAZSTD", 'X').data()), Outcome::kOk);
  }
  // A table in use: enough rows of other owners that a plan for any
  // number of rows looks dearer to the server than one for two.
  Result r;
  ASSERT_EQ(c_.run_text("INSERT INTO kestrilo_state SELECT k, k, k, k, ''::bytea FROM (SELECT convert_to('Z' || n, "
                        "'SQL_ASCII') AS k FROM generate_series(1, 2000) n) s",
                        r),
            Outcome::kOk);
  ASSERT_EQ(c_.run_text("ANALYZE kestrilo_state", r), Outcome::kOk);
  ASSERT_EQ(c_.finish(), Outcome::kOk);
  const Bytes from = layout_.key_of(1, record('A', "LINK  ", 'X').data());
  const Bytes up_to = layout_.key_of(1, record('B', "LINK  ", 'X').data());
  const Bytes dated = layout_.key_of(2, record('C', "LINK  ", 'Y').data());
  constexpr int kExecutions = 12;
  for (int i = 0; i < kExecutions; ++i) {
    std::vector<WindowRow> rows;
    ASSERT_EQ(fetch_rows(c_, 1, Seek::kAtOrAfter, from, 2, {}, rows, &up_to), Outcome::kOk);
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_EQ(fetch_rows(c_, 2, Seek::kBefore, dated, 2, {}, rows), Outcome::kOk);
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_EQ(fetch_rows(c_, 0, Seek::kAfter, layout_.key_of(0, record('A', "KAZSTD", 'X').data()), 2, {}, rows),
              Outcome::kOk);
    ASSERT_EQ(rows.size(), 2u);
  }
  ASSERT_EQ(c_.run_text("SELECT name, generic_plans, custom_plans FROM pg_prepared_statements"
                        " WHERE name LIKE 'kestrilo_rows_%' ORDER BY name",
                        r),
            Outcome::kOk);
  ASSERT_EQ(PQntuples(r.get()), 3);
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    // The server tries five custom plans before it compares.
    EXPECT_LE(std::stoi(PQgetvalue(r.get(), i, 2)), 5) << PQgetvalue(r.get(), i, 0);
    EXPECT_GE(std::stoi(PQgetvalue(r.get(), i, 1)), kExecutions - 5) << PQgetvalue(r.get(), i, 0);
  }
}

}  // namespace
}  // namespace kestrilo::postgres
