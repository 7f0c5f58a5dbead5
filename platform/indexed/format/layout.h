// Building and checking the fixed structures of a file pair: the data file
// header, node 0 (the index file header), the key-description node and the
// tree and free-list node frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/fcd/bytes.h"
#include "platform/indexed/format/format.h"
#include "platform/indexed/format/geometry.h"

namespace kestrilo::indexed {

using Bytes = std::vector<std::uint8_t>;

// 14 characters YYMMDDHHMMSShh.
struct Stamp {
  char text[format::kStampLength];
};

// A record header: the record type (top four bits) and the length of the
// record body (the other bits), in the 2-byte form (12-bit length) or the
// 4-byte form (28-bit length) that a file's maximum record length selects.
struct RecordHeader {
  std::uint8_t type = 0;
  std::uint32_t length = 0;
  bool operator==(const RecordHeader&) const = default;
};
inline RecordHeader read_record_header(const std::uint8_t* p, std::size_t form) {
  if (form == 4) {
    const std::uint32_t word = bytes::get_be32(p, 0);
    return {static_cast<std::uint8_t>(word >> 28), word & 0x0FFFFFFFu};
  }
  const std::uint16_t half = bytes::get_be16(p, 0);
  return {static_cast<std::uint8_t>(half >> 12), half & 0x0FFFu};
}
inline void write_record_header(std::uint8_t* p, std::size_t form, RecordHeader h) {
  if (form == 4) {
    bytes::put_be32(p, 0, static_cast<std::uint32_t>(h.type) << 28 | (h.length & 0x0FFFFFFFu));
  } else {
    bytes::put_be16(p, 0, static_cast<std::uint16_t>(h.type << 12 | (h.length & 0x0FFFu)));
  }
}
// The headers of a slot holding a live record and of a free slot.
inline RecordHeader live_slot_header(const Geometry& g) {
  return {format::kTypeData, static_cast<std::uint32_t>(g.record_length)};
}
inline RecordHeader free_slot_header(const Geometry& g) {
  return {format::kTypeFree, static_cast<std::uint32_t>(g.record_length)};
}

Bytes build_data_header(const Geometry& g, const Stamp& created);
Bytes build_index_header(const Geometry& g, const Stamp& created);
Bytes build_key_description_node(const Geometry& g);
Bytes empty_tree_node(const Geometry& g, std::size_t key);

// What a data file header or node 0 says about the file.
struct HeaderFacts {
  std::uint32_t max_record = 0;
  std::uint32_t min_record = 0;
  std::uint8_t organisation = 0;
  std::uint8_t recording_mode = 0;
};

// The file is ours: type 3 in the first byte, 62 at 36, organisation 1..3.
bool recognised_header(const std::uint8_t* header);
HeaderFacts header_facts(const std::uint8_t* header);
// Node 0's fixed fields hold what this handler writes; false when damaged.
bool index_header_consistent(const std::uint8_t* node0, std::size_t node_size, std::size_t key_count);
// The node size a node 0 declares at offset 144 (0 when it is no node size).
std::size_t declared_node_size(const std::uint8_t* node0);

// Parses the key-description node into keys and roots; false when malformed.
struct KeyDescription {
  std::vector<platform::KeyComponent> components;
  bool duplicates = false;
  std::uint8_t compression = 0;
  bool plain_components = true;  // every component's type byte 0
  std::uint64_t root = 0;
};
bool parse_key_description_node(std::span<const std::uint8_t> node, std::vector<KeyDescription>& out,
                                std::size_t& used);

// Whether the data file header, node 0 (of node size `node_size`) and the
// key descriptions of node 1 agree with each other on one shape of file:
// organisation and record lengths in both headers, the data header's
// record header fitting the record length, the recording mode fitting the
// record lengths, node 0's fixed fields, node size and key count, every key
// within the record and fitting a node, every root where the node size
// puts it. "" when they agree, else the reason, naming the place.
// Only a shape that all three tell is another file's; one place alone
// telling another shape is damage.
std::string shape_disagreement(const std::uint8_t* data_header, const std::uint8_t* node0, std::size_t node_size,
                               const std::vector<KeyDescription>& keys);

// The check value over the attributes that never change after creation
// (node 0's organisation, recording mode, record lengths, key count and node
// size, and node 1's descriptions), kept in node 0 at offset 100. It tells a
// damaged header from a file whose attributes really differ.
std::uint32_t attribute_check(const std::uint8_t* node0, const std::uint8_t* node1, std::size_t node1_used);
// The value at offset 100 while the pair is in region mode (its users meet
// in the region file, not through byte-range locks): the check value with
// every bit inverted, which a build that knows only the byte-range locks
// takes for a damaged header, so that it never changes the pair then.
constexpr std::uint32_t region_check_value(std::uint32_t check) { return ~check; }
// Whether `stored` is the check value `check` in either mode. Any other
// value is another handler's (or damage of offset 100 alone, which does no
// harm): a pair whose structure agrees is used all the same, and sealed with
// this handler's value at its next change.
constexpr bool check_value_matches(std::uint32_t stored, std::uint32_t check) {
  return stored == check || stored == region_check_value(check);
}

// Tree node fields, with the flag bits removed.
inline std::size_t node_used(const std::uint8_t* n) { return bytes::get_be16(n, 0) & 0x7FFF; }
inline std::uint8_t node_level(const std::uint8_t* n, std::size_t size) {
  return n[size - 3] & 0x7F;
}
inline std::uint8_t node_key(const std::uint8_t* n, std::size_t size) { return n[size - 4]; }
inline bool node_flag(const std::uint8_t* n) { return (bytes::get_be16(n, 0) & format::kUsedFlag) != 0; }
inline bool node_level_flag(const std::uint8_t* n, std::size_t size) {
  return (n[size - 3] & format::kLevelFlag) != 0;
}
// Stores bytes in use and level, with the flag of both toggled.
void set_node_frame(std::uint8_t* n, std::size_t size, std::size_t used, std::size_t key, std::uint8_t level,
                    bool flag);

// Free-list node frame.
void init_list_node(std::uint8_t* n, std::size_t size, std::uint8_t mark);

Stamp stamp_from(const char date8[8], const char time8[8]);

}  // namespace kestrilo::indexed
