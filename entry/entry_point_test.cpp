/*
 * Runs the request entry, the termination entry and the code lookup, and checks what they leave in
 * the parameter record, the thread's storage, the trace and the file handler's calls. The Entry
 * fixture keeps one host thread for a whole test, so storage made by the first call is still there
 * at the second. Storage belongs to the thread that asks for it, which is why it is inspected on
 * the host thread and not in the test body.
 */
#include "entry/entry_point.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "entry/dispatch.h"
#include "entry/external_items.h"
#include "entry/session_id.h"
#include "entry/thread_storage.h"
#include "platform/os/host_os.h"
#include "platform/runtime/runtime.h"
#include "support/debug_capture.h"
#include "support/env_scope.h"
#include "support/handler_spy.h"
#include "support/host_thread.h"
#include "support/param_builder.h"
#include "support/state_dir.h"

namespace kestrilo {
namespace {

using dispatch::Operation;
using testing::HostThread;
using testing::Param;

std::string padded30(std::string s) {
  s.resize(30, ' ');
  return s;
}

// --- the function-code table -----------------------------------------------------------

struct CodeCase {
  std::string code;  // as the caller writes it, padded to 30 by the test unless 30 long
  Operation op;
};

// The near misses matter as much as the hits: a letter too many or too few, a leading space, and
// an empty code that becomes 30 spaces. In the longest one, 13 letters and 16 spaces put the x in
// the last place compared.
TEST(Dispatch, FunctionCodesInEveryCase) {
  const CodeCase cases[] = {
      {"getkazstd", Operation::kGetStateBlocks},
      {"GETKAZSTD", Operation::kGetStateBlocks},
      {"getlinkdata", Operation::kGetLinkData},
      {"GetLinkData", Operation::kGetLinkData},
      {"setvortandataLast", Operation::kSetLastState},
      {"setvortandatalast", Operation::kSetLastState},
      {"SETVORTANDATALAST", Operation::kSetLastState},
      {"sEtVoRtAnDaTaLaSt", Operation::kSetLastState},
      {"setvortandata", Operation::kSetStateData},
      {"SetVortanData", Operation::kSetStateData},
      {"getsessionid", Operation::kGetSessionId},
      {"GETSESSIONID", Operation::kGetSessionId},
      {"cancelsession", Operation::kCancelSession},
      {"CancelSession", Operation::kCancelSession},
      {"setvortandatax", Operation::kNone},
      {"setvortandata" + std::string(16, ' ') + "x", Operation::kNone},  // a character at position 30
      {"setvortandataLas", Operation::kNone},
      {" getsessionid", Operation::kNone},
      {"getsession", Operation::kNone},
      {"", Operation::kNone},
      {"KAZWRK", Operation::kNone},
  };
  for (const auto& c : cases) {
    std::string code = padded30(c.code);
    // run_call does this before the lookup, and find_operation does not fold the code itself, so
    // the mixed-case rows need it.
    runtime::to_lower(code.data(), code.size());
    EXPECT_EQ(dispatch::find_operation(reinterpret_cast<const std::uint8_t*>(code.data())), c.op) << c.code;
  }
}

// The name fills indexes 0 to 11, so for both codes the comparison fails at index 12, the first
// padding byte. A comparison that ended at a zero byte, as for C strings, would accept them.
TEST(Dispatch, AZeroByteInsteadOfSpacesIsNotRecognised) {
  std::string code = padded30("getsessionid");
  code[12] = '\0';
  code[13] = 'x';
  EXPECT_EQ(dispatch::find_operation(reinterpret_cast<const std::uint8_t*>(code.data())), Operation::kNone);
  std::string zeros("getsessionid");
  zeros.resize(30, '\0');
  EXPECT_EQ(dispatch::find_operation(reinterpret_cast<const std::uint8_t*>(zeros.data())), Operation::kNone);
}

// --- calls of the entry ------------------------------------------------------------------

// Each test starts in a fresh state directory on a fresh host thread.
class Entry : public ::testing::Test {
 protected:
  // The hook is set from the test body but acts on the host thread, so it is not tied to one
  // thread. Left in place, it would reach later tests.
  void TearDown() override { runtime::hooks::set_guid(nullptr); }
  // Runs fn on the test's host thread (the thread's storage starts afresh).
  void on_host(const std::function<void()>& fn) { host_.run(fn); }
  std::int32_t call(Param& p) {
    // Starts at -1 so that a call that did not run cannot pass for a result of 0.
    std::int32_t r = -1;
    on_host([&] { r = p.call(); });
    return r;
  }

