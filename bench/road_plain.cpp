// The road of bench/road_peers.cpp through KESTRILO32, timed with the
// standard clock alone, from one source for the two builds: the 32-bit
// Windows DLL (MinGW has no Google Benchmark; scripts/bench-windows runs it
// under Wine) and the Linux shared object. The library is called only
// through its exports, as a host calls it.
//
// It prints:
//  - the medians (and 10th and 90th percentiles) of each operation of a
//    new session's road on a pair that already holds --sessions sessions,
//    over --roads roads (each road ends cancelled, so the pair keeps its
//    size): setvortandata(new), getkazstd, setvortandata(store),
//    setvortandataLast, getlinkdata, cancelsession;
//  - Windows: the calls of the file functions per operation and per road,
//    counted (and the time inside them measured) by a shim of this program
//    over the DLL's import table (and over what its GetProcAddress hands it
//    of ntdll's file queries), with LockFileEx and UnlockFileEx split by
//    which of the engine's locks they take;
//  - the cost of the primitives a design for sharing the pair rests on: a
//    byte-range lock and unlock (LockFileEx/UnlockFileEx; Linux: an
//    open-file-description lock), a read of node 0's 241 bytes, a named
//    mutex wait and release (Linux: a process-shared robust mutex), and the
//    open and close of a file;
//  - the throughput of getkazstd and getlinkdata from 1, 2 and 4 threads.
//
// Timings never fail the program; a failed request does (exit status 1).
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#endif

#include "kestrilo.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Serves both as the size of each block the program allocates and as the length it announces in
// the link data, so the two cannot drift apart.
constexpr std::size_t kBlock = KESTRILO_BLOCK_LENGTH;

// Converts to a floating-point count, so fractions survive: 1500 ns gives 1.5, where an integer
// duration would cut it to 1.
double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Declared ahead of its body because the allocation code below already needs it, while the body
// needs the run directory defined further down.
[[noreturn]] void die(const std::string& what);

// --- the host's global memory ------------------------------------------------------------

// A block the host owns or was handed: its handle and its 4-byte address.
struct Block {
  // Zero marks an empty Block; free_block tests this field alone and ignores the address.
  std::uint32_t handle = 0;
  std::uint32_t address = 0;
};

// The parameter record carries addresses as 4-byte numbers, and a pointer of a 64-bit build does
// not fit in one. Code that touches a block's bytes therefore goes through this call and does not
// cast the number.
std::uint8_t* bytes_at(std::uint32_t address) { return static_cast<std::uint8_t*>(kestrilo_block(address)); }

#if defined(_WIN32)
// A moveable block has a handle that differs from its address, so both are kept. The lock taken
// here stays in place until free_block, which keeps the address valid for the whole life of the
// Block.
Block alloc_block() {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, kBlock);
  void* at = h != nullptr ? GlobalLock(h) : nullptr;
  // Catches both failures at once: with no handle GlobalLock is skipped and the address stays
  // null.
  if (at == nullptr) die("GlobalAlloc failed");
  // The casts to 32 bits lose nothing in the 32-bit build this branch is for.
  return {static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(h)),
          static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(at))};
}
// As a Windows host frees what getkazstd handed it: one unlock, then the free.
void free_block(Block& b) {
  // Empty blocks are skipped and a freed one is reset to empty below, so freeing the same Block
  // twice does nothing the second time.
  if (b.handle == 0) return;
  HGLOBAL h = reinterpret_cast<HGLOBAL>(static_cast<std::uintptr_t>(b.handle));
  GlobalUnlock(h);
  GlobalFree(h);
  b = {};
}
#else
// The library itself provides the allocation here and fills in both numbers through the pointers;
// a nonzero result ends the run.
Block alloc_block() {
  const std::uint32_t size = kBlock;
  Block b;
  if (KESTRILO_GLOBALALLOC(&size, &b.handle, &b.address) != 0) die("KESTRILO_GLOBALALLOC failed");
  return b;
}
void free_block(Block& b) {
  // The same contract as the Windows variant: an empty Block is ignored, and a freed one becomes
  // empty.
  if (b.handle == 0) return;
  KESTRILO_GLOBALFREE(&b.handle);
  b = {};
}
#endif

// --- sessions and requests -----------------------------------------------------------------

// A session of its own owner, so that the owner rules of a new session meet
// no other session.
struct Session {
  std::string id;  // 32 hex digits and four spaces
  std::string owner;
};

// Builds the id from the lead character, 19 zeros and the low 48 bits of n as 12 hex digits, then
// appends the four blanks. For lead 'B' and n = 26 the loop writes 'A' at index 31 and '1' at
// index 30, so the id ends in "01A" before the blanks.
std::string hex_id(char lead, std::uint64_t n) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string id(32, '0');
  id[0] = lead;
  // Fills from the last digit backwards, the lowest four bits first, and stops after index 20 so
  // that the lead character is never overwritten.
  for (std::size_t i = 32; i > 20; --i, n >>= 4) id[i - 1] = kHex[n & 0xF];
  return id + "    ";
}

// The id depends on the index alone, so throughput can name a session stored during the fill again
// without a list being handed to it.
Session stored_session(std::size_t i) { return {hex_id('B', i), "OWNER-" + std::to_string(i)}; }
// The other lead letter keeps road ids apart from the stored ones even when both numbers are
// equal.
Session road_session(std::size_t road) { return {hex_id('R', road), "RROAD-" + std::to_string(road)}; }

// The values double as indexes into kOpNames, so the order of the enumerators matters.
enum class Op { kNew, kGetBlocks, kStore, kRefresh, kGetLink, kCancel };
// The order is a dependency, not just a listing: the store sends the blocks that the getkazstd
// before it handed over, and the cancel ends the session that the first step created.
constexpr std::array<Op, 6> kRoad = {Op::kNew, Op::kGetBlocks, Op::kStore, Op::kRefresh, Op::kGetLink, Op::kCancel};
// run_or_die looks names up by enumerator and the road loops by position in kRoad. The two agree
// only while kRoad, this table and Op share one order.
constexpr std::array<const char*, 6> kOpNames = {"setvortandata(new)", "getkazstd",   "setvortandata(store)",
                                                 "setvortandataLast",  "getlinkdata", "cancelsession"};

// Writes a fixed-width field: blanks over the full length first, then the text on top. A short
// text ends up padded, an empty one gives an all-blank field, and a long one is cut at length, so
// neighbouring fields stay untouched.
void put_text(std::uint8_t* base, std::size_t offset, std::size_t length, std::string_view text) {
  std::memset(base + offset, ' ', length);
  std::memcpy(base + offset, text.data(), std::min(text.size(), length));
}

