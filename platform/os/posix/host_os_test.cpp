/*
 * Checks the POSIX host layer against the real kernel: random ids, global memory, guarded reads of
 * the process's own memory, thread ids, debug output, file deletion, the debug break and the
 * clock. Memory tests take a handle from global_alloc, turn it into a 32-bit address with
 * global_lock and then into a pointer, and end with global_free. The read tests build on those
 * blocks and on pages made unreadable with mprotect. Slots and their per-thread caches last for
 * the whole process, so a test has to hand back its blocks readable. Debug output is steered by an
 * environment variable, which its fixture saves and restores.
 */
#include "platform/os/host_os.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kestrilo::os {
namespace {

// --- identifiers -----------------------------------------------------------------

TEST(Guid, Version4InTheWindowsLayoutAndNeverRepeated) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::uint8_t g[16];
    ASSERT_TRUE(create_guid(g));
    EXPECT_EQ(g[7] & 0xF0, 0x40) << "version nibble: high nibble of the little-endian Data3";
    EXPECT_EQ(g[8] & 0xC0, 0x80) << "variant bits: first byte of Data4";
    // The explicit length of 16 keeps zero bytes inside the id; a plain C string would end at the
    // first one and make different ids look equal. emplace reports false for a repeat.
    EXPECT_TRUE(seen.emplace(reinterpret_cast<char*>(g), 16).second);
  }
}

// The OR collects bits that were ever 1, the AND keeps bits that were 1 in every draw. A bit that
// took both values is 1 in the OR and 0 in the AND, so their XOR marks it.
TEST(Guid, RandomBitsAreNotConstant) {
  // Every byte position outside the fixed bits takes more than one value.
  std::uint8_t seen_or[16] = {}, seen_and[16];
  // All ones is the neutral start for the AND, as zero is for the OR.
  std::memset(seen_and, 0xFF, 16);
  for (int i = 0; i < 64; ++i) {
    std::uint8_t g[16];
    ASSERT_TRUE(create_guid(g));
    for (int b = 0; b < 16; ++b) {
      seen_or[b] |= g[b];
      seen_and[b] &= g[b];
    }
  }
  for (int b = 0; b < 16; ++b) {
    // Version and variant bits never change, so they are counted as passed. For byte 7 the OR ends
    // at 0x4F and the AND at 0x40; the XOR gives 0x0F, and 0xF0 fills it up to 0xFF.
    const std::uint8_t fixed = b == 7 ? 0xF0 : b == 8 ? 0xC0 : 0x00;
    EXPECT_EQ(static_cast<std::uint8_t>((seen_or[b] ^ seen_and[b]) | fixed), 0xFF) << "byte " << b;
  }
}

// --- global memory -------------------------------------------------------------------

TEST(GlobalMemory, BlocksLieBelow4GiBAndAreZeroFilled) {
  // Blocks stay held until the end, so a repeated address would mean two live owners. A refill
  // brings at most 32 slots, so 64 blocks cannot come from a single one.
  std::vector<std::uint32_t> handles;
  std::set<std::uint32_t> addresses;
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t h = global_alloc(kGmemMoveable | kGmemZeroInit, 25000);
    ASSERT_NE(h, 0u);
    const std::uint32_t a = global_lock(h);
    ASSERT_NE(a, 0u);
    auto* p = static_cast<std::uint8_t*>(address_pointer(a));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p), a);
    for (std::size_t k = 0; k < 25000; ++k) ASSERT_EQ(p[k], 0) << k;
    // The pattern also dirties the slot, so a later owner sees zeros only if the allocation clears
    // it.
    std::memset(p, 0x5A, 25000);  // the whole block is writable
    EXPECT_TRUE(addresses.insert(a).second);
    handles.push_back(h);
  }
  EXPECT_EQ(std::set<std::uint32_t>(handles.begin(), handles.end()).size(), handles.size());
  // These 64 releases bring the thread's cache to its limit of 64 at least once, which sends 32
  // slots back to the shared list.
  for (std::uint32_t h : handles) EXPECT_TRUE(global_free(h));
}

