// Errors of the operating system under every read and write of each state
// operation of a session's road. For each operation the file layer's
// transfers on the pair are counted first; then the operation runs once for
// each of them with that one failed: every read with EIO, every write with
// EIO and with a full disk. Each run must answer with the operation's own
// error number for the step whose file call failed and the status text
// "30", or succeed where the failed call was one the operation can do
// without (the purge, the session rules, the close). Then every read and
// every write is cut short (the host moves half its bytes): when the file
// layer's call for the rest completes, the operation must succeed as if
// nothing had happened; when that call fails with a full disk, it must
// answer as for a full disk. After each run the same request without the
// fault must work, the pair must verify, and every session acknowledged so
// far must read back with exactly the bytes stored.
//
// Each operation runs warm (the pair's open kept from the previous request
// of the process) and cold (every kept open ended first), so that both the
// reuse and the full open of the pair meet the faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fcd/bytes.h"
#include "platform/indexed/format/fault.h"
#include "platform/indexed/format/format.h"
#include "platform/indexed/file/indexed_file.h"
#include "platform/indexed/file/test_pair.h"
#include "platform/os/host_os.h"
#include "platform/os/shared_page.h"
#include "platform/runtime/runtime.h"
#include "request/link_data.h"
#include "request/parameter_record.h"
#include "state/state_file.h"
#include "state/state_record.h"
#include "tests/support/host_thread.h"
#include "tests/support/moving_clock.h"
#include "tests/support/pair_io_faults.h"
#include "tests/support/param_builder.h"
#include "tests/support/set_state_support.h"
#include "tests/support/state_dir.h"
#include "tests/support/state_file_reader.h"

namespace kestrilo::testing {
namespace {

namespace rec = state::rec;
namespace op = platform::op;
using Bytes = std::vector<std::uint8_t>;
using set::CallerBlock;
using set::LinkArea;

constexpr std::size_t kBlock = 25000;
constexpr int kSessions = 4;  // acknowledged sessions besides the one an operation works on
constexpr bytes::Field kVersionMark{2000, 12};  // a field of the host's own in the link data
constexpr std::string_view kStatusIn = "status text in";
const std::string kSystemError = "30" + std::string(18, ' ');

enum class Operation { kNewSession, kStore, kGetBlocks, kGetLinkData, kRefresh, kCancel };
enum class Regime { kWarm, kCold };

const char* name_of(Operation o) {
  switch (o) {
    case Operation::kNewSession: return "setvortandata new session";
    case Operation::kStore: return "setvortandata store";
    case Operation::kGetBlocks: return "getkazstd";
    case Operation::kGetLinkData: return "getlinkdata";
    case Operation::kRefresh: return "setvortandataLast";
    case Operation::kCancel: return "cancelsession";
  }
  return "?";
}

// A session's three records as the test expects them: each kind's
// STATE-DATA, or nothing for a record that must not exist.
struct Session {
  std::array<std::optional<Bytes>, 3> data;  // LINK, KAZSTD, KAZST2
};
constexpr std::array<std::string_view, 3> kKinds{rec::kKindLink, rec::kKindKazstd, rec::kKindKazst2};

// What an operation answers when the failed transfer belonged to the file
// handler call `call`, the `nth` call of its kind in the request.
struct Answer {
  bool success = true;
  std::int32_t code = 0;  // the error number of a failure
  // An open may reach the pair despite a failed read: a kept open whose
  // check of node 0 fails reads the headers again, or is given up for a
  // fresh open. The request must then succeed as a whole.
  bool may_succeed = false;
};

Answer failure(std::int32_t code) { return {false, code}; }

Answer expected_answer(Operation o, platform::OpCode call, int nth) {
  const bool open = call == op::kOpenInputOutput, close = call == op::kClose;
  const bool search = call == op::kStartNotLess || call == op::kStartLess || call == op::kReadNext ||
                      call == op::kReadPrevious;
  if (open) return {false, 8012, true};
  if (close) return {};  // a close of a request that changed nothing
  switch (o) {
    case Operation::kNewSession:
    case Operation::kStore:
      // The searches and deletes are the purge's and the session rules':
      // a session is stored without them.
      if (search || call == op::kDelete) return {};
      if (call == op::kReadKeyed) return failure(8015);
      if (call == op::kWrite) return failure(8014);
      if (call == op::kRewrite) return failure(nth == 1 ? 8019 : 8013);
      break;
    case Operation::kGetBlocks:
      if (search || call == op::kReadKeyed) return failure(8015);
      if (call == op::kRewrite) return failure(8014);
      break;
    case Operation::kGetLinkData:
      if (search) return failure(8015);
      break;
    case Operation::kRefresh:
      if (call == op::kReadKeyed) return failure(8015);
      if (call == op::kRewrite) return failure(nth == 1 ? 8019 : 8013);
      break;
    case Operation::kCancel:
      if (search || call == op::kDelete) return failure(8016);
      break;
  }
  ADD_FAILURE() << name_of(o) << " makes an unexpected call " << int(call.hi) << "/" << int(call.lo);
  return {};
}

std::string text_at(const std::uint8_t* p, bytes::Field f) { return std::string(bytes::text(p, f)); }

std::string describe(const FiredFault& f, const std::vector<platform::OpCode>& calls) {
  static const std::map<std::pair<int, int>, const char*> kNames{
      {{0xfa, 0x02}, "open"},       {{0xfa, 0x80}, "close"},        {{0xfa, 0xf3}, "write"},
      {{0xfa, 0xf4}, "rewrite"},    {{0xfa, 0xf5}, "read next"},    {{0xfa, 0xf6}, "keyed read"},
      {{0xfa, 0xf7}, "delete"},     {{0xfa, 0xf9}, "read previous"}, {{0xfa, 0xeb}, "start not less"},
      {{0xfa, 0xfe}, "start less"}};
  std::string s = f.index_file ? "KESTRILO.IDX" : "KESTRILO.DAT";
  s += " at " + std::to_string(f.offset) + " (" + std::to_string(f.length) + " bytes), in ";
  if (f.handler_call < 0) return s + "no file handler call";
  const platform::OpCode c = calls[static_cast<std::size_t>(f.handler_call)];
  const auto it = kNames.find({c.hi, c.lo});
  return s + "call " + std::to_string(f.handler_call + 1) + " (" + (it == kNames.end() ? "?" : it->second) + ")";
}


// What the runs of one operation met, printed at the end of its test.
struct Tally {
  int reads = 0, writes = 0, faults = 0;
  std::map<std::string, int> outcomes;
};

class IoFaultTest : public ::testing::TestWithParam<std::tuple<Operation, Regime>> {
 protected:
  void SetUp() override {
    if (dir_.on_postgres()) GTEST_SKIP() << "the file pair's transfers only: the state file is a table";
    if (regime() == Regime::kCold && !os::kDeleteFreesNameAtOnce)
      GTEST_SKIP() << "no open is kept between requests on this system: the warm runs are these";
    target_ = session_id(900, 'F');
    for (int i = 0; i < kSessions; ++i) {
      kept_.push_back(session_id(static_cast<unsigned>(i), 'F'));
      ASSERT_TRUE(create(kept_.back()));
    }
    ASSERT_TRUE(create(target_));
  }

