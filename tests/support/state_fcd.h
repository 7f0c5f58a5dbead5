// A control block on a state file pair, declared as the state store
// declares its own (indexed, shared, fixed record length, 256-character
// name field), with the record area, name field and key definition block
// it points at. It calls no handler: each test drives it through the
// handler it examines.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/fcd/fcd.h"

namespace kestrilo::testing {

class StateFcd {
 public:
  static constexpr std::uint16_t kRecordLength = 25123;

  StateFcd(const std::filesystem::path& data_file, std::vector<std::uint8_t> key_block,
           std::uint16_t record_length = kRecordLength)
      : area_(record_length, ' '), keys_(std::move(key_block)) {
    name_.fill(' ');
    const std::string path = data_file.string();
    std::memcpy(name_.data(), path.data(), std::min(path.size(), name_.size()));
    platform::preset(fcd_, {platform::fcd::kIndexed, 0x88, 0x84, record_length, 256});
    fcd_.set_record_area(area_.data());
    fcd_.set_file_name(name_.data());
    fcd_.set_key_block(keys_.data());
  }

  platform::Fcd& fcd() { return fcd_; }
  const platform::Fcd& fcd() const { return fcd_; }
  std::vector<std::uint8_t>& area() { return area_; }
  const std::vector<std::uint8_t>& area() const { return area_; }

 private:
  platform::Fcd fcd_;
  std::vector<std::uint8_t> area_;
  std::array<char, 256> name_{};
  std::vector<std::uint8_t> keys_;
};

}  // namespace kestrilo::testing
