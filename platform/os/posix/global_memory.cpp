// Global memory on POSIX hosts, and reads of the process's own memory.
//
// The record carries handles and addresses in 4-byte fields, so every block
// lies below 4 GiB. Blocks of up to kSlotSize bytes (the state blocks are
// 25000) are slots carved from chunks of low memory that the library maps
// once and never unmaps: an allocation or a release makes no system call,
// and threads meet on a lock only when their own cache of free slots runs
// dry or over (every kCacheBatch releases). A larger block is a mapping of
// its own, as the rare case it is.
//
// Handles are never 0 and tell the two kinds apart by their top bit:
//   slot:    1 | generation (15 bits) | slot number (16 bits)
//   mapping: 0 | sequence number (31 bits)
// A slot's generation moves on at each release, so a handle that was freed
// already names no block, even after its slot went to a new allocation
// (until the same slot has been reused 32768 times).
//
// A read of the caller's memory that reaches into these blocks must lie
// within one live block's bytes: the rest of a slot, a released slot and
// the mapping after a block's end hold other owners' bytes.
#include "platform/os/host_os.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace kestrilo::os {

namespace {

constexpr std::uintptr_t kLowLimit = std::uintptr_t{1} << 32;
constexpr std::uintptr_t kFirstHint = std::uintptr_t{1} << 28;  // leave the low 256 MiB to the program

constexpr std::size_t kSlotSize = 32 * 1024;
constexpr std::size_t kChunkSlots = 1024;  // 32 MiB of address space a chunk, touched only where used
constexpr std::size_t kChunkBytes = kSlotSize * kChunkSlots;
constexpr std::size_t kMaxChunks = 64;     // 2 GiB
constexpr std::size_t kMaxSlots = kChunkSlots * kMaxChunks;
static_assert(kMaxSlots <= 0x10000, "slot numbers fit 16 bits of a handle");

constexpr std::uint32_t kSlotHandleBit = 0x80000000u;
constexpr std::uint32_t kGenerationMask = 0x7FFFu;
constexpr std::size_t kCacheBatch = 32;

// --- low mappings --------------------------------------------------------------------

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

bool fits_32(const void* p, std::size_t len) { return reinterpret_cast<std::uintptr_t>(p) + len <= kLowLimit; }

void* map_at(void* hint, std::size_t len, int extra_flags) {
  void* p = ::mmap(hint, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | extra_flags, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// Maps len bytes below 4 GiB. `next_hint` is the caller's, under its lock.
void* map_low(std::size_t len, std::uintptr_t& next_hint) {
  if constexpr (sizeof(void*) == 4) {
    (void)next_hint;
    return map_at(nullptr, len, 0);
  } else {
#if defined(MAP_32BIT)
    // x86-64: the kernel's own low region (the first 2 GiB).
    if (void* p = map_at(nullptr, len, MAP_32BIT)) {
      if (fits_32(p, len)) return p;
      ::munmap(p, len);
    }
#endif
    // Elsewhere, or when that region is full: walk hint addresses below
    // 4 GiB and keep a mapping only when the kernel placed it there.
#if defined(MAP_FIXED_NOREPLACE)
    constexpr int kNoReplace = MAP_FIXED_NOREPLACE;
#else
    constexpr int kNoReplace = 0;
#endif
    for (int tries = 0; tries < 4096; ++tries) {
      if (next_hint + len > kLowLimit) next_hint = kFirstHint;
      void* p = map_at(reinterpret_cast<void*>(next_hint), len, kNoReplace);
      if (p != nullptr && fits_32(p, len)) {
        next_hint = reinterpret_cast<std::uintptr_t>(p) + len;
        return p;
      }
      if (p != nullptr) ::munmap(p, len);
      next_hint += std::max<std::size_t>(len, std::size_t{1} << 20);
    }
    return nullptr;
  }
}

// --- slots ---------------------------------------------------------------------------

// A slot's state word: generation << 1 | live.
struct SlotArena {
  std::array<std::atomic<std::uintptr_t>, kMaxChunks> chunk_base{};  // 0 until mapped
  std::atomic<std::size_t> chunks{0};
  std::array<std::atomic<std::uint32_t>, kMaxSlots> state{};
  std::array<std::atomic<std::uint32_t>, kMaxSlots> size{};  // the live block's bytes, set before it goes live

  std::mutex mu;                    // the shared free list and the mapping of chunks
  std::vector<std::uint16_t> free;  // slot numbers
  std::uintptr_t next_hint = kFirstHint;
};

SlotArena& arena() {
  static SlotArena* a = new SlotArena;  // never destroyed: blocks outlive static destruction
  return *a;
}

std::uintptr_t slot_address(const SlotArena& a, std::size_t slot) {
  return a.chunk_base[slot / kChunkSlots].load(std::memory_order_acquire) + (slot % kChunkSlots) * kSlotSize;
}

// Maps one more chunk and puts its slots on the free list. Under a.mu.
bool add_chunk(SlotArena& a) {
  const std::size_t n = a.chunks.load(std::memory_order_relaxed);
  if (n == kMaxChunks) return false;
  void* p = map_low(kChunkBytes, a.next_hint);
  if (p == nullptr) return false;
  a.chunk_base[n].store(reinterpret_cast<std::uintptr_t>(p), std::memory_order_release);
  a.chunks.store(n + 1, std::memory_order_release);
  for (std::size_t i = kChunkSlots; i > 0; --i) a.free.push_back(static_cast<std::uint16_t>(n * kChunkSlots + i - 1));
  return true;
}

// Each thread keeps a few free slots of its own; what is left at its end
// goes back to the shared list.
struct SlotCache {
  std::vector<std::uint16_t> slots;
  ~SlotCache() {
    if (slots.empty()) return;
    SlotArena& a = arena();
    std::lock_guard<std::mutex> lock(a.mu);
    a.free.insert(a.free.end(), slots.begin(), slots.end());
  }
};
thread_local SlotCache t_cache;

bool refill(std::vector<std::uint16_t>& cache) {
  SlotArena& a = arena();
  std::lock_guard<std::mutex> lock(a.mu);
  if (a.free.empty() && !add_chunk(a)) return false;
  const std::size_t take = std::min(kCacheBatch, a.free.size());
  cache.insert(cache.end(), a.free.end() - static_cast<std::ptrdiff_t>(take), a.free.end());
  a.free.resize(a.free.size() - take);
  return true;
}

void spill(std::vector<std::uint16_t>& cache) {
  SlotArena& a = arena();
  std::lock_guard<std::mutex> lock(a.mu);
  a.free.insert(a.free.end(), cache.end() - static_cast<std::ptrdiff_t>(kCacheBatch), cache.end());
  cache.resize(cache.size() - kCacheBatch);
}

std::uint32_t slot_handle(std::uint32_t generation, std::size_t slot) {
  return kSlotHandleBit | (generation & kGenerationMask) << 16 | static_cast<std::uint32_t>(slot);
}

std::uint32_t alloc_slot(std::uint32_t size) {
  std::vector<std::uint16_t>& cache = t_cache.slots;
  if (cache.empty() && !refill(cache)) return 0;
  const std::size_t slot = cache.back();
  cache.pop_back();
  SlotArena& a = arena();
  const std::uint32_t generation = a.state[slot].load(std::memory_order_relaxed) >> 1;
  // A slot used before holds its last owner's bytes.
  std::memset(reinterpret_cast<void*>(slot_address(a, slot)), 0, std::max<std::uint32_t>(size, 1));
  a.size[slot].store(size, std::memory_order_relaxed);
  a.state[slot].store(generation << 1 | 1u, std::memory_order_release);
  return slot_handle(generation, slot);
}

// The slot a handle names while its block is live, or kMaxSlots.
std::size_t live_slot(std::uint32_t handle) {
  const std::size_t slot = handle & 0xFFFFu;
  const std::uint32_t generation = handle >> 16 & kGenerationMask;
  const SlotArena& a = arena();
  if (slot / kChunkSlots >= a.chunks.load(std::memory_order_acquire)) return kMaxSlots;
  if (a.state[slot].load(std::memory_order_acquire) != (generation << 1 | 1u)) return kMaxSlots;
  return slot;
}

bool free_slot(std::uint32_t handle) {
  const std::size_t slot = handle & 0xFFFFu;
  const std::uint32_t generation = handle >> 16 & kGenerationMask;
  SlotArena& a = arena();
  if (slot / kChunkSlots >= a.chunks.load(std::memory_order_acquire)) return false;
  std::uint32_t live = generation << 1 | 1u;
  const std::uint32_t released = ((generation + 1) & kGenerationMask) << 1;
  if (!a.state[slot].compare_exchange_strong(live, released, std::memory_order_acq_rel)) return false;
  std::vector<std::uint16_t>& cache = t_cache.slots;
  cache.push_back(static_cast<std::uint16_t>(slot));
  if (cache.size() >= 2 * kCacheBatch) spill(cache);
  return true;
}

// What a read of [address, address + len) meets of the slot chunks.
enum class SlotRange {
  kOutside,     // no chunk: memory of the program's own
  kInsideLive,  // wholly inside the bytes of one live block
  kRefused,     // a released slot, or bytes past the end of a live block
};

// The bytes of a slot past its block's size keep what earlier owners wrote,
// and a released slot keeps its last owner's bytes: neither may be read.
SlotRange slot_range(std::uintptr_t address, std::size_t len) {
  const SlotArena& a = arena();
  const std::size_t chunks = a.chunks.load(std::memory_order_acquire);
  for (std::size_t c = 0; c < chunks; ++c) {
    const std::uintptr_t base = a.chunk_base[c].load(std::memory_order_acquire);
    if (address >= base + kChunkBytes || address + len <= base) continue;
    if (address < base) return SlotRange::kRefused;  // runs into the chunk from below
    const std::size_t in_chunk = (address - base) / kSlotSize;
    const std::size_t slot = c * kChunkSlots + in_chunk;
    if ((a.state[slot].load(std::memory_order_acquire) & 1u) == 0) return SlotRange::kRefused;
    const std::uintptr_t offset = address - (base + in_chunk * kSlotSize);
    const std::size_t size = a.size[slot].load(std::memory_order_relaxed);
    return offset <= size && len <= size - offset ? SlotRange::kInsideLive : SlotRange::kRefused;
  }
  return SlotRange::kOutside;
}

// --- blocks larger than a slot: a mapping each -----------------------------------------

struct Mapping {
  void* base;
  std::size_t mapped;
  std::size_t size;  // the block's bytes; the rest of its last page is no part of it
};

struct MappingTable {
  std::mutex mu;
  std::unordered_map<std::uint32_t, Mapping> blocks;
  std::map<std::uintptr_t, std::uint32_t> by_address;  // base -> handle
  std::atomic<std::size_t> live{0};                    // read without the lock: none, no lookup
  std::uint32_t next_handle = 1;
  std::uintptr_t next_hint = kFirstHint;
};

MappingTable& mappings() {
  static MappingTable* t = new MappingTable;  // never destroyed: blocks outlive static destruction
  return *t;
}

std::uint32_t alloc_mapping(std::uint32_t size) {
  if (size > SIZE_MAX - page_size()) return 0;  // a 32-bit build cannot round it up to whole pages
  const std::size_t len = (std::max<std::size_t>(size, 1) + page_size() - 1) / page_size() * page_size();
  MappingTable& t = mappings();
  std::lock_guard<std::mutex> lock(t.mu);
  void* p = map_low(len, t.next_hint);
  if (p == nullptr) return 0;
  std::uint32_t handle = t.next_handle;
  while (handle == 0 || (handle & kSlotHandleBit) != 0 || t.blocks.count(handle) != 0)
    handle = (handle + 1) & ~kSlotHandleBit;
  t.next_handle = handle + 1;
  t.blocks.emplace(handle, Mapping{p, len, size});
  t.by_address.emplace(reinterpret_cast<std::uintptr_t>(p), handle);
  t.live.fetch_add(1, std::memory_order_release);
  return handle;
}

std::uint32_t lock_mapping(std::uint32_t handle) {
  MappingTable& t = mappings();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.blocks.find(handle);
  if (it == t.blocks.end()) return 0;
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(it->second.base));
}

bool free_mapping(std::uint32_t handle) {
  MappingTable& t = mappings();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.blocks.find(handle);
  if (it == t.blocks.end()) return false;
  ::munmap(it->second.base, it->second.mapped);
  t.by_address.erase(reinterpret_cast<std::uintptr_t>(it->second.base));
  t.blocks.erase(it);
  t.live.fetch_sub(1, std::memory_order_release);
  return true;
}

// Whether [address, address + len) reaches into a mapped block but does
// not lie within its bytes: mappings lie side by side, so a range that runs
// past one block's end reads the next one's.
bool strays_from_a_mapping(std::uintptr_t address, std::size_t len) {
  MappingTable& t = mappings();
  if (t.live.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> lock(t.mu);
  auto next = t.by_address.upper_bound(address);
  if (next != t.by_address.begin()) {
    const auto& [base, handle] = *std::prev(next);
    const auto block = t.blocks.find(handle);
    if (block != t.blocks.end() && address < base + block->second.mapped) {
      const std::size_t offset = address - base;
      return offset > block->second.size || len > block->second.size - offset;
    }
  }
  return next != t.by_address.end() && next->first < address + len;
}

}  // namespace

std::uint32_t global_alloc(std::uint32_t flags, std::uint32_t size) {
  (void)flags;  // every block is zero-filled, so kGmemZeroInit always holds
  if (size <= kSlotSize) {
    if (std::uint32_t h = alloc_slot(size)) return h;
  }
  return alloc_mapping(size);
}

std::uint32_t global_lock(std::uint32_t handle) {
  if ((handle & kSlotHandleBit) == 0) return handle == 0 ? 0 : lock_mapping(handle);
  const std::size_t slot = live_slot(handle);
  if (slot == kMaxSlots) return 0;
  return static_cast<std::uint32_t>(slot_address(arena(), slot));
}

bool global_free(std::uint32_t handle) {
  if ((handle & kSlotHandleBit) == 0) return handle != 0 && free_mapping(handle);
  return free_slot(handle);
}

void* address_pointer(std::uint32_t address) {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(address));
}

// --- reading the caller's memory ---------------------------------------------------

namespace {

// The process id for process_vm_readv, kept across calls and renewed in a
// forked child.
std::atomic<pid_t> g_pid{0};

void forget_pid() { g_pid.store(0); }

pid_t own_pid() {
  static const bool registered = (::pthread_atfork(nullptr, nullptr, forget_pid), true);
  (void)registered;
  pid_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = ::getpid();
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// The kernel copies through a pipe and answers EFAULT for an unreadable
// range: used where process_vm_readv is refused (some sandboxes).
bool read_through_pipe(std::uintptr_t address, void* out, std::size_t len) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  bool ok = true;
  auto* dst = static_cast<std::uint8_t*>(out);
  std::size_t done = 0;
  while (ok && done < len) {
    const std::size_t chunk = std::min<std::size_t>(len - done, 4096);
    ssize_t w = ::write(fds[1], reinterpret_cast<const void*>(address + done), chunk);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ok = false;
      break;
    }
    std::size_t got = 0;
    while (got < static_cast<std::size_t>(w)) {
      ssize_t r = ::read(fds[0], dst + done + got, static_cast<std::size_t>(w) - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        ok = false;
        break;
      }
      got += static_cast<std::size_t>(r);
    }
    done += got;
  }
  ::close(fds[0]);
  ::close(fds[1]);
  return ok && done == len;
}

}  // namespace