  Operation operation() const { return std::get<0>(GetParam()); }
  Regime regime() const { return std::get<1>(GetParam()); }

  // --- requests --------------------------------------------------------------------

  // A setvortandata request for `session` whose link data and blocks carry
  // the next version's marks.
  Param store_request(const std::string& session, bool new_session) {
    ++version_;
    char mark[16];
    std::snprintf(mark, sizeof mark, "V%08u", version_);
    LinkArea link;
    if (new_session) link.new_session();
    link.text(kVersionMark, mark);
    link.kazstd(kazstd_.address(), kBlock).kazst2(kazst2_.address());
    for (std::size_t i = 0; i < kBlock; ++i) {
      kazstd_.data()[i] = static_cast<std::uint8_t>('A' + (i + version_) % 26);
      kazst2_.data()[i] = static_cast<std::uint8_t>('a' + (i * 7 + version_) % 26);
    }
    std::memcpy(kazstd_.data(), mark, 9);
    std::memcpy(kazst2_.data(), mark, 9);
    Param p("setvortandata", session);
    std::memcpy(p.data() + param::kDataArea.offset, link.bytes().data(), kBlock);
    bytes::put_text(p.data(), param::kStatusText, kStatusIn);
    return p;
  }
  // What a successful store leaves in the session's records.
  Session stored_by(Param p) {
    std::uint8_t* area = p.data() + param::kDataArea.offset;
    if (area[link::kNewSessionRequest.offset] == 'L') area[link::kNewSessionRequest.offset] = ' ';
    return {{Bytes(area, area + kBlock), kazstd_.first(kBlock), kazst2_.first(kBlock)}};
  }
  Param plain_request(std::string_view function, const std::string& session) {
    Param p(function, session);
    bytes::put_text(p.data(), param::kStatusText, kStatusIn);
    return p;
  }

