// A pair's attributes are those that its data file header, node 0 and node 1
// tell together: a pair of another shape answers "39" whatever offset 100 of
// node 0 holds, and a pair of the asked shape that another handler sealed
// (offset 100 in neither of this handler's forms) is used, and sealed with
// this handler's value by its next change.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/fcd/bytes.h"
#include "platform/indexed/format/fault.h"
#include "platform/indexed/file/test_pair.h"
#include "platform/indexed/sharing/write_ahead_log.h"
#include "platform/os/shared_page.h"

#if defined(KESTRILO_POSIX)
#include <sys/wait.h>
#include <unistd.h>

#include "platform/indexed/core/death_plan.h"
#include "platform/indexed/core/pager.h"
#endif

namespace kestrilo::indexed {
namespace {

using namespace testing;
namespace st = platform::st;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kValueAt = 100;  // node 0's handler value: the attribute check value
constexpr std::size_t kMarksAt = 232;  // node 0's handler values: journal mark and offset
constexpr std::uint32_t kForeignValue = 0x58484E44;
const Bytes kForeignMarks = {0x5A, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

#if defined(KESTRILO_POSIX)
OpenOptions region_options() {
  OpenOptions o = test_options();
  o.shared_region = true;
  return o;
}
#endif

std::uint32_t value_at_100(const std::string& data_path) {
  return bytes::get_be32(read_bytes(index_path_for(data_path)).data(), kValueAt);
}

void put_value_at_100(const std::string& data_path, std::uint32_t v) {
  Bytes b(4);
  bytes::put_be32(b.data(), 0, v);
  write_bytes(index_path_for(data_path), kValueAt, b);
}

Bytes marks_of(const std::string& data_path) {
  const Bytes idx = read_bytes(index_path_for(data_path));
  return {idx.begin() + kMarksAt, idx.begin() + kMarksAt + kForeignMarks.size()};
}

// The state file's keys with key 1's first two components swapped: the same
// lengths and node size, other keys.
FileSpec file_spec_with_other_keys() {
  FileSpec s = state_spec();
  std::swap(s.keys[1].components[0], s.keys[1].components[1]);
  return s;
}

// A key past 100 bytes: another node size.
FileSpec file_spec_with_longer_key() {
  FileSpec s = state_spec();
  s.keys[2].components.push_back({97, 60});
  return s;
}

// Creates a pair of `file_spec` holding `records` records; returns its check value.
std::uint32_t make_pair(const std::string& path, const FileSpec& file_spec, std::uint32_t records) {
  std::unique_ptr<IndexedFile> f;
  EXPECT_EQ(IndexedFile::open(path, OpenMode::kUpdate, file_spec, test_options(), f), st::kSuccess);
  if (!f) return 0;
  for (std::uint32_t n = 0; n < records; ++n)
    EXPECT_EQ(f->write(make_record(n, 0, file_spec.max_record_length)), st::kSuccess);
  EXPECT_EQ(f->close(), st::kSuccess);
  return value_at_100(path);
}

enum class Seal { kOurs, kRegionForm, kForeign };
const char* name_of(Seal s) { return s == Seal::kOurs ? "our value" : s == Seal::kRegionForm ? "inverted" : "foreign"; }

void reseal(const std::string& path, std::uint32_t ours, Seal seal) {
  if (seal == Seal::kRegionForm) put_value_at_100(path, ~ours);
  if (seal == Seal::kForeign) put_value_at_100(path, kForeignValue);
}

TEST(PairAttributes, AShapeThatAllThreeHeadersTellIsAnsweredBy39WhateverOffset100Holds) {
  const struct {
    const char* what;
    FileSpec file_spec;
    std::uint32_t records;
  } shapes[] = {
      {"a shorter record", state_spec(300), 12},
      {"a longer record", state_spec(30000), 3},
      {"a record whose header has two bytes", state_spec(2000), 12},
      {"another node size", file_spec_with_longer_key(), 12},
      {"other keys, empty", file_spec_with_other_keys(), 0},
  };
  for (const auto& shape : shapes) {
    for (Seal seal : {Seal::kOurs, Seal::kRegionForm, Seal::kForeign}) {
      TempDir dir;
      const std::string path = dir.file("OTHER.DAT");
      reseal(path, make_pair(path, shape.file_spec, shape.records), seal);
      const Bytes idx = read_bytes(index_path_for(path));
      const Bytes dat = read_bytes(path);
      for (OpenMode mode : {OpenMode::kInput, OpenMode::kUpdate}) {
        std::unique_ptr<IndexedFile> f;
        EXPECT_EQ(IndexedFile::open(path, mode, state_spec(), test_options(), f), st::kAttributes)
            << shape.what << ", " << name_of(seal) << ": " << last_fault();
      }
      EXPECT_EQ(read_bytes(index_path_for(path)), idx) << shape.what << ": the pair is left as it was";
      EXPECT_EQ(read_bytes(path), dat) << shape.what;
      // The pair is sound: the shape it was made with opens it (in region
      // mode only where the host maps the region).
      if (seal == Seal::kRegionForm && !os::kHasSharedPages) continue;
      std::unique_ptr<IndexedFile> own;
      ASSERT_EQ(IndexedFile::open(path, OpenMode::kInput, shape.file_spec, test_options(), own), st::kSuccess)
          << shape.what << ", " << name_of(seal);
      const VerifyReport report = own->verify();
      EXPECT_TRUE(report.ok()) << shape.what << ": " << (report.ok() ? "" : report.problems.front());
    }
  }
}

// Other keys with records are told by node 1 alone: only this handler's own
// seal over node 1 makes them another shape; under another value they may be
// node 1's damage, and "39" would have the pair and its records deleted.
TEST(PairAttributes, OtherKeysWithRecordsAre39OnlyUnderThisHandlersSeal) {
  for (Seal seal : {Seal::kOurs, Seal::kRegionForm, Seal::kForeign}) {
    TempDir dir;
    const std::string path = dir.file("KEYS.DAT");
    reseal(path, make_pair(path, file_spec_with_other_keys(), 12), seal);
    std::unique_ptr<IndexedFile> f;
    const FileStatus s = IndexedFile::open(path, OpenMode::kUpdate, state_spec(), test_options(), f);
    if (seal == Seal::kForeign) {
      EXPECT_EQ(s, st::kCorruptIndex) << name_of(seal);
      EXPECT_NE(last_fault().find("node 1: describes other keys than asked"), std::string_view::npos) << last_fault();
    } else {
      EXPECT_EQ(s, st::kAttributes) << name_of(seal);
    }
  }
}

struct ForeignCase {
  const char* what;
  OpenOptions options;
  bool marks;  // the other handler's values at 232 to 240 too
  bool region;
};

class ForeignSeal : public ::testing::TestWithParam<ForeignCase> {};

TEST_P(ForeignSeal, APairOfTheAskedShapeOpensReadsAndIsSealedByItsNextChange) {
  const ForeignCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file("SEALED.DAT");
  constexpr std::uint32_t kRecords = 60;
  const std::uint32_t ours = make_pair(path, state_spec(), kRecords);
  put_value_at_100(path, kForeignValue);
  if (c.marks) write_bytes(index_path_for(path), kMarksAt, kForeignMarks);
  const Bytes idx = read_bytes(index_path_for(path));

  auto read_all = [&](IndexedFile& f, std::uint32_t count) {
    for (std::uint32_t n = 0; n < count; ++n) {
      Bytes r = make_record(n);
      ASSERT_EQ(f.read(0, r), st::kSuccess) << c.what << ": record " << n << ": " << last_fault();
      EXPECT_EQ(r, make_record(n)) << c.what << ": record " << n;
    }
  };
  {
    std::unique_ptr<IndexedFile> f;
    ASSERT_EQ(IndexedFile::open(path, OpenMode::kInput, state_spec(), c.options, f), st::kSuccess)
        << c.what << ": " << last_fault();
    read_all(*f, kRecords);
    EXPECT_TRUE(f->verify().ok()) << c.what << ": " << f->verify().problems.front();
  }
  EXPECT_EQ(read_bytes(index_path_for(path)), idx) << c.what << ": an open for input writes nothing";

  std::unique_ptr<IndexedFile> f;
  ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), c.options, f), st::kSuccess)
      << c.what << ": " << last_fault();
  read_all(*f, kRecords);
  // Going over to region mode marks node 0 with the region's form at once;
  // in legacy mode the other handler's value stays until a change.
  EXPECT_EQ(value_at_100(path), c.region ? ~ours : kForeignValue) << c.what;
  ASSERT_EQ(f->write(make_record(kRecords)), st::kSuccess) << c.what << ": " << last_fault();
  EXPECT_EQ(value_at_100(path), c.region ? ~ours : ours) << c.what << ": sealed by the change";
  // The other handler's bytes 232-240 are gone: no mark, and bytes 233-240
  // tie node 0 to the log (its salt and end, past the log's header).
  const Bytes marks = marks_of(path);
  EXPECT_EQ(marks[0], 0) << c.what;
  EXPECT_NE(Bytes(marks.begin() + 1, marks.end()), Bytes(kForeignMarks.begin() + 1, kForeignMarks.end())) << c.what;
  EXPECT_GT(bytes::get_be32(marks.data(), 5), WriteAheadLog::kHeaderBytes) << c.what;
  const VerifyReport report = f->verify();
  EXPECT_TRUE(report.ok()) << c.what << ": " << (report.ok() ? "" : report.problems.front());
  ASSERT_EQ(f->close(), st::kSuccess);
  EXPECT_EQ(value_at_100(path), ours) << c.what;