TEST(GlobalMemory, HandleTable) {
  const std::uint32_t h = global_alloc(kGmemZeroInit, 100);
  ASSERT_NE(h, 0u);
  const std::uint32_t a = global_lock(h);
  EXPECT_EQ(global_lock(h), a);  // the same block each time
  EXPECT_TRUE(global_free(h));
  // The first release moved the slot's generation on, so the compare-and-exchange no longer finds
  // the state this handle stands for.
  EXPECT_FALSE(global_free(h));  // already released
  EXPECT_EQ(global_lock(h), 0u);
  // Handle 0 has its top bit clear like a mapping's handle, and is turned away before any table
  // lookup.
  EXPECT_FALSE(global_free(0));
  EXPECT_EQ(global_lock(0), 0u);
  const std::uint32_t h2 = global_alloc(kGmemZeroInit, 0);  // a zero-size block still has an address
  ASSERT_NE(h2, 0u);
  // The cache hands out the slot released last, so the slot number repeats and only the generation
  // differs: slot 5 at generation 0 is 0x80000005, and after one release 0x80010005.
  EXPECT_NE(h2, h);  // handles are not reused
  EXPECT_NE(global_lock(h2), 0u);
  EXPECT_TRUE(global_free(h2));
}

TEST(GlobalMemory, ConcurrentAllocationsGetDistinctBlocks) {
  constexpr int kThreads = 6, kEach = 50;
  // Sized before the threads start: each thread appends only to its own inner vector, and the
  // outer one never moves, so no lock is needed.
  std::vector<std::vector<std::uint32_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&got, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(global_alloc(kGmemZeroInit, 4096));
    });
  // Joining comes before the results are read. A thread's unused cached slots go back to the
  // shared list as it ends, while the blocks it allocated stay live for this thread to release.
  for (auto& t : threads) t.join();
  std::set<std::uint32_t> handles, addresses;
  for (const auto& v : got)
    for (std::uint32_t h : v) {
      ASSERT_NE(h, 0u);
      handles.insert(h);
      addresses.insert(global_lock(h));
    }
  EXPECT_EQ(handles.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(addresses.size(), std::size_t{kThreads * kEach});
  for (std::uint32_t h : handles) EXPECT_TRUE(global_free(h));
}

TEST(GlobalMemory, AReleasedHandleNamesNoBlockEvenWhenItsMemoryServesAgain) {
  const std::uint32_t first = global_alloc(kGmemZeroInit, 25000);
  ASSERT_NE(first, 0u);
  const std::uint32_t address = global_lock(first);
  std::memset(address_pointer(address), 0x77, 25000);
  ASSERT_TRUE(global_free(first));
  // The thread's next block of that size takes the memory just released.
  const std::uint32_t second = global_alloc(kGmemZeroInit, 25000);
  ASSERT_NE(second, 0u);
  EXPECT_NE(second, first);
  EXPECT_EQ(global_lock(second), address);
  const auto* p = static_cast<const std::uint8_t*>(address_pointer(address));
  for (std::size_t k = 0; k < 25000; ++k) ASSERT_EQ(p[k], 0) << k;  // zero-filled again
  // The slot is live again, but one generation further: its state word is 2 * (g + 1) + 1, while
  // the old handle asks for 2 * g + 1.
  EXPECT_EQ(global_lock(first), 0u);
  EXPECT_FALSE(global_free(first));  // a double release frees nothing of the new owner's
  EXPECT_EQ(global_lock(second), address);
  EXPECT_TRUE(global_free(second));
}

