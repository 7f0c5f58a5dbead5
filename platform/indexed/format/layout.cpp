/*
 * Builds the fixed structures of a new file pair as zero-filled byte vectors and checks the same
 * structures when they are read back. The builders take a Geometry and write big-endian fields at
 * the offsets of the format. On the way back, parse_key_description_node() turns node 1 into key
 * descriptions, and shape_disagreement() compares these with both headers and returns the first
 * reason against them. Builders and checks repeat the same values, so a field changed in one must
 * change in the other. The check value in node 0 is left 0 by its builder, because
 * attribute_check() needs node 1 as well.
 */
#include "platform/indexed/format/layout.h"

#include <cstring>

#include "platform/indexed/format/crc32.h"
#include "platform/indexed/format/fault.h"

namespace kestrilo::indexed {

using namespace bytes;
namespace f = format;

namespace {

// Fields that the data file header and node 0 share.
void put_common(std::uint8_t* h, const Geometry& g, const Stamp& created) {
  std::memcpy(h + f::kCreated, created.text, f::kStampLength);
  std::memcpy(h + f::kStamp, created.text, f::kStampLength);
  put_be16(h, f::kMagic62, f::kMagic62Value);
  h[f::kOrganisation] = f::kIndexedOrganisation;
  h[f::kDataCompression] = 0;
  // Both lengths are the same because records are fixed. shape_disagreement() accepts recording
  // mode 0 only with equal lengths.
  put_be32(h, f::kMaxRecord, static_cast<std::uint32_t>(g.record_length));
  put_be32(h, f::kMinRecord, static_cast<std::uint32_t>(g.record_length));
  std::memcpy(h + f::kHandlerStamp, f::kStampBytes, 4);
}

}  // namespace

Bytes build_data_header(const Geometry& g, const Stamp& created) {
  Bytes h(f::kDataHeaderSize, 0);
  // The length counts the bytes after the record header itself: 128 - 4 = 124 in the 4-byte form,
  // 126 in the 2-byte form.
  write_record_header(h.data(), g.record_header,
                      {f::kTypeHeader, static_cast<std::uint32_t>(f::kDataHeaderSize - g.record_header)});
  put_common(h.data(), g, created);
  h[f::kDataFlag48] = 1;
  return h;
}

Bytes build_index_header(const Geometry& g, const Stamp& created) {
  const std::size_t n = g.node_size;
  Bytes h(n, 0);
  // Two-byte header form: a 12-bit length, saturated for the largest node size.
  const std::size_t body = n - 2 > 0x0FFF ? 0x0FFF : n - 2;
  // A node of 1024 bytes gives 1022, which fits. One of 16384 would give 16382 and is stored as
  // 4095, so the node size can't be taken from this field.
  write_record_header(h.data(), 2, {f::kTypeHeader, static_cast<std::uint32_t>(body)});
  put_common(h.data(), g, created);
  h[f::kFileFormat] = f::kFormat3;
  put_be16(h.data(), f::kZero46, 0);
  h[f::kRecordingMode] = 0;
  h[f::kPointerSize] = 4;
  put_be32(h.data(), f::kKeyDescCrc, 0);  // sealed with attribute_check() once node 1 exists
  put_be32(h.data(), f::kChangeCount, 0);
  std::memcpy(h.data() + f::kIndexStamp, f::kStampBytes, 4);
  h[f::kOne119] = 1;
  // The nodes up to here are node 0, node 1 and one root for each key, which the caller must write
  // too: with 4 keys and 1024-byte nodes the end is at 6144.
  put_be64(h.data(), f::kIndexEnd, g.first_free_node());
  put_be64(h.data(), f::kDataEnd, f::kDataHeaderSize);
  h[f::kFirstEntry] = 2;
  h[f::kKeyLevelBytes] = 2;
  h[f::kFour138] = 4;
  h[f::kFour139] = 4;
  put_be16(h.data(), f::kKeyCount, static_cast<std::uint16_t>(g.key_count()));
  h[f::kZero142] = 0;
  h[f::kTwo143] = 2;
  put_be64(h.data(), f::kKeyDescNode, n);
  // 0 stands for an empty list in both heads. It can't be mistaken for a list node, since offset 0
  // is node 0.
  put_be64(h.data(), f::kFreeSlotHead, 0);
  put_be64(h.data(), f::kFreeNodeHead, 0);
  // Not capped like the length in the record header, so it is exact for 16384-byte nodes too.
  put_be32(h.data(), f::kNodeBody, static_cast<std::uint32_t>(n - 2));
  put_be64(h.data(), f::kZero184, 0);
  return h;
}

// Writes the descriptions one after the other, with `at` on the current description and `c_at` on
// its current component. Nothing here checks the room left in the node; make_geometry() has to
// have accepted the keys before.
Bytes build_key_description_node(const Geometry& g) {
  const std::size_t n = g.node_size;
  Bytes node(n, 0);
  std::size_t at = f::kListEntries;
  for (std::size_t k = 0; k < g.key_count(); ++k) {
    const auto& shape = g.keys[k];
    const std::size_t len = f::kDescFixed + f::kDescComponent * shape.components.size();
    put_be16(node.data(), at, static_cast<std::uint16_t>(len));
    put_be32(node.data(), at + 2, static_cast<std::uint32_t>(g.root_of(k)));
    node[at + 6] = 0;  // no key compression
    std::size_t c_at = at + f::kDescFixed;
    for (const auto& c : shape.components) {
      // The parser takes the low 15 bits as the offset and the flag for duplicates from the same
      // field, so an offset must stay below 32768.
      put_be16(node.data(), c_at, static_cast<std::uint16_t>(c.offset));
      put_be16(node.data(), c_at + 2, static_cast<std::uint16_t>(c.length));
      node[c_at + 4] = 0;
      c_at += f::kDescComponent;
    }
    at += len;
  }
  // The bytes in use are known only now, after the last description.
  put_be16(node.data(), 0, static_cast<std::uint16_t>(at));
  put_be32(node.data(), f::kListNext, 0);
  // Stands where a tree node has its key number. Keys are numbered 0 to 63 at most, so 0xFF can't
  // be one of them.
  node[n - 4] = f::kNotTree;
  node[n - 3] = f::kKeyDescMark;
  node[n - 2] = f::kCr;
  node[n - 1] = f::kLf;
  return node;
}

// A root without entries is a leaf: level 0, and only the length field in use.
Bytes empty_tree_node(const Geometry& g, std::size_t key) {
  Bytes node(g.node_size, 0);
  set_node_frame(node.data(), g.node_size, f::kNodeEntries, key, 0, false);
  return node;
}

// Writes the flag it is given at both ends of the node and does not toggle it; the caller passes
// the new state. `level` must stay below 128, since the top bit of its byte is the flag.
void set_node_frame(std::uint8_t* n, std::size_t size, std::size_t used, std::size_t key, std::uint8_t level,
                    bool flag) {
  put_be16(n, 0, static_cast<std::uint16_t>(used | (flag ? f::kUsedFlag : 0)));
  n[size - 4] = static_cast<std::uint8_t>(key);
  n[size - 3] = static_cast<std::uint8_t>(level | (flag ? f::kLevelFlag : 0));
  n[size - 2] = f::kCr;
  n[size - 1] = f::kLf;
}

// Clears the whole node first, so whatever it held before is gone. The zeroed link makes it the
// last node of its list, with no entries yet.
void init_list_node(std::uint8_t* n, std::size_t size, std::uint8_t mark) {
  std::memset(n, 0, size);
  put_be16(n, 0, static_cast<std::uint16_t>(f::kListEntries));
  n[size - 4] = f::kNotTree;
  n[size - 3] = mark;
  n[size - 2] = f::kCr;
  n[size - 1] = f::kLf;
}

bool recognised_header(const std::uint8_t* h) {
  // The 2-byte form serves for either file: the fields are big-endian, so the type is in the top
  // four bits of the first byte in both forms.
  return read_record_header(h, 2).type == f::kTypeHeader && get_be16(h, f::kMagic62) == f::kMagic62Value &&
         h[f::kOrganisation] >= 1 && h[f::kOrganisation] <= 3;
}

HeaderFacts header_facts(const std::uint8_t* h) {
  return {get_be32(h, f::kMaxRecord), get_be32(h, f::kMinRecord), h[f::kOrganisation], h[f::kRecordingMode]};
}

std::size_t declared_node_size(const std::uint8_t* node0) {
  const std::uint64_t n = get_be64(node0, f::kKeyDescNode);
  // Any other value gives 0, so a damaged field is not used as a size for reading node 1. 2048,
  // for example, is refused although it is a power of two.
  return n == 512 || n == 1024 || n == 4096 || n == 16384 ? static_cast<std::size_t>(n) : 0;
}

bool index_header_consistent(const std::uint8_t* h, std::size_t n, std::size_t key_count) {
  // The same capped length as in build_index_header(), so that a node 0 of the largest size
  // compares equal.
  const std::size_t body = n - 2 > 0x0FFF ? 0x0FFF : n - 2;
  if (read_record_header(h, 2) != RecordHeader{f::kTypeHeader, static_cast<std::uint32_t>(body)}) return false;
  if (get_be16(h, 2) != 0) return false;
  if (h[f::kFileFormat] != f::kFormat3 || h[f::kPointerSize] != 4 || h[f::kOne119] != 1) return false;
  if (h[f::kFirstEntry] != 2 || h[f::kKeyLevelBytes] != 2 || h[f::kFour138] != 4 || h[f::kFour139] != 4)
    return false;
  if (get_be16(h, f::kKeyCount) != key_count || h[f::kTwo143] != 2) return false;
  if (get_be64(h, f::kKeyDescNode) != n || get_be32(h, f::kNodeBody) != n - 2) return false;
  if (std::memcmp(h + f::kIndexStamp, f::kStampBytes, 4) != 0) return false;
  if (std::memcmp(h + f::kHandlerStamp, f::kStampBytes, 4) != 0) return false;
  const std::uint64_t index_end = get_be64(h, f::kIndexEnd);
  // The end must lie on a node boundary and not before the end of the roots.
  if (index_end % n != 0 || index_end < (2 + key_count) * n) return false;
  for (std::size_t off : {f::kFreeSlotHead, f::kFreeNodeHead}) {
    const std::uint64_t head = get_be64(h, off);
    // A list that is not empty must start at a node after the roots and before the logical end.
    // With 4 keys and 1024-byte nodes, 6144 is the lowest head, and then the end must be 7168 or
    // more.
    if (head != 0 && (head % n != 0 || head < (2 + key_count) * n || head >= index_end)) return false;
  }
  return get_be64(h, f::kDataEnd) >= f::kDataHeaderSize;
}

// Fills `out` and sets `used`, the byte count that attribute_check() takes. After a false return
// `out` may hold the keys parsed so far, so neither result may be used.
bool parse_key_description_node(std::span<const std::uint8_t> node, std::vector<KeyDescription>& out,
                                std::size_t& used) {
  const std::size_t n = node.size();
  out.clear();
  if (n < 16 || node[n - 4] != f::kNotTree || node[n - 3] != f::kKeyDescMark || node[n - 2] != f::kCr ||
      node[n - 1] != f::kLf)
    return false;
  used = get_be16(node.data(), 0);
  if (used < f::kListEntries || used > n - f::kTrailerSize) return false;
  if (get_be32(node.data(), f::kListNext) != 0) return false;  // this handler never chains descriptions
  std::size_t at = f::kListEntries;
  while (at < used) {
    if (at + f::kDescFixed > used) return false;
    const std::size_t len = get_be16(node.data(), at);
    // A description has at least one component and no part of one: 27 is good, as 27 - 7 = 20 is
    // four components. The lower bound also keeps the loop moving, since a length of 0 would leave
    // `at` where it is.
    if (len < f::kDescFixed + f::kDescComponent || (len - f::kDescFixed) % f::kDescComponent != 0 ||
        at + len > used)
      return false;
    KeyDescription d;
    d.root = get_be32(node.data(), at + 2);
    d.compression = node[at + 6];
    for (std::size_t c = at + f::kDescFixed; c < at + len; c += f::kDescComponent) {
      const std::uint16_t off = get_be16(node.data(), c);
      // One flagged component makes the whole key one with duplicates.
      if (off & f::kDescDuplicates) d.duplicates = true;
      if (node[c + 4] != 0) d.plain_components = false;
      d.components.push_back({static_cast<std::uint32_t>(off & 0x7FFF), get_be16(node.data(), c + 2)});
    }
    out.push_back(std::move(d));
    at += len;
  }
  // A node that is well formed but describes no key is refused too.
  return !out.empty();
}

namespace {
std::string key_place(std::size_t k) { return "node 1: key " + std::to_string(k); }

// `shortest` is the minimum record length: a key must lie inside the shortest record the file can
// hold. Returns "" when the key fits.
std::string key_disagreement(const KeyDescription& d, std::size_t k, std::size_t n, std::uint32_t shortest) {
  std::size_t length = 0;
  for (const auto& c : d.components) {
    if (c.length == 0) return key_place(k) + ": a component of no bytes";
    if (std::size_t{c.offset} + c.length > shortest)
      return key_place(k) + ": a component reaches past the record length " + std::to_string(shortest);
    // The sum decides how many entries fit below. A key of 65 bytes takes 69 with its pointer, so
    // a 1024-byte node holds 1018 / 69 = 14.
    length += c.length;
  }
  if (!d.plain_components) return key_place(k) + ": a component of a type this handler never writes";
  // At least three entries to a node, as every tree needs for its splits.
  if (length > f::kLongestKey || (n - f::kTrailerSize - f::kNodeEntries) / (length + f::kPointer) < 3)
    return key_place(k) + ": " + std::to_string(length) + " key bytes do not fit a node of " + std::to_string(n);
  // Roots have fixed places, key 3 at 5 * 1024 = 5120 for example. A tree that grows must
  // therefore keep its root in the same node.
  if (d.root != (2 + k) * n)
    return key_place(k) + " has its root at " + node_place(d.root, n) + ", not at " + node_place((2 + k) * n, n);
  return "";
}
}  // namespace

std::string shape_disagreement(const std::uint8_t* dhead, const std::uint8_t* node0, std::size_t n,
                               const std::vector<KeyDescription>& keys) {
  const std::size_t declared_keys = get_be16(node0, f::kKeyCount);
  // index_header_consistent() checks the count again, but comparing it here first lets the message
  // give both numbers.
  if (declared_keys != keys.size())
    return "node 0: holds " + std::to_string(declared_keys) + " keys, node 1 describes " + std::to_string(keys.size());
  if (!index_header_consistent(node0, n, keys.size()))
    return "node 0: a fixed field or logical end holds a value this handler never writes";
  const HeaderFacts facts = header_facts(node0);
  const HeaderFacts dfacts = header_facts(dhead);
  // The recording mode is left out of this comparison; it is taken from node 0 alone and tested
  // against the lengths further down.
  if (facts.max_record != dfacts.max_record || facts.min_record != dfacts.min_record ||
      facts.organisation != dfacts.organisation)
    return "data file header: organisation or record lengths differ from node 0's";
  // 0x0FFFFFFF is the greatest length that the 28 bits of a 4-byte record header can hold.
  if (facts.max_record == 0 || facts.max_record > 0x0FFFFFFFu || facts.min_record == 0)
    return "node 0: record lengths " + std::to_string(facts.min_record) + " to " + std::to_string(facts.max_record) +
           " are none a file can have";
  const std::size_t form = f::record_header_size(facts.max_record);
  if (read_record_header(dhead, form) !=
      RecordHeader{f::kTypeHeader, static_cast<std::uint32_t>(f::kDataHeaderSize - form)})
    return "data file header: its record header does not fit the maximum record length " +
           std::to_string(facts.max_record);
  // Fixed records have one length; variable ones a range.
  const bool fits = (facts.recording_mode == 0 && facts.min_record == facts.max_record) ||
                    (facts.recording_mode == 1 && facts.min_record < facts.max_record);
  if (!fits)
    return "node 0: recording mode " + std::to_string(facts.recording_mode) + " does not fit the record lengths " +
           std::to_string(facts.min_record) + " to " + std::to_string(facts.max_record);
  for (std::size_t k = 0; k < keys.size(); ++k)
    if (std::string why = key_disagreement(keys[k], k, n, facts.min_record); !why.empty()) return why;
  return "";
}

// Chains one CRC over all the fields, so their order is part of the value: another order would no
// longer match the values stored in existing files. Logical ends and list heads stay out because
// they change as the file is used.
std::uint32_t attribute_check(const std::uint8_t* node0, const std::uint8_t* node1, std::size_t node1_used) {
  std::uint32_t c = crc32(node0 + f::kOrganisation, 1);
  c = crc32(node0 + f::kRecordingMode, 1, c);
  // Eight bytes take in the maximum and the minimum record length, which stand side by side.
  c = crc32(node0 + f::kMaxRecord, 8, c);
  c = crc32(node0 + f::kKeyCount, 2, c);
  c = crc32(node0 + f::kKeyDescNode, 8, c);
  return crc32(node1, node1_used, c);
}

// Drops the two century digits of the date and appends the time. The 14 characters have no
// terminating zero, so they must be copied by length.
Stamp stamp_from(const char date8[8], const char time8[8]) {
  Stamp s{};
  std::memcpy(s.text, date8 + 2, 6);
  std::memcpy(s.text + 6, time8, 8);
  return s;
}

}  // namespace kestrilo::indexed