  ASSERT_EQ(IndexedFile::open(path, OpenMode::kInput, state_spec(), c.options, f), st::kSuccess) << c.what;
  read_all(*f, kRecords + 1);
}

std::vector<ForeignCase> foreign_cases() {
  std::vector<ForeignCase> cases = {{"legacy", test_options(), false, false},
                                    {"legacy, marks", test_options(), true, false}};
#if defined(KESTRILO_POSIX)
  cases.push_back({"region", region_options(), false, true});
  cases.push_back({"region, marks", region_options(), true, true});
#endif
  return cases;
}

std::string case_name(const ::testing::TestParamInfo<ForeignCase>& param) {
  std::string n = param.param.what;
  std::replace_if(n.begin(), n.end(), [](char ch) { return ch == ' ' || ch == ','; }, '_');
  return n;
}

INSTANTIATE_TEST_SUITE_P(Modes, ForeignSeal, ::testing::ValuesIn(foreign_cases()), case_name);

TEST(PairAttributes, AChangeThatChangesNothingDoesNotSeal) {
  TempDir dir;
  const std::string path = dir.file("SAME.DAT");
  make_pair(path, state_spec(), 5);
  put_value_at_100(path, kForeignValue);
  std::unique_ptr<IndexedFile> f;
  ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), test_options(), f), st::kSuccess);
  EXPECT_EQ(f->write(make_record(2)), st::kDuplicateKey);
  EXPECT_EQ(f->erase(make_record(99)), st::kNotFound);
  EXPECT_EQ(value_at_100(path), kForeignValue) << "a failed change writes nothing";
}