TEST(GlobalMemory, BlocksOfEverySizeBelow4GiB) {
  // 32768 is the largest size served by a slot and 32769 the first to get its own mapping; with
  // 4096-byte pages that one takes 36864 bytes, and 70000 takes 73728.
  for (std::uint32_t size : {1u, 4096u, 32768u, 32769u, 70000u, 1u << 20}) {
    SCOPED_TRACE(size);
    const std::uint32_t h = global_alloc(kGmemZeroInit, size);
    ASSERT_NE(h, 0u);
    const std::uint32_t a = global_lock(h);
    ASSERT_NE(a, 0u);
    auto* p = static_cast<std::uint8_t*>(address_pointer(a));
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[size - 1], 0);
    std::memset(p, 0xA5, size);
    std::vector<std::uint8_t> back(size);
    // A read of exactly the block's size must pass the bounds check of either kind of block.
    EXPECT_TRUE(read_own_memory(a, back.data(), size));
    EXPECT_EQ(back.front(), 0xA5);
    EXPECT_EQ(back.back(), 0xA5);
    EXPECT_TRUE(global_free(h));
    // For the two kinds this fails differently: a slot's generation has moved on, a mapping's
    // handle has left the table.
    EXPECT_FALSE(global_free(h));
  }
}

TEST(GlobalMemory, ThreadsAllocatingAndReleasingNeverShareALiveBlock) {
  constexpr int kThreads = 8, kRounds = 3000;
  std::atomic<int> clashes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&clashes, t] {
      std::vector<std::uint32_t> mine;
      for (int i = 0; i < kRounds; ++i) {
        const std::uint32_t h = global_alloc(kGmemZeroInit, 25000);
        // A failed allocation counts as a clash too, and skipping the rest keeps handle 0 out of
        // the list that is locked and released later.
        if (h == 0) {
          ++clashes;
          continue;
        }
        auto* p = static_cast<std::uint8_t*>(address_pointer(global_lock(h)));
        if (p[0] != 0 || p[24999] != 0) ++clashes;  // another owner's bytes
        // t + 1 is never 0, so a marked block differs from a cleared one, and each thread's mark
        // is its own. The first and last bytes stand for the whole block.
        p[0] = p[24999] = static_cast<std::uint8_t>(t + 1);
        mine.push_back(h);
        // Hold a few, release the oldest: blocks move between the threads' caches.
        if (mine.size() > 40) {
          auto* q = static_cast<std::uint8_t*>(address_pointer(global_lock(mine.front())));
          if (q[0] != t + 1 || q[24999] != t + 1) ++clashes;
          if (!global_free(mine.front())) ++clashes;
          mine.erase(mine.begin());
        }
      }
      // With two full refills a thread owns 64 slots: 40 in this list and 24 in its cache.
      // Releasing all 40 brings the cache to 64 and spills 32; the rest return when the thread
      // ends.
      for (std::uint32_t h : mine)
        if (!global_free(h)) ++clashes;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(clashes.load(), 0);
}

// --- own memory -----------------------------------------------------------------------

