// The Windows host layer against the system itself (run under Wine in CI).
#include "platform/os/host_os.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "entry/thread_storage.h"
#include "platform/fcd/file_name.h"
#include "platform/os/file_io.h"
#include "platform/os/win32/deleted_names.h"
#include "platform/runtime/runtime.h"

namespace kestrilo::os {
namespace {

// Windows file names compare without regard to case, so both sides of a path check are folded
// first. The cast through unsigned char is needed because tolower is undefined for a negative
// char.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(Win32Guid, VersionFourIdentifiersInMemoryOrderAndNeverTwiceTheSame) {
  std::array<std::uint8_t, 16> a{}, b{};
  ASSERT_TRUE(create_guid(a.data()));
  ASSERT_TRUE(create_guid(b.data()));
  EXPECT_NE(a, b);
  // Data3 is stored little-endian: its version nibble is the top of byte 7.
  EXPECT_EQ(a[7] >> 4, 4);
  // The top two bits of byte 8 are the variant and must be binary 10: a byte of 0x9C, for example,
  // masks to 0x80.
  EXPECT_EQ(a[8] & 0xC0, 0x80);
}

TEST(Win32Guid, Ole32ComesFromTheSystemDirectory) {
  std::array<std::uint8_t, 16> id{};
  ASSERT_TRUE(create_guid(id.data()));
  // GetModuleHandleA finds only a module that is already loaded, so an identifier is made first.
  HMODULE ole32 = GetModuleHandleA("ole32.dll");
  ASSERT_NE(ole32, nullptr);
  char loaded[MAX_PATH] = {};
  char system[MAX_PATH] = {};
  ASSERT_GT(GetModuleFileNameA(ole32, loaded, MAX_PATH), 0u);
  ASSERT_GT(GetSystemDirectoryA(system, MAX_PATH), 0u);
  EXPECT_EQ(lower(loaded), lower(std::string(system) + "\\ole32.dll"));
}

TEST(Win32GlobalMemory, RealMoveableBlocksLockedAtTheirAddress) {
  const std::uint32_t handle = global_alloc(kGmemZeroInit | kGmemMoveable, 25000);
  ASSERT_NE(handle, 0u);
  const std::uint32_t address = global_lock(handle);
  ASSERT_NE(address, 0u);
  // Handles and addresses cross the host layer as 32-bit numbers. Widening through uintptr_t gives
  // the system calls below a pointer-sized value.
  HGLOBAL h = reinterpret_cast<HGLOBAL>(static_cast<std::uintptr_t>(handle));
  auto* p = static_cast<const std::uint8_t*>(address_pointer(address));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p), address);
  EXPECT_EQ(GlobalHandle(p), h);
  EXPECT_GE(GlobalSize(h), 25000u);
  // The lock count sits in the low bits of the flags: one global_lock on a fresh block has to
  // leave exactly 1.
  EXPECT_EQ(GlobalFlags(h) & GMEM_LOCKCOUNT, 1u);
  std::size_t nonzero = 0;
  for (std::size_t i = 0; i < 25000; ++i) nonzero += p[i] != 0;
  EXPECT_EQ(nonzero, 0u);
  // No unlock comes before this, so global_free has to succeed on a block that is still locked
  // once.
  EXPECT_TRUE(global_free(handle));
}

TEST(Win32GlobalMemory, ZeroIsNoBlock) {
  EXPECT_FALSE(global_free(0));
  EXPECT_EQ(global_lock(0), 0u);
}