#if defined(KESTRILO_POSIX)
// Users that meet in the region may be using a pair whose offset 100 was
// damaged or overwritten: a newcomer that is not alone cannot tell their mode
// from it, so it must not join them with byte-range locks. Alone, it takes
// the pair over and seals it at once.
TEST(PairAttributes, AForeignValueWithOtherUsersOpenIsRefusedAndTakenOverByAUserAlone) {
  TempDir dir;
  const std::string path = dir.file("TAKEN.DAT");
  const std::uint32_t ours = make_pair(path, state_spec(), 5);
  put_value_at_100(path, kForeignValue);
  std::unique_ptr<IndexedFile> first, second;
  ASSERT_EQ(IndexedFile::open(path, OpenMode::kInput, state_spec(), region_options(), first), st::kSuccess)
      << last_fault();
  EXPECT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), region_options(), second), st::kCorruptIndex);
  EXPECT_NE(last_fault().find("other users have the pair open"), std::string_view::npos) << last_fault();
  EXPECT_EQ(value_at_100(path), kForeignValue);
  ASSERT_EQ(first->close(), st::kSuccess);
  ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), region_options(), second), st::kSuccess)
      << last_fault();
  EXPECT_EQ(value_at_100(path), ~ours) << "sealed in region mode's form by the user alone";
  Bytes r = make_record(3);
  EXPECT_EQ(second->read(0, r), st::kSuccess);
  EXPECT_EQ(r, make_record(3));
}
#endif

