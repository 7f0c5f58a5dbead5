// File access for one open of a pair: node 0, the node cache, data slots and
// the change transaction with its redo log (write_ahead_log.h).
//
// Reading: every operation starts with refresh(), which reads node 0 and
// drops the node cache when node 0 differs from the copy the cache was built
// under (node 0 carries a change counter that every change bumps), so cached
// nodes are trusted only while no other user has changed the pair.
//
// Changing: begin() opens a transaction; modify()/fresh() give private
// copies of nodes, stage_*() record data-slot writes, header fields are set
// on a private copy of node 0. commit() then
//   1. appends the change to the redo log: a frame for every write it is to
//      make in place (the record sums, the slots, the nodes), then the
//      commit frame with the new node 0; durable mode syncs the log, the
//      change's one wait for the disk;
//   2. legacy mode: sets the mark in node 0 (one byte, no sync); region
//      mode: seq is odd from before step 1 on;
//   3. writes the sums, slots and nodes in place, then node 0 with the mark
//      cleared and its ties to the log (salt, the log's new end).
// A process killed before the commit frame is whole leaves a change that
// never happened: nothing was written in place. Killed later, it leaves the
// mark set (or seq odd): the next user writes the change again from the log
// (roll_back()), so the change either happened completely or not at all.
// A user alone at open writes again every change of the log (after a loss
// of power any of them may be on disk in place in part only), syncs, and
// checkpoints.
//
// A checkpoint (before the log is used again from its start, when the next
// change does not fit in its room, after a compaction or a rebuild and when
// the last user closes) syncs the data, sums and index files, gives node 0
// a new salt, syncs it, then writes the log's header with that salt and
// syncs the log: the changes before can never be replayed again.
//
// Besides the nodes, the open keeps the few records it read or wrote lately
// (record_cache.h) under the same rule as the node cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/fcd/file_status.h"
#include "platform/indexed/format/geometry.h"
#include "platform/indexed/format/layout.h"
#include "platform/indexed/core/record_cache.h"
#include "platform/indexed/sums/slot_sums.h"
#include "platform/indexed/core/spare_buffers.h"
#include "platform/indexed/core/staged_images.h"
#include "platform/indexed/sharing/write_ahead_log.h"
#include "platform/os/file_io.h"

namespace kestrilo::indexed {

class Region;

// Tests only: called before each write of a commit (in order, numbered from
// 0) with the file (0 index, 1 data, 2 the record sums, 3 the redo log) and
// the bytes about to be written; a
// crash test's child dies inside it. nullptr (the default) calls nothing.
using CommitWriteHook = void (*)(int write_number, int file, std::uint64_t offset, const void* data,
                                 std::size_t length);
void set_commit_write_hook(CommitWriteHook hook);

class Pager {
 public:
  // `index_name` and `data_name` name the files in the reasons of failures.
  Pager(const Geometry& g, const os::File& index, const os::File& data, std::uint64_t size_limit,
        std::string_view index_name, std::string_view data_name);

  // Durable mode: commit() and roll_back() wait for the disk (above).
  // The redo log beside the pair (opened at the first change or recovery).
  void set_log_path(const std::string& path);
  const WriteAheadLog& log() const { return log_; }
  // Where the last reading of the log found it ended on damage ("" when
  // never): the place and why; nothing past it is used.
  const std::string& last_log_damage() const { return log_damage_; }
  // Every change of the log on disk in place, and the log begun again
  // (above). checkpoint_if_used() only when node 0 tells of changes in the
  // log since the last checkpoint (the last user's close, a rebuild).
  FileStatus checkpoint();
  FileStatus checkpoint_if_used();
  void set_durable(bool on) { durable_ = on; }
  bool durable() const { return durable_; }
  // Forces `file`'s writes to stable storage; "30" with the reason when the
  // system fails it.
  FileStatus sync(const os::File& file);

  const Geometry& geometry() const { return g_; }
  std::uint64_t size_limit() const { return size_limit_; }
  std::string_view name_of(const os::File& file) const { return &file == &dat_ ? dat_name_ : idx_name_; }

  // --- node 0 ---------------------------------------------------------------
  // Reads node 0; `journal_active` tells that a change was interrupted.
  FileStatus refresh(bool& journal_active);
  // Region mode: refresh() of an open whose caches were built while seq was
  // `seen`, now that it is `now`: when the region still tells what the
  // writes between wrote, only those nodes and records are dropped.
  FileStatus refresh_since(std::uint64_t seen, std::uint64_t now, bool& journal_active);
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

