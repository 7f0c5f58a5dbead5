// Test helpers for the indexed engine: the state file's keys, temporary
// directories, records built from a number.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/indexed/file/indexed_file.h"

namespace kestrilo::indexed::testing {

// The four keys of the state file (prime key first).
inline std::vector<platform::KeyDefinition> state_keys() {
  using platform::KeyComponent;
  using platform::KeyDefinition;
  KeyDefinition k0{{KeyComponent{0, 65}}, true, false, 0};
  KeyDefinition k1{{{42, 1}, {43, 20}, {36, 6}, {0, 36}}, false, false, 0};
  KeyDefinition k2{{{81, 8}, {0, 36}, {36, 6}}, false, false, 0};
  KeyDefinition k3{{{42, 1}, {43, 20}, {63, 1}, {64, 1}, {36, 6}, {0, 36}}, false, false, 0};
  return {k0, k1, k2, k3};
}

// The components of key k of the state file.
inline const std::vector<platform::KeyComponent>& components_of(std::size_t k) {
  static const std::vector<platform::KeyDefinition> keys = state_keys();
  return keys[k].components;
}

// Key k's bytes of a record.
inline std::vector<std::uint8_t> key_of(std::size_t k, const std::vector<std::uint8_t>& record) {
  std::vector<std::uint8_t> key;
  for (const auto& c : components_of(k))
    key.insert(key.end(), record.begin() + c.offset, record.begin() + c.offset + c.length);
  return key;
}

inline constexpr std::uint32_t kStateRecord = 25123;

inline FileSpec state_spec(std::uint32_t record_length = kStateRecord) {
  return FileSpec{record_length, record_length, state_keys()};
}

inline void fixed_stamp(char out[14]) { std::memcpy(out, "26010212345600", 14); }

inline OpenOptions test_options(std::uint64_t limit = 0xFFFFFFFFull) {
  OpenOptions o;
  o.size_limit = limit;
  o.stamp = &fixed_stamp;
  return o;
}

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrilo-idx-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) std::abort();
    path_ = buf.data();
  }
  ~TempDir() {
    // Parked opens would keep the files (and so the directory) on Windows.
    close_pooled_opens();
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (std::filesystem::path(path_) / name).string(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A record whose four keys are all derived from `n` (distinct n, distinct keys
// on every key). `version` changes what a rewrite may change: the update date
// (key 2) and the body; keys 0, 1 and 3 consist of prime-key bytes only.
inline std::vector<std::uint8_t> make_record(std::uint32_t n, std::uint32_t version = 0,
                                             std::uint32_t length = kStateRecord) {
  std::vector<std::uint8_t> r(length, ' ');
  char buf[64];
  std::snprintf(buf, sizeof buf, "%032X    ", n * 2654435761u);  // session id, scattered
  std::memcpy(r.data(), buf, 36);
  static const char* kinds[] = {"KAZST2", "KAZSTD", "LINK  "};
  std::memcpy(r.data() + 36, kinds[n % 3], 6);
  r[42] = static_cast<std::uint8_t>('A' + n % 3);
  std::snprintf(buf, sizeof buf, "OWNER%015u", n * 7 % 1000);
  std::memcpy(r.data() + 43, buf, 20);
  r[63] = '1';
  r[64] = '0';
  std::snprintf(buf, sizeof buf, "%08u", 20260000 + (n + version * 13) % 97);
  std::memcpy(r.data() + 81, buf, 8);
  std::snprintf(buf, sizeof buf, "body %u v%u", n, version);
  std::memcpy(r.data() + 97, buf, std::strlen(buf));
  r[length - 1] = static_cast<std::uint8_t>(version);
  return r;
}

inline std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::string& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
  std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
  io.seekp(static_cast<std::streamoff>(offset));
  io.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::uint64_t file_size(const std::string& path) { return std::filesystem::file_size(path); }

}  // namespace kestrilo::indexed::testing