  // Members are destroyed in reverse order, so the host thread ends, and closes what it still has
  // open, before the state directory object goes.
  testing::StateDir dir_;
  HostThread host_;
};

bool fixed_guid(std::uint8_t out[16]) {
  // {00112233-4455-6677-8899-AABBCCDDEEFF} as Windows lays it out in memory.
  const std::uint8_t bytes[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                  0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  std::memcpy(out, bytes, 16);
  return true;
}

// Fills the buffer and still reports failure. The bytes are not zero, so a test can tell a buffer
// that was cleared afterwards from one left as it was.
bool failed_guid(std::uint8_t out[16]) {
  std::memset(out, 0x41, 16);  // whatever a failed generator leaves
  return false;
}

// Digits are taken byte by byte from memory, so the first field, written 00112233, comes out as
// 33221100, while the last eight bytes keep their written order. 32 digits in a field of 36 leave
// four spaces.
TEST_F(Entry, SessionIdDigitsFollowTheBytesInMemoryOrder) {
  runtime::hooks::set_guid(&fixed_guid);
  Param p("getsessionid", "");
  call(p);
  EXPECT_EQ(p.session(), "33221100554477668899AABBCCDDEEFF    ");
  EXPECT_EQ(p.rc(), 0);
}

TEST_F(Entry, GetSessionIdInCapitalsRunsAndIsLowerCased) {
  Param p("GETSESSIONID", "");
  // A successful call leaves the return code alone, so a caller that does not reset it still sees
  // the old value.
  p.pr().set_return_code(8012);  // left from an earlier request
  const std::vector<std::uint8_t> before(p.data(), p.data() + param::kSize);
  call(p);
  EXPECT_EQ(p.function(), padded30("getsessionid"));
  const std::string id = p.session();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id.substr(0, 32).find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
  EXPECT_EQ(id.substr(32), "    ");
  // Each byte gives two digits, so digit 14 is the high half of byte 7 and digit 16 the high half
  // of byte 8.
  EXPECT_EQ(id[14], '4');  // version 4: byte 7, the high byte of the little-endian Data3
  EXPECT_NE(std::string("89AB").find(id[16]), std::string::npos);  // variant: byte 8
  EXPECT_EQ(p.rc(), 8012);
  // Nothing else of the record changed.
  for (std::size_t i = param::kReturnCode.offset; i < param::kSize; ++i)
    ASSERT_EQ(p.data()[i], before[i]) << "offset " << i;
}

TEST_F(Entry, TwoSessionIdsDiffer) {
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    Param p("getsessionid", "");
    call(p);
    ids.insert(p.session());
  }
  EXPECT_EQ(ids.size(), 20u);
}

// The old session id must be blanked, or the caller could take it for a new one. The thread's
// working copies are wiped too, and with the hook removed the same thread hands out an id again.
TEST_F(Entry, AFailedIdentifierGenerationHandsOutNoId) {
  runtime::hooks::set_guid(&failed_guid);
  Param p("getsessionid", "OLD-SESSION-ID");
  call(p);
  EXPECT_EQ(p.session(), std::string(36, ' '));
  EXPECT_EQ(p.rc(), session::kErrNoIdentifier);
  on_host([] {
    const auto& f = thread_storage().session_id;
    for (std::uint8_t b : f.guid) EXPECT_EQ(b, 0);
    EXPECT_EQ(std::string(f.hex.data(), f.hex.size()), std::string(120, ' '));
  });
  runtime::hooks::set_guid(nullptr);
  Param again("getsessionid", "");
  call(again);
  EXPECT_NE(again.session(), std::string(36, ' '));
}

// The whole record is compared with one built by hand, so a change to a single byte fails the
// test. This is also the thread's first call, so reading the configuration must leave the record
// alone as well.
TEST_F(Entry, AnUnrecognisedCodeChangesNothingButTheCase) {
  Param p("NoSuchOperation", "SESSION");
  p.pr().set_return_code(77);
  call(p);
  Param expected("nosuchoperation", "SESSION");
  expected.pr().set_return_code(77);
  EXPECT_EQ(std::memcmp(p.data(), expected.data(), param::kSize), 0);
}

TEST_F(Entry, FunctionResultIsZero) {
  Param p("getsessionid", "");
  EXPECT_EQ(call(p), 0);
  Param q("unknown", "");
  EXPECT_EQ(call(q), 0);
}

TEST_F(Entry, TraceLinesOfAFirstCall) {
  testing::DebugCapture capture;
  std::uint32_t tid = 0;
  Param p("GetSessionId", "");
  on_host([&] {
    tid = os::current_thread_id();
    // Asking for the storage creates it before the first call, so the switch is already on for the
    // Entry line.
    thread_storage().trace.trace_switch = 1;
    p.call();
  });
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::string id = bytes::digits(tid, 8);
  // A line's head is 8 digits of thread number, 14 characters of program name with its spaces, the
  // function code cut to 20 and one space: 8 + 14 + 20 + 1 = 43, where the message text starts.
  const auto head = [&](const std::string& function) { return id + " KESTRILO     " + padded30(function).substr(0, 20) + " "; };
  EXPECT_EQ(lines[0].substr(0, 43), head("GetSessionId"));  // the caller's case before the dispatch
  EXPECT_EQ(lines[0].substr(43, 20), "Entry : KESTRILO.DLL");
  EXPECT_EQ(lines[1].substr(0, 43), head("GetSessionId"));
  EXPECT_EQ(lines[1].substr(43, 32), "Init  : KESTRILO First time load");
  EXPECT_EQ(lines[2].substr(0, 43), head("getsessionid"));  // lower case after it
  EXPECT_EQ(lines[2].substr(43, 20), "Exit  : KESTRILO.DLL");
  for (const auto& l : lines) EXPECT_EQ(l.size(), 444u);
}

// Of the four values tried, 1 alone turns tracing on. Each value gets a thread without storage,
// because a thread keeps the storage it has; the fixture's own thread makes its first call after
// the variable is set to 1.
TEST_F(Entry, KestriloTrace1TracesEveryThreadFromItsFirstCall) {
  dir_.remove_ini();  // a first-day failure: 8009
  testing::DebugCapture capture;
  for (const char* value : {"0", "yes", ""}) {
    testing::EnvScope trace(kTraceVariable, std::string(value));
    HostThread thread;
    thread.run([] { Param("getsessionid", "").call(); });
    EXPECT_TRUE(capture.lines().empty()) << value;
  }
  testing::EnvScope trace(kTraceVariable, std::string("1"));
  Param p("getsessionid", "");
  call(p);
  EXPECT_EQ(p.rc(), 8009);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].substr(43, 20), "Entry : KESTRILO.DLL");
  EXPECT_EQ(lines[1].substr(43, 32), "Init  : KESTRILO First time load");
  EXPECT_EQ(lines[2].substr(43, 44), "Unable to open KAZWRK.INI - file status : 35");
  EXPECT_EQ(lines[3].substr(43, 50), "Exit  : READ-KAZWRK-INI Unable to open: KAZWRK.INI");
}