  // The pair's attribute check value, once an open has read node 1. While
  // offset 100 holds neither form of it, the pair was sealed by another
  // handler, whose values bytes 232 to 240 are: they are read as no mark,
  // unless they are this handler's log mark or point at an undo journal of an
  // earlier build (its first change of such a pair, interrupted). Until then,
  // nothing is settled.
  void set_check_value(std::uint32_t check) {
    check_ = check;
    check_known_ = true;
  }
  // Clears in `image` (bytes 0..240 of node 0) marks that are not this handler's.
  void settle_handler_marks(std::uint8_t* image) const;
  // Transaction only: the value at offset 100 that the change's node 0 carries.
  void set_check_field(std::uint32_t value);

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
  // read(), with the flag that says whether the trees found the image well
  // formed since it was read (theirs to set): nullptr for a transaction's
  // own images, which are never taken as checked. The flag lives as long as
  // the image in the cache.
  FileStatus read(std::uint64_t off, const std::uint8_t*& out, bool*& checked);
  // A private, writable copy of an existing node (transaction only).
  FileStatus modify(std::uint64_t off, std::uint8_t*& out);
  // A writable zero image for a node taken into use (transaction only).
  FileStatus fresh(std::uint64_t off, std::uint8_t*& out);
  void clear_cache();

  // Region-mode reads: the nodes and slots (Region::kSlotTag) read from the
  // files, not from the caches, between start_read_log() and read_log().
  // A read that met other users' changes stands when none of them wrote
  // any of these: what it took from the caches was as of its start.
  void start_read_log() {
    read_log_.clear();
    logging_reads_ = true;
  }
  const std::vector<std::uint64_t>& read_log() {
    logging_reads_ = false;
    return read_log_;
  }

  // The record sums beside the pair (slot_sums.h): read_record() checks
  // them, commit() keeps them.
  SlotSums& sums() { return sums_; }

  // --- data slots -------------------------------------------------------------
  bool valid_slot_offset(std::uint64_t slot) const;
  // Reads a live record; 9/41 when the slot is not a live record of this file
  // or the data file ends first, "30" when the system fails the read
  // (`record` may then hold any bytes).
  FileStatus read_record(std::uint64_t slot, std::uint8_t* record);
  // The first `length` bytes of a live record into `leading`, with the
  // checks and answers of read_record(): a record not kept is read and
  // checked whole (its sum included), and its leading bytes kept for the
  // next such read (record_cache.h); the bytes of `leading` past `length`
  // are left as they were.
  FileStatus read_record_start(std::uint64_t slot, std::uint8_t* leading, std::size_t length);
  // Transaction only: a record that this open read or wrote lately, while
  // nothing but its own changes has changed the pair since (the node cache
  // still stands): a rewrite that follows a read of the same record need not
  // read it again. The kept image is handed over, not copied; the commit
  // keeps the new image in its place (a change that does not commit, none).
  bool take_record(std::uint64_t slot, std::vector<std::uint8_t>& out);
  // The damage of a slot reached as a live record whose header says otherwise.
  FileStatus not_live(std::uint64_t slot, RecordHeader header) const;
  // Reads the slot header and the first `length` record bytes.
  FileStatus read_slot_start(std::uint64_t slot, RecordHeader& header, std::uint8_t* buf, std::size_t length);
  // Transaction only: a new live image for `slot` (`record` must stay alive
  // until commit, unless copy_images() is on), and a slot made free. A slot
  // the transaction staged already takes the new image in place of its
  // staged one; one that held a live record when the transaction began then
  // has the record bytes that differ written over it as runs (which reads
  // the committed record: "30" when the system fails that read).
  FileStatus stage_record(std::uint64_t slot, const std::uint8_t* record, RecordHeader old_header);
  void stage_free(std::uint64_t slot);
  // A request's transaction spans several operations, whose callers reuse
  // their record areas: the staged images are then copies.
  void copy_images(bool on) { copy_images_ = on; }
  // Whether the transaction has staged anything.
  bool has_changes() const;

  // Transaction only: a mark from which the staging of one operation of a
  // longer transaction can be undone (an operation that fails after it
  // staged something leaves the transaction as it was before it).
  void mark();
  void back_to_mark();
  void drop_mark();
  // Transaction only: a new image of the same length over the live record in
  // `slot` (`record` alive until commit), whose present bytes are
  // `old_record`. Only the runs of bytes that differ are written (runs close
  // together in one write, with the bytes between), and the present bytes
  // of all that is written are kept to put back after a failed write; an identical
  // image writes nothing. False (nothing staged) when the image differs in too many places
  // for that to beat writing it into another slot.
  // `old_record` is taken when something is staged, and for an identical
  // image, which the record cache keeps as the slot's (take_record()). With
  // `whatever_it_costs` the image is always written over the live record,
  // in one run from its first to its last differing byte.
  bool stage_overwrite(std::uint64_t slot, const std::uint8_t* record, std::vector<std::uint8_t>& old_record,
                       bool whatever_it_costs = false);