  void call(Param& p) {
    host_.run([&] { p.call(); });
  }

  bool create(const std::string& session) {
    Param p = store_request(session, true);
    const Session s = stored_by(p);
    call(p);
    if (p.rc() != 0) return false;
    model_[session] = s;
    return true;
  }
  bool cancel(const std::string& session) {
    Param p = plain_request("cancelsession", session);
    call(p);
    if (p.rc() != 0) return false;
    model_.erase(session);
    return true;
  }
  // What getkazstd leaves in the LINK record: the link data with the two
  // block addresses it handed out and the saved mark, then spaces.
  static Bytes link_after_get(const Bytes& link_data, Param& answer) {
    Bytes d = link_data;
    bytes::put_le32(d.data(), link::kKazstdAddress.offset, answer.number(param::kFirstBlockAddress));
    bytes::put_le32(d.data(), link::kKazst2Address.offset, answer.number(param::kSecondBlockAddress));
    d[link::kBlocksSaved.offset] = 'Y';
    std::fill(d.begin() + link::kLength, d.end(), ' ');
    return d;
  }
  static void free_blocks(Param& answer) {
    for (auto f : {param::kFirstBlockHandle, param::kSecondBlockHandle})
      if (const std::uint32_t h = answer.number(f); h != 0) os::global_free(h);
  }
  // An unfaulted getkazstd: the session becomes the thread's current one
  // and its link data the thread's copy.
  bool get_blocks(const std::string& session) {
    Param p = plain_request("getkazstd", session);
    call(p);
    const bool ok = p.rc() == 0 && p.number(param::kSecondBlockAddress) != 0;
    if (ok) model_[session].data[0] = link_after_get(*model_[session].data[0], p);
    free_blocks(p);
    return ok;
  }

  // --- checks ----------------------------------------------------------------------

  void expect_pair_verifies(const std::string& where) {
    indexed::FileSpec file_spec;
    file_spec.max_record_length = file_spec.min_record_length = static_cast<std::uint32_t>(rec::kLength);
    file_spec.keys = state::state_file_keys();
    std::unique_ptr<indexed::IndexedFile> f;
    indexed::clear_fault();
    const platform::FileStatus s =
        indexed::IndexedFile::open(dir_.data_file().string(), indexed::OpenMode::kUpdate, file_spec, {}, f);
    ASSERT_TRUE(s.ok()) << where << ": the pair does not open: status " << s.first << s.second << ", "
                        << indexed::last_fault();
    const indexed::VerifyReport report = f->verify();
    EXPECT_TRUE(report.ok()) << where << ": " << (report.ok() ? "" : report.problems.front());
    f->close();
  }
  // Every session of the model holds exactly its bytes; the target's
  // records may each be as before the request or as after it.
  void expect_sessions_intact(const std::string& where, const Session* before = nullptr,
                              const Session* after = nullptr) {
    const StateFileContents stored = read_state_file(dir_.data_file());
    ASSERT_TRUE(stored.ok) << where;
    auto data_of = [](const StoredRecord* r) -> std::optional<Bytes> {
      if (r == nullptr) return std::nullopt;
      return Bytes(r->begin() + static_cast<std::ptrdiff_t>(rec::kData.offset),
                   r->begin() + static_cast<std::ptrdiff_t>(rec::kData.end()));
    };
    for (const auto& [id, s] : model_) {
      if (before != nullptr && id == target_) continue;
      for (std::size_t k = 0; k < kKinds.size(); ++k)
        EXPECT_TRUE(data_of(stored.find(id, kKinds[k])) == s.data[k]) << where << ": " << id << kKinds[k];
    }
    if (before == nullptr) return;
    for (std::size_t k = 0; k < kKinds.size(); ++k) {
      const std::optional<Bytes> got = data_of(stored.find(target_, kKinds[k]));
      EXPECT_TRUE(got == before->data[k] || got == after->data[k])
          << where << ": the target's " << kKinds[k] << " is neither as before nor as after";
    }
  }

