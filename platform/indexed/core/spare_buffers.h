// Byte buffers an open keeps for reuse: the images of one change give
// their room to the next, so that a change allocates nothing once the open
// has made a few.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kestrilo::indexed {

class SpareBuffers {
 public:
  // At most `most` buffers are kept, each with room for `least` bytes.
  SpareBuffers(std::size_t most, std::size_t least) : most_(most), least_(least) {}

  // A kept buffer (its contents are left over), or an empty one.
  std::vector<std::uint8_t> take() {
    if (kept_.empty()) return {};
    std::vector<std::uint8_t> buffer = std::move(kept_.back());
    kept_.pop_back();
    return buffer;
  }
  // Keeps `buffer` when it has the room and the list is not full.
  void keep(std::vector<std::uint8_t>&& buffer) {
    if (buffer.capacity() >= least_ && kept_.size() < most_) kept_.push_back(std::move(buffer));
  }

 private:
  std::size_t most_;
  std::size_t least_;
  std::vector<std::vector<std::uint8_t>> kept_;
};

}  // namespace kestrilo::indexed
