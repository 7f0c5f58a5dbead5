// The record sums of a pair: a CRC-32C of every live record, kept in a file
// beside the pair (sums_path_for(): `.KESTRILO.SUM` beside KESTRILO.DAT), so
// that a record whose own bytes were damaged on disk reads as damage (9/041,
// "slot 3: record bytes do not match their checksum") instead of as a
// record. The pair's layout is unchanged; builds that know nothing of the
// sums share the pair as before.
//
// File layout (little-endian):
//   0  magic "KSUM", 4 version 1, 8 record length, 12 slot size,
//   16 node 0's creation stamp (14 characters, 2 zero bytes),
//   32 device and 40 file number of the data file,
//   48 node 0's change counter the sums are current with;
//   64 + 8 i: slot i's two sums, A and B (4 bytes each).
//
// Trust. The sums are used only while the header belongs to the pair (its
// shape, creation stamp and data file) and its counter is node 0's present
// change counter. Every change of node 0 by a user that does not keep the
// sums (a build before them, a process that died between the two writes)
// leaves the counter behind: the sums are then untrusted, the records read
// unchecked, until the verifier rebuilds the sums from the records. A
// missing, short or foreign file is the same: never damage of the pair.
//
// Changes. Under the change's own undo journal (its mark set), before the
// slots are written, each new record image's sum is written beside the sum
// of the image it replaces: a record overwritten in place keeps its present
// sum in its half of the pair of sums and gets the new one in the other; a
// record written into a free slot gets the new sum in both. Then the header
// gets the counter that node 0 will carry once the change is done. A record
// that matches either sum is sound. A death anywhere leaves each slot
// matching one of its two sums: the change done, the new image; rolled back
// (whose counter is the one the header was given), the old one. A death
// before the header is written leaves the sums behind, untrusted. Rewrites
// of node 0 alone (open, close, a change of mode) and rollbacks carry the
// trust on once node 0 is written.
//
// Cost. Sums are read through a per-open cache of the header and of blocks
// of 512 slots, dropped with the node cache (whenever node 0 moved under
// another user); a change writes one run of entries and the header.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/fcd/file_status.h"
#include "platform/indexed/format/geometry.h"
#include "platform/os/file_io.h"

namespace kestrilo::indexed {

using platform::FileStatus;

// The sums file of a data file: a dot before the file's name and its
// extension replaced by SUM (sum for a lower-case one), or .SUM appended.
std::string sums_path_for(const std::string& data_path);

// The bytes of a sums file taken for a copy of its pair (`node0` is the
// copied node 0; `from` the data file copied, `to` the copy's data file):
// when they belong to `from` and are current with `node0`, their header is
// made the copy's, so that the copy checks its records against the sums
// its source kept, and true is returned. False for sums that vouch for
// nothing in the source (missing, foreign or behind): the copy gets none.
bool sums_for_copy(std::vector<std::uint8_t>& sums, const std::uint8_t* node0, const os::File& from, const os::File& to);

class SlotSums {
 public:
  static constexpr std::size_t kHeaderBytes = 64;
  static constexpr std::size_t kEntryBytes = 8;

  // `data` is the pair's data file (its identity ties the sums to it).
  SlotSums(const Geometry& g, const os::File& data) : g_(g), dat_(data) {}

  // Where the sums file lies; opened at first use.
  void set_path(const std::string& path);
  // Writes of the sums file through a shared mapping (OpenOptions::mapped_writes),
  // from its next opening on.
  void set_mapped_writes(bool mapped) { mapped_writes_ = mapped; }
  const os::File& file() const { return file_; }
  std::string_view name() const { return name_; }
  // Forces the sums file to stable storage, opening it when this open has
  // not (other users write it too): a checkpoint needs every user's sums on
  // disk before the log that holds them is begun again. kOk when there is
  // no file, or when it may only be read here (a user that can write it
  // forces it).
  os::IoResult sync_to_disk();

  // Forgets the cached header and sums (the node cache was dropped).
  void drop();
  // Another user's changes wrote `slots` (and moved the header on): forgets
  // the cached header and blocks, and the known sums of those slots only.
  // A record no change wrote still has the sum it had.
  void others_wrote(std::span<const std::uint64_t> slots);

  // Whether the sums are current with `node0` (bytes 0..240 of node 0).
  bool trusted(const std::uint8_t* node0);

