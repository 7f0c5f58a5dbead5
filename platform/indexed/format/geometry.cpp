/*
 * Derives record, slot, key and node sizes from a file's specification, refusing what the layout
 * cannot hold, then uses the resulting key shapes to move keys between records and contiguous key
 * buffers. Both copy functions walk the components in specification order, which fixes the byte
 * order of a key.
 */
#include "platform/indexed/format/geometry.h"

#include <algorithm>
#include <cstring>

#include "platform/indexed/format/format.h"

namespace kestrilo::indexed {

namespace f = format;

FileStatus make_geometry(const FileSpec& file_spec, Geometry& out) {
  using platform::st::kAttributes;
  // Filled while the checks run, so after kAttributes it may be half built.
  out = Geometry{};
  // Only fixed-length records of a size a 28-bit header can carry.
  if (file_spec.max_record_length == 0 || file_spec.max_record_length != file_spec.min_record_length ||
      file_spec.max_record_length > 0x0FFFFFFFu)
    return kAttributes;
  if (file_spec.keys.empty() || file_spec.keys.size() > 64) return kAttributes;
  out.record_length = file_spec.max_record_length;
  out.record_header = f::record_header_size(out.record_length);
  out.slot_size = f::slot_size(out.record_length);

  std::size_t longest = 0;
  std::size_t descriptions = 0;
  for (const auto& def : file_spec.keys) {
    if (def.duplicates || def.compression != 0 || def.components.empty()) return kAttributes;
    KeyShape shape;
    for (const auto& c : def.components) {
      // Offsets stop at 15 bits because bit 15 of the stored offset marks duplicates.
      if (c.length == 0 || c.offset > 0x7FFF || c.length > 0xFFFF ||
          std::size_t{c.offset} + c.length > out.record_length)
        return kAttributes;
      shape.components.push_back(c);
      shape.length += c.length;
      out.key_extent = std::max<std::size_t>(out.key_extent, std::size_t{c.offset} + c.length);
    }
    if (shape.length > f::kLongestKey) return kAttributes;
    longest = std::max(longest, shape.length);
    descriptions += f::kDescFixed + f::kDescComponent * def.components.size();
    out.keys.push_back(std::move(shape));
  }
  out.node_size = f::node_size_for_key(longest);
  // Needs the node size, known only once the longest of all keys is. A 10-byte key in a 512-byte
  // node takes 14 bytes an entry: 506 / 14 gives 36 entries.
  for (auto& k : out.keys) {
    k.entry_size = k.length + f::kPointer;
    k.max_entries = (out.node_size - f::kTrailerSize - f::kNodeEntries) / k.entry_size;
    if (k.max_entries < 3) return kAttributes;  // a split needs room for two halves and an entry
  }
  // All descriptions live in the one key-description node.
  if (f::kListEntries + descriptions > out.node_size - f::kTrailerSize) return kAttributes;
  return platform::st::kSuccess;
}

// `out` needs room for the key's whole length; `k` is not range-checked.
void extract_key(const Geometry& g, std::size_t k, const std::uint8_t* record, std::uint8_t* out) {
  for (const auto& c : g.keys[k].components) {
    std::memcpy(out, record + c.offset, c.length);
    out += c.length;
  }
}

// Record bytes outside the key's components stay as they were; where components overlap, the later
// one wins.
void place_key(const Geometry& g, std::size_t k, const std::uint8_t* key, std::uint8_t* record) {
  for (const auto& c : g.keys[k].components) {
    std::memcpy(record + c.offset, key, c.length);
    key += c.length;
  }
}

}  // namespace kestrilo::indexed
