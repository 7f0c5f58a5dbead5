// The shape of one indexed file: record length, slot and node sizes, keys.
//
// A `FileSpec` is what a caller asks for (from the FCD and its key definition
// block); `Geometry` is what the engine derives from it and what every other
// part of the engine works with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/fcd/file_status.h"
#include "platform/fcd/key_definition.h"

namespace kestrilo::indexed {

using platform::FileStatus;

struct FileSpec {
  std::uint32_t max_record_length = 0;
  std::uint32_t min_record_length = 0;
  std::vector<platform::KeyDefinition> keys;  // key 0 is the prime key
  bool operator==(const FileSpec&) const = default;
};

struct KeyShape {
  std::vector<platform::KeyComponent> components;
  std::size_t length = 0;       // key bytes
  std::size_t entry_size = 0;   // key bytes + 4-byte pointer
  std::size_t max_entries = 0;  // entries that fit in one tree node
};

struct Geometry {
  std::size_t record_length = 0;
  std::size_t record_header = 0;  // 2 or 4
  std::size_t slot_size = 0;
  std::size_t node_size = 0;
  std::size_t key_extent = 0;  // bytes of a record that hold every key component
  std::vector<KeyShape> keys;

  std::size_t key_count() const { return keys.size(); }
  std::uint64_t root_of(std::size_t key) const { return (2 + key) * node_size; }
  std::uint64_t first_free_node() const { return (2 + keys.size()) * node_size; }
};

// Checks that the engine can build the file `file_spec` describes (fixed
// records, 1 to 64 keys without duplicates or compression, components inside
// the record, descriptions fitting one node); "39" when it cannot.
FileStatus make_geometry(const FileSpec& file_spec, Geometry& out);

// Gathers key `k` of `record` into `out` (geometry.keys[k].length bytes).
void extract_key(const Geometry& g, std::size_t k, const std::uint8_t* record, std::uint8_t* out);
// The reverse: key k's bytes put into their places in a record.
void place_key(const Geometry& g, std::size_t k, const std::uint8_t* key, std::uint8_t* record);

}  // namespace kestrilo::indexed
