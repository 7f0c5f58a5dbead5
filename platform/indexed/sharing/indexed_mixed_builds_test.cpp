// A user of the previous release's engine (byte-range locks only) and users
// of this one on one pair: they never both change it. While the pair is in
// region mode the previous engine's open answers 9/041 and touches nothing;
// while a user of the previous engine is there, this engine keeps to the
// byte-range locks. The previous engine's peer program is built by
// scripts/build-previous-peer, which prints the path to set in
// KESTRILO_PREVIOUS_PEER.
// The peer runs as a forked child: POSIX hosts only.
#if defined(KESTRILO_POSIX)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "platform/fcd/bytes.h"
#include "platform/indexed/format/fault.h"
#include "platform/indexed/file/test_pair.h"

namespace kestrilo::indexed {
namespace {

using namespace testing;
namespace st = platform::st;
using Bytes = std::vector<std::uint8_t>;

// The previous engine's peer, talked to through its standard input and output.
class PreviousPeer {
 public:
  PreviousPeer(const char* program, const std::string& data_path) {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to[0], 0);
      ::dup2(from[1], 1);
      ::close(to[1]);
      ::close(from[0]);
      ::execl(program, program, data_path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    in_ = ::fdopen(to[1], "w");
    out_ = ::fdopen(from[0], "r");
  }
  ~PreviousPeer() {
    if (in_ != nullptr) std::fclose(in_);  // end of input: the peer ends
    if (out_ != nullptr) std::fclose(out_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  std::string ask(const std::string& command) {
    if (in_ == nullptr || out_ == nullptr) return "no peer";
    std::fprintf(in_, "%s\n", command.c_str());
    std::fflush(in_);
    char line[200];
    if (std::fgets(line, sizeof line, out_) == nullptr) return "no answer";
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

OpenOptions region_options() {
  OpenOptions o = test_options();
  o.shared_region = true;
  return o;
}

std::uint32_t check_value_on_disk(const std::string& path) {
  return bytes::get_be32(read_bytes(index_path_for(path)).data(), 100);
}

class MixedBuilds : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = std::getenv("KESTRILO_PREVIOUS_PEER");
    if (program_ == nullptr || *program_ == '\0' || ::access(program_, X_OK) != 0)
      GTEST_SKIP() << "no build of the previous engine: run scripts/build-previous-peer and set "
                      "KESTRILO_PREVIOUS_PEER to the path it prints";
  }
  const char* program_ = nullptr;
};

TEST_F(MixedBuilds, ThePreviousEngineIsRefusedWhileThePairIsInRegionModeAndUsesItAgainAfter) {
  TempDir dir;
  const std::string path = dir.file("MIXED.DAT");
  std::unique_ptr<IndexedFile> mine;
  ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), region_options(), mine), st::kSuccess);
  ASSERT_EQ(mine->write(make_record(1)), st::kSuccess);
  const Bytes before = read_bytes(index_path_for(path));
  const Bytes data_before = read_bytes(path);

  PreviousPeer old(program_, path);
  EXPECT_EQ(old.ask("open"), "9/41") << "region mode: the previous engine takes the pair for damaged";
  EXPECT_EQ(old.ask("write 2"), "no open");
  EXPECT_EQ(read_bytes(index_path_for(path)), before) << "and changed nothing";
  EXPECT_EQ(read_bytes(path), data_before);
  ASSERT_EQ(mine->write(make_record(3)), st::kSuccess);

  ASSERT_EQ(mine->close(), st::kSuccess);  // the last user: back to legacy mode
  EXPECT_EQ(old.ask("open"), "00");
  EXPECT_EQ(old.ask("read 3 0"), "00 same");
  EXPECT_EQ(old.ask("write 2"), "00");
  EXPECT_EQ(old.ask("close"), "00");
  ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), region_options(), mine), st::kSuccess);
  Bytes r = make_record(2);
  EXPECT_EQ(mine->read(0, r), st::kSuccess);
  EXPECT_TRUE(mine->verify().ok());
}

TEST_F(MixedBuilds, WhileAUserOfThePreviousEngineIsThereThisEngineKeepsToTheByteRangeLocks) {
  TempDir dir;
  const std::string path = dir.file("MIXED.DAT");
  {
    std::unique_ptr<IndexedFile> create;
    ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), test_options(), create), st::kSuccess);
  }
  const std::uint32_t legacy_value = check_value_on_disk(path);
  PreviousPeer old(program_, path);
  ASSERT_EQ(old.ask("open"), "00");
  std::unique_ptr<IndexedFile> a, b;
  ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), region_options(), a), st::kSuccess);
  EXPECT_EQ(check_value_on_disk(path), legacy_value) << "not alone: the pair stays in legacy mode";
  // Changes of both builds interleave under the same locks, each seeing the other's.
  for (std::uint32_t id = 0; id < 20; ++id) {
    if (id % 2 == 0) {
      ASSERT_EQ(a->write(make_record(id)), st::kSuccess) << id;
      EXPECT_EQ(old.ask("read " + std::to_string(id) + " 0"), "00 same") << id;
      EXPECT_EQ(old.ask("rewrite " + std::to_string(id) + " 1"), "00") << id;
    } else {
      ASSERT_EQ(old.ask("write " + std::to_string(id)), "00") << id;
      Bytes r = make_record(id);
      EXPECT_EQ(a->read(0, r), st::kSuccess) << id;
      ASSERT_EQ(a->rewrite(make_record(id, 1)), st::kSuccess) << id;
    }
  }
  // A second open of this build joins legacy mode too, and so does a reopen.
  ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), region_options(), b), st::kSuccess);
  ASSERT_EQ(a->close(), st::kSuccess);
  EXPECT_EQ(check_value_on_disk(path), legacy_value);
  for (std::uint32_t id = 0; id < 20; ++id) {
    Bytes r = make_record(id, 1);
    ASSERT_EQ(b->read(0, r), st::kSuccess) << id;
    EXPECT_EQ(r, make_record(id, 1)) << id;
    EXPECT_EQ(old.ask("read " + std::to_string(id) + " 1"), "00 same") << id;
  }
  EXPECT_TRUE(b->verify().ok());
  ASSERT_EQ(b->close(), st::kSuccess);
  EXPECT_EQ(old.ask("close"), "00");
}