// The two files name different directories, so the stored text shows which one was read. Each
// block needs a new thread, since one that has read its configuration does not read it again. The
// 19 and 28 characters compared are paths of 18 and 27 plus a backslash.
TEST_F(Entry, KestriloWorkConfigNamesTheConfigurationFile) {
  const std::filesystem::path elsewhere = dir_.root() / "conf" / "app.ini";
  std::filesystem::create_directory(elsewhere.parent_path());
  std::ofstream(elsewhere, std::ios::binary) << "KAZWRK=/from/the/variable\n";
  dir_.write_ini_lines("KAZWRK=/from/the/current/directory\n");
  {
    testing::EnvScope path(config::kPathVariable, elsewhere.string());
    HostThread thread;
    thread.run([] {
      Param("getsessionid", "").call();
      const auto& d = thread_storage().directory.text;
      EXPECT_EQ(std::string(d.data(), 19), "/from/the/variable\\");
    });
  }
  {
    testing::EnvScope path(config::kPathVariable, std::string(""));  // empty: the current directory's file
    HostThread thread;
    thread.run([] {
      Param("getsessionid", "").call();
      const auto& d = thread_storage().directory.text;
      EXPECT_EQ(std::string(d.data(), 28), "/from/the/current/directory\\");
    });
  }
}