// Two pages: the first readable, the second not.
class GuardedPages : public ::testing::Test {
 protected:
  void SetUp() override {
    SYSTEM_INFO si{};
    GetSystemInfo(&si);
    page_ = si.dwPageSize;
    base_ = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, 2 * page_, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(base_, nullptr);
    // Since 7 is odd, the byte pattern repeats only every 256 bytes, so a read from a slightly
    // wrong offset shows up. Index 37 gives 259, stored as 3.
    for (std::size_t i = 0; i < page_; ++i) base_[i] = static_cast<std::uint8_t>(i * 7);
    DWORD old = 0;
    ASSERT_TRUE(VirtualProtect(base_ + page_, page_, PAGE_NOACCESS, &old));
  }
  void TearDown() override {
    // The base is null when the allocation failed or when a test has already released the pages.
    // MEM_RELEASE demands a size of 0 and frees both pages together.
    if (base_ != nullptr) VirtualFree(base_, 0, MEM_RELEASE);
  }
  std::uintptr_t at(std::size_t offset) const { return reinterpret_cast<std::uintptr_t>(base_) + offset; }

  std::size_t page_ = 0;
  std::uint8_t* base_ = nullptr;
};

TEST_F(GuardedPages, ReadsAReadableRange) {
  std::array<std::uint8_t, 64> out{};
  // The range ends on the last readable byte, so touching even one byte more would run into the
  // protected page.
  ASSERT_TRUE(read_own_memory(at(page_ - 64), out.data(), out.size()));
  EXPECT_EQ(std::memcmp(out.data(), base_ + page_ - 64, out.size()), 0);
}

TEST_F(GuardedPages, ReportsRangesThatReachUnreadableMemory) {
  std::array<std::uint8_t, 64> out{};
  const struct {
    std::uintptr_t address;
    std::size_t length;
  } cases[] = {
      {at(page_ - 32), 64},                 // runs into the protected page
      {at(page_), 1},                       // starts in it
      {0, 16},                              // null
      {~std::uintptr_t{0} - 8, 16},         // wraps around the address space
  };
  // The first case has 32 readable bytes and then 32 protected ones, so a partly readable range
  // must fail as a whole. In the last, adding 16 to the start wraps round to 7, which a plain
  // end-of-range comparison would take for a low address.
  for (const auto& c : cases) EXPECT_FALSE(read_own_memory(c.address, out.data(), c.length)) << c.address;
}

TEST_F(GuardedPages, ReportsReleasedMemory) {
  std::array<std::uint8_t, 16> out{};
  const std::uintptr_t gone = at(0);
  VirtualFree(base_, 0, MEM_RELEASE);
  // Cleared so that TearDown does not release the same pages a second time; the address was saved
  // beforehand for the read.
  base_ = nullptr;
  EXPECT_FALSE(read_own_memory(gone, out.data(), out.size()));
}

TEST(Win32Threads, TheSystemThreadIdOfEachThread) {
  EXPECT_EQ(current_thread_id(), GetCurrentThreadId());
  std::uint32_t other = 0, other_system = 0;
  std::thread([&] {
    other = current_thread_id();
    other_system = GetCurrentThreadId();
  }).join();
  EXPECT_EQ(other, other_system);
  // The calling thread is still running, so its id cannot have been reused for the thread that
  // ended.
  EXPECT_NE(other, current_thread_id());
}

namespace value_test {
// The release callback takes nothing but the value, so what it saw is left in globals for the test
// to read after the join.
std::atomic<void*> released_value{nullptr};
std::atomic<DWORD> released_on{0};
void record(void* value) {
  released_value = value;
  released_on = GetCurrentThreadId();
}
}  // namespace value_test

TEST(Win32ThreadValue, ReleasedOnItsOwnThreadWhenTheThreadEnds) {
  int marker = 0;
  void* const before = thread_value();
  DWORD setter = 0;
  void* seen = nullptr;
  std::thread([&] {
    setter = GetCurrentThreadId();
    // The marker is on the test's stack; the join keeps it alive until the thread, and the release
    // at its end, are done.
    set_thread_value(&marker, value_test::record);
    seen = thread_value();
  }).join();
  EXPECT_EQ(seen, &marker);
  EXPECT_EQ(value_test::released_value.load(), &marker);
  EXPECT_EQ(value_test::released_on.load(), setter);
  EXPECT_EQ(thread_value(), before);  // another thread's value is its own
  // A thread that never set a value releases nothing.
  value_test::released_value = nullptr;
  std::thread([] {}).join();
  EXPECT_EQ(value_test::released_value.load(), nullptr);
  // Put the library's own release back for the threads of later tests.
  std::thread([] { kestrilo::thread_storage(); }).join();
}