// One host thread's requests: its parameter record, the two blocks it
// stores from, and the two that the last getkazstd handed it.
class Client {
 public:
  // Fills the first block with 'D' and the second with 'E'. Since new sessions are stored from
  // these blocks, get_blocks can later tell from the first byte whether each block came back, and
  // in the right order.
  Client() : pr_(KESTRILO_PARAMETER_RECORD_SIZE, ' '), own_{alloc_block(), alloc_block()} {
    std::memset(bytes_at(own_[0].address), 'D', kBlock);
    std::memset(bytes_at(own_[1].address), 'E', kBlock);
  }
  // Blocks still held from a getkazstd go first, then the client's own. Empty entries are skipped
  // by free_block, so it does not matter at which step the client stopped.
  ~Client() {
    free_handed();
    for (Block& b : own_) free_block(b);
  }
  // A copy would hold the same handles, and both destructors would free them.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One operation; false, with why(), when it did not do what it should.
  bool run(Op op, const Session& s) {
    // The new session is saved from own_, but the later store uses handed_, so kStore needs a
    // successful kGetBlocks before it on the same Client with no free_handed in between.
    switch (op) {
      case Op::kNew:
        return save(s, own_, true);
      case Op::kGetBlocks:
        return get_blocks(s);
      case Op::kStore:
        return save(s, handed_, false);
      case Op::kRefresh:
        return call(KESTRILO_FN_SETVORTANDATALAST, s);
      case Op::kGetLink:
        return get_link(s);
      case Op::kCancel:
        return call(KESTRILO_FN_CANCELSESSION, s);
    }
    // Reached only for a value outside the enumeration, since each case above returns.
    return false;
  }
  // The host's work after an operation that is not the operation's own; untimed.
  void tidy(Op op) {
    // The handed blocks must outlive kGetBlocks because the store reads them, so the store is the
    // step after which they can go. After the other operations there is nothing to do.
    if (op == Op::kStore) free_handed();
  }
  // Replaces both entries of handed_ without freeing what they held, so the previous pair has to
  // be released first. The road does that through tidy after its store, and throughput calls
  // free_handed on every pass.
  bool get_blocks(const Session& s) {
    std::uint8_t* r = pr_.data();
    // The record is reused from request to request; this keeps the number left by an earlier one
    // from being passed in again.
    kestrilo_put_u32(r, KESTRILO_PARAM_ERROR_NUMBER_OFFSET, 0);
    if (!call(KESTRILO_FN_GETKAZSTD, s)) return false;
    // From here the client owns the two blocks, also when one of the checks below fails;
    // free_handed or the destructor releases them.
    handed_[0] = {kestrilo_get_u32(r, KESTRILO_PARAM_FIRST_HANDLE_OFFSET),
                  kestrilo_get_u32(r, KESTRILO_PARAM_FIRST_ADDRESS_OFFSET)};
    handed_[1] = {kestrilo_get_u32(r, KESTRILO_PARAM_SECOND_HANDLE_OFFSET),
                  kestrilo_get_u32(r, KESTRILO_PARAM_SECOND_ADDRESS_OFFSET)};
    // Has to come before the content check, which reads through these addresses.
    if (handed_[0].address == 0 || handed_[1].address == 0) return fail("no block addresses");
    // Part of the timed operation, so it looks at one byte of each block and not at the whole
    // contents.
    if (bytes_at(handed_[0].address)[0] != 'D' || bytes_at(handed_[1].address)[0] != 'E')
      return fail("blocks with other contents");
    return true;
  }
  // free_block leaves each entry empty, which makes repeated calls harmless.
  void free_handed() {
    for (Block& b : handed_) free_block(b);
  }
  // Meaningful only straight after run or get_blocks returned false: a later success does not
  // clear the old text.
  const std::string& why() const { return why_; }

 private:
  bool fail(std::string why) {
    why_ = std::move(why);
    return false;
  }
  // The link data: the session's owner, a limit of five sessions and the
  // addresses of the blocks to store; the rest is the host's own bytes.
  bool save(const Session& s, const std::array<Block, 2>& blocks, bool new_session) {
    std::uint8_t* l = pr_.data() + KESTRILO_PARAM_LINK_DATA_OFFSET;
    std::memset(l, 'h', KESTRILO_PARAM_DATA_AREA_LENGTH);
    put_text(l, KESTRILO_LINK_MESSAGE_OFFSET, KESTRILO_LINK_MESSAGE_LENGTH, new_session ? "L " : "");
    put_text(l, KESTRILO_LINK_ALT_OWNER_OFFSET, KESTRILO_LINK_ALT_OWNER_LENGTH, "");
    l[KESTRILO_LINK_OWNER_DIGIT_OFFSET] = '0';
    l[KESTRILO_LINK_OWNER_TYPE_OFFSET] = ' ';
    l[KESTRILO_LINK_T_SESSION_OFFSET] = ' ';
    kestrilo_put_u32(l, KESTRILO_LINK_ERROR_OFFSET, 0);
    l[KESTRILO_LINK_BLOCKS_SAVED_OFFSET] = ' ';
    kestrilo_put_u32(l, KESTRILO_LINK_KAZSTD_ADDRESS_OFFSET, blocks[0].address);
    kestrilo_put_u32(l, KESTRILO_LINK_KAZSTD_LENGTH_OFFSET, kBlock);
    put_text(l, KESTRILO_LINK_TRACE_MARKER_OFFSET, KESTRILO_LINK_TRACE_MARKER_LENGTH, "");
    kestrilo_put_u32(l, KESTRILO_LINK_KAZST2_ADDRESS_OFFSET, blocks[1].address);
    l[KESTRILO_LINK_B_INDICATOR_OFFSET] = ' ';
    l[KESTRILO_LINK_CLASS_OFFSET] = 'A';
    put_text(l, KESTRILO_LINK_OWNER_OFFSET, KESTRILO_LINK_OWNER_LENGTH, s.owner);
    put_text(l, KESTRILO_LINK_SESSION_LIMIT_OFFSET, KESTRILO_LINK_SESSION_LIMIT_LENGTH, "000000005");
    put_text(l, KESTRILO_LINK_IDLE_MINUTES_OFFSET, KESTRILO_LINK_IDLE_MINUTES_LENGTH, "000060");
    put_text(l, KESTRILO_LINK_CLASS_OVERRIDE_OFFSET, KESTRILO_LINK_CLASS_OVERRIDE_LENGTH, "");
    l[KESTRILO_LINK_G_INDICATOR_OFFSET] = ' ';
    l[KESTRILO_LINK_REJECT_NEW_OFFSET] = ' ';
    return call(KESTRILO_FN_SETVORTANDATA, s);
  }
  bool get_link(const Session& s) {
    if (!call(KESTRILO_FN_GETLINKDATA, s)) return false;
    const std::uint8_t* l = pr_.data() + KESTRILO_PARAM_LINK_DATA_OFFSET;
    if (const std::uint32_t e = kestrilo_get_u32(l, KESTRILO_LINK_ERROR_OFFSET); e != 0) {
      std::string status(reinterpret_cast<const char*>(l + KESTRILO_LINK_MESSAGE_OFFSET), 8);
      return fail("link error " + std::to_string(e) + ", status text \"" + status + "\"");
    }
    if (std::memcmp(l + KESTRILO_LINK_OWNER_OFFSET, s.owner.data(), s.owner.size()) != 0)
      return fail("link data of another owner");
    return true;
  }
  bool call(std::string_view function, const Session& s) {
    std::uint8_t* r = pr_.data();
    put_text(r, KESTRILO_PARAM_FUNCTION_CODE_OFFSET, KESTRILO_PARAM_FUNCTION_CODE_LENGTH, function);
    put_text(r, KESTRILO_PARAM_SESSION_ID_OFFSET, KESTRILO_PARAM_SESSION_ID_LENGTH, s.id);
    kestrilo_put_u32(r, KESTRILO_PARAM_RETURN_CODE_OFFSET, 0);
    KESTRILO32(r);
    if (const std::uint32_t rc = kestrilo_get_u32(r, KESTRILO_PARAM_RETURN_CODE_OFFSET); rc != 0)
      return fail("return code " + std::to_string(rc));
    return true;
  }

  // Kept for the life of the Client, so that timed requests do not include an allocation of the
  // record.
  std::vector<std::uint8_t> pr_;
  std::array<Block, 2> own_;
  // Empty until the first getkazstd, and again after free_handed.
  std::array<Block, 2> handed_{};
  std::string why_;
};

