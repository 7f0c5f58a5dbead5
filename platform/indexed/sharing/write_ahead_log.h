// The redo log beside a pair (`.KESTRILO.WAL` beside KESTRILO.DAT): every
// change of the pair is appended here, whole, before any byte of it is
// written in place, so that a change cut short anywhere in place is written
// again from the log (rolled forward) and one whose log bytes are not whole
// never happened.
//
// File layout (big-endian, as the pair):
//   header, 32 bytes: magic "KWAL", version 2, salt (4), header length 32,
//     zeros, CRC-32C of bytes 0..27 at 28.
//   transactions back to back from offset 32, each a run of frames ending
//     with its commit frame. A frame: 32 bytes of head, then its bytes:
//       0 kind (1 a write, 2 the commit), 1 file (0 index, 1 data, 2 sums),
//       4 length of the bytes, 8 offset in that file, 16 the header's salt,
//       20 the frame's number within its transaction, 28 CRC-32C of head
//       bytes 0..27 and the bytes, going on from the previous frame's value
//       (the transaction's first from the value of the salt and the
//       transaction's own offset in the log). A frame that holds a whole
//       record chains on the record's sum, which the record sums computed
//       already (crc32c_extend()), instead of reading its bytes again.
//   A log of version 1 (the same, checked with CRC-32) is still read and
//   written again over the pair; nothing is ever appended to it: the next
//   change checkpoints it first, which begins it again as version 2.
//     The commit frame carries the new node 0 (bytes 0..240 of the index
//     file), the transaction's last write.
//
// A frame counts only when its salt is the header's and its CRC follows
// from the frame before it: stale frames of an earlier use of the file
// (another salt, or a chain they were not written in) end the log, as a
// frame torn or damaged does. A transaction counts only with its commit
// frame. The file is allocated once at a fixed size and used again from the
// start after a checkpoint (Pager::checkpoint), which gives it a new salt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fcd/file_status.h"
#include "platform/os/file_io.h"

namespace kestrilo::indexed {

using platform::FileStatus;

std::string log_path_for(const std::string& data_path);

class WriteAheadLog {
 public:
  static constexpr std::size_t kHeaderBytes = 32;
  // The version this build writes (the first, 1, is still read).
  static constexpr std::uint32_t kVersion = 2;
  static constexpr std::size_t kFrameHead = 32;
  // The room the file is given once: a checkpoint falls due when the next
  // change would not fit in what is left of it.
  static constexpr std::uint64_t kAllocated = 8u << 20;
  // The room in use: kAllocated, or (tests only, to make checkpoints come
  // often) what set_room_for_tests() gave; 0 gives kAllocated back.
  static std::uint64_t room();
  static void set_room_for_tests(std::uint64_t bytes);
  static constexpr std::uint8_t kWriteFrame = 1;
  static constexpr std::uint8_t kCommitFrame = 2;

  struct Write {
    std::uint8_t file;  // 0 index, 1 data, 2 sums
    std::uint64_t offset;
    const std::uint8_t* data;
    std::size_t length;
    // The CRC-32C of the bytes, when the change knows it already.
    bool summed = false;
    std::uint32_t sum = 0;
  };
  // A committed transaction as read back: its writes point into `bytes`;
  // the last is node 0.
  struct Transaction {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::vector<std::uint8_t> bytes;
    std::vector<Write> writes;
  };

  void set_path(const std::string& path);
  const std::string& path() const { return path_; }
  std::string_view name() const { return name_; }
  const os::File& file() const { return file_; }
  bool is_open() const { return file_.is_open(); }

  // Opens the file beside the pair whose index file is `index` (no link
  // followed, none of another owner used); with `create` a missing one is
  // made and given its room. `present` false: there is no file (not
  // created).
  FileStatus open(const os::File& index, bool create, bool& present);
  void close() { file_.close(); }
  // Has the file's room allocated (room() bytes), once per open.
  void keep_room();

  // The salt of the header; `valid` false when the file holds no header of
  // this kind (new, cut short or damaged); `appendable` false also for a
  // log of the earlier version, which is read but never appended to.
  FileStatus read_salt(std::uint32_t& salt, bool& valid, bool* appendable = nullptr);
  // The salt that follows `old_salt` (0: none known) at a checkpoint,
  // other than every one of the file's recent uses.
  static std::uint32_t next_salt(std::uint32_t old_salt);
  // The header of a log with `salt`.
  static void header_for(std::uint32_t salt, std::uint8_t* out);

  // A transaction's frames as the pieces of a gathering write: each frame's
  // head (held in `heads`) and then its bytes where the change keeps them,
  // so that no image is copied to be framed. The pieces point into `heads`
  // and into the writes' bytes: valid while both are.
  struct Frames {
    std::vector<std::uint8_t> heads;
    std::vector<os::File::Piece> pieces;
    std::size_t bytes = 0;
  };
  // The frames of one transaction at `at` with `salt`: the writes, then the
  // commit frame with `node0` (bytes 0..240).
  static void build(std::uint32_t salt, std::uint64_t at, const std::vector<Write>& writes, const std::uint8_t* node0,
                    std::size_t node0_length, Frames& out);
  // The same frames as the bytes they put in the file, back to back.
  static void build(std::uint32_t salt, std::uint64_t at, const std::vector<Write>& writes, const std::uint8_t* node0,
                    std::size_t node0_length, std::vector<std::uint8_t>& out);
  static void flatten(const Frames& frames, std::vector<std::uint8_t>& out);
  // Appends built frames at `at`, making the file longer first when they
  // run past it (a change larger than the room kept). The gathered form
  // takes one call of the host per os::File::kMostPieces pieces.
  FileStatus append(std::uint64_t at, const std::vector<std::uint8_t>& frames);
  FileStatus append(std::uint64_t at, const Frames& frames);

  // Whether a frame with `salt` follows the header (a cheap look: not
  // whether it is whole).
  bool begins_with_frame_of(std::uint32_t salt) const;

  // Every committed transaction from the header on, in order. `damage`
  // tells where and why the log ended, when it ended on something other
  // than stale bytes of an earlier use (empty otherwise).
  struct Contents {
    bool header_valid = false;
    std::uint32_t version = 0;
    std::uint32_t salt = 0;
    std::vector<Transaction> transactions;
    std::string damage;
  };
  FileStatus read_all(Contents& out);

 private:
  std::string path_;
  std::string name_;
  os::File file_;
  bool room_kept_ = false;

  FileStatus make_room_for(std::uint64_t at, std::size_t bytes);
  FileStatus read_header(std::uint32_t& salt, bool& valid, std::uint32_t& version);
};

}  // namespace kestrilo::indexed
