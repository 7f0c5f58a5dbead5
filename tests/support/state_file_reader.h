// Reads every record of a state file pair in prime-key order through the
// file handler, with a control block of its own, for tests to check what
// the operations stored. Through the file handler, so that with
// KESTRILO_POSTGRES set it reads (and write_records writes) the table in
// the test directory's schema instead (state_dir.h).
#pragma once

#include <array>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/fcd/fcd.h"
#include "platform/file_handler.h"
#include "platform/fcd/key_definition.h"
#include "tests/support/state_fcd.h"

namespace kestrilo::testing {

inline constexpr std::size_t kStateRecordBytes = StateFcd::kRecordLength;

using StoredRecord = std::vector<std::uint8_t>;

// Prime key (65 bytes) -> record. Fails the open with an empty map and
// ok=false when the pair cannot be opened.
struct StateFileContents {
  bool ok = false;
  std::map<std::string, StoredRecord> records;
  // Prime keys of the records whose bytes fail their check, where the read
  // goes on past them (read_state_file_past_damage).
  std::set<std::string> damaged;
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

// A control block of its own on a state file pair, set up as the state
// store sets its own, for tests that read or write records directly.
class StatePairFcd : public StateFcd {
 public:
  explicit StatePairFcd(const std::filesystem::path& data_file) : StateFcd(data_file, state_key_block()) {}

  // One call of the real file handler; true when its status begins with "0".
  bool call(platform::OpCode op) {
    platform::file_handler(op, fcd());
    return fcd().file_status().ok();
  }
};

inline StateFileContents read_state_file(const std::filesystem::path& data_file) {
  StateFileContents out;
  StatePairFcd pair(data_file);
  if (!pair.call(platform::op::kOpenInputOutput)) return out;
  out.ok = true;
  while (pair.call(platform::op::kReadNext))
    out.records.emplace(std::string(reinterpret_cast<const char*>(pair.area().data()), 65), pair.area());
  pair.call(platform::op::kClose);
  return out;
}

// The same, going on past a record whose bytes fail their check: its read
// answers 9/041 with only its prime key, from the index, in the area, and
// the next read goes on beyond it. A key met twice ends the reading, so a
// read that does not move on fails the test instead of hanging it.
inline StateFileContents read_state_file_past_damage(const std::filesystem::path& data_file) {
  StateFileContents out;
  StatePairFcd pair(data_file);
  if (!pair.call(platform::op::kOpenInputOutput)) return out;
  out.ok = true;
  for (;;) {
    const bool sound = pair.call(platform::op::kReadNext);
    std::string key(reinterpret_cast<const char*>(pair.area().data()), 65);
    const bool first_time = sound ? out.records.emplace(std::move(key), pair.area()).second
                            : pair.fcd().file_status() == platform::st::kCorruptIndex &&
                                  out.damaged.insert(std::move(key)).second;
    if (!first_time) break;
  }
  pair.call(platform::op::kClose);
  return out;
}

// A session id as getsessionid hands them out: 32 hex digits and four
// spaces; `lead` keeps the ids of different test files apart.
inline std::string session_id(unsigned n, char lead) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string id(32, '0');
  for (std::size_t i = 32; i > 24; --i, n >>= 4) id[i - 1] = kHex[n & 0xF];
  id[0] = lead;
  return id + "    ";
}

}  // namespace kestrilo::testing