// For steps whose time is not taken one by one, such as the initial fill. die does not return, so
// tidy runs only after a success.
void run_or_die(Client& c, Op op, const Session& s) {
  if (!c.run(op, s)) die(std::string(kOpNames[static_cast<std::size_t>(op)]) + " failed for " + s.id + ": " + c.why());
  c.tidy(op);
}

// --- statistics ----------------------------------------------------------------------------

double quantile(std::vector<double> v, double q) {
  // The vector is taken by value because it gets sorted; the caller's samples keep their order. No
  // samples give 0.
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Position between the sorted samples, interpolated in a straight line. For 10, 20, 30, 40 and q
  // = 0.5 it is 1.5, so lo is 1, hi is 2, and the result is 20 + 10 * 0.5 = 25.
  const double at = q * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(at);
  // Keeps the upper neighbour inside the vector for q = 1 and for a single sample, where lo is
  // already the last index.
  const std::size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}
double median(const std::vector<double>& v) { return quantile(v, 0.5); }

// Nanoseconds per call of `body`: the median over 15 batches of `loops`/15
// calls, so that a preempted batch does not count.
double ns_per_call(std::size_t loops, const std::function<void()>& body) {
  constexpr std::size_t kBatches = 15;
  // The default 20000 loops give 1333 calls per batch and the 150 of a quick run give 10. Fewer
  // than 15 loops still give one call per batch, so the division below never meets zero.
  const std::size_t per = std::max<std::size_t>(1, loops / kBatches);
  // A tenth of a batch, and one call at the least, runs untimed first: 134 calls for a batch of
  // 1333.
  for (std::size_t i = 0; i < per / 10 + 1; ++i) body();  // warm
  std::vector<double> batches;
  for (std::size_t b = 0; b < kBatches; ++b) {
    // The clock is read twice per batch and not per call, so its own cost is spread over all calls
    // of the batch. The indirect call through std::function does remain in each figure.
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < per; ++i) body();
    // Microseconds times 1000 are nanoseconds: a batch of 1333 calls that takes 2666 us gives 2000
    // ns per call.
    batches.push_back(micros(Clock::now() - t0) * 1000.0 / static_cast<double>(per));
  }
  return median(batches);
}

// --- the run's directory ----------------------------------------------------------------------

fs::path g_run_dir;  // removed also when the run fails
// Set by --keep while the arguments are parsed, before a directory exists.
bool g_keep = false;

// Does nothing while no directory has been made, which is the case when make_run_dir itself gives
// up.
void remove_run_dir() {
  if (g_run_dir.empty() || g_keep) return;
  // Takes the filesystem errors of both calls and is then dropped, so that a failed cleanup does
  // not hide the message die has already printed.
  std::error_code ec;
  // The process works inside the run directory, and Windows refuses to delete the current
  // directory of a running process.
  fs::current_path(g_run_dir.parent_path(), ec);
  fs::remove_all(g_run_dir, ec);
}

// Prints the reason before cleaning up and flushes the results so far, so both survive. std::exit
// does not unwind the stack: Clients still alive are not destroyed and their blocks go with the
// process.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "road_plain: %s\n", what.c_str());
  std::fflush(stdout);
  remove_run_dir();
  std::exit(1);
}

// A directory of its own under `base`, holding the KAZWRK.INI that names
// its state directory; the run works in it.
fs::path make_run_dir(const fs::path& base) {
  // create_directory returns false for a name that exists, so a second run started in the same
  // second moves on from "-0" to "-1". Other errors also lead to the next number, and after 1000
  // tries the run ends.
  for (unsigned n = 0; n < 1000; ++n) {
    const fs::path dir = base / ("kestrilo-plain-" + std::to_string(std::time(nullptr)) + "-" + std::to_string(n));
    std::error_code ec;
    if (fs::create_directory(dir, ec)) {
      // The overload without an error code throws, which main turns into a failed run.
      fs::create_directory(dir / "state");
      // The temporary stream closes at the end of this statement, so the file is complete before
      // the first library call can read it.
      std::ofstream(dir / "KAZWRK.INI") << "[kestrilo]\nKAZWRK=" << (dir / "state").string() << "\n";
      return dir;
    }
  }
  die("cannot make a directory under " + base.string());
}

// --- the system's side: machine, primitives, the call counting shim ---------------------------

struct Primitive {
  // Points at a string literal, so nothing has to free it.
  const char* name;
  double ns;
};

#if defined(_WIN32)
constexpr const char* kBuild = "KESTRILO.DLL (32-bit Windows)";

std::string machine() {
  // Wine's ntdll exports wine_get_version and the one of Windows does not, so without that export
  // the name stays "Windows".
  std::string what = "Windows";
  using WineVersion = const char*(CDECL*)();
  if (HMODULE ntdll = GetModuleHandleA("ntdll.dll"))
    if (auto v = reinterpret_cast<WineVersion>(reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "wine_get_version"))))
      what = std::string("Wine ") + v();
  return what + ", " + std::to_string(std::thread::hardware_concurrency()) + " cpus";
}

// The engine's byte-range locks in the index file (platform/indexed/sharing/sharing.h).
constexpr std::uint64_t kOperationLock = 0x4000000000000000ull;
constexpr std::uint64_t kUsersLock = kOperationLock + 1;
constexpr std::uint64_t kWritersLock = kOperationLock + 2;

// Splits a 64-bit offset into the two halves the structure wants: kUsersLock becomes Offset 1 and
// OffsetHigh 0x40000000. The other members are zero, so no event is attached.
OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return ov;
}

// The file functions of KERNEL32 that the DLL imports and this program
// counts: the DLL's import table entries are pointed at the thunks below,
// which count each call and the time spent in it.
enum Probe : std::size_t {
  kLockFileEx,
  kUnlockFileEx,
  kReadFile,
  kWriteFile,
  kCreateFileA,
  kCloseHandle,
  kGetFileSizeEx,
  kGetFileInformationByHandle,
  kGetFileInformationByHandleEx,
  kGetFileType,
  kSetFileInformationByHandle,
  kFlushFileBuffers,
  // ntdll's, which the DLL looks up with GetProcAddress
  kNtQueryDirectoryFile,
  kNtQueryInformationFile,
  kNtQueryVolumeInformationFile,
  // The number of probes, used as the size of the arrays that are indexed by Probe.
  kProbes
};
constexpr std::size_t kFirstNtProbe = kNtQueryDirectoryFile;
constexpr std::array<const char*, kProbes> kProbeNames = {"LockFileEx",      "UnlockFileEx",
                                                          "ReadFile",        "WriteFile",
                                                          "CreateFileA",     "CloseHandle",
                                                          "GetFileSizeEx",   "GetFileInformationByHandle",
                                                          "GetFileInformationByHandleEx",
                                                          "GetFileType",     "SetFileInformationByHandle",
                                                          "FlushFileBuffers",
                                                          "NtQueryDirectoryFile",
                                                          "NtQueryInformationFile",
                                                          "NtQueryVolumeInformationFile"};

// Lock calls by lock (operation, users', other) and, for LockFileEx, by
// kind; and the reads of node 0.
enum Detail : std::size_t {
  kOpExclusive,
  kOpShared,
  kOpUnlock,
  kUsersExclusiveTry,
  kUsersShared,
  kUsersUnlock,
  kWritersLockCall,  // taking the writers' lock (a try) or giving it back
  kOtherLock,
  kNode0Reads,  // ReadFile of node 0's 241 bytes, as every operation makes under the lock
  kDetails
};