class Win32Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart, and the spaces in the name give the
    // quoted-directory test a directory that needs its quotes.
    dir_ = std::filesystem::temp_directory_path() / ("kestrilo host os " + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload does not throw, so a failed cleanup cannot turn into a test failure.
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path touch(const std::string& name) const {
    std::filesystem::path p = dir_ / name;
    // The temporary stream closes at the end of this statement, so no handle of the test is left
    // open to hinder a later delete.
    std::ofstream(p) << "x";
    return p;
  }
  std::filesystem::path dir_;
};

TEST_F(Win32Files, DeletesAFileAndReportsTheSystemErrorOtherwise) {
  const std::filesystem::path p = touch("gone.dat");
  EXPECT_EQ(delete_file(p.string().c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(p));
  EXPECT_EQ(delete_file(p.string().c_str()), ERROR_FILE_NOT_FOUND);
  // A missing directory has its own system error, distinct from the missing file above.
  EXPECT_EQ(delete_file((dir_ / "no such dir" / "x").string().c_str()), ERROR_PATH_NOT_FOUND);
}

TEST_F(Win32Files, TheRuntimeDeletesByANameFieldWithAQuotedDirectory) {
  // The work configuration quotes a directory holding a space, and the name
  // field carries the quotes and backslashes as the configuration built it.
  const std::filesystem::path p = touch("KESTRILO.DAT");
  // For a directory C:\\T this builds "C:\\T\\"KESTRILO.DAT: the closing quote comes after the
  // last backslash and before the file name.
  std::string field = "\"" + dir_.string() + "\\\"KESTRILO.DAT";
  // A longer name would be cut by the resize below, and the test would then ask for another file.
  ASSERT_LT(field.size(), 256u);
  field.resize(256, ' ');
  EXPECT_EQ(platform::host_path(field.data(), field.size()), p.string());
  // Only the pointer is passed, without a length, so the field must have its full 256 bytes,
  // blanks included.
  EXPECT_EQ(runtime::delete_file(field.data()), 0);
  EXPECT_FALSE(std::filesystem::exists(p));
}

// The names in the directory, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(Win32Files, ADeletedFileThatIsStillOpenFreesItsNameAtOnce) {
  const std::filesystem::path p = dir_ / "KESTRILO.DAT";
  std::ofstream(p, std::ios::binary) << "old";
  File held;
  ASSERT_EQ(File::open(p.string().c_str(), OpenMode::kReadWrite, held), IoResult::kOk);
  ASSERT_EQ(delete_file(p.string().c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(p));
  // A new file of that name, while the old one is still open and readable.
  File fresh;
  bool created = false;
  ASSERT_EQ(File::open(p.string().c_str(), OpenMode::kReadWriteCreate, fresh, &created), IoResult::kOk);
  EXPECT_TRUE(created);
  char bytes[3] = {};
  ASSERT_EQ(held.read_at(0, bytes, 3), IoResult::kOk);
  EXPECT_EQ(std::string(bytes, 3), "old");
  fresh.close();
  held.close();
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"KESTRILO.DAT"}) << "the old file went with its last open";
}