  // --- room on the device -------------------------------------------------------
  // A rewrite of a record never needs new room on the device (a full disk
  // keeps the records that exist usable): the log has its room from its
  // creation, and past the index file's logical end room is kept for the
  // nodes a rewrite may take there. That space holds nothing of the pair's content.
  std::uint64_t node_reserve() const;
  // Has the reserve past the present logical end allocated, unless this open
  // did so for that end already; `file_cut` after the index file was cut at
  // its end (which gives the space back). A device that is full leaves
  // things as they are: the next change tries again.
  void keep_node_room(bool file_cut = false);
  // Whether the device has room for a new slot at `slot`, past the data
  // file's logical end (allocated for it when it has).
  bool room_for_slot(std::uint64_t slot) const;

  // --- transaction ------------------------------------------------------------
  void begin();
  bool in_transaction() const { return in_txn_; }
  void abort();
  FileStatus commit(const Stamp& stamp);

  // --- recovery ---------------------------------------------------------------
  // Finishes a change that a user left unfinished (exclusive lock held):
  // the log's last change written again when node 0 on disk is not yet the
  // one it ends with; a change of an earlier build (mark 1 or 2) rolled back
  // from its undo journal. 9/41 when the mark tells of a change that
  // neither can finish, "30" when the system fails a read or write.
  FileStatus roll_back();
  // Region mode: whether the log's last change is yet to be written whole
  // over the pair whose node 0 on disk is `node0` (bytes 0..240).
  FileStatus change_in_flight(const std::uint8_t* node0, bool& found);
  // A user alone at open (exclusive lock held): every change of the log
  // written again, synced, and the log checkpointed.
  FileStatus replay_log_alone();

 private:
  struct SlotWrite {
    std::uint64_t slot;
    std::uint8_t header[4];          // the new header
    const std::uint8_t* record;      // the new record (the caller's, alive until commit, or `own`), or nullptr
    RecordHeader old_header;         // the slot's header when the transaction began
    // An overwrite in place: the live record it replaces and the runs of
    // record bytes [from, to) written, each one write and one frame of the log.
    std::vector<std::uint8_t> old_record;
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    std::vector<std::uint8_t> own;  // the new record's copy (copy_images(), or a slot staged again)
    // The slot held a live record when the transaction began, whose bytes
    // `old_record` holds: every new image goes over it as runs.
    bool over_live = false;
  };
  // The staged write of `slot`, or nullptr.
  SlotWrite* staged_slot(std::uint64_t slot);
  const SlotWrite* staged_slot(std::uint64_t slot) const;
  // `w` takes `record` as its image, in its own copy.
  void take_image(SlotWrite& w, const std::uint8_t* record);
  // Runs of `record` that differ from `was` for a write in place; false when
  // too many differ for that to pay (unless `whatever_it_costs`).
  bool overwrite_runs(const std::uint8_t* was, const std::uint8_t* record, bool whatever_it_costs,
                      std::vector<std::pair<std::size_t, std::size_t>>& runs) const;
  // Saves, once per mark, what the mark restores of a node or a slot.
  void save_node(std::uint64_t off);
  void save_slot(std::uint64_t slot);
  // Ends the saved state of the last mark, keeping its buffers.
  void forget_mark();
  // read_record_start()'s whole read and check of a record not kept.
  FileStatus read_whole_for_leading(std::uint64_t slot, std::uint8_t* whole);
  // A staged write's record buffers given back to spare_records_, every
  // staged write's given back and the list emptied; and a staged write
  // dropped from the list (drop_staged).
  void recycle(SlotWrite& w);
  void release_slot_writes();
  void drop_staged(SlotWrite& w);