// Running totals that are never reset during the run. The cost of one request is the difference
// between a copy taken before it and the state after it.
struct Counts {
  std::array<long, kProbes> calls{};
  // Performance counter ticks, turned into microseconds by ticks_to_us only when printed.
  std::array<double, kProbes> ticks{};
  std::array<long, kDetails> details{};
  Counts& operator+=(const Counts& o) {
    for (std::size_t i = 0; i < kProbes; ++i) {
      calls[i] += o.calls[i];
      ticks[i] += o.ticks[i];
    }
    for (std::size_t i = 0; i < kDetails; ++i) details[i] += o.details[i];
    return *this;
  }
  Counts operator-(const Counts& o) const {
    Counts d = *this;
    for (std::size_t i = 0; i < kProbes; ++i) {
      d.calls[i] -= o.calls[i];
      d.ticks[i] -= o.ticks[i];
    }
    for (std::size_t i = 0; i < kDetails; ++i) d.details[i] -= o.details[i];
    return d;
  }
};

// Counted from the one thread that runs the counted roads, while no other
// thread calls the library; outside those roads the thunks only pass on.
Counts g_counts;
// The real function addresses by Probe; an entry is filled before its import slot is redirected,
// since the thunk calls through it.
std::array<void*, kProbes> g_original{};
// Switched on only around a counted request. The thunks stay installed afterwards and read this
// flag on each call.
std::atomic<bool> g_counting{false};

// The counted calls of one request in their order, so that the calls of
// its open and close of the pair can be told from those of its operations.
struct LoggedCall {
  Probe probe;
  std::size_t lock;  // a Detail for LockFileEx and UnlockFileEx, else kDetails
  double ticks;
};
// Emptied before each counted request, so Parts::add sees the calls of one request alone.
std::vector<LoggedCall> g_log;
std::size_t g_pending_lock = kDetails;  // set by count_lock for the call that follows

double ticks_to_us(double ticks) {
  // Queried once on first use, as the frequency is fixed while the system runs. At 10 MHz per_us
  // is 10, and 25 ticks become 2.5 us.
  static const double per_us = [] {
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart) / 1e6;
  }();
  return ticks / per_us;
}

// One instance per probed function. R and A spell out its exact signature, and WINAPI has to match
// as well: in 32-bit code the called function removes the arguments from the stack, so a mismatch
// would corrupt the caller's stack.
template <Probe P, class R, class... A>
R WINAPI thunk(A... a) {
  using Fn = R(WINAPI*)(A...);
  const Fn original = reinterpret_cast<Fn>(g_original[P]);
  // Outside the counted requests the only additions are this flag test and the indirect call.
  if (!g_counting.load(std::memory_order_relaxed)) return original(a...);
  LARGE_INTEGER t0{}, t1{};
  QueryPerformanceCounter(&t0);
  const R r = original(a...);
  QueryPerformanceCounter(&t1);
  const auto ticks = static_cast<double>(t1.QuadPart - t0.QuadPart);
  ++g_counts.calls[P];
  g_counts.ticks[P] += ticks;
  // Takes the lock kind that count_lock left for this call; the reset below keeps a following
  // ReadFile or CloseHandle from being logged with it.
  g_log.push_back({P, g_pending_lock, ticks});
  g_pending_lock = kDetails;
  return r;
}

void count_lock(DWORD flags, const OVERLAPPED* ov, bool unlock) {
  if (!g_counting.load(std::memory_order_relaxed) || ov == nullptr) return;
  const std::uint64_t at = static_cast<std::uint64_t>(ov->OffsetHigh) << 32 | ov->Offset;
  std::size_t which = kOtherLock;
  if (at == kOperationLock) {
    which = unlock ? kOpUnlock : (flags & LOCKFILE_EXCLUSIVE_LOCK) ? kOpExclusive : kOpShared;
  } else if (at == kUsersLock) {
    which = unlock ? kUsersUnlock : (flags & LOCKFILE_EXCLUSIVE_LOCK) ? kUsersExclusiveTry : kUsersShared;
  } else if (at == kWritersLock) {
    which = kWritersLockCall;
  }
  ++g_counts.details[which];
  g_pending_lock = which;
}

// LockFileEx needs a wrapper of its own because the generic thunk passes arguments on without
// looking at them, while the lock is told by flags and offset. Timing and logging stay in the
// thunk.
BOOL WINAPI lock_thunk(HANDLE h, DWORD flags, DWORD reserved, DWORD low, DWORD high, LPOVERLAPPED ov) {
  count_lock(flags, ov, false);
  return thunk<kLockFileEx, BOOL, HANDLE, DWORD, DWORD, DWORD, DWORD, LPOVERLAPPED>(h, flags, reserved, low, high, ov);
}
BOOL WINAPI unlock_thunk(HANDLE h, DWORD reserved, DWORD low, DWORD high, LPOVERLAPPED ov) {
  // Unlocking has no flags; the 0 is not examined, since the unlock argument is tested first.
  count_lock(0, ov, true);
  return thunk<kUnlockFileEx, BOOL, HANDLE, DWORD, DWORD, DWORD, LPOVERLAPPED>(h, reserved, low, high, ov);
}

BOOL WINAPI read_thunk(HANDLE h, LPVOID buffer, DWORD length, LPDWORD got, LPOVERLAPPED ov) {
  // A read of node 0 is recognised by its length and offset, not by the handle. A read without an
  // OVERLAPPED takes its position from the file pointer and is not counted here.
  if (g_counting.load(std::memory_order_relaxed) && length == 241 && ov != nullptr && ov->Offset == 0 &&
      ov->OffsetHigh == 0)
    ++g_counts.details[kNode0Reads];
  return thunk<kReadFile, BOOL, HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED>(h, buffer, length, got, ov);
}

void* thunk_of(Probe p) {
  switch (p) {
    case kLockFileEx:
      return reinterpret_cast<void*>(&lock_thunk);
    case kUnlockFileEx:
      return reinterpret_cast<void*>(&unlock_thunk);
    case kReadFile:
      return reinterpret_cast<void*>(&read_thunk);
    case kWriteFile:
      return reinterpret_cast<void*>(&thunk<kWriteFile, BOOL, HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED>);
    case kCreateFileA:
      return reinterpret_cast<void*>(
          &thunk<kCreateFileA, HANDLE, LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE>);
    case kCloseHandle:
      return reinterpret_cast<void*>(&thunk<kCloseHandle, BOOL, HANDLE>);
    case kGetFileSizeEx:
      return reinterpret_cast<void*>(&thunk<kGetFileSizeEx, BOOL, HANDLE, PLARGE_INTEGER>);
    case kGetFileInformationByHandle:
      return reinterpret_cast<void*>(&thunk<kGetFileInformationByHandle, BOOL, HANDLE, LPBY_HANDLE_FILE_INFORMATION>);
    case kGetFileInformationByHandleEx:
      return reinterpret_cast<void*>(
          &thunk<kGetFileInformationByHandleEx, BOOL, HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD>);
    case kGetFileType:
      return reinterpret_cast<void*>(&thunk<kGetFileType, DWORD, HANDLE>);
    case kSetFileInformationByHandle:
      return reinterpret_cast<void*>(
          &thunk<kSetFileInformationByHandle, BOOL, HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD>);
    case kFlushFileBuffers:
      return reinterpret_cast<void*>(&thunk<kFlushFileBuffers, BOOL, HANDLE>);
    case kNtQueryDirectoryFile:
      return reinterpret_cast<void*>(&thunk<kNtQueryDirectoryFile, LONG, HANDLE, HANDLE, void*, void*, void*, void*,
                                            ULONG, int, BOOLEAN, void*, BOOLEAN>);
    case kNtQueryInformationFile:
      return reinterpret_cast<void*>(&thunk<kNtQueryInformationFile, LONG, HANDLE, void*, void*, ULONG, int>);
    case kNtQueryVolumeInformationFile:
      return reinterpret_cast<void*>(&thunk<kNtQueryVolumeInformationFile, LONG, HANDLE, void*, void*, ULONG, int>);
    case kProbes:
      break;
  }
  return nullptr;
}