bool read_own_memory(std::uintptr_t address, void* out, std::size_t len) {
  if (len == 0) return true;
  if (address == 0 || address + len < address) return false;
  // A block of the library's own is read only within its bytes. Even then
  // the copy goes through the kernel: the caller may have made a page of
  // its block unreadable, which a plain copy would meet as a fault.
  if (slot_range(address, len) == SlotRange::kRefused || strays_from_a_mapping(address, len)) return false;
  iovec local{out, len};
  iovec remote{reinterpret_cast<void*>(address), len};
  ssize_t n = ::process_vm_readv(own_pid(), &local, 1, &remote, 1, 0);
  if (n == static_cast<ssize_t>(len)) return true;
  if (n >= 0 || errno == EFAULT || errno == ESRCH) return false;
  return read_through_pipe(address, out, len);
}

std::size_t read_own_memory(const OwnMemoryRead* reads, std::size_t count) {
  // The ranges that pass the checks go to the kernel together, up to the
  // first one refused; the count of bytes copied tells how far it got.
  constexpr std::size_t kBatch = 8;
  std::array<iovec, kBatch> local{}, remote{};
  std::size_t checked = 0, vectors = 0, total = 0;
  for (; checked < count && checked < kBatch; ++checked) {
    const OwnMemoryRead& r = reads[checked];
    if (r.len == 0) continue;
    if (r.address == 0 || r.address + r.len < r.address || slot_range(r.address, r.len) == SlotRange::kRefused ||
        strays_from_a_mapping(r.address, r.len))
      break;
    local[vectors] = {r.out, r.len};
    remote[vectors] = {reinterpret_cast<void*>(r.address), r.len};
    ++vectors;
    total += r.len;
  }
  ssize_t n = 0;
  if (vectors > 0) {
    n = ::process_vm_readv(own_pid(), local.data(), vectors, remote.data(), vectors, 0);
    if (n < 0 && errno != EFAULT && errno != ESRCH) {
      // No cross-memory reads here: one range at a time, the slower way.
      std::size_t whole = 0;
      while (whole < count && read_own_memory(reads[whole].address, reads[whole].out, reads[whole].len)) ++whole;
      return whole;
    }
  }
  if (n == static_cast<ssize_t>(total)) {
    if (checked == kBatch && checked < count) return checked + read_own_memory(reads + checked, count - checked);
    return checked;
  }
  std::size_t whole = 0, copied = n > 0 ? static_cast<std::size_t>(n) : 0;
  for (; whole < checked; ++whole) {
    if (reads[whole].len > copied) break;
    copied -= reads[whole].len;
  }
  return whole;
}

}  // namespace kestrilo::os