TEST(OwnMemory, ReadsMappedMemoryAndReportsAFault) {
  const long page = sysconf(_SC_PAGESIZE);
  auto* region = static_cast<std::uint8_t*>(
      mmap(nullptr, static_cast<std::size_t>(2 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(region, MAP_FAILED);
  // Neighbouring bytes differ by 7 modulo 256, so a copy shifted by a few bytes would not compare
  // equal.
  for (long i = 0; i < page; ++i) region[i] = static_cast<std::uint8_t>(i * 7);
  // The second page becomes a guard: the kernel reports EFAULT there, where a plain copy would
  // raise a signal.
  ASSERT_EQ(mprotect(region + page, static_cast<std::size_t>(page), PROT_NONE), 0);
  const auto base = reinterpret_cast<std::uintptr_t>(region);

  std::vector<std::uint8_t> out(static_cast<std::size_t>(page));
  ASSERT_TRUE(read_own_memory(base, out.data(), out.size()));
  EXPECT_EQ(std::memcmp(out.data(), region, out.size()), 0);
  EXPECT_FALSE(read_own_memory(base + static_cast<std::uintptr_t>(page) - 10, out.data(), 20));  // runs into the guard page
  EXPECT_FALSE(read_own_memory(base + static_cast<std::uintptr_t>(page), out.data(), 1));
  // Address 0 is refused before the kernel is asked.
  EXPECT_FALSE(read_own_memory(0, out.data(), 16));
  // The end comes out as 11, below the start, which is how the overflow is noticed.
  EXPECT_FALSE(read_own_memory(~std::uintptr_t{0} - 4, out.data(), 16));  // wraps around
  // A zero length succeeds before the address is looked at.
  EXPECT_TRUE(read_own_memory(base, out.data(), 0));
  munmap(region, static_cast<std::size_t>(2 * page));
}

// Several ranges go in one read: the answer is how many, from the first,
// were read whole, whether the next one fails the block checks or faults
// in the kernel, and the bytes of those read are the memory's.
TEST(OwnMemory, SeveralRangesReadTogetherTellHowManyFromTheFirstWereReadWhole) {
  const long page = sysconf(_SC_PAGESIZE);
  const auto pages = static_cast<std::size_t>(2 * page);
  auto* region = static_cast<std::uint8_t*>(mmap(nullptr, pages, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(region, MAP_FAILED);
  for (long i = 0; i < page; ++i) region[i] = static_cast<std::uint8_t>(i * 7 + 1);
  ASSERT_EQ(mprotect(region + page, static_cast<std::size_t>(page), PROT_NONE), 0);
  const auto base = reinterpret_cast<std::uintptr_t>(region);
  const std::uint32_t h = global_alloc(kGmemZeroInit, 100);
  ASSERT_NE(h, 0u);
  const auto own = reinterpret_cast<std::uintptr_t>(address_pointer(global_lock(h)));
  const std::uintptr_t fault = base + static_cast<std::uintptr_t>(page) - 10;  // runs into the guard page

  struct Range {
    std::uintptr_t address;
    std::size_t len;
  };
  // `whole` is the number of leading ranges expected to be read completely; a good range after a
  // bad one does not count.
  struct Case {
    std::vector<Range> ranges;
    std::size_t whole;
  };
  // Ranges fail at two stages. For {base, 100}, {0, 16}, {base, 10} the check stops at the second,
  // so only 100 bytes are requested and the answer is 1. {fault, 20} passes the checks and the
  // kernel falls short, so the count is worked out from the bytes copied. Zero-length ranges count
  // as read but are not sent to the kernel.
  const std::vector<Case> cases = {
      {{{base, 100}, {base + 200, 300}}, 2},
      {{{base, 100}, {fault, 20}}, 1},
      {{{fault, 20}, {base, 100}}, 0},
      {{{base, 100}, {0, 16}, {base, 10}}, 1},
      {{{base, 0}, {0, 0}, {base + 5, 50}}, 3},
      {{{base, 100}, {own, 101}}, 1},  // past the end of an own block
      {{{own, 100}, {base, 100}}, 2},
      {{{base, 10}, {~std::uintptr_t{0} - 4, 16}}, 1},  // wraps around
      {{}, 0},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const auto& ranges = cases[c].ranges;
    std::vector<std::vector<std::uint8_t>> outs;
    std::vector<OwnMemoryRead> reads;
    // The filler makes a range that was counted but never copied fail the comparison.
    for (const Range& r : ranges) outs.emplace_back(r.len, 0xEE);
    for (std::size_t i = 0; i < ranges.size(); ++i) reads.push_back({ranges[i].address, outs[i].data(), ranges[i].len});
    EXPECT_EQ(read_own_memory(reads.data(), reads.size()), cases[c].whole) << "case " << c;
    // Only counted ranges are compared: the others include addresses that this thread could not
    // read without a fault.
    for (std::size_t i = 0; i < cases[c].whole; ++i) {
      const auto* from = reinterpret_cast<const std::uint8_t*>(ranges[i].address);
      EXPECT_TRUE(std::equal(outs[i].begin(), outs[i].end(), from)) << "case " << c << ", range " << i;
    }
  }
  EXPECT_TRUE(global_free(h));
  munmap(region, pages);
}

// A block of the library's own is read only within its bytes: past its end
// the slot holds what an earlier owner wrote, and a released slot its last
// owner's bytes.
TEST(OwnMemory, AnOwnBlockIsReadOnlyWithinItsBytes) {
  const std::uint32_t earlier = global_alloc(kGmemZeroInit, 25000);
  ASSERT_NE(earlier, 0u);
  const std::uint32_t slot_address = global_lock(earlier);
  std::memset(address_pointer(slot_address), 'S', 25000);
  ASSERT_TRUE(global_free(earlier));
  std::vector<std::uint8_t> out(25000);
  EXPECT_FALSE(read_own_memory(slot_address, out.data(), 1)) << "a released block";

  const std::uint32_t h = global_alloc(kGmemZeroInit, 100);
  ASSERT_NE(h, 0u);
  const std::uint32_t a = global_lock(h);
  // The cases below depend on this reuse: the allocation clears only the 100 bytes asked for, so
  // the 'S' bytes remain from offset 100 on.
  ASSERT_EQ(a, slot_address) << "the same slot serves again";
  struct Case {
    std::uint32_t offset;
    std::size_t len;
    bool readable;
  };
  // The length is held against what is left after the offset: 50 + 50 fits since 100 - 50 = 50, 51
  // does not. At offset 100 nothing is left, so even one byte is refused.
  for (const Case& c : {Case{0, 100, true}, Case{50, 50, true}, Case{0, 101, false}, Case{50, 51, false},
                        Case{0, 25000, false}, Case{100, 1, false}, Case{200, 10, false}}) {
    // Refilled for each case, so a zero found afterwards came from the read and not from an
    // earlier one.
    out.assign(out.size(), 0xEE);
    EXPECT_EQ(read_own_memory(a + c.offset, out.data(), c.len), c.readable) << c.offset << " + " << c.len;
    if (c.readable) {
      EXPECT_EQ(out[0], 0) << "the new block is zero-filled";
    }
  }
  EXPECT_TRUE(global_free(h));
}

// Blocks larger than a slot are mappings of their own, which may lie side
// by side: a read past one block's end is refused as well.
TEST(OwnMemory, ALargeBlockIsReadOnlyWithinItsBytes) {
  // Above the 32768 bytes of a slot. With 4096-byte pages the mapping is 40960 bytes long, and its
  // last 960 belong to no block.
  constexpr std::uint32_t kLarge = 40000;
  const std::uint32_t first = global_alloc(kGmemZeroInit, kLarge);
  const std::uint32_t second = global_alloc(kGmemZeroInit, kLarge);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  const std::uint32_t a = global_lock(first);
  std::vector<std::uint8_t> out(kLarge);
  EXPECT_TRUE(read_own_memory(a, out.data(), kLarge));
  EXPECT_TRUE(read_own_memory(a + kLarge - 100, out.data(), 100));
  EXPECT_FALSE(read_own_memory(a + kLarge - 100, out.data(), 101));
  EXPECT_FALSE(read_own_memory(a + kLarge, out.data(), 1)) << "the rest of its last page";
  EXPECT_TRUE(global_free(first));
  EXPECT_TRUE(global_free(second));
}

// A page of a live block that its owner made unreadable is reported, never
// met as a fault.
TEST(OwnMemory, AnOwnBlockWithAnUnreadablePageIsReportedNotAFault) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Pages of 4096 bytes put the third page's end at 12288, inside the block; pages of 16384 would
  // put it at 49152.
  if (3 * page > 25000) GTEST_SKIP() << "pages too large for a third one inside a block";
  const std::uint32_t h = global_alloc(kGmemZeroInit, 25000);
  ASSERT_NE(h, 0u);
  const std::uint32_t a = global_lock(h);
  // mprotect needs a page-aligned start. Slots lie at multiples of 32 KiB from the start of their
  // chunk's mapping.
  ASSERT_EQ(a % page, 0u) << "blocks start on a page";
  auto* third_page = static_cast<std::uint8_t*>(address_pointer(a)) + 2 * page;
  ASSERT_EQ(mprotect(third_page, page, PROT_NONE), 0);
  std::vector<std::uint8_t> out(25000);
  // The range lies within the live block, so the bounds check lets it through and the kernel's
  // copy has to report the page.
  EXPECT_FALSE(read_own_memory(a, out.data(), 25000));
  EXPECT_FALSE(read_own_memory(a + static_cast<std::uint32_t>(2 * page), out.data(), 1));
  EXPECT_TRUE(read_own_memory(a, out.data(), 2 * page));
  // Access must come back before the release: the slot stays mapped, and its next owner's
  // allocation would fault while clearing it.
  ASSERT_EQ(mprotect(third_page, page, PROT_READ | PROT_WRITE), 0);
  EXPECT_TRUE(read_own_memory(a, out.data(), 25000));
  EXPECT_TRUE(global_free(h));
}

// --- thread id ---------------------------------------------------------------------------

TEST(ThreadId, IsTheKernelThreadId) {
  EXPECT_EQ(current_thread_id(), static_cast<std::uint32_t>(syscall(SYS_gettid)));
  std::uint32_t other = 0, other_kernel = 0;
  // Joined within the same statement, so the captured locals outlive the thread and are complete
  // when compared.
  std::thread([&] {
    other = current_thread_id();
    other_kernel = static_cast<std::uint32_t>(syscall(SYS_gettid));
  }).join();
  EXPECT_EQ(other, other_kernel);
  EXPECT_NE(other, current_thread_id());
}

// --- debug output ----------------------------------------------------------------------------

class DebugOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("KESTRILO_DEBUG_OUTPUT");
    had_ = old != nullptr;
    // Copied, since the pointer from getenv may not survive the setenv calls of a test. had_ tells
    // an unset variable from one set to nothing.
    if (had_) old_ = old;
    dir_ = std::filesystem::temp_directory_path() / ("kestrilo-dbg-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    file_ = dir_ / "out.txt";
  }
  void TearDown() override {
    if (had_) setenv("KESTRILO_DEBUG_OUTPUT", old_.c_str(), 1); else unsetenv("KESTRILO_DEBUG_OUTPUT");
    std::filesystem::remove_all(dir_);
  }
  std::string contents() const {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path dir_, file_;
  bool had_ = false;
  std::string old_;
};

TEST_F(DebugOutput, AppendsEachStringAndANewlineToAnOwnerOnlyFile) {
  setenv("KESTRILO_DEBUG_OUTPUT", file_.c_str(), 1);
  EXPECT_EQ(output_debug_string("first line"), 0);
  // The text is taken as a C string, so what follows the embedded zero is not written.
  const char with_zero[] = "second\0not sent";
  EXPECT_EQ(output_debug_string(with_zero), 0);
  EXPECT_EQ(contents(), "first line\nsecond\n");
  struct stat st {};
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  // The mask drops the file type bits. 0600 is the mode given at creation, and the umask can only
  // take bits away from it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DebugOutput, DroppedWhenNoFileIsNamed) {
  unsetenv("KESTRILO_DEBUG_OUTPUT");
  EXPECT_EQ(output_debug_string("lost"), 0);
  setenv("KESTRILO_DEBUG_OUTPUT", "", 1);
  EXPECT_EQ(output_debug_string("lost too"), 0);
  // Both calls return before the open that would create the file.
  EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(DebugOutput, ConcurrentLinesStayWhole) {
  // Set before the threads start, because each call reads the environment and a change at the same
  // time would be a race.
  setenv("KESTRILO_DEBUG_OUTPUT", file_.c_str(), 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      // With its newline each line is 445 bytes, handed to one append write; one letter per thread
      // makes a mixture visible.
      const std::string line(444, static_cast<char>('a' + t));
      for (int i = 0; i < 100; ++i) output_debug_string(line.c_str());
    });
  for (auto& t : threads) t.join();
  std::istringstream in(contents());
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    // The length is asserted first, so line[0] below exists. A line torn by another would have the
    // wrong length or hold two letters.
    ASSERT_EQ(line.size(), 444u);
    EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos);
  }
  EXPECT_EQ(count, 400);
}

// --- files and the debugger -------------------------------------------------------------------

TEST(DeleteFile, RemovesAFileAndReportsAMissingOne) {
  const auto path = std::filesystem::temp_directory_path() / ("kestrilo-osdel-" + std::to_string(getpid()));
  // The temporary stream is closed at the end of the statement, before the deletion.
  std::ofstream(path) << "x";
  EXPECT_EQ(delete_file(path.c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(delete_file(path.c_str()), ENOENT);
}

TEST(DebugBreak, ANoOpWithoutDebugger) {
  // With no tracer the call returns before it touches the signal's disposition or raises anything.
  EXPECT_EQ(debug_break(), 0);
  EXPECT_EQ(debug_break(), 0);
}

// A tracer that hands the trap back to the process, as strace does, must not
// end it: the child traces itself, breaks, is resumed with the signal, and
// exits normally.
TEST(DebugBreak, ATracerThatForwardsTheTrapDoesNotKillTheProcess) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 77 is the child's private code for a refused ptrace, which the parent turns into a skip. The
    // child leaves by _exit so that it does not run the test program's exit handlers.
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(77);
    raise(SIGSTOP);  // let the parent see the child traced
    debug_break();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "ptrace is not permitted here";
  ASSERT_TRUE(WIFSTOPPED(status));
  ASSERT_EQ(WSTOPSIG(status), SIGSTOP);
  // Continued without a signal, so the SIGSTOP is swallowed and the child goes on to the break.
  ASSERT_EQ(ptrace(PTRACE_CONT, child, nullptr, nullptr), 0);
  bool trapped = false;
  // Each stop's signal is handed back until the child is gone. The forwarded SIGTRAP is harmless
  // because debug_break ignores it while raising; under the default action it would end the child,
  // and the exit check below would fail.
  for (;;) {
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (!WIFSTOPPED(status)) break;
    const int sig = WSTOPSIG(status);
    trapped = trapped || sig == SIGTRAP;
    ASSERT_EQ(ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(static_cast<long>(sig))), 0);
  }
  EXPECT_TRUE(trapped) << "the break did not reach the tracer";
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// --- clock -------------------------------------------------------------------------------------

TEST(LocalTime, FieldsAreInRange) {
  const LocalTime t = local_time();
  // The C library counts years from 1900 and months from 0; a value passed on without the
  // adjustment would fall outside these bounds.
  EXPECT_GE(t.year, 2000);
  EXPECT_GE(t.month, 1);
  EXPECT_LE(t.month, 12);
  EXPECT_GE(t.day, 1);
  EXPECT_LE(t.day, 31);
  EXPECT_LT(t.hour, 24);
  EXPECT_LT(t.minute, 60);
  // 60 is allowed for a leap second.
  EXPECT_LT(t.second, 61);
  EXPECT_GE(t.hundredths, 0);
  // Nanoseconds are divided by 10,000,000, so the largest value, 999,999,999, gives 99.
  EXPECT_LT(t.hundredths, 100);
}

}  // namespace
}  // namespace kestrilo::os
