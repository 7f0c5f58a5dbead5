#include "platform/postgres/record_cache.h"

#include <chrono>
#include <map>
#include <mutex>

namespace kestrilo::postgres::record_cache {

namespace {

// Enough for the sessions that the process's threads are working on; the
// least recently used row goes first.
constexpr std::size_t kRows = 256;
// A row version is a 32-bit transaction id, handed out again after 2^32
// transactions: a version held for longer than this could no longer name
// one content for sure, whatever rate the server runs at.
constexpr std::chrono::minutes kLongest{10};

struct Entry {
  std::uint32_t version = 0;
  std::shared_ptr<const Bytes> record;
  std::uint64_t used = 0;
  std::chrono::steady_clock::time_point kept;
};

struct Cache {
  std::mutex mu;
  std::string token;
  std::map<Bytes, Entry> rows;
  std::uint64_t clock = 0;
};

Cache& cache() {
  static Cache* c = new Cache;  // never destroyed: threads may still use it at the process's end
  return *c;
}

void evict_one(Cache& c) {
  auto oldest = c.rows.begin();
  for (auto it = c.rows.begin(); it != c.rows.end(); ++it)
    if (it->second.used < oldest->second.used) oldest = it;
  c.rows.erase(oldest);
}

}  // namespace

std::vector<CachedRow> between(const std::string& token, const Bytes& lo, const Bytes& hi) {
  std::vector<CachedRow> out;
  if (token.empty()) return out;
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mu);
  if (c.token != token) return out;
  const auto oldest = std::chrono::steady_clock::now() - kLongest;
  for (auto it = c.rows.lower_bound(lo); it != c.rows.end() && it->first < hi; ++it) {
    if (it->second.kept < oldest) continue;
    it->second.used = ++c.clock;
    out.push_back({it->first, it->second.version, it->second.record});
  }
  return out;
}

namespace {

// The entry for the row at `version`, nullptr when a record must be put in.
Entry* touch(Cache& c, const std::string& token, const Bytes& key0, std::uint32_t version) {
  if (c.token != token) {
    c.rows.clear();
    c.token = token;
  }
  Entry& e = c.rows[key0];
  e.used = ++c.clock;
  if (e.record != nullptr && e.version == version) return nullptr;
  e.version = version;
  e.kept = std::chrono::steady_clock::now();
  return &e;
}

}  // namespace

void put(const std::string& token, const Bytes& key0, std::uint32_t version, const Bytes& record) {
  if (token.empty()) return;
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mu);
  if (Entry* e = touch(c, token, key0, version)) e->record = std::make_shared<const Bytes>(record);
  if (c.rows.size() > kRows) evict_one(c);
}

void put(const std::string& token, const Bytes& key0, std::uint32_t version, Bytes&& record) {
  if (token.empty()) return;
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mu);
  if (Entry* e = touch(c, token, key0, version)) e->record = std::make_shared<const Bytes>(std::move(record));
  if (c.rows.size() > kRows) evict_one(c);
}

void erase(const Bytes& key0) {
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mu);
  c.rows.erase(key0);
}

std::size_t size() {
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mu);
  return c.rows.size();
}

}  // namespace kestrilo::postgres::record_cache