// A path of 301 characters does not fit the 256-byte name field, so the call fails before the file
// handler is asked: 0 opens, against 1 for the missing file. Both report status 35, and the
// message says KAZWRK.INI whatever path the variable holds.
TEST_F(Entry, AWorkConfigPathMissingOrTooLongForTheNameFieldEndsWith8009) {
  const struct {
    std::string path;
    std::size_t opens;  // of the line-sequential file
  } cases[] = {{(dir_.root() / "no-such.ini").string(), 1}, {"/" + std::string(300, 'x'), 0}};
  for (const auto& c : cases) {
    testing::EnvScope path(config::kPathVariable, c.path);
    testing::HandlerSpy spy;
    HostThread thread;
    Param p("getsessionid", "");
    thread.run([&] { p.call(); });
    EXPECT_EQ(p.rc(), 8009) << c.path.size();
    EXPECT_EQ(p.link_text({10, 44}), "Unable to open KAZWRK.INI - file status : 35");
    EXPECT_EQ(p.session(), std::string(36, ' '));  // no operation ran
    EXPECT_EQ(spy.count(platform::op::kOpenInput, platform::fcd::kLineSequential), c.opens);
  }
}

TEST_F(Entry, ASecondCallDoesNotReadTheConfigurationAgain) {
  testing::HandlerSpy spy;
  testing::DebugCapture capture;
  on_host([] { thread_storage().trace.trace_switch = 1; });
  Param p("getsessionid", "");
  call(p);
  EXPECT_EQ(spy.count(platform::op::kOpenInput, platform::fcd::kLineSequential), 1u);
  // If the second call read the file again, both the open count and the directory checked at the
  // end would change.
  dir_.write_ini_lines("KAZWRK=/elsewhere\n");
  capture.clear();
  call(p);
  EXPECT_EQ(spy.count(platform::op::kOpenInput, platform::fcd::kLineSequential), 1u);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);  // entry and exit, no init line
  EXPECT_EQ(lines[0].substr(43, 20), "Entry : KESTRILO.DLL");
  EXPECT_EQ(lines[1].substr(43, 20), "Exit  : KESTRILO.DLL");
  on_host([&] {
    const std::string d(thread_storage().directory.text.data(), dir_.data().string().size() + 1);
    EXPECT_EQ(d, dir_.data().string() + "\\");
  });
}

