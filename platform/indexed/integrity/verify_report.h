// What the verifier of a pair found (recovery.h, IndexedFile::verify).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrilo::indexed {

// What the verifier found; `problems` is empty for a sound pair.
struct VerifyReport {
  std::vector<std::string> problems;
  std::uint64_t live_records = 0;
  std::uint64_t free_slots = 0;
  std::uint64_t free_nodes = 0;
  std::vector<std::uint64_t> tree_nodes;   // per key
  std::vector<unsigned> tree_levels;       // per key: levels of the tree
  // The first error of the operating system met (a problem of the files
  // cannot then be told from one of the reading); "" when none.
  std::string system_error;
  // What became of the record sums (slot_sums.h): "checked" (every live
  // record against its sum), "rebuilt" (they were not current with the
  // pair, and are now), or "unchecked: " and why.
  std::string record_sums;
  // Problems other than records whose bytes do not match their sums (each
  // such record reads as damage on its own, the rest of the pair is whole).
  std::size_t structure_problems = 0;
  // The records whose bytes do not match their sums: the problem listed for
  // each and the prime key that the index holds for it (empty when no
  // entry of the prime key reaches the slot), so that a report can name
  // the record by its key as well as by its slot.
  struct DamagedRecord {
    std::string problem;
    std::vector<std::uint8_t> prime_key;
  };
  std::vector<DamagedRecord> damaged_records;
  bool ok() const { return problems.empty(); }
  bool structure_sound() const { return structure_problems == 0; }
};

}  // namespace kestrilo::indexed