TEST_F(Win32Files, AReadOnlyFileIsRefusedAndKeepsItsName) {
  const std::filesystem::path p = touch("KESTRILO.IDX");
  ASSERT_TRUE(SetFileAttributesA(p.string().c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(delete_file(p.string().c_str()), ERROR_ACCESS_DENIED);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"KESTRILO.IDX"});
  SetFileAttributesA(p.string().c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(Win32Files, ADeleteRemovesWhatADeleterThatDiedLeftAndNoOtherFile) {
  // A deleter that died between its rename and its delete left files under
  // deleted names; files of the user's that only look alike stay.
  const std::string pair = (dir_ / "KESTRILO.DAT").string();
  struct Case {
    std::string name;
    bool left_by_a_deleter;
  };
  const Case cases[] = {
      {std::filesystem::path(win32::deleted_name_for(pair, 1234, 7)).filename().string(), true},
      {std::filesystem::path(win32::deleted_name_for((dir_ / "KESTRILO.IDX").string(), 0xFFFFFFFFu, 1))
           .filename()
           .string(),
       true},
      {".KESTRILO.DAT.00000ABC00000001.kestrilo-deleted", true},
      {"KESTRILO.DAT.0000000100000002.kestrilo-deleted", false},        // no leading dot
      {".KESTRILO.DAT.000000010000002.kestrilo-deleted", false},        // 15 digits
      {".KESTRILO.DAT.00000001000000g2.kestrilo-deleted", false},       // not a hex digit
      {".KESTRILO.DAT.00000001000000a2.kestrilo-deleted", false},       // lower case
      {".KESTRILO.DAT0000000100000002.kestrilo-deleted", false},        // no dot before the digits
      {".notes.kestrilo-deleted", false},
      {".KESTRILO.DAT.0000000100000002.kestrilo-deleted.txt", false},
      {"KESTRILO.IDX", false},
  };
  std::vector<std::string> kept;
  for (const Case& c : cases) {
    EXPECT_EQ(win32::is_deleted_name(c.name), c.left_by_a_deleter) << c.name;
    touch(c.name);
    if (!c.left_by_a_deleter) kept.push_back(c.name);
  }
  std::sort(kept.begin(), kept.end());
  touch("KESTRILO.DAT");
  ASSERT_EQ(delete_file(pair.c_str()), 0);
  EXPECT_EQ(names_in(dir_), kept);
}

TEST(Win32Debugger, NoBreakWithoutADebugger) {
  // Fatal on purpose: with a debugger attached the next call could stop the process in it.
  ASSERT_FALSE(IsDebuggerPresent());
  EXPECT_EQ(debug_break(), 0);  // and the process is still here
}

TEST(Win32Clock, LocalTimeLiesBetweenTwoSystemReadings) {
  auto tuple_of = [](const SYSTEMTIME& t) {
    // Tuples compare from the year downwards, so the order holds across a minute or midnight.
    // Milliseconds are cut to hundredths to match the reading, 987 becoming 98; otherwise the two
    // scales could not be compared.
    return std::make_tuple(t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds / 10);
  };
  SYSTEMTIME before{}, after{};
  GetLocalTime(&before);
  const LocalTime now = local_time();
  GetLocalTime(&after);
  const auto reading = std::make_tuple(now.year, now.month, now.day, now.hour, now.minute, now.second, now.hundredths);
  // Equality is allowed because all three readings may fall in the same hundredth.
  EXPECT_LE(tuple_of(before), reading);
  EXPECT_LE(reading, tuple_of(after));
  EXPECT_LT(now.hundredths, 100);
}

TEST(Win32HostPath, BackslashesStayAndQuotesGo) {
  const struct {
    std::string field;
    std::string path;
  } cases[] = {
      {"KESTRILO.DAT", "KESTRILO.DAT"},
      {"C:\\DATA\\KESTRILO.DAT", "C:\\DATA\\KESTRILO.DAT"},
      {"\"C:\\State Data\\\"KESTRILO.DAT", "C:\\State Data\\KESTRILO.DAT"},
      {"\\\\server\\share\\KESTRILO.IDX", "\\\\server\\share\\KESTRILO.IDX"},
      {"C:/data/\\KESTRILO.DAT", "C:/data/\\KESTRILO.DAT"},
      {"\"sp ace\"\\\"KESTRILO.DAT", "sp ace\"\\KESTRILO.DAT"},
  };
  for (const auto& c : cases) {
    std::string field = c.field;
    field.resize(256, ' ');
    EXPECT_EQ(platform::host_path(field.data(), field.size()), c.path) << c.field;
  }
}

}  // namespace
}  // namespace kestrilo::os
