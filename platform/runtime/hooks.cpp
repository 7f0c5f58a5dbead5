// The services that tests may replace: each goes through a process-wide
// atomic hook, nullptr meaning the real service of the host OS layer.
#include <atomic>

#include "platform/os/host_os.h"
#include "platform/runtime/runtime.h"

namespace kestrilo::runtime {

namespace {
std::atomic<hooks::GuidFn> g_guid{nullptr};
std::atomic<hooks::AllocFn> g_alloc{nullptr};
std::atomic<hooks::FreeFn> g_free{nullptr};
std::atomic<hooks::ThreadIdFn> g_thread_id{nullptr};
std::atomic<hooks::DebugOutputFn> g_debug_output{nullptr};
}  // namespace

namespace hooks {
// The exchange swaps and returns the old hook in one atomic step, so a test can put back exactly
// what it replaced.
GuidFn set_guid(GuidFn fn) { return g_guid.exchange(fn); }
AllocFn set_global_alloc(AllocFn fn) { return g_alloc.exchange(fn); }
FreeFn set_global_free(FreeFn fn) { return g_free.exchange(fn); }
ThreadIdFn set_thread_id(ThreadIdFn fn) { return g_thread_id.exchange(fn); }
DebugOutputFn set_debug_output(DebugOutputFn fn) { return g_debug_output.exchange(fn); }
}  // namespace hooks

std::int32_t bind_runtime() { return 0; }

bool create_guid(std::uint8_t out[16]) {
  if (auto fn = g_guid.load()) return fn(out);
  return os::create_guid(out);
}

namespace {
// Per thread, unlike the hooks. Only the pointer is kept, so the vector must outlive the time it
// is set here.
thread_local std::vector<std::uint32_t>* t_allocations = nullptr;

std::uint32_t allocate(std::uint32_t flags, std::uint32_t size) {
  if (auto fn = g_alloc.load()) return fn(flags, size);
  return os::global_alloc(flags, size);
}
}  // namespace

std::uint32_t global_alloc(std::uint32_t flags, std::uint32_t size) {
  const std::uint32_t handle = allocate(flags, size);
  // Handle 0 stands for a failed allocation and is not recorded. Handles from a test hook are
  // recorded like those of the host.
  if (handle != 0 && t_allocations != nullptr) t_allocations->push_back(handle);
  return handle;
}

bool global_free(std::uint32_t handle) {
  if (auto fn = g_free.load()) return fn(handle);
  // The free hook is tried first. Without it, a handle made by an allocation hook means nothing to
  // the operating system and must not reach its free, so the answer is false.
  if (g_alloc.load() != nullptr) return false;
  return os::global_free(handle);
}

// Passing nullptr stops the recording. Setting the returned pointer again afterwards lets one
// journal be nested inside another.
std::vector<std::uint32_t>* set_allocation_journal(std::vector<std::uint32_t>* journal) {
  std::vector<std::uint32_t>* before = t_allocations;
  t_allocations = journal;
  return before;
}

std::uint32_t global_lock(std::uint32_t handle) { return os::global_lock(handle); }

std::uint32_t thread_id() {
  if (auto fn = g_thread_id.load()) return fn();
  return os::current_thread_id();
}

int output_debug_string(const char* text) {
  if (auto fn = g_debug_output.load()) return fn(text);
  return os::output_debug_string(text);
}

}  // namespace kestrilo::runtime