// The DLL looks ntdll's functions up with GetProcAddress, once, at its first
// use of each: for the probed ones it gets a thunk that counts them too.
void* g_get_proc_address = nullptr;
FARPROC WINAPI get_proc_address_thunk(HMODULE module, LPCSTR name) {
  const auto original = reinterpret_cast<FARPROC(WINAPI*)(HMODULE, LPCSTR)>(g_get_proc_address);
  const FARPROC found = original(module, name);
  if (found == nullptr || reinterpret_cast<std::uintptr_t>(name) <= 0xFFFF) return found;
  for (std::size_t p = kFirstNtProbe; p < kProbes; ++p)
    if (std::strcmp(name, kProbeNames[p]) == 0) {
      g_original[p] = reinterpret_cast<void*>(found);
      return reinterpret_cast<FARPROC>(thunk_of(static_cast<Probe>(p)));
    }
  return found;
}

// Points KESTRILO.DLL's import table entries of the probed KERNEL32
// functions at the thunks (once; the thunks count only while g_counting);
// `lookups_only`: GetProcAddress alone, before the DLL's first call looks
// anything up. Returns how many entries it found.
std::size_t install_probes(bool lookups_only = false) {
  auto* base = reinterpret_cast<std::uint8_t*>(GetModuleHandleA("KESTRILO.DLL"));
  if (base == nullptr) return 0;
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  std::size_t found = 0;
  for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name != 0; ++d) {
    if (_stricmp(reinterpret_cast<const char*>(base + d->Name), "KERNEL32.dll") != 0) continue;
    const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
    for (; d->OriginalFirstThunk != 0 && names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const char* name = reinterpret_cast<const char*>(
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData)->Name);
      if (lookups_only) {
        if (std::strcmp(name, "GetProcAddress") != 0) continue;
        DWORD was = 0;
        if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &was)) break;
        g_get_proc_address = reinterpret_cast<void*>(slots->u1.Function);
        slots->u1.Function = reinterpret_cast<std::uintptr_t>(&get_proc_address_thunk);
        VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, was, &was);
        ++found;
        continue;
      }
      for (std::size_t p = 0; p < kFirstNtProbe; ++p) {
        if (std::strcmp(name, kProbeNames[p]) != 0) continue;
        DWORD was = 0;
        if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &was)) break;
        g_original[p] = reinterpret_cast<void*>(slots->u1.Function);
        slots->u1.Function = reinterpret_cast<std::uintptr_t>(thunk_of(static_cast<Probe>(p)));
        VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, was, &was);
        ++found;
      }
    }
  }
  return found;
}

std::vector<Primitive> primitives(const fs::path& dir, std::size_t loops) {
  const std::string path = (dir / "primitive.bin").string();
  HANDLE h =
      CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) die("cannot create " + path);
  std::vector<std::uint8_t> node0(4096, 'n');
  DWORD put = 0;
  WriteFile(h, node0.data(), static_cast<DWORD>(node0.size()), &put, nullptr);
  const std::string mutex_name = "Local\\kestrilo-plain-" + std::to_string(GetCurrentProcessId());
  HANDLE mutex = CreateMutexA(nullptr, FALSE, mutex_name.c_str());
  if (mutex == nullptr) die("CreateMutexA failed");
  HANDLE mapping = CreateFileMappingA(h, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
  auto* page = mapping != nullptr
                   ? static_cast<volatile std::uint64_t*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 4096))
                   : nullptr;
  if (page == nullptr) die("cannot map " + path);
  bool ok = true;
  auto lock_pair = [&](DWORD flags, std::uint64_t at) {
    return [&ok, h, flags, at] {
      OVERLAPPED ov = at_offset(at);
      ok &= LockFileEx(h, flags, 0, 1, 0, &ov) != 0;
      ov = at_offset(at);
      ok &= UnlockFileEx(h, 0, 1, 0, &ov) != 0;
    };
  };
  std::vector<Primitive> out;
  out.push_back({"LockFileEx+UnlockFileEx, exclusive (2^62)",
                 ns_per_call(loops, lock_pair(LOCKFILE_EXCLUSIVE_LOCK, kOperationLock))});
  out.push_back({"LockFileEx+UnlockFileEx, shared (2^62)", ns_per_call(loops, lock_pair(0, kOperationLock))});
  out.push_back({"LockFileEx try exclusive+UnlockFileEx (2^62+1)",
                 ns_per_call(loops, lock_pair(LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, kUsersLock))});
  std::uint8_t buf[241];
  out.push_back({"ReadFile of 241 bytes at 0 (OVERLAPPED offset)", ns_per_call(loops, [&] {
                   OVERLAPPED ov = at_offset(0);
                   DWORD got = 0;
                   ok &= ReadFile(h, buf, sizeof buf, &got, &ov) != 0 && got == sizeof buf;
                 })});
  // A file call that Wine answers within the process (an fstat of the
  // cached descriptor), beside those that need its server.
  out.push_back({"GetFileSizeEx", ns_per_call(loops, [&] {
                   LARGE_INTEGER size{};
                   ok &= GetFileSizeEx(h, &size) != 0;
                 })});
  out.push_back({"named mutex WaitForSingleObject+ReleaseMutex", ns_per_call(loops, [&] {
                   ok &= WaitForSingleObject(mutex, INFINITE) == WAIT_OBJECT_0;
                   ok &= ReleaseMutex(mutex) != 0;
                 })});
  out.push_back({"read of 8 bytes of a mapped page (a sequence number)",
                 ns_per_call(loops * 100, [&] { static_cast<void>(page[8]); })});
  out.push_back({"CreateFileA+GetFileType+CloseHandle (an open of one file)", ns_per_call(loops / 4, [&] {
                   HANDLE o = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
                   ok &= o != INVALID_HANDLE_VALUE && GetFileType(o) == FILE_TYPE_DISK;
                   CloseHandle(o);
                 })});
  // What a kept open's check that its path still names its file may cost.
  out.push_back({"GetFileInformationByHandle", ns_per_call(loops / 4, [&] {
                   BY_HANDLE_FILE_INFORMATION info{};
                   ok &= GetFileInformationByHandle(h, &info) != 0;
                 })});
  // What the region file's check that it still holds its page costs.
  out.push_back({"GetFileInformationByHandleEx, FileStandardInfo", ns_per_call(loops, [&] {
                   FILE_STANDARD_INFO info{};
                   ok &= GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info) != 0;
                 })});
  out.push_back({"GetFileInformationByHandleEx, FileIdInfo", ns_per_call(loops / 4, [&] {
                   FILE_ID_INFO info{};
                   ok &= GetFileInformationByHandleEx(h, FileIdInfo, &info, sizeof info) != 0;
                 })});
  // The two halves of a file's identity as the system's own layer asks them.
  using NtQueryFn = LONG(NTAPI*)(HANDLE, void*, void*, ULONG, int);
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  const auto query_file = reinterpret_cast<NtQueryFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationFile")));
  const auto query_volume = reinterpret_cast<NtQueryFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryVolumeInformationFile")));
  if (query_file == nullptr || query_volume == nullptr) die("ntdll's query functions are missing");
  out.push_back({"NtQueryInformationFile, the file's index number", ns_per_call(loops / 4, [&] {
                   ULONG_PTR status_block[2] = {};
                   LARGE_INTEGER index{};
                   ok &= query_file(h, status_block, &index, sizeof index, 6 /* FileInternalInformation */) == 0;
                 })});
  out.push_back({"NtQueryInformationFile, the file's id and volume id", ns_per_call(loops / 4, [&] {
                   ULONG_PTR status_block[2] = {};
                   std::uint8_t id[24] = {};
                   ok &= query_file(h, status_block, id, sizeof id, 59 /* FileIdInformation */) == 0;
                 })});
  out.push_back({"NtQueryVolumeInformationFile, the volume's serial", ns_per_call(loops / 4, [&] {
                   ULONG_PTR status_block[2] = {};
                   std::uint8_t volume[64] = {};
                   const LONG r = query_volume(h, status_block, volume, sizeof volume, 1 /* FileFsVolumeInformation */);
                   ok &= r == 0 || r == static_cast<LONG>(0x80000005);  // the label may not fit: the serial does
                 })});
  out.push_back({"CreateFileA, no access+CloseHandle (a look at a path)", ns_per_call(loops / 4, [&] {
                   HANDLE o = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
                   ok &= o != INVALID_HANDLE_VALUE;
                   CloseHandle(o);
                 })});
  UnmapViewOfFile(const_cast<std::uint64_t*>(page));
  CloseHandle(mapping);
  CloseHandle(mutex);
  CloseHandle(h);
  if (!ok) die("a primitive failed");
  return out;
}
#else
constexpr const char* kBuild = "libkestrilo.so (Linux)";