// The first-call flag turns to 'n' after a successful read and not before, so each failed call is
// followed by another try. The same thread can therefore recover once the file is written.
TEST_F(Entry, WithoutKazwrkIniEveryCallEndsWith8009UntilTheFileIsThere) {
  dir_.remove_ini();
  testing::DebugCapture capture;
  on_host([] { thread_storage().trace.trace_switch = 1; });
  for (int i = 0; i < 2; ++i) {
    Param p("GetSessionId", "");
    capture.clear();
    call(p);
    EXPECT_EQ(p.rc(), 8009);
    EXPECT_EQ(p.session(), std::string(36, ' '));  // no operation ran
    EXPECT_EQ(p.function(), padded30("GetSessionId"));  // the call ended before the lower-casing
    EXPECT_EQ(p.link_text({10, 44}), "Unable to open KAZWRK.INI - file status : 35");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 4u);  // entry, init, the message, the exit of the reader; no exit line
    EXPECT_EQ(lines[2].substr(43, 44), "Unable to open KAZWRK.INI - file status : 35");
    EXPECT_EQ(lines[3].substr(43, 200),
              "Exit  : READ-KAZWRK-INI Unable to open: KAZWRK.INI" + std::string(150, ' '));
    on_host([] { EXPECT_EQ(thread_storage().first_call_flag, 'y'); });
  }
  dir_.write_ini_lines("KAZWRK=" + dir_.data().string() + "\n");
  Param p("getsessionid", "");
  call(p);
  EXPECT_EQ(p.rc(), 0);
  EXPECT_NE(p.session(), std::string(36, ' '));
  on_host([] { EXPECT_EQ(thread_storage().first_call_flag, 'n'); });
}

// An unknown code prepares the storage and reads the configuration without running an operation.
// The state file's block is therefore still as prepared, while the configuration file's block has
// been opened and closed and must show closed again.
TEST_F(Entry, StorageStartsWithItsInitialValues) {
  Param p("unknown", "");
  call(p);
  on_host([] {
    const ThreadStorage& ts = thread_storage();
    namespace fcd = platform::fcd;
    EXPECT_TRUE(ts.prepared);
    // Each row holds a control block, the settings expected in it and the two buffers it must
    // point at. Buffers are compared by address, since equal contents would not prove that the
    // block uses this thread's storage.
    const struct {
      const platform::Fcd& f;
      std::uint8_t org, access, lock;
      std::uint16_t length;
      const void* record;
      const void* name;
    } blocks[] = {
        {ts.state.file.fcd(), fcd::kIndexed, 0x88, 0x84, 25123, ts.state.file.record_area().data(), ts.state.file.name_field().data()},
        {ts.ini.fcd, fcd::kLineSequential, 0x80, 0x00, 370, ts.ini.record.data(), ts.ini.name.data()},
    };
    for (const auto& b : blocks) {
      EXPECT_EQ(b.f.byte(fcd::kOrganisation), b.org);
      EXPECT_EQ(b.f.byte(fcd::kAccessMode), b.access);
      EXPECT_EQ(b.f.byte(fcd::kOpenMode), fcd::kClosed);
      EXPECT_EQ(b.f.be16(fcd::kNameAreaSize), 256);
      EXPECT_EQ(b.f.byte(fcd::kLockMode), b.lock);
      EXPECT_EQ(b.f.byte(fcd::kPreset33), 0x80);
      EXPECT_EQ(b.f.byte(fcd::kPreset89), 0x01);
      EXPECT_EQ(b.f.byte(fcd::kPreset94), 0x10);
      EXPECT_EQ(b.f.byte(fcd::kPreset101), 0x28);
      EXPECT_EQ(b.f.be16(fcd::kMaxRecordLength), b.length);
      EXPECT_EQ(b.f.be16(fcd::kMinRecordLength), b.length);
      EXPECT_EQ(b.f.record_area(), b.record);
      EXPECT_EQ(static_cast<const void*>(b.f.file_name()), b.name);
    }
    EXPECT_EQ(ts.state.file.fcd().key_block(), ts.state.file.key_block().data());
    EXPECT_EQ(bytes::get_be16(ts.state.file.key_block().data(), 0), 0);  // built by the state file's first open
    EXPECT_EQ(ts.ini.fcd.key_block(), nullptr);
    const auto all = [](const auto& a, char c) {
      for (auto v : a)
        if (v != static_cast<std::remove_cvref_t<decltype(v)>>(c)) return false;
      return true;
    };
    EXPECT_TRUE(all(ts.state.file.record_area(), ' '));
    EXPECT_TRUE(all(ts.state.file.name_field(), ' '));
    EXPECT_TRUE(all(ts.link_copy, ' '));
    EXPECT_TRUE(all(ts.current_session, ' '));
    EXPECT_EQ(ts.trace.trace_switch, 0);
    EXPECT_EQ(ts.param, nullptr);  // between calls
  });
}

