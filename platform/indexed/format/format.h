// Byte layout of the indexed file pair (data file and index file).
//
// docs/indexed-file-format.md describes every field; this header names the
// offsets once. All numbers in both files are unsigned big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrilo::indexed::format {

// --- record headers -----------------------------------------------------------
// Top four bits: record type; the rest: body length. 4 bytes when the file's
// maximum record length is 4095 or more, else 2 bytes.
inline constexpr std::uint8_t kTypeFree = 2;
inline constexpr std::uint8_t kTypeHeader = 3;
inline constexpr std::uint8_t kTypeData = 4;
inline constexpr std::uint32_t kLongHeaderFrom = 4095;

// --- data file header (first 128 bytes of the data file) ----------------------
inline constexpr std::size_t kDataHeaderSize = 128;
inline constexpr std::size_t kCreated = 8;         // 14 chars YYMMDDHHMMSShh
inline constexpr std::size_t kStamp = 22;          // 14 chars, same form
inline constexpr std::size_t kStampLength = 14;
inline constexpr std::size_t kMagic62 = 36;        // 2 bytes, 62
inline constexpr std::size_t kOrganisation = 39;   // 1 byte, 2 = indexed
inline constexpr std::size_t kDataCompression = 41;
inline constexpr std::size_t kDataFlag48 = 48;     // data file: 1
inline constexpr std::size_t kMaxRecord = 54;      // 4 bytes
inline constexpr std::size_t kMinRecord = 58;      // 4 bytes
inline constexpr std::size_t kHandlerByte76 = 76;
inline constexpr std::size_t kHandlerByte78 = 78;
inline constexpr std::size_t kHandlerStamp = 108;  // 4 bytes 58 0E 3B 03
inline constexpr std::uint8_t kStampBytes[4] = {0x58, 0x0E, 0x3B, 0x03};
inline constexpr std::uint16_t kMagic62Value = 62;
inline constexpr std::uint8_t kIndexedOrganisation = 2;

// --- index file header (node 0) -----------------------------------------------
inline constexpr std::size_t kIntegrity = 6;         // 2 bytes: >0 while open for update
inline constexpr std::size_t kFileFormat = 43;       // 1 byte, 3
inline constexpr std::size_t kZero46 = 46;           // 2 bytes, 0
inline constexpr std::size_t kRecordingMode = 48;    // 1 byte, 0 = fixed
inline constexpr std::size_t kPointerSize = 50;      // 1 byte, 4
inline constexpr std::size_t kKeyDescCrc = 100;      // 4 bytes handler value: CRC-32 of node 1's used bytes
inline constexpr std::size_t kChangeCount = 104;     // 4 bytes
inline constexpr std::size_t kIndexStamp = 112;      // 4 bytes, as at 108
inline constexpr std::size_t kOne119 = 119;          // 1
inline constexpr std::size_t kIndexEnd = 120;        // 8 bytes
inline constexpr std::size_t kDataEnd = 128;         // 8 bytes
inline constexpr std::size_t kFirstEntry = 136;      // 1 byte, 2
inline constexpr std::size_t kKeyLevelBytes = 137;   // 1 byte, 2
inline constexpr std::size_t kFour138 = 138;         // 1 byte, 4
inline constexpr std::size_t kFour139 = 139;         // 1 byte, 4
inline constexpr std::size_t kKeyCount = 140;        // 2 bytes
inline constexpr std::size_t kZero142 = 142;         // 1 byte, 0
inline constexpr std::size_t kTwo143 = 143;          // 1 byte, 2
inline constexpr std::size_t kKeyDescNode = 144;     // 8 bytes, N
inline constexpr std::size_t kFreeSlotHead = 152;    // 8 bytes
inline constexpr std::size_t kFreeNodeHead = 160;    // 8 bytes
inline constexpr std::size_t kNodeBody = 172;        // 4 bytes, N - 2
inline constexpr std::size_t kZero184 = 184;         // 8 bytes, 0
inline constexpr std::size_t kJournalFlag = 232;     // 1 byte handler value: 1 while a change is applied
inline constexpr std::size_t kJournalAt = 233;       // 8 bytes: an earlier build's undo journal offset (mark 1 or 2)
// The mark's values. 1 and 2 are left by earlier builds, whose changes wrote
// an undo journal at kJournalAt (1: journal before the mark; 2: durable mode,
// journal and mark in one sync); such a change is still rolled back once.
// 3: a change of the redo log is being written in place (legacy mode).
inline constexpr std::uint8_t kMarkJournalFirst = 1;
inline constexpr std::uint8_t kMarkDurable = 2;
inline constexpr std::uint8_t kMarkLog = 3;
// While no mark of 1 or 2 is set, bytes 233..240 tie node 0 to the redo log
// beside the pair (write_ahead_log.h): the salt of the log's header that the
// changes written in place belong to, and the log offset where the next
// change goes (the end of the last one). Builds that know no log write zeros.
inline constexpr std::size_t kLogSalt = 233;         // 4 bytes
inline constexpr std::size_t kLogEnd = 237;          // 4 bytes
inline constexpr std::size_t kHeaderBytes = 241;     // bytes 0..240 are rewritten; 241.. stay zero
inline constexpr std::uint8_t kFormat3 = 3;