std::string machine() {
  std::string cpu = "unknown cpu";
  std::ifstream info("/proc/cpuinfo");
  // The file repeats this entry for each processor; the first one is enough. A system without such
  // a line keeps "unknown cpu".
  for (std::string line; std::getline(info, line);)
    if (line.rfind("model name", 0) == 0) {
      // Skips the colon and the blank after it, so "model name : X" gives "X".
      cpu = line.substr(line.find(':') + 2);
      break;
    }
  utsname u{};
  ::uname(&u);
  return cpu + ", " + std::to_string(std::thread::hardware_concurrency()) + " cpus, " + u.sysname + " " + u.release;
}

// The same offset, 2^62, as on Windows, so the two builds' figures are for the same range.
constexpr off_t kOperationLock = 0x4000000000000000ll;

std::vector<Primitive> primitives(const fs::path& dir, std::size_t loops) {
  const std::string path = (dir / "primitive.bin").string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die("cannot create " + path);
  std::vector<std::uint8_t> node0(4096, 'n');
  if (::pwrite(fd, node0.data(), node0.size(), 0) != static_cast<ssize_t>(node0.size())) die("cannot write " + path);
  // A shared page with no file behind it. It holds the mutex at its start and later serves the
  // read of a mapped page.
  void* shared = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) die("mmap failed");
  auto* mutex = static_cast<pthread_mutex_t*>(shared);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // Both attributes have to be set before pthread_mutex_init, which copies them. They select the
  // kind of mutex that separate processes could share and that survives the death of its holder,
  // although one thread alone uses it here.
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  bool ok = true;
  auto lock_pair = [&](short type) {
    return [&ok, fd, type] {
      // Zeroed because open-file-description locks require l_pid to be 0; otherwise fcntl rejects
      // the request.
      struct flock l {};
      l.l_type = type;
      l.l_whence = SEEK_SET;
      l.l_start = kOperationLock;
      l.l_len = 1;
      ok &= ::fcntl(fd, F_OFD_SETLKW, &l) == 0;
      // Only the type changes, so the unlock covers the same single byte. It never has to wait,
      // hence the variant without waiting.
      l.l_type = F_UNLCK;
      ok &= ::fcntl(fd, F_OFD_SETLK, &l) == 0;
    };
  };
  std::vector<Primitive> out;
  out.push_back({"fcntl F_OFD_SETLKW+unlock, exclusive (2^62)", ns_per_call(loops, lock_pair(F_WRLCK))});
  out.push_back({"fcntl F_OFD_SETLKW+unlock, shared (2^62)", ns_per_call(loops, lock_pair(F_RDLCK))});
  std::uint8_t buf[241];
  out.push_back({"pread of 241 bytes at 0", ns_per_call(loops, [&] {
                   ok &= ::pread(fd, buf, sizeof buf, 0) == static_cast<ssize_t>(sizeof buf);
                 })});
  out.push_back({"fstat", ns_per_call(loops, [&] {
                   struct stat st {};
                   ok &= ::fstat(fd, &st) == 0;
                 })});
  out.push_back({"robust process-shared mutex lock+unlock", ns_per_call(loops, [&] {
                   ok &= pthread_mutex_lock(mutex) == 0;
                   ok &= pthread_mutex_unlock(mutex) == 0;
                 })});
  auto* page = static_cast<volatile std::uint64_t*>(shared);
  // Element 64 lies 512 bytes into the page, clear of the mutex at its start.
  out.push_back({"read of 8 bytes of a mapped page (a sequence number)",
                 ns_per_call(loops * 100, [&] { static_cast<void>(page[64]); })});
  out.push_back({"open+close of one file", ns_per_call(loops / 4, [&] {
                   const int o = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
                   ok &= o >= 0;
                   ::close(o);
                 })});
  pthread_mutex_destroy(mutex);
  ::munmap(shared, 4096);
  ::close(fd);
  if (!ok) die("a primitive failed");
  return out;
}
#endif

// --- the parts of the run -----------------------------------------------------------------------

struct Options {
  // These defaults are repeated in kUsage, and parse replaces those the user did not set when
  // --quick is given.
  std::size_t sessions = 1000;
  std::size_t roads = 300;
  std::size_t counted_roads = 50;
  std::size_t loops = 20000;
  double seconds = 1.0;
  std::string dir;
};

// Index k of op is the step at position k of kRoad. The road entry is the sum of the six timed
// steps, not the time from start to end, so it leaves out the work of tidy.
struct RoadTimes {
  std::array<std::vector<double>, 6> op;
  std::vector<double> road;
};

// A null times runs the road without recording it, as the warm-up does.
void one_road(Client& c, const Session& s, RoadTimes* times) {
  double total = 0;
  for (std::size_t k = 0; k < kRoad.size(); ++k) {
    const auto t0 = Clock::now();
    if (!c.run(kRoad[k], s)) die(std::string(kOpNames[k]) + " failed for " + s.id + ": " + c.why());
    // The clock stops before tidy, so freeing the handed blocks is not charged to the store.
    const double us = micros(Clock::now() - t0);
    c.tidy(kRoad[k]);
    total += us;
    if (times != nullptr) times->op[k].push_back(us);
  }
  if (times != nullptr) times->road.push_back(total);
}

// Returns the median of the whole road.
double road_medians(Client& c, const Options& o, std::size_t& next_road) {
  RoadTimes times;
  const std::size_t warmup = std::max<std::size_t>(2, o.roads / 10);
  for (std::size_t r = 0; r < warmup + o.roads; ++r)
    one_road(c, road_session(next_road++), r < warmup ? nullptr : &times);
  std::printf("\n%zu roads on %zu sessions; microseconds\n\n", o.roads, o.sessions);
  std::printf("| operation            |   median |      p10 |      p90 |\n");
  std::printf("|----------------------|---------:|---------:|---------:|\n");
  auto row = [](const char* name, const std::vector<double>& v) {
    std::printf("| %-20s | %8.1f | %8.1f | %8.1f |\n", name, median(v), quantile(v, 0.1), quantile(v, 0.9));
  };
  for (std::size_t k = 0; k < kRoad.size(); ++k) row(kOpNames[k], times.op[k]);
  row("road (sum)", times.road);
  return median(times.road);
}