// An earlier build with region mode meets its users in a mutex inside the
// region's page; this build meets them in a kernel lock. Neither joins the
// other's page: whichever comes second is refused and changes nothing.
TEST_F(MixedBuilds, AnEarlierBuildInRegionModeAndThisOneRefuseEachOther) {
  TempDir dir;
  const std::string path = dir.file("MIXED.DAT");
  {
    std::unique_ptr<IndexedFile> create;
    ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), test_options(), create), st::kSuccess);
    ASSERT_EQ(create->write(make_record(1)), st::kSuccess);
  }
  {
    PreviousPeer old(program_, path);
    const std::string answer = old.ask("open-region");
    if (answer == "no region") GTEST_SKIP() << "the previous engine has no region mode";
    ASSERT_EQ(answer, "00");
    ASSERT_EQ(old.ask("write 2"), "00");
    const Bytes before = read_bytes(index_path_for(path));
    std::unique_ptr<IndexedFile> mine;
    EXPECT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), region_options(), mine), st::kNotPermitted);
    EXPECT_NE(std::string(last_fault()).find("earlier build"), std::string::npos) << last_fault();
    EXPECT_EQ(read_bytes(index_path_for(path)), before) << "and changed nothing";
    ASSERT_EQ(old.ask("write 3"), "00") << "the earlier build's users go on";
    ASSERT_EQ(old.ask("close"), "00");
  }
  std::unique_ptr<IndexedFile> mine;
  ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), region_options(), mine), st::kSuccess)
      << last_fault();
  for (std::uint32_t id : {1u, 2u, 3u}) {
    Bytes r = make_record(id);
    EXPECT_EQ(mine->read(0, r), st::kSuccess) << id;
  }
  ASSERT_EQ(mine->write(make_record(4)), st::kSuccess);
  const Bytes before = read_bytes(index_path_for(path));
  {
    PreviousPeer old(program_, path);
    EXPECT_EQ(old.ask("open-region"), "9/41") << "this build's page is no page of the earlier build";
    EXPECT_EQ(old.ask("write 5"), "no open");
  }
  EXPECT_EQ(read_bytes(index_path_for(path)), before);
  ASSERT_EQ(mine->write(make_record(5)), st::kSuccess);
  EXPECT_TRUE(mine->verify().ok());
  ASSERT_EQ(mine->close(), st::kSuccess);
}

// A previous engine that keeps no record sums leaves them behind node 0,
// untrusted (its records read unchecked, never as damage) until the
// verifier makes them again; one that keeps them leaves them current. Either
// way no sound record reads as damage.
TEST_F(MixedBuilds, ChangesOfThePreviousEngineLeaveTheRecordSumsUntrustedNotWrong) {
  TempDir dir;
  const std::string path = dir.file("MIXED.DAT");
  std::unique_ptr<IndexedFile> mine;
  ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), test_options(), mine), st::kSuccess);
  for (std::uint32_t id = 0; id < 6; ++id) ASSERT_EQ(mine->write(make_record(id)), st::kSuccess);
  ASSERT_EQ(mine->close(), st::kSuccess);
  {
    PreviousPeer old(program_, path);
    ASSERT_EQ(old.ask("open"), "00");
    EXPECT_EQ(old.ask("rewrite 2 7"), "00");  // in place
    EXPECT_EQ(old.ask("write 9"), "00");
    EXPECT_EQ(old.ask("close"), "00");
  }
  ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), test_options(), mine), st::kSuccess);
  for (std::uint32_t id : {0u, 1u, 2u, 3u, 9u}) {
    Bytes r = make_record(id, id == 2 ? 7 : 0);
    ASSERT_EQ(mine->read(0, r), st::kSuccess) << id << ": " << last_fault();
    EXPECT_EQ(r, make_record(id, id == 2 ? 7 : 0)) << id;
  }
  const VerifyReport report = mine->verify();
  EXPECT_TRUE(report.ok()) << report.problems.front();
  EXPECT_TRUE(report.record_sums == "rebuilt" || report.record_sums == "checked") << report.record_sums;
  EXPECT_EQ(mine->verify().record_sums, "checked");
}

}  // namespace
}  // namespace kestrilo::indexed

#endif  // KESTRILO_POSIX