#if defined(KESTRILO_POSIX)
// The first change of a pair that another handler sealed sets this handler's
// journal mark beside the other handler's value, until its node 0 write: a
// user that dies there leaves a mark that the others must take for this
// handler's and finish from the log, as they would any other. The change is
// a rewrite in place, so that a mark passed over would leave a record half
// rewritten.
TEST(PairAttributes, AFirstChangeCutShortOnAForeignSealedPairIsFinished) {
  int complete_after = -1;
  // Deaths before the change is whole in the log (the first change of such
  // a pair begins the log first) leave it undone, every later one finishes it.
  int first_finished = -1;
  for (int k = 0; complete_after < 0 && k < 64; ++k) {
    TempDir dir;
    const std::string path = dir.file("CUT.DAT");
    const std::uint32_t ours = make_pair(path, state_spec(), 40);
    put_value_at_100(path, kForeignValue);
    write_bytes(index_path_for(path), kMarksAt, kForeignMarks);
    // A user that stays: it meets the dead user's mark on its next operation.
    std::unique_ptr<IndexedFile> stays;
    ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), test_options(), stays), st::kSuccess);

    death_plan() = {k, false, index_path_for(path), path, sums_path_for(path)};
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::unique_ptr<IndexedFile> f;
      if (IndexedFile::open(path, OpenMode::kUpdate, state_spec(), test_options(), f) != st::kSuccess) _exit(2);
      set_commit_write_hook(&die_at_planned_write);
      _exit(f->rewrite(make_record(7, 1)).ok() ? 1 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    ASSERT_TRUE(code == 0 || code == 1) << "write " << k << ": child status " << code;

    Bytes r = make_record(7);
    ASSERT_EQ(stays->read(0, r), st::kSuccess) << "write " << k << ": " << last_fault();
    if (code == 1) {
      complete_after = k;
      EXPECT_EQ(r, make_record(7, 1));
      EXPECT_EQ(value_at_100(path), ours) << "sealed by the change";
    } else if (r == make_record(7, 1)) {
      if (first_finished < 0) first_finished = k;
      EXPECT_TRUE(value_at_100(path) == kForeignValue || value_at_100(path) == ours) << "write " << k;
    } else {
      EXPECT_EQ(r, make_record(7)) << "write " << k << ": neither undone nor finished";
      EXPECT_LT(first_finished, 0) << "write " << k << ": undone after a death at write " << first_finished
                                   << " finished it";
      EXPECT_EQ(value_at_100(path), kForeignValue) << "write " << k;
    }
    const VerifyReport report = stays->verify();
    EXPECT_TRUE(report.ok()) << "write " << k << ": " << (report.ok() ? "" : report.problems.front());
  }
  EXPECT_GE(first_finished, 1) << "a death at the log's first writes leaves the change undone";
  EXPECT_GE(complete_after, 4) << "a change writes log, mark, record, nodes and node 0";
}
#endif

}  // namespace
}  // namespace kestrilo::indexed