  // Damage when `record`, read from `slot`, matches neither of its sums
  // while the sums are trusted; success otherwise.
  FileStatus check(const std::uint8_t* node0, std::uint64_t slot, const std::uint8_t* record);
  // Whether the file holds sums for `slot` (one cut short may not).
  bool covers(std::uint64_t slot);

  // A new record image of a change, and the live record it overwrites in
  // place (nullptr for an image written into a free slot), with the runs
  // [from, to) outside which the two are the same.
  struct Image {
    std::uint64_t slot;
    const std::uint8_t* record;
    const std::uint8_t* replaced;
    std::span<const std::pair<std::size_t, std::size_t>> runs;
  };
  struct Write {
    std::uint64_t offset;
    std::vector<std::uint8_t> bytes;
  };
  // The writes that keep the sums with a change from `node0` to a node 0 of
  // counter `next_count`: runs of entries, the header last. None when the
  // sums are not trusted (they stay so). The cache takes them on
  // changed(true), once the change is done.
  std::vector<Write> plan(const std::uint8_t* node0, std::uint32_t next_count, const std::vector<Image>& images);
  // The sum plan() gave the new image of `slot` (the CRC-32C of its whole
  // record), while that change is in flight; false when it planned none.
  bool planned_sum(std::uint64_t slot, std::uint32_t& sum) const;
  // The change planned last is done (`kept`: every planned write was made).
  void changed(bool kept);
  // A slot the change made free: its record's sum is no longer known.
  void forget(std::uint64_t slot);

  // Node 0 was rewritten from counter `from` to `to` without any record
  // changing (an open or close, a rollback, a rebuilt index): the sums, when
  // current with `from`, are made current with `to`.
  // After a rollback the header may already carry the counter that the
  // undone change's node 0 would have had (`rolled_back`): the change was
  // one of this build's, whose entries hold the restored records' sums.
  void carry(const std::uint8_t* node0_then, std::uint32_t to, bool rolled_back = false);

  // Starts the sums of a new, empty pair whose node 0 is `node0`.
  void start(const std::uint8_t* node0);

  // The verifier: the sums of every slot (0 for a slot that is not live), to
  // make the sums current with `node0`; false when the file cannot be written.
  bool rebuild(const std::uint8_t* node0, const std::vector<std::uint32_t>& sums);

 private:
  bool open_file(bool create);
  bool load_header(const std::uint8_t* node0);
  std::vector<std::uint8_t> header_for(const std::uint8_t* node0, std::uint32_t count);
  bool belongs(const std::uint8_t* header, const std::uint8_t* node0) const;
  // Block `n` of the file's sums (cached); empty when the file does not hold it whole.
  const std::vector<std::uint8_t>& block(std::uint64_t n);
  // The two sums of `slot`; false when the file holds none for it.
  bool entry(std::uint64_t slot, std::uint32_t& a, std::uint32_t& b);
  std::uint64_t index_of(std::uint64_t slot) const;

  const Geometry& g_;
  const os::File& dat_;
  std::string path_;
  std::string name_;
  os::File file_;
  bool tried_open_ = false;
  bool writable_ = false;
  bool mapped_writes_ = false;
  bool have_identity_ = false;
  os::FileIdentity identity_;

  // Cache, valid while node 0 is the one it was loaded under.
  bool loaded_ = false;
  bool trusted_ = false;
  std::uint32_t count_ = 0;  // the header's counter
  bool size_known_ = false;
  std::uint64_t size_ = 0;   // of the file, when known (a writer asks)
  std::unordered_map<std::uint64_t, std::vector<std::uint8_t>> blocks_;
  // The sums of the records check() found sound and of the images this
  // open's changes wrote lately, by slot, while nothing else changed the
  // pair (dropped with the rest): a record overwritten in place needs no sum
  // of its whole present image, and its new one follows from the runs.
  static constexpr std::size_t kKnownSums = 16;
  void remember(std::uint64_t slot, std::uint32_t sum);
  bool known(std::uint64_t slot, std::uint32_t& sum) const;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> known_;  // oldest first

  // The change in flight: its entries (by slot index) and next counter.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pending_;  // slot index, A | B << 32
  std::vector<std::pair<std::uint64_t, std::uint32_t>> pending_sums_;  // slot, the new image's sum
  std::uint32_t pending_count_ = 0;
  bool planned_ = false;
};

}  // namespace kestrilo::indexed