  // The answer in the parameter record, for a failure with `code` or for a
  // success.
  void expect_answer(Param& p, const Answer& a, const std::string& where) {
    const std::uint8_t* l = p.link();
    switch (operation()) {
      case Operation::kNewSession:
      case Operation::kStore:
        EXPECT_EQ(p.rc(), a.code) << where;
        if (!a.success) {
          EXPECT_EQ(p.status_text(), kSystemError) << where;
          EXPECT_EQ(text_at(l, link::kMessage), "30" + std::string(998, ' ')) << where;
        } else {
          EXPECT_NE(p.status_text(), kSystemError) << where;
        }
        break;
      case Operation::kRefresh:
        // A success copies whatever the thread's link-data copy holds in
        // LINK-MESSAGE, after a failure the "30" of that failure: only a
        // failure's status text is the request's own.
        EXPECT_EQ(p.rc(), a.code) << where;
        if (!a.success) {
          EXPECT_EQ(p.status_text(), kSystemError) << where;
        }
        break;
      case Operation::kGetBlocks:
        EXPECT_EQ(p.rc(), a.code) << where;
        EXPECT_EQ(p.pr().number(param::kErrorNumber), static_cast<std::uint32_t>(a.code)) << where;
        // A failed open leaves the caller's status text; a failed read or
        // rewrite puts the status text there.
        EXPECT_EQ(p.status_text(), a.success || a.code == 8012 ? std::string(kStatusIn) + "      " : kSystemError)
            << where;
        if (a.success) {
          EXPECT_NE(p.number(param::kSecondBlockAddress), 0u) << where;
        }
        break;
      case Operation::kGetLinkData:
        EXPECT_EQ(bytes::get_le32(l, link::kError.offset), static_cast<std::uint32_t>(a.code)) << where;
        if (a.success) {
          EXPECT_EQ(text_at(l, kVersionMark), text_at(model_[target_].data[0]->data(), kVersionMark)) << where;
          EXPECT_EQ(text_at(l, link::kMessage), std::string(1000, ' ')) << where;
        } else {
          EXPECT_EQ(text_at(l, link::kMessage), "30" + std::string(998, ' ')) << where;
        }
        break;
      case Operation::kCancel:
        EXPECT_EQ(p.rc(), a.code) << where;
        EXPECT_EQ(p.status_text(), std::string(kStatusIn) + "      ") << where;
        break;
    }
  }

  // Whether the operation answered as a success.
  bool succeeded(Param& p) {
    if (operation() == Operation::kGetLinkData) return bytes::get_le32(p.link(), link::kError.offset) == 0;
    return p.rc() == 0;
  }

  // --- one run ---------------------------------------------------------------------

  struct Prepared {
    Param request;
    Session before, after;
  };

  // Brings the target into the state the operation starts from and builds
  // the request; the thread's last request before it is always the same,
  // so that the runs make the transfers counted (give or take the runs of
  // bytes a rewrite in place changes).
  Prepared prepare() {
    switch (operation()) {
      case Operation::kNewSession: {
        // A stale session for the purge to remove.
        const std::string stale = session_id(static_cast<unsigned>(700 + runs_), 'E');
        EXPECT_TRUE(set::write_records(dir_.data_file(),
                                       set::session_records(stale, {'A', "STALE", ' ', '0'}, {"20000101", "10000000"})));
        warm_up();
        Param p = store_request(target_, true);
        return {p, Session{}, stored_by(p)};
      }
      case Operation::kStore: {
        warm_up();
        Param p = store_request(target_, false);
        return {p, model_[target_], stored_by(p)};
      }
      case Operation::kGetBlocks:
        warm_up();
        return {plain_request("getkazstd", target_), model_[target_], model_[target_]};
      case Operation::kGetLinkData:
      case Operation::kRefresh:
        // The thread's current session and link-data copy are the target's.
        EXPECT_TRUE(get_blocks(target_));
        return {plain_request(operation() == Operation::kRefresh ? "setvortandataLast" : "getlinkdata", target_),
                model_[target_], model_[target_]};
      case Operation::kCancel:
        EXPECT_TRUE(create(target_));
        return {plain_request("cancelsession", target_), model_[target_], Session{}};
    }
    return {};
  }
  // A request of the thread that finds nothing and changes nothing; it
  // leaves the pair's open kept (warm runs).
  void warm_up() {
    Param p = plain_request("cancelsession", session_id(999, 'Z'));
    call(p);
    EXPECT_EQ(p.rc(), 0);
  }

