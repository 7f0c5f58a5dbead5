// File access for one open of a pair: node 0, the node cache, data slots and
// the change transaction with its undo journal.
//
// Reading: every operation starts with refresh(), which reads node 0 and
// drops the node cache when node 0 differs from the copy the cache was built
// under (node 0 carries a change counter that every change bumps), so cached
// nodes are trusted only while no other user has changed the pair.
//
// Changing: begin() opens a transaction; modify()/fresh() give private
// copies of nodes, stage_*() record data-slot writes, header fields are set
// on a private copy of node 0. commit() then
//   1. writes an undo journal (the original bytes of every existing node,
//      data-slot header, live record overwritten in place and node 0 that
//      the change overwrites) past the index file's logical end,
//   2. sets the journal mark in node 0 (one small write),
//   3. writes the new slots, slot headers, runs overwritten in place and nodes,
//   4. writes node 0 with the new values and the mark cleared.
// A process killed anywhere in 3 or 4 leaves the mark set; the next user
// (under the exclusive lock) rolls the journal back, so the change either
// happened completely or not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/file_status.h"
#include "platform/indexed/geometry.h"
#include "platform/indexed/layout.h"
#include "platform/indexed/slot_sums.h"
#include "platform/os/file_io.h"

namespace kestrilo::indexed {

class Region;

// Tests only: called before each write of a commit (in order, numbered from
// 0) with the file (0 index, 1 data, 2 the record sums) and the bytes about to be written; a
// crash test's child dies inside it. nullptr (the default) calls nothing.
using CommitWriteHook = void (*)(int write_number, int file, std::uint64_t offset, const void* data,
                                 std::size_t length);
void set_commit_write_hook(CommitWriteHook hook);

class Pager {
 public:
  // `index_name` and `data_name` name the files in the reasons of failures.
  Pager(const Geometry& g, const os::File& index, const os::File& data, std::uint64_t size_limit,
        std::string_view index_name, std::string_view data_name);

  const Geometry& geometry() const { return g_; }
  std::uint64_t size_limit() const { return size_limit_; }
  std::string_view name_of(const os::File& file) const { return &file == &dat_ ? dat_name_ : idx_name_; }

  // --- node 0 ---------------------------------------------------------------
  // Reads node 0; `journal_active` tells that a change was interrupted.
  FileStatus refresh(bool& journal_active);
  // Adopts an image of node 0 already on disk (after create or recovery).
  void adopt_header(const std::uint8_t* image);
  // The working node 0 (the transaction's copy while one is open).
  const std::uint8_t* header() const { return in_txn_ ? txn_header_.data() : header_.data(); }
  std::uint64_t header_field(std::size_t offset) const;       // 8-byte fields
  void set_header_field(std::size_t offset, std::uint64_t v);  // transaction only
  // Rewrites bytes 0..240 of node 0 at once, outside any transaction (open
  // and close: integrity count and stamp, and on a switch of the pair's mode
  // the attribute check value); bumps the change counter.
  FileStatus write_header_direct(std::uint16_t integrity, const Stamp& stamp);
  FileStatus write_header_direct(std::uint16_t integrity, const Stamp& stamp, std::uint32_t check_value);

  // In region mode every write is made under the region's writers' lock and
  // between its begin_writes() and end_writes(), so that readers that take no
  // lock see that the pair is changing.
  void set_region(Region* region) { region_ = region; }
  Region* region() const { return region_; }
  void begin_writes();
  void end_writes();

  // --- nodes ----------------------------------------------------------------
  bool valid_node_offset(std::uint64_t off) const;
  FileStatus read(std::uint64_t off, const std::uint8_t*& out);
  // A private, writable copy of an existing node (transaction only).
  FileStatus modify(std::uint64_t off, std::uint8_t*& out);
  // A writable zero image for a node taken into use (transaction only).
  FileStatus fresh(std::uint64_t off, std::uint8_t*& out);
  void clear_cache();

  // The record sums beside the pair (slot_sums.h): read_record() checks
  // them, commit() keeps them.
  SlotSums& sums() { return sums_; }

