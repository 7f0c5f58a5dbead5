// The external data items: one zero-filled area per name, shared by every
// thread for the life of the process, at an address that never changes.
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "platform/runtime/runtime.h"

namespace kestrilo::runtime {

namespace {

struct Area {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size;
};

struct Registry {
  std::mutex mu;
  std::map<std::string, Area, std::less<>> areas;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: hosts may use the areas until exit
  return *r;
}

}  // namespace

void* ref_ext_data(std::string_view name, std::size_t size) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.areas.find(name);
  if (it != r.areas.end()) return size <= it->second.size ? it->second.bytes.get() : nullptr;
  // At least one byte, so that every item has an address of its own.
  std::unique_ptr<std::uint8_t[]> bytes(new (std::nothrow) std::uint8_t[size == 0 ? 1 : size]());
  if (!bytes) return nullptr;
  void* p = bytes.get();
  r.areas.emplace(std::string(name), Area{std::move(bytes), size});
  return p;
}

}  // namespace kestrilo::runtime