  // Runs the operation with `plan`; false when the planned transfer was
  // never reached.
  bool run(const IoFaultPlan& plan) {
    ++runs_;
    Prepared prep = prepare();
    if (regime() == Regime::kCold) indexed::close_pooled_opens();
    Param faulted = prep.request;
    EXPECT_TRUE(faults_.arm(dir_.data_file(), dir_.index_file(), plan));
    call(faulted);
    faults_.disarm();
    const std::optional<FiredFault> fired = faults_.fired();
    const std::vector<platform::OpCode> calls = faults_.calls();
    if (plan.nth == 0) {
      tally_.reads = faults_.reads();
      tally_.writes = faults_.writes();
    }
    if (plan.nth != 0 && !fired) {
      settle(prep, "not reached");
      return false;
    }

    std::string where = std::string(name_of(operation())) + (regime() == Regime::kCold ? " (cold)" : " (warm)");
    Answer expected;
    if (fired) {
      ++tally_.faults;
      where += std::string(", ") + (plan.call == IoCall::kRead ? "read " : "write ") + std::to_string(plan.nth) +
               (plan.cut == IoCut::kThenCompletes ? " cut short"
                : plan.cut == IoCut::kThenFails   ? " cut short, then"
                                                  : "") +
               (plan.cut == IoCut::kThenCompletes ? "" : plan.error == kDiskFullError ? " ENOSPC" : " EIO") + ": " +
               describe(*fired, calls);
      // A cut transfer goes on with a call for its rest (one of one byte has none).
      if (plan.cut != IoCut::kNone) {
        EXPECT_EQ(faults_.rests(), fired->length > 1 ? 1 : 0) << where;
      }
      if (fired->handler_call < 0) {
        ADD_FAILURE() << where;
      } else {
        platform::OpCode c = calls[static_cast<std::size_t>(fired->handler_call)];
        int last = fired->handler_call;
        // The close commits the request's changes: a failure there loses
        // them all, and the request fails as its last change would have.
        if (c == op::kClose) {
          for (int i = fired->handler_call - 1; i >= 0; --i) {
            const platform::OpCode earlier = calls[static_cast<std::size_t>(i)];
            if (earlier == op::kWrite || earlier == op::kRewrite || earlier == op::kDelete) {
              c = earlier;
              last = i;
              break;
            }
          }
        }
        int nth = 0;
        for (int i = 0; i <= last; ++i) nth += calls[static_cast<std::size_t>(i)] == c;
        // A transfer that the file layer completes is no failure at all
        // (nor is one of one byte, which moves whole).
        const bool completes = plan.cut == IoCut::kThenCompletes || (plan.cut != IoCut::kNone && fired->length < 2);
        if (!completes) expected = expected_answer(operation(), c, nth);
      }
    }
    std::string outcome = expected.success ? (!fired                       ? "0"
                                              : plan.cut != IoCut::kNone    ? "0, the cut transfer completed"
                                                                            : "0, the failed call not needed")
                                           : std::to_string(expected.code) + " with \"30\"";
    if (expected.may_succeed && succeeded(faulted)) {
      expected = {};
      outcome = "0, the open reached the pair anyway";
    }
    expect_answer(faulted, expected, where);
    ++tally_.outcomes[outcome];

    // After the request: the pair is sound, the other sessions untouched,
    // each of the target's records as before or as after, and all of them
    // as after when the request reported success.
    expect_pair_verifies(where);
    if (operation() == Operation::kGetBlocks && faulted.number(param::kSecondBlockAddress) != 0)
      prep.after.data[0] = link_after_get(*prep.before.data[0], faulted);
    expect_sessions_intact(where, &prep.before, &prep.after);
    if (expected.success) expect_target_as(where + ", acknowledged", prep.after);
    free_blocks(faulted);
    settle(prep, where);
    return true;
  }

  void expect_target_as(const std::string& where, const Session& expected) {
    expect_sessions_intact(where, &expected, &expected);
  }

  // The same request without the fault, then the target back where the
  // next run starts from.
  void settle(const Prepared& prep, const std::string& where) {
    Param again = prep.request;
    call(again);
    expect_answer(again, {}, where + ", again without the fault");
    Session after = prep.after;
    if (operation() == Operation::kGetBlocks) after.data[0] = link_after_get(*prep.before.data[0], again);
    free_blocks(again);
    if (after.data[0]) model_[target_] = after;
    else model_.erase(target_);
    expect_pair_verifies(where + ", again");
    expect_sessions_intact(where + ", again");
    if (operation() == Operation::kNewSession) {
      EXPECT_TRUE(cancel(target_)) << where;
    }
  }