  // --- data slots -------------------------------------------------------------
  bool valid_slot_offset(std::uint64_t slot) const;
  // Reads a live record; 9/41 when the slot is not a live record of this file
  // or the data file ends first, "30" when the system fails the read
  // (`record` may then hold any bytes).
  FileStatus read_record(std::uint64_t slot, std::uint8_t* record);
  // The record that read_record() last read from `slot`, while nothing has
  // changed since (the node cache still stands): a rewrite that follows a
  // read of the same record need not read it again.
  bool recall_record(std::uint64_t slot, std::vector<std::uint8_t>& out) const;
  // The damage of a slot reached as a live record whose header says otherwise.
  FileStatus not_live(std::uint64_t slot, RecordHeader header) const;
  // Reads the slot header and the first `length` record bytes.
  FileStatus read_slot_start(std::uint64_t slot, RecordHeader& header, std::uint8_t* buf, std::size_t length);
  // Transaction only: a new live image for `slot` (`record` must stay alive
  // until commit), and a slot made free.
  void stage_record(std::uint64_t slot, const std::uint8_t* record, RecordHeader old_header);
  void stage_free(std::uint64_t slot);
  // Transaction only: a new image of the same length over the live record in
  // `slot` (`record` alive until commit), whose present bytes are
  // `old_record`. Only the runs of bytes that differ are written, and the
  // journal keeps their present bytes for the undo; an identical image writes
  // nothing. False (nothing staged) when the image differs in too many places
  // for that to beat writing it into another slot.
  bool stage_overwrite(std::uint64_t slot, const std::uint8_t* record, std::vector<std::uint8_t> old_record);

  // --- transaction ------------------------------------------------------------
  void begin();
  bool in_transaction() const { return in_txn_; }
  void abort();
  FileStatus commit(const Stamp& stamp);

  // --- recovery ---------------------------------------------------------------
  // Rolls back an interrupted change (exclusive lock held). 9/41 when the
  // journal cannot be read as one, "30" when the system fails a read or
  // write; node 0 then still carries the mark.
  FileStatus roll_back();

 private:
  struct SlotWrite {
    std::uint64_t slot;
    std::uint8_t header[4];          // the new header
    const std::uint8_t* record;      // the new record (the caller's, alive until commit), or nullptr
    RecordHeader old_header;
    // An overwrite in place: the live record it replaces and the runs of
    // record bytes [from, to) that differ.
    std::vector<std::uint8_t> old_record;
    std::vector<std::pair<std::size_t, std::size_t>> runs;
  };

  FileStatus load(std::uint64_t off, const std::vector<std::uint8_t>*& out);
  // Damage reasons for an offset reached that is no node in use or no slot.
  FileStatus outside_nodes(std::uint64_t off) const;
  FileStatus outside_slots(std::uint64_t slot) const;
  bool commit_write(int& number, const os::File& file, std::uint64_t offset, const void* data, std::size_t length);
  bool commit_slot(int& number, const SlotWrite& w);
  bool commit_gathered(int& number, const os::File& file, std::uint64_t offset, const os::File::Piece* pieces,
                       std::size_t count);
  std::vector<std::uint8_t> build_journal() const;
  bool commit_sums(int& number);

  const Geometry& g_;
  const os::File& idx_;
  const os::File& dat_;
  std::uint64_t size_limit_;
  std::string idx_name_;
  std::string dat_name_;

  std::vector<std::uint8_t> header_;  // committed node 0, bytes 0..240
  std::unordered_map<std::uint64_t, std::vector<std::uint8_t>> cache_;
  std::uint64_t last_slot_ = 0;  // 0: no record kept
  std::vector<std::uint8_t> last_record_;
  Region* region_ = nullptr;
  SlotSums sums_;

  bool in_txn_ = false;
  std::vector<std::uint8_t> txn_header_;
  std::map<std::uint64_t, std::vector<std::uint8_t>> dirty_;
  std::map<std::uint64_t, std::vector<std::uint8_t>> originals_;  // nodes read only for the journal
  std::vector<SlotWrite> slot_writes_;
};

}  // namespace kestrilo::indexed