// getlinkdata has to open the state file, even with an empty session id. The block's first two
// bytes are its length, high byte first: 0 before the open, the block's size after it.
TEST_F(Entry, TheStateFileBuildsItsKeyDefinitionBlockAtOpen) {
  Param p("getlinkdata", "");
  call(p);
  on_host([] {
    const auto& block = thread_storage().state.file.key_block();
    EXPECT_EQ(bytes::get_be16(block.data(), 0), block.size());
    EXPECT_EQ(platform::parse_key_definition_block(block.data()), state::state_file_keys());
  });
}

TEST_F(Entry, TerminationClosesOpenFilesOfTheCallingThread) {
  testing::HandlerSpy spy;
  Param p("unknown", "");
  call(p);
  on_host([] {
    ThreadStorage& ts = thread_storage();
    // The control block still holds the file name from the first call's read, so it can be opened
    // directly, outside a request, to give termination something to close.
    platform::file_handler(platform::op::kOpenInput, ts.ini.fcd);  // KAZWRK.INI, left open
    ASSERT_TRUE(ts.ini.fcd.is_open());
    EXPECT_EQ(run_termination(), 0);
    EXPECT_FALSE(ts.ini.fcd.is_open());
    EXPECT_EQ(run_termination(), 0);  // nothing open: nothing to close
  });
  EXPECT_EQ(spy.count(platform::op::kClose, platform::fcd::kLineSequential), 3u);  // two of the reader, one here
  EXPECT_EQ(spy.count(platform::op::kClose, platform::fcd::kIndexed), 0u);
}

// The check uses existing_thread_storage because thread_storage would create the storage itself
// and spoil the result.
TEST_F(Entry, TerminationOnAThreadThatNeverCalledCreatesNoStorage) {
  on_host([] {
    EXPECT_EQ(run_termination(), 0);
    EXPECT_EQ(existing_thread_storage(), nullptr);
  });
}

// The spy lives outside the inner block so that it still counts while the host thread ends. The
// thread's id is noted from inside it to filter the counts: 2 closes after the call, 3 once the
// block is left.
TEST(ThreadEnd, ReleasesTheStorageAndClosesFilesStillOpen) {
  testing::StateDir dir;
  testing::HandlerSpy spy;
  std::thread::id host_id;
  {
    HostThread host;
    host.run([&] {
      host_id = std::this_thread::get_id();
      Param p("unknown", "");
      p.call();
      platform::file_handler(platform::op::kOpenInput, thread_storage().ini.fcd);
      ASSERT_TRUE(thread_storage().ini.fcd.is_open());
    });
    EXPECT_EQ(spy.count(platform::op::kClose, platform::fcd::kLineSequential, host_id), 2u);
  }
  EXPECT_EQ(spy.count(platform::op::kClose, platform::fcd::kLineSequential, host_id), 3u);
}

// --- several host threads ----------------------------------------------------------------