  StateDir dir_;
  MovingClock clock_;
  HostThread host_;
  PairIoFaults faults_;
  CallerBlock kazstd_{kBlock, 'D'};
  CallerBlock kazst2_{kBlock, 'W'};
  std::string target_;
  std::vector<std::string> kept_;
  std::map<std::string, Session> model_;
  std::uint32_t version_ = 0;
  int runs_ = 0;
  Tally tally_;
};

TEST_P(IoFaultTest, EveryFailedTransferGivesTheStepsErrorAndLosesNothing) {
  // The new session of SetUp is the target of every operation but the
  // creating one, which makes its own.
  if (operation() == Operation::kNewSession || operation() == Operation::kCancel) {
    ASSERT_TRUE(cancel(target_));
  }

  ASSERT_TRUE(run({IoCall::kRead, 0, 0}));  // counting only
  const int reads = tally_.reads, writes = tally_.writes;
  // A warm getlinkdata finds node 0, the nodes and the LINK record in its
  // kept open's caches, nothing having changed since: it transfers nothing
  // (where opens are kept between requests, and the pair is in region mode).
  if (operation() == Operation::kGetLinkData && regime() == Regime::kWarm && os::kDeleteFreesNameAtOnce &&
      os::kHasSharedPages) {
    EXPECT_EQ(reads + writes, 0) << "a warm read of a record this open knows";
  } else {
    ASSERT_GT(reads + writes, 0);
  }

  struct Variant {
    IoCall call;
    int error;
    int count;
    IoCut cut;
  };
  const Variant variants[] = {
      {IoCall::kRead, os::kDeviceIoError, reads, IoCut::kNone},
      {IoCall::kWrite, os::kDeviceIoError, writes, IoCut::kNone},
      {IoCall::kWrite, kDiskFullError, writes, IoCut::kNone},
      {IoCall::kRead, 0, reads, IoCut::kThenCompletes},
      {IoCall::kWrite, 0, writes, IoCut::kThenCompletes},
      {IoCall::kWrite, kDiskFullError, writes, IoCut::kThenFails},
  };
  // The transfers of a run can differ a little from the counted ones (a
  // record rewritten in place writes the runs of bytes that changed), so
  // each variant goes on until its transfer is no longer reached.
  for (const Variant& v : variants) {
    IoFaultPlan plan{v.call, 0, v.error, v.cut};
    int n = 1;
    for (; n <= 2 * v.count + 8; ++n) {
      plan.nth = n;
      if (!run(plan)) break;
    }
    EXPECT_LE(n, 2 * v.count + 8) << "runs without end";
  }

  std::string outcomes;
  for (const auto& [what, n] : tally_.outcomes) outcomes += "  " + std::to_string(n) + " x " + what + "\n";
  std::printf("%s (%s): %d reads, %d writes counted, %d faults injected\n%s", name_of(operation()),
              regime() == Regime::kCold ? "cold" : "warm", reads, writes, tally_.faults, outcomes.c_str());
}

// --- a change's journal mark with an offset that leads nowhere ---------------------

// Node 0 of the index says that a change was in flight and where its undo
// journal lies; the journal is not there. Whoever opens the pair next must
// take the index as in doubt and rebuild it from the data file, whatever the
// offset says, instead of failing every open from then on.
class JournalOffsetTest : public set::SetStateTest {
 protected:
  void SetUp() override {
    if (dir_.on_postgres()) GTEST_SKIP() << "the file pair only: the state file is a table";
    for (unsigned i = 0; i < 3; ++i) {
      Param p = request(set::session_id(i), LinkArea().new_session());
      call(p);
      ASSERT_EQ(p.rc(), 0);
    }
    before_ = stored();
    ASSERT_EQ(before_.records.size(), 9u);
    indexed::close_pooled_opens();
  }
  void mark_journal_at(std::uint64_t offset) {
    std::vector<std::uint8_t> mark(9);
    mark[0] = 1;
    bytes::put_be64(mark.data(), 1, offset);
    indexed::testing::write_bytes(dir_.index_file().string(), indexed::format::kJournalFlag, mark);
  }
  // The next request (a session stored again as it was) opens the pair, and
  // every record is as stored.
  void expect_pair_recovered() {
    Param p = request(set::session_id(1), LinkArea().new_session());
    call(p);
    EXPECT_EQ(p.rc(), 0) << p.status_text();
    indexed::close_pooled_opens();
    const StateFileContents after = stored();
    ASSERT_TRUE(after.ok);
    EXPECT_EQ(after.records.size(), before_.records.size());
    for (const auto& [key, r] : before_.records) {
      const auto it = after.records.find(key);
      ASSERT_NE(it, after.records.end()) << key;
      EXPECT_EQ(set::data_of(it->second), set::data_of(r)) << key;
    }
  }
  StateFileContents before_;
};

TEST_F(JournalOffsetTest, AJournalPastTheEndOfTheIndexIsDamageAndTheIndexIsRebuilt) {
  mark_journal_at(std::filesystem::file_size(dir_.index_file()) + 4096);
  expect_pair_recovered();
}

TEST_F(JournalOffsetTest, AJournalOffsetNoFileCanReachIsDamageNotAnErrorOfTheSystem) {
  // A torn or garbled node 0 can name an offset beyond what the system can
  // address: damage like any journal past the end, so the index is rebuilt.
  mark_journal_at(0xA5A5A5A5A5A5A5A5ull);
  expect_pair_recovered();
}

// --- a journal mark that the disk takes only in part ---------------------------------

// The disk fills up at the write of a change's mark (legacy mode, after its
// log): the change fails with "30", its frames in the log are made void, and
// the mark must not stay set: every later user would take the pair for one
// left in the middle of a change, and write again a change never answered.
TEST(JournalMarkCutShort, IsTakenBackAndThePairStaysUsable) {
  using namespace indexed::testing;
  TempDir dir;
  const std::string dat = dir.file("M.DAT"), idx = dir.file("M.IDX");
  std::unique_ptr<indexed::IndexedFile> f;
  ASSERT_TRUE(indexed::IndexedFile::open(dat, indexed::OpenMode::kUpdate, state_spec(), test_options(), f).ok());
  for (std::uint32_t n = 0; n < 5; ++n) ASSERT_TRUE(f->write(make_record(n)).ok());
  {
    PairIoFaults faults;
    // A change writes its log (not one of the pair's files), then the mark.
    ASSERT_TRUE(faults.arm(dat, idx, {IoCall::kWrite, 1, kDiskFullError, IoCut::kThenFails}));
    EXPECT_EQ(f->write(make_record(9)), platform::st::kIoError);
    faults.disarm();
    const std::optional<FiredFault> fired = faults.fired();
    ASSERT_TRUE(fired.has_value());
    ASSERT_TRUE(fired->index_file && fired->offset == indexed::format::kJournalFlag) << fired->offset;
    EXPECT_EQ(faults.rests(), 1);
  }
  const Bytes node0 = read_bytes(idx);
  ASSERT_GE(node0.size(), indexed::format::kHeaderBytes);
  EXPECT_EQ(node0[indexed::format::kJournalFlag], 0) << "the mark";
  const indexed::VerifyReport report = f->verify();
  EXPECT_TRUE(report.ok()) << (report.ok() ? "" : report.problems.front());
  EXPECT_TRUE(f->write(make_record(9)).ok());
  for (std::uint32_t n : {0u, 4u, 9u}) {
    Bytes r = make_record(n);
    EXPECT_TRUE(f->read(0, r).ok()) << n;
    EXPECT_EQ(r, make_record(n)) << n;
  }
  EXPECT_TRUE(f->close().ok());
}

// --- the file layer under host calls that move fewer bytes than asked ---------------

// Every host call of the file layer moves at most `most` bytes; then, when
// `then_error` is set, every call after the first fails with it.
struct ShortHost {
  static inline std::atomic<std::size_t> most{0};
  static inline std::atomic<int> then_error{0};
  static inline std::atomic<int> calls{0};
  static int fault(const os::File&, std::uint64_t, std::size_t) {
    return calls++ > 0 ? then_error.load() : 0;
  }
  static std::size_t cut(const os::File&, std::uint64_t, std::size_t length) { return std::min(length, most.load()); }