// --- index nodes ---------------------------------------------------------------
// Tree node: [0,2) bytes in use (bit 15 = flag), entries from 2, zero up to
// N-4, N-4 key number, N-3 level (bit 7 = flag), N-2..N-1 = 0x0D 0x0A.
inline constexpr std::size_t kNodeUsed = 0;
inline constexpr std::size_t kNodeEntries = 2;
inline constexpr std::size_t kTrailerSize = 4;
inline constexpr std::uint16_t kUsedFlag = 0x8000;
inline constexpr std::uint8_t kLevelFlag = 0x80;
inline constexpr std::uint8_t kCr = 0x0D;
inline constexpr std::uint8_t kLf = 0x0A;
inline constexpr std::size_t kPointer = 4;  // record and node pointers
inline constexpr std::size_t kMaxLevels = 12;

// Key-description node and free-list nodes: [0,2) bytes in use, [2,6) next
// node of the chain, entries from 6; N-4, N-3 mark the node as no tree node.
inline constexpr std::size_t kListNext = 2;
inline constexpr std::size_t kListEntries = 6;
inline constexpr std::uint8_t kNotTree = 0xFF;
inline constexpr std::uint8_t kKeyDescMark = 0x7E;
inline constexpr std::uint8_t kFreeSlotMark = 0x7C;
inline constexpr std::uint8_t kFreeNodeMark = 0x7D;

// One key description: length (2), root (4), compression (1), then per
// component offset (2, bit 15 = duplicates), length (2), type (1).
inline constexpr std::size_t kDescFixed = 7;
inline constexpr std::size_t kDescComponent = 5;
inline constexpr std::uint16_t kDescDuplicates = 0x8000;

// Index node size from the longest key.
constexpr std::size_t node_size_for_key(std::size_t longest_key) {
  if (longest_key > 512) return 16384;
  if (longest_key > 100) return 4096;
  if (longest_key > 50) return 1024;
  return 512;
}
inline constexpr std::size_t kLongestKey = 4080;

// Data slot: header plus body (at least 4 bytes) rounded up to 4 bytes.
constexpr std::size_t record_header_size(std::size_t max_record) { return max_record >= kLongHeaderFrom ? 4 : 2; }
constexpr std::size_t slot_size(std::size_t max_record) {
  std::size_t body = max_record < 4 ? 4 : max_record;
  std::size_t total = record_header_size(max_record) + body;
  return (total + 3) / 4 * 4;
}

// Undo journal of earlier builds (past the index file's logical end), read
// only to roll back a change such a build left unfinished.
inline constexpr std::uint8_t kJournalMagic[4] = {'K', 'J', 'N', '1'};
inline constexpr std::size_t kJournalHeader = 16;  // magic, total length, entry count, CRC-32 of the rest
inline constexpr std::size_t kJournalEntryHead = 16;  // file (1), zero (3), offset (8), length (4)
inline constexpr std::uint8_t kRegionJournalMagic[4] = {'K', 'J', 'N', '2'};
inline constexpr std::size_t kRegionJournalHeader = kJournalHeader + kHeaderBytes;

// The largest size a file may reach: the largest offset a 4-byte pointer holds.
inline constexpr std::uint64_t kDefaultSizeLimit = 0xFFFFFFFFull;

}  // namespace kestrilo::indexed::format