  FileStatus refresh(bool& journal_active, const std::vector<std::uint64_t>* written);
  void end_writes(std::span<const std::uint64_t> written);
  // Damage reasons for an offset reached that is no node in use or no slot.
  FileStatus outside_nodes(std::uint64_t off) const;
  FileStatus outside_slots(std::uint64_t slot) const;
  bool commit_write(int& number, const os::File& file, std::uint64_t offset, const void* data, std::size_t length);
  bool commit_slot(int& number, const SlotWrite& w);
  bool commit_slots(int& number);
  std::vector<const SlotWrite*> whole_slots_;  // commit_slots()'s, kept for the next change
  // The log.
  bool log_write(int& number, std::uint64_t offset, const void* data, std::size_t length);
  FileStatus open_log(bool create, bool& present);
  FileStatus current_log_salt(std::uint32_t& salt, bool& valid);
  FileStatus sync_pair_files();
  FileStatus write_log_fields(int& number, std::uint32_t salt, std::uint32_t end);
  bool log_in_use();
  FileStatus log_place(std::size_t bytes, std::uint64_t& at, std::uint32_t& salt, int& number);
  FileStatus append_frames(int& number, std::uint64_t at);
  FileStatus checkpoint(int& number);
  void gather_writes(std::vector<WriteAheadLog::Write>& out);
  bool put_back_in_place();
  bool still_to_write(const WriteAheadLog::Transaction& t, const std::uint8_t* disk) const;
  FileStatus read_log(const std::uint8_t* disk, WriteAheadLog::Contents& contents, bool& belongs);
  FileStatus roll_forward(const std::uint8_t* disk, bool every, bool* replayed = nullptr);
  // Reads node 0 as it is on disk (bytes 0..240) into `disk`.
  FileStatus read_node0_on_disk(std::uint8_t* disk) const;
  FileStatus roll_back_earlier_build(const std::uint8_t* disk);
  bool unchanged(std::uint64_t slot, std::vector<std::uint8_t>& old_record);
  bool commit_gathered(int& number, const os::File& file, std::uint64_t offset, const os::File::Piece* pieces,
                       std::size_t count);
  FileStatus undo(const std::uint8_t* disk, const std::vector<std::uint8_t>& journal, const std::string& where);
  bool journal_of_ours_at(std::uint64_t at) const;

  const Geometry& g_;
  const os::File& idx_;
  const os::File& dat_;
  std::uint64_t size_limit_;
  std::string idx_name_;
  std::string dat_name_;

  std::vector<std::uint8_t> header_;  // committed node 0, bytes 0..240
  struct CachedNode {
    std::vector<std::uint8_t> image;
    bool checked = false;  // its contents found well formed since it was read or written
  };
  std::unordered_map<std::uint64_t, CachedNode> cache_;
  FileStatus load(std::uint64_t off, CachedNode*& out);
  // Reads node `off` from the index file into a spare buffer.
  FileStatus read_image(std::uint64_t off, std::vector<std::uint8_t>& image);
  // Node buffers a commit took out of the cache, for the next change's images.
  SpareBuffers spare_nodes_;
  // Record buffers for the next staged images (a request's images are
  // copies of its callers' areas).
  SpareBuffers spare_records_;
  // Ends the staged images and originals of a change, keeping their buffers.
  void release_staged();
  RecordCache records_;
  std::vector<std::uint64_t> read_log_;
  bool logging_reads_ = false;
  void log_read(std::uint64_t place) {
    if (logging_reads_) read_log_.push_back(place);
  }
  Region* region_ = nullptr;
  std::uint64_t reserved_to_ = 0;  // the index file is allocated up to here, as far as this open knows
  std::uint32_t check_ = 0;
  bool check_known_ = false;
  bool durable_ = false;
  SlotSums sums_;
  WriteAheadLog log_;
  // The log header's salt as this open last read or wrote it.
  bool log_salt_known_ = false;
  bool log_salt_valid_ = false;
  bool log_appendable_ = false;  // of this build's version: changes go on after it
  std::uint32_t log_salt_ = 0;
  std::string log_damage_;

  bool in_txn_ = false;
  std::vector<std::uint8_t> txn_header_;
  StagedImages dirty_;
  std::vector<SlotWrite> slot_writes_;
  bool copy_images_ = false;
  // The mark of the operation in progress: each node and slot as it was
  // staged before the operation first touched it (`had` false: not staged),
  // and node 0.
  struct SavedNode {
    std::uint64_t off;
    bool had;
    std::vector<std::uint8_t> image;
  };
  struct SavedSlot {
    std::uint64_t slot;
    bool had;
    SlotWrite write;
  };
  bool marking_ = false;
  std::vector<SavedNode> saved_nodes_;
  std::vector<SavedSlot> saved_slots_;
  std::vector<std::uint8_t> saved_header_;
  // commit()'s buffers, kept for the next change.
  std::vector<SlotSums::Write> sums_writes_;
  std::vector<WriteAheadLog::Write> writes_;
  WriteAheadLog::Frames frames_;
  std::vector<std::uint8_t> empty_slot_;
  std::vector<os::File::Piece> ahead_;
  std::vector<std::uint64_t> places_;
};

}  // namespace kestrilo::indexed