#if defined(_WIN32)
// A request's calls in three parts: opening the pair (up to the release of
// the operation lock that the open took; an open taken back from the pool
// takes none: up to the end of its look at the paths and the region file),
// closing it (from the last exclusive operation lock, which the close takes
// and its CloseHandle releases; none when the open is parked) and the
// operations between.
struct Parts {
  static constexpr std::size_t kOpen = 0, kOperations = 1, kClose = 2;
  std::array<long, 3> calls{}, lock_calls{};
  std::array<double, 3> ticks{}, lock_ticks{};

  void add(const std::vector<LoggedCall>& log) {
    std::size_t open_end = log.size(), close_start = log.size();
    for (std::size_t i = 0; i < log.size() && open_end == log.size(); ++i)
      if (log[i].probe == kUnlockFileEx && log[i].lock == kOpUnlock) open_end = i + 1;
    if (open_end == log.size()) {
      open_end = 0;
      while (open_end < log.size() &&
             (log[open_end].probe == kCreateFileA || log[open_end].probe == kCloseHandle ||
              log[open_end].probe == kNtQueryDirectoryFile || log[open_end].probe == kNtQueryInformationFile ||
              log[open_end].probe == kGetFileInformationByHandleEx))
        ++open_end;
    }
    for (std::size_t i = log.size(); i > open_end; --i)
      if (log[i - 1].probe == kLockFileEx && log[i - 1].lock == kOpExclusive) {
        close_start = i - 1;
        break;
      }
    for (std::size_t i = 0; i < log.size(); ++i) {
      const std::size_t part = i < open_end ? kOpen : i < close_start ? kOperations : kClose;
      ++calls[part];
      ticks[part] += log[i].ticks;
      if (log[i].probe == kLockFileEx || log[i].probe == kUnlockFileEx) {
        ++lock_calls[part];
        lock_ticks[part] += log[i].ticks;
      }
    }
  }
};

// The file calls of each operation over `roads` roads, and the time inside
// LockFileEx and UnlockFileEx beside the operation's own.
void count_calls(Client& c, std::size_t roads, std::size_t& next_road, double road_median) {
  if (install_probes() == 0) {
    std::printf("\nfile calls per road: not counted (no KERNEL32 import table entries found in KESTRILO.DLL)\n");
    return;
  }
  std::array<Counts, 6> per_op{};
  std::array<double, 6> op_us{};
  Parts parts;
  // One road first, uncounted: the throughput part's threads changed the
  // pair through other opens far more often than the region's ring tells,
  // so this thread's kept open starts with its caches dropped, and its
  // first new session would read the tree paths, node 0 and the sums page
  // again (some 27 ReadFile) that no later road reads.
  {
    const Session s = road_session(next_road++);
    for (Op op : kRoad) run_or_die(c, op, s);
  }
  for (std::size_t r = 0; r < roads; ++r) {
    const Session s = road_session(next_road++);
    for (std::size_t k = 0; k < kRoad.size(); ++k) {
      const Counts before = g_counts;
      g_log.clear();
      g_counting = true;
      const auto t0 = Clock::now();
      const bool ok = c.run(kRoad[k], s);
      op_us[k] += micros(Clock::now() - t0);
      g_counting = false;
      if (!ok) die(std::string(kOpNames[k]) + " failed while counted: " + c.why());
      c.tidy(kRoad[k]);
      per_op[k] += g_counts - before;
      parts.add(g_log);
    }
  }
  const auto n = static_cast<double>(roads);
  std::printf("\nfile calls per operation (KERNEL32 and ntdll, counted over %zu roads by this program's shim, after one road uncounted)\n\n", roads);
  std::printf("| operation            | Lock | Unlock | Read | Write | Create | Close | other | us in locks | us |\n");
  std::printf("|----------------------|-----:|-------:|-----:|------:|-------:|------:|------:|------------:|---:|\n");
  Counts road{};
  double road_us = 0;
  auto row = [&](const char* name, const Counts& k, double us) {
    long other = 0;
    for (std::size_t p = kGetFileSizeEx; p < kProbes; ++p) other += k.calls[p];
    const double in_locks = ticks_to_us(k.ticks[kLockFileEx] + k.ticks[kUnlockFileEx]);
    std::printf("| %-20s | %4.1f | %6.1f | %4.1f | %5.1f | %6.1f | %5.1f | %5.1f | %11.1f | %.1f |\n", name,
                static_cast<double>(k.calls[kLockFileEx]) / n, static_cast<double>(k.calls[kUnlockFileEx]) / n,
                static_cast<double>(k.calls[kReadFile]) / n, static_cast<double>(k.calls[kWriteFile]) / n,
                static_cast<double>(k.calls[kCreateFileA]) / n, static_cast<double>(k.calls[kCloseHandle]) / n,
                static_cast<double>(other) / n, in_locks / n, us / n);
  };
  for (std::size_t k = 0; k < kRoad.size(); ++k) {
    row(kOpNames[k], per_op[k], op_us[k]);
    road += per_op[k];
    road_us += op_us[k];
  }
  row("road", road, road_us);
  long all_calls = 0;
  for (std::size_t p = 0; p < kProbes; ++p) all_calls += road.calls[p];
  std::printf("\nfile and lock calls per road: %.1f (KERNEL32 and ntdll)", static_cast<double>(all_calls) / n);
  std::printf("\nper road: ");
  for (std::size_t p = 0; p < kProbes; ++p)
    if (road.calls[p] != 0)
      std::printf("%s%s %.1f (%.1f us)", p ? ", " : "", kProbeNames[p], static_cast<double>(road.calls[p]) / n,
                  ticks_to_us(road.ticks[p]) / n);
  std::printf(
      "\nlocks per road: operation lock %.1f exclusive, %.1f shared, %.1f unlocks; users' lock %.1f "
      "exclusive tries, %.1f shared, %.1f unlocks; writers' lock %.1f; other %.1f; reads of node 0 %.1f\n",
      static_cast<double>(road.details[kOpExclusive]) / n, static_cast<double>(road.details[kOpShared]) / n,
      static_cast<double>(road.details[kOpUnlock]) / n, static_cast<double>(road.details[kUsersExclusiveTry]) / n,
      static_cast<double>(road.details[kUsersShared]) / n, static_cast<double>(road.details[kUsersUnlock]) / n,
      static_cast<double>(road.details[kWritersLockCall]) / n, static_cast<double>(road.details[kOtherLock]) / n, static_cast<double>(road.details[kNode0Reads]) / n);
  const double in_locks = ticks_to_us(road.ticks[kLockFileEx] + road.ticks[kUnlockFileEx]) / n;
  std::printf(
      "time inside LockFileEx+UnlockFileEx: %.1f us per road, %.0f%% of the counted roads' %.1f us "
      "(timed road median above: %.1f us)\n",
      in_locks, 100.0 * in_locks / (road_us / n), road_us / n, road_median);
  std::printf("\nthe same calls by part of the six requests, per road\n\n");
  std::printf("| part                 | file calls | us inside | lock calls | us in locks |\n");
  std::printf("|----------------------|-----------:|----------:|-----------:|------------:|\n");
  static constexpr std::array<const char*, 3> kPartNames = {"opening the pair", "the operations", "closing the pair"};
  for (std::size_t p = 0; p < 3; ++p)
    std::printf("| %-20s | %10.1f | %9.1f | %10.1f | %11.1f |\n", kPartNames[p],
                static_cast<double>(parts.calls[p]) / n, ticks_to_us(parts.ticks[p]) / n,
                static_cast<double>(parts.lock_calls[p]) / n, ticks_to_us(parts.lock_ticks[p]) / n);
}
#endif

