// Reads every record of a state file pair in prime-key order through the
// file handler, with a control block of its own, for tests to check what
// the operations stored.
#pragma once

#include <array>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/fcd.h"
#include "platform/file_handler.h"
#include "platform/key_definition.h"

namespace kestrilo::testing {

inline constexpr std::size_t kStateRecordBytes = 25123;

using StoredRecord = std::vector<std::uint8_t>;

// Prime key (65 bytes) -> record. Fails the open with an empty map and
// ok=false when the pair cannot be opened.
struct StateFileContents {
  bool ok = false;
  std::map<std::string, StoredRecord> records;
  const StoredRecord* find(std::string_view session, std::string_view kind) const {
    for (const auto& [key, r] : records)
      if (key.compare(0, 36, std::string(session).append(36 - std::min<std::size_t>(36, session.size()), ' ')) == 0 &&
          key.compare(36, 6, kind) == 0)
        return &r;
    return nullptr;
  }
};

inline std::vector<std::uint8_t> state_key_block() {
  using platform::KeyDefinition;
  const KeyDefinition keys[] = {
      {{{0, 65}}, true},
      {{{42, 1}, {43, 20}, {36, 6}, {0, 36}}},
      {{{81, 8}, {0, 36}, {36, 6}}},
      {{{42, 1}, {43, 20}, {63, 1}, {64, 1}, {36, 6}, {0, 36}}},
  };
  return platform::build_key_definition_block(keys);
}

inline StateFileContents read_state_file(const std::filesystem::path& data_file) {
  using namespace platform;
  StateFileContents out;
  Fcd fcd;
  std::vector<std::uint8_t> rec(kStateRecordBytes, ' ');
  std::array<char, 256> name{};
  name.fill(' ');
  const std::string path = data_file.string();
  std::memcpy(name.data(), path.data(), std::min(path.size(), name.size()));
  const auto keys = state_key_block();
  fcd.set_byte(fcd::kOrganisation, fcd::kIndexed);
  fcd.set_byte(fcd::kAccessMode, 0x88);
  fcd.set_be16(fcd::kNameAreaSize, 256);
  fcd.set_byte(fcd::kLockMode, 0x84);
  fcd.set_be16(fcd::kMaxRecordLength, kStateRecordBytes);
  fcd.set_be16(fcd::kMinRecordLength, kStateRecordBytes);
  fcd.set_record_area(rec.data());
  fcd.set_file_name(name.data());
  fcd.set_key_block(keys.data());
  file_handler(op::kOpenInputOutput, fcd);
  if (!fcd.file_status().ok()) return out;
  out.ok = true;
  for (;;) {
    file_handler(op::kReadNext, fcd);
    if (!fcd.file_status().ok()) break;
    out.records.emplace(std::string(reinterpret_cast<const char*>(rec.data()), 65), rec);
  }
  file_handler(op::kClose, fcd);
  return out;
}

}  // namespace kestrilo::testing
