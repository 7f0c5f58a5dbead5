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

// A complete stretch: its end and when it was known complete.
struct Stretch {
  Bytes hi;
  std::chrono::steady_clock::time_point kept;
};

struct Cache {
  std::mutex mu;
  std::string token;
  std::map<Bytes, Entry> rows;
  std::map<Bytes, Stretch> complete;  // by the stretch's start
  std::uint64_t clock = 0;
};

Cache& cache() {
  static Cache* c = new Cache;  // never destroyed: threads may still use it at the process's end
  return *c;
}

// The complete stretch that holds `key0`, if any.
std::map<Bytes, Stretch>::iterator stretch_of(Cache& c, const Bytes& key0) {
  auto it = c.complete.upper_bound(key0);
  if (it == c.complete.begin()) return c.complete.end();
  --it;
  return key0 < it->second.hi ? it : c.complete.end();
}

// A row no longer held: its stretch is no longer complete.
void drop_row(Cache& c, std::map<Bytes, Entry>::iterator row) {
  const auto s = stretch_of(c, row->first);
  if (s != c.complete.end()) c.complete.erase(s);
  c.rows.erase(row);
}

void evict_one(Cache& c) {
  auto oldest = c.rows.begin();
  for (auto it = c.rows.begin(); it != c.rows.end(); ++it)
    if (it->second.used < oldest->second.used) oldest = it;
  drop_row(c, oldest);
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
    c.complete.clear();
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

void put(const std::string& token, const Bytes& key0, std::uint32_t version, std::shared_ptr<const Bytes> record) {
  if (token.empty() || record == nullptr) return;
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mu);
  if (Entry* e = touch(c, token, key0, version)) e->record = std::move(record);
  if (c.rows.size() > kRows) evict_one(c);
}

void erase(const Bytes& key0) {
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mu);
  const auto s = stretch_of(c, key0);
  if (s != c.complete.end()) c.complete.erase(s);
  c.rows.erase(key0);
}

void remove(const Bytes& key0) {
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mu);
  c.rows.erase(key0);
  // A stretch left without rows (a cancelled session) is not worth its room.
  const auto s = stretch_of(c, key0);
  if (s == c.complete.end()) return;
  const auto next = c.rows.lower_bound(s->first);
  if (next == c.rows.end() || !(next->first < s->second.hi)) c.complete.erase(s);
}

void mark_complete(const std::string& token, const Bytes& lo, const Bytes& hi) {
  if (token.empty()) return;
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mu);
  if (c.token != token) {  // another server's line of history: none of its rows is held
    c.rows.clear();
    c.complete.clear();
    c.token = token;
  }
  c.complete[lo] = {hi, std::chrono::steady_clock::now()};
  // As many stretches as rows at most: a stretch whose rows were all left
  // out (a session never made) goes, the oldest first.
  if (c.complete.size() > kRows) {
    auto oldest = c.complete.begin();
    for (auto it = c.complete.begin(); it != c.complete.end(); ++it)
      if (it->second.kept < oldest->second.kept) oldest = it;
    c.complete.erase(oldest);
  }
}

std::optional<std::vector<CachedRow>> complete(const std::string& token, const Bytes& lo, const Bytes& hi) {
  if (token.empty()) return std::nullopt;
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mu);
  if (c.token != token) return std::nullopt;
  const auto s = c.complete.find(lo);
  const auto oldest = std::chrono::steady_clock::now() - kLongest;
  if (s == c.complete.end() || s->second.hi != hi || s->second.kept < oldest) return std::nullopt;
  std::vector<CachedRow> out;
  for (auto it = c.rows.lower_bound(lo); it != c.rows.end() && it->first < hi; ++it) {
    if (it->second.kept < oldest || it->second.record == nullptr) return std::nullopt;
    it->second.used = ++c.clock;
    out.push_back({it->first, it->second.version, it->second.record});
  }
  return out;
}

void forget_complete(const Bytes& lo) {
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mu);
  c.complete.erase(lo);
}

std::size_t size() {
  Cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mu);
  return c.rows.size();
}

}  // namespace kestrilo::postgres::record_cache