  ShortHost(std::size_t at_most, int error_after_first = 0) {
    most = at_most;
    then_error = error_after_first;
    calls = 0;
    os::IoFaults f;
    f.read = f.write = &fault;
    f.read_cut = f.write_cut = &cut;
    previous = os::set_io_faults(f);
  }
  ~ShortHost() { os::set_io_faults(previous); }
  ShortHost(const ShortHost&) = delete;
  ShortHost& operator=(const ShortHost&) = delete;
  os::IoFaults previous;
};

class ShortTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(os::File::open(path_.c_str(), os::OpenMode::kReadWriteCreate, file_), os::IoResult::kOk);
    for (std::size_t i = 0; i < kSize; ++i) content_[i] = static_cast<std::uint8_t>(i * 31 + 7);
    ASSERT_EQ(file_.write_at(0, content_.data(), kSize), os::IoResult::kOk);
  }
  Bytes on_disk() {
    Bytes b(kSize);
    EXPECT_EQ(file_.read_at(0, b.data(), kSize), os::IoResult::kOk);
    return b;
  }
  static constexpr std::size_t kSize = 3000;
  indexed::testing::TempDir dir_;
  std::string path_ = dir_.file("SHORT.DAT");
  os::File file_;
  std::array<std::uint8_t, kSize> content_{};
};

