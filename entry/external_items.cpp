/*
 * Links the shared items once per process by double-checked locking, where the acquire load pairs
 * with the release store made after the addresses are filled, so that a thread seeing the flag set
 * also sees the finished table without taking the lock.
 */
#include "entry/external_items.h"

#include <atomic>

#include "platform/runtime/runtime.h"

namespace kestrilo::external {

namespace {
std::atomic<bool> g_linked{false};
std::array<void*, kItems.size()> g_addresses{};  // written under the lock before g_linked is set
unsigned g_link_runs = 0;
}  // namespace

void link_external_items() {
  if (g_linked.load(std::memory_order_acquire)) return;
  runtime::program_lock();
  // Another thread may have linked while this one waited; relaxed is enough because the lock
  // already orders the two.
  if (!g_linked.load(std::memory_order_relaxed)) {
    for (std::size_t i = 0; i < kItems.size(); ++i)
      g_addresses[i] = runtime::ref_ext_data(kItems[i].name, kItems[i].size);  // result not examined
    ++g_link_runs;
    g_linked.store(true, std::memory_order_release);
  }
  runtime::program_unlock();
}

bool linked() { return g_linked.load(std::memory_order_acquire); }

const std::array<void*, kItems.size()>& addresses() { return g_addresses; }

namespace testing {
void reset() {
  runtime::program_lock();
  g_linked.store(false, std::memory_order_release);
  g_addresses.fill(nullptr);
  g_link_runs = 0;
  runtime::program_unlock();
}

unsigned link_runs() {
  runtime::program_lock();
  unsigned n = g_link_runs;
  runtime::program_unlock();
  return n;
}
}  // namespace testing

}  // namespace kestrilo::external