TEST(Threads, EachThreadReadsTheConfigurationAtItsOwnFirstCall) {
  testing::StateDir dir;
  testing::HandlerSpy spy;
  HostThread a, b;
  std::thread::id ida, idb;
  std::string dir_a, dir_b;
  // Cuts trailing spaces. For a field of spaces alone, find_last_not_of gives npos, and npos + 1
  // wraps to 0, so the result is empty.
  const auto directory = [] {
    const auto& d = thread_storage().directory.text;
    std::string s(d.data(), d.size());
    return s.substr(0, s.find_last_not_of(' ') + 1);
  };
  dir.write_ini_lines("KAZWRK=/first\n");
  a.run([&] {
    ida = std::this_thread::get_id();
    Param("getsessionid", "").call();
  });
  dir.write_ini_lines("KAZWRK=/second\n");
  b.run([&] {
    idb = std::this_thread::get_id();
    Param("getsessionid", "").call();
  });
  // This call comes after the file was changed to /second and must still find /first; a directory
  // shared between threads, or read again, would show here.
  a.run([&] {
    Param("getsessionid", "").call();
    dir_a = directory();
  });
  b.run([&] {
    Param("getsessionid", "").call();
    dir_b = directory();
  });
  EXPECT_EQ(dir_a, "/first\\");
  EXPECT_EQ(dir_b, "/second\\");
  EXPECT_EQ(spy.count(platform::op::kOpenInput, platform::fcd::kLineSequential, ida), 1u);
  EXPECT_EQ(spy.count(platform::op::kOpenInput, platform::fcd::kLineSequential, idb), 1u);
}

TEST(Threads, TheTraceSwitchBelongsToOneThread) {
  testing::StateDir dir;
  testing::DebugCapture capture;
  HostThread traced, quiet;
  std::uint32_t traced_id = 0;
  traced.run([&] {
    traced_id = os::current_thread_id();
    thread_storage().trace.trace_switch = 1;
  });
  // The calls alternate, so a switch shared by both threads would add lines from the quiet one.
  // The traced thread alone gives 3 + 2 + 2 = 7.
  for (int i = 0; i < 3; ++i) {
    traced.run([] { Param("getsessionid", "").call(); });
    quiet.run([] { Param("getsessionid", "").call(); });
  }
  const auto lines = capture.lines();
  EXPECT_EQ(lines.size(), 3u + 2u + 2u);  // the first call adds the init line
  for (const auto& l : lines) EXPECT_EQ(l.substr(0, 8), bytes::digits(traced_id, 8));
}

TEST(Threads, ExternalItemsAreLinkedOnceUnderTheLock) {
  testing::StateDir dir;
  // Earlier tests in the same process may have linked the items already, so the state is put back
  // before the runs are counted.
  external::testing::reset();
  ASSERT_FALSE(external::linked());
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&start] {
      Param p("getsessionid", "");
      // Holds the threads until all eight have arrived, so that their calls compete for the
      // linking step. The record is built before the wait to keep the calls close together.
      start.arrive_and_wait();
      p.call();
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(external::linked());
  EXPECT_EQ(external::testing::link_runs(), 1u);
  // Two items given the same memory would leave this set smaller than the table.
  std::set<void*> distinct;
  for (std::size_t i = 0; i < external::kItems.size(); ++i) {
    void* a = external::addresses()[i];
    ASSERT_NE(a, nullptr) << external::kItems[i].name;
    EXPECT_EQ(a, runtime::ref_ext_data(external::kItems[i].name, external::kItems[i].size));
    distinct.insert(a);
  }
  EXPECT_EQ(distinct.size(), external::kItems.size());
  Param("getsessionid", "").call();
  EXPECT_EQ(external::testing::link_runs(), 1u);  // and never again
}

TEST(Threads, ConcurrentCallsEachGetTheirOwnIds) {
  testing::StateDir dir;
  constexpr int kThreads = 6, kCalls = 50;
  // The outer vector has its full size before a thread starts and is not resized, so each thread
  // can append to its own inner vector without a lock. The thread number is captured by value
  // because the loop goes on changing t.
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kCalls; ++i) {
        Param p("getsessionid", "");
        p.call();
        EXPECT_EQ(p.rc(), 0);
        ids[t].push_back(p.session());
      }
    });
  for (auto& t : threads) t.join();
  // 6 threads with 50 calls each must leave 300 different ids; an id handed out twice, within a
  // thread or across threads, makes the set smaller.
  std::set<std::string> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), std::size_t{kThreads * kCalls});
}

}  // namespace
}  // namespace kestrilo