TEST_F(ShortTransferTest, APartialTransferIsCompletedByTheFileLayerInEveryForm) {
  for (const std::size_t most : {std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
    const std::string where = "at most " + std::to_string(most) + " bytes per call";
    const std::uint64_t at = 100;
    const std::size_t length = 2500, first = 900;
    {
      Bytes one(length), a(first), b(length - first);
      ShortHost host(most);
      EXPECT_EQ(file_.read_at(at, one.data(), length), os::IoResult::kOk) << where;
      EXPECT_TRUE(std::equal(one.begin(), one.end(), content_.begin() + at)) << where;
      EXPECT_EQ(file_.read_at(at, a.data(), first, b.data(), b.size()), os::IoResult::kOk) << where;
      EXPECT_TRUE(std::equal(a.begin(), a.end(), content_.begin() + at)) << where;
      EXPECT_TRUE(std::equal(b.begin(), b.end(), content_.begin() + at + first)) << where;
      EXPECT_GE(ShortHost::calls.load(), 2 * static_cast<int>((length + most - 1) / most)) << where;
    }
    Bytes fresh(length);
    for (std::size_t i = 0; i < length; ++i) fresh[i] = static_cast<std::uint8_t>(i * 13 + most);
    {
      ShortHost host(most);
      ASSERT_EQ(file_.write_at(at, fresh.data(), length), os::IoResult::kOk) << where;
    }
    std::copy(fresh.begin(), fresh.end(), content_.begin() + at);
    EXPECT_TRUE(on_disk() == Bytes(content_.begin(), content_.end())) << where;
    std::reverse(fresh.begin(), fresh.end());
    const os::File::Piece pieces[3] = {{fresh.data(), 5}, {fresh.data() + 5, 1600}, {fresh.data() + 1605, length - 1605}};
    {
      ShortHost host(most);
      ASSERT_EQ(file_.write_at(at, pieces, 3), os::IoResult::kOk) << where;
    }
    std::copy(fresh.begin(), fresh.end(), content_.begin() + at);
    EXPECT_TRUE(on_disk() == Bytes(content_.begin(), content_.end())) << where;
  }
}

TEST_F(ShortTransferTest, ATransferThatCannotCompleteIsReportedAsBefore) {
  Bytes buffer(kSize);
  const os::File::Piece pieces[2] = {{buffer.data(), 100}, {buffer.data() + 100, 100}};
  // A read that runs into the end of the file, part by part, is short.
  {
    ShortHost host(64);
    EXPECT_EQ(file_.read_at(kSize - 100, buffer.data(), 200), os::IoResult::kShort);
    EXPECT_EQ(file_.read_at(kSize - 100, buffer.data(), 150, buffer.data() + 150, 50), os::IoResult::kShort);
  }
  // A write that the disk cuts short and then refuses fails as a full disk;
  // the part written stays written.
  for (const int gather : {0, 1}) {
    ShortHost host(64, kDiskFullError);
    const os::IoResult r = gather ? file_.write_at(kSize - 100, pieces, 2) : file_.write_at(kSize - 100, buffer.data(), 200);
    EXPECT_EQ(r, os::IoResult::kNoSpace) << gather;
  }
  std::uint64_t size = 0;
  ASSERT_EQ(file_.size(size), os::IoResult::kOk);
  EXPECT_EQ(size, kSize);
  // A host call that moves nothing and reports nothing is a failed write,
  // not one to repeat for ever.
  for (const int gather : {0, 1}) {
    ShortHost host(0);
    const os::IoResult r = gather ? file_.write_at(0, pieces, 2) : file_.write_at(0, buffer.data(), 200);
    EXPECT_EQ(r, os::IoResult::kError) << gather;
    EXPECT_STRNE(os::last_error_text(), "") << gather;
  }
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<Operation, Regime>>& param) {
  static const char* const kCaseNames[] = {"NewSession", "Store", "GetBlocks", "GetLinkData", "Refresh", "Cancel"};
  return std::string(kCaseNames[static_cast<int>(std::get<0>(param.param))]) +
         (std::get<1>(param.param) == Regime::kCold ? "Cold" : "Warm");
}

INSTANTIATE_TEST_SUITE_P(Road, IoFaultTest,
                         ::testing::Combine(::testing::Values(Operation::kNewSession, Operation::kStore,
                                                              Operation::kGetBlocks, Operation::kGetLinkData,
                                                              Operation::kRefresh, Operation::kCancel),
                                            ::testing::Values(Regime::kWarm, Regime::kCold)),
                         case_name);

}  // namespace
}  // namespace kestrilo::testing
