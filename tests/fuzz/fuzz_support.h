// What the fuzz targets share: a reader that takes values from the fuzzer's
// bytes (zeros once they run out, so every input is a whole case), a working
// directory of their own, and a parameter record between guard bytes.
//
// Each target is a function of the input bytes that returns normally for a
// sound outcome and aborts (through require) on a finding. The same function
// serves libFuzzer (fuzz_main.cpp) and the replay test that runs the seed
// corpus and every kept regression input in the ordinary test runner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace kestrilo::fuzz {

// The name of the input being replayed, for the message of a finding.
inline std::string& replayed_input() {
  static std::string name;
  return name;
}

// Ends the run with a message: the fuzzer keeps the input, the replay test
// reports the death.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz finding: %s%s%s\n", what, replayed_input().empty() ? "" : ", input ",
               replayed_input().c_str());
  std::fflush(stderr);
  std::abort();
}
inline void require(bool sound, const char* what) {
  if (!sound) fail(what);
}

class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::size_t left() const { return empty() ? 0 : size_ - at_; }
  std::uint8_t byte() { return empty() ? 0 : data_[at_++]; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | byte() << 8); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u16()) | static_cast<std::uint32_t>(u16()) << 16; }
  // Copies up to `length` bytes into `out`; returns how many there were.
  std::size_t copy(std::uint8_t* out, std::size_t length) {
    const std::size_t n = length < left() ? length : left();
    if (n > 0) std::memcpy(out, data_ + at_, n);
    at_ += n;
    return n;
  }
  // The rest of the input.
  std::vector<std::uint8_t> rest() {
    std::vector<std::uint8_t> out(data_ + (empty() ? size_ : at_), data_ + size_);
    at_ = size_;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// A directory of a target's own under the temporary directory; removed at
// the end.
class WorkDir {
 public:
  explicit WorkDir(const char* name) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp");
    root_ = tmpl;
  }
  ~WorkDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const std::filesystem::path& root() const { return root_; }

  // Removes everything in the directory but the names in `keep`.
  void clear_except(const std::vector<std::string>& keep) const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(root_, ec)) {
      bool kept = false;
      for (const auto& k : keep) kept = kept || entry.path().filename() == k;
      if (!kept) std::filesystem::remove_all(entry.path(), ec);
    }
  }

 private:
  std::filesystem::path root_;
};

// The current directory while one input runs (KAZWRK.INI is looked up
// there); the one before comes back afterwards, so that the fuzzer's own
// relative names keep working.
class InsideDir {
 public:
  explicit InsideDir(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InsideDir() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
  }
  InsideDir(const InsideDir&) = delete;
  InsideDir& operator=(const InsideDir&) = delete;

 private:
  std::filesystem::path previous_;
};

// A 25110-byte parameter record with guard bytes before and after it: a
// request must never write outside the record.
class GuardedRecord {
 public:
  static constexpr std::size_t kSize = 25110;
  static constexpr std::size_t kGuard = 256;
  static constexpr std::uint8_t kGuardByte = 0xA5;

  GuardedRecord() : bytes_(kSize + 2 * kGuard, kGuardByte) { std::memset(data(), ' ', kSize); }
  std::uint8_t* data() { return bytes_.data() + kGuard; }
  bool guards_intact() const {
    for (std::size_t i = 0; i < kGuard; ++i)
      if (bytes_[i] != kGuardByte || bytes_[kGuard + kSize + i] != kGuardByte) return false;
    return true;
  }

  std::uint32_t number(std::size_t offset) const {
    const std::uint8_t* p = bytes_.data() + kGuard + offset;
    return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<std::uint32_t>(p[3]) << 24;
  }
  void set_number(std::size_t offset, std::uint32_t v) {
    std::uint8_t* p = data() + offset;
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void set_text(std::size_t offset, std::size_t length, const std::string& text) {
    std::memset(data() + offset, ' ', length);
    std::memcpy(data() + offset, text.data(), text.size() < length ? text.size() : length);
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace kestrilo::fuzz