// Operations per second of getkazstd or getlinkdata from `threads` threads,
// each on its own sessions, for `seconds`.
double throughput(bool blocks, std::size_t threads, double seconds, std::size_t sessions) {
  std::vector<long> done(threads, 0);
  std::atomic<bool> failed{false};
  std::atomic<bool> told{false};
  std::string why;  // the first failure's, written by the thread that tells it
  std::atomic<std::size_t> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::vector<Session> own;
      for (std::size_t i = t; i < sessions; i += threads) own.push_back(stored_session(i));
      if (own.empty()) own.push_back(stored_session(t % sessions));
      Client c;
      auto fail = [&] {
        if (!told.exchange(true)) why = c.why();
        failed = true;
      };
      // The thread's first call reads KAZWRK.INI; getlinkdata works on the
      // session of the thread's last getkazstd.
      if (!c.get_blocks(own[0])) fail();
      c.free_handed();
      ++ready;
      while (!go) std::this_thread::yield();
      const auto stop =
          Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
      long n = 0;
      while (!failed && Clock::now() < stop) {
        if (blocks) {
          if (!c.get_blocks(own[static_cast<std::size_t>(n) % own.size()])) fail();
          c.free_handed();
        } else if (!c.run(Op::kGetLink, own[0])) {
          fail();
        }
        ++n;
      }
      done[t] = n;
    });
  }
  while (ready < threads) std::this_thread::yield();
  go = true;
  for (auto& th : pool) th.join();
  if (failed) die(std::string(blocks ? "getkazstd" : "getlinkdata") + " failed while scaling: " + why);
  long total = 0;
  for (long n : done) total += n;
  return static_cast<double>(total) / seconds;
}

void scaling(const Options& o) {
  std::printf("\nthroughput on one state directory, %.2f s per point (operations per second, x = against 1 thread)\n\n",
              o.seconds);
  std::printf("|           |     getkazstd/s |      x |   getlinkdata/s |      x |\n");
  std::printf("|-----------|----------------:|-------:|----------------:|-------:|\n");
  throughput(true, 1, o.seconds / 4, o.sessions);  // cold caches fall on a discarded round
  double one_blocks = 0, one_link = 0;
  // One thread has to come first, as its two results are the divisors for the rows after it; its
  // own row shows 1.00x.
  for (std::size_t t : {1, 2, 4}) {
    const double b = throughput(true, t, o.seconds, o.sessions);
    const double l = throughput(false, t, o.seconds, o.sessions);
    if (t == 1) {
      one_blocks = b;
      one_link = l;
    }
    std::printf("| %-9s | %15.0f | %5.2fx | %15.0f | %5.2fx |\n",
                (std::to_string(t) + (t == 1 ? " thread" : " threads")).c_str(), b, b / one_blocks, l, l / one_link);
    // Each row takes seconds to measure, so it is shown as soon as it is known, also when the
    // output goes to a pipe.
    std::fflush(stdout);
  }
}

void print_primitives(const fs::path& dir, const Options& o) {
  std::printf("\nprimitives, uncontended, one thread (nanoseconds per pair or call, median of 15 batches)\n\n");
  for (const Primitive& p : primitives(dir, o.loops)) std::printf("  %-60s %10.0f\n", p.name, p.ns);
}

std::string utc_now() {
  const std::time_t t = std::time(nullptr);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", std::gmtime(&t));
  return buf;
}

bool parse(int argc, char** argv, Options& o) {
  // Remember which values were given, so that --quick works in any position: both "--quick --roads
  // 50" and "--roads 50 --quick" run 50 roads.
  bool quick = false, sessions_set = false, roads_set = false, counted_set = false, loops_set = false,
       seconds_set = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // An option that lacks its value matches none of the branches below and ends in the usage
    // text.
    const bool has_value = i + 1 < argc;
    // Takes the next argument, advancing i past it. Text that does not start with a number reads
    // as 0 and is refused like 0 itself, since the counts serve as divisors or as sizes that must
    // not be empty.
    auto number = [&](std::size_t& out, bool& set) {
      out = static_cast<std::size_t>(std::strtoull(argv[++i], nullptr, 10));
      set = true;
      return out > 0;
    };
    if (a == "--quick") {
      quick = true;
    } else if (a == "--keep") {
      g_keep = true;
    } else if (a == "--sessions" && has_value) {
      if (!number(o.sessions, sessions_set)) return false;
    } else if (a == "--roads" && has_value) {
      if (!number(o.roads, roads_set)) return false;
    } else if (a == "--counted-roads" && has_value) {
      if (!number(o.counted_roads, counted_set)) return false;
    } else if (a == "--loops" && has_value) {
      if (!number(o.loops, loops_set)) return false;
    } else if (a == "--seconds" && has_value) {
      o.seconds = std::strtod(argv[++i], nullptr);
      seconds_set = true;
      // Written as a negation so that NaN is refused along with zero and negative values.
      if (!(o.seconds > 0)) return false;
    } else if (a == "--dir" && has_value) {
      o.dir = argv[++i];
    } else {
      return false;
    }
  }
  if (quick) {
    if (!sessions_set) o.sessions = 20;
    if (!roads_set) o.roads = 5;
    if (!counted_set) o.counted_roads = 2;
    if (!loops_set) o.loops = 150;
    if (!seconds_set) o.seconds = 0.05;
  }
  return true;
}

// The numbers in parentheses repeat the defaults of Options; a change there has to be made here
// too.
constexpr const char* kUsage =
    "usage: road_plain [--sessions N] [--roads N] [--counted-roads N] [--loops N] [--seconds S] [--dir DIR]\n"
    "                  [--keep] [--quick]\n"
    "  --sessions N       sessions stored before the roads (1000)\n"
    "  --roads N          roads timed (300)\n"
    "  --counted-roads N  roads whose file calls are counted, Windows only (50)\n"
    "  --loops N          calls of each primitive (20000)\n"
    "  --seconds S        seconds per throughput point (1)\n"
    "  --dir DIR          where the run's directory is made (the temporary directory)\n"
    "  --keep             keep the run's directory\n"
    "  --quick            tiny counts: a smoke run through every part\n";

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!parse(argc, argv, o)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  try {
    g_run_dir = make_run_dir(o.dir.empty() ? fs::temp_directory_path() : fs::path(o.dir));
    fs::current_path(g_run_dir);
    std::printf("road_plain: %s, %s\nmachine: %s\nrun directory: %s\n", kBuild, utc_now().c_str(), machine().c_str(),
                g_run_dir.string().c_str());

    std::size_t next_road = 0;
#if defined(_WIN32)
    install_probes(true);  // before the DLL looks up ntdll's functions
#endif
    Client c;
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < o.sessions; ++i) run_or_die(c, Op::kNew, stored_session(i));
    std::printf("filled %zu sessions in %.2f s\n", o.sessions, micros(Clock::now() - t0) / 1e6);
    const double road_median = road_medians(c, o, next_road);
    print_primitives(g_run_dir, o);
    scaling(o);
    // Last, so that the shim is in no timed part.
#if defined(_WIN32)
    count_calls(c, o.counted_roads, next_road, road_median);
#else
    static_cast<void>(road_median);
#endif
    std::fflush(stdout);
    KESTRILO32_TERMINATE();
  } catch (const std::exception& e) {
    die(e.what());
  }
  remove_run_dir();
  return 0;
}
