// The indexed file engine: one open of a data file / index file pair.
//
// Records are fixed-length byte images; keys are made of components of the
// record (geometry.h). Every operation returns the file status the callable
// file handler reports for it; damage (9/041, 9/047) and errors of the
// operating system ("30") come with a reason that names the place
// (fault.h). An operation is atomic with respect to every
// other open of the pair, in this or any other process: in legacy mode reads
// run under a shared byte-range lock and changes under an exclusive one; in
// region mode (region.h) changes run under the writers' lock (a kernel lock
// of the index file) and reads under none, checked against a page shared
// by the pair's users, kept only when no change ran
// meanwhile. A change is applied through an undo journal so that a process
// killed at any point leaves the pair as it was before or after the change
// (pager.h).
//
// Positions for read next / read previous are key values in the current key
// of reference, so they survive other users' changes between calls.
//
// docs/indexed-file-format.md describes the files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/fcd/file_status.h"
#include "platform/indexed/format/geometry.h"
#include "platform/indexed/file/open_options.h"
#include "platform/indexed/format/pair_paths.h"
#include "platform/indexed/integrity/verify_report.h"
#include "platform/os/file_io.h"

namespace kestrilo::indexed {

class Pager;
class TreeCursor;
struct OpenPair;

// Ends every open that pooled closes have kept in this process, as a close
// without the pool would have: the last user marks the pair closed cleanly.
void close_pooled_opens();

class IndexedFile {
 public:
  ~IndexedFile();
  IndexedFile(const IndexedFile&) = delete;
  IndexedFile& operator=(const IndexedFile&) = delete;

  // Opens the pair. kUpdate creates an absent pair empty (files with owner
  // and group access only); kInput of an absent pair gives "35". An
  // existing pair whose record length, recording mode or keys differ from
  // `file_spec` gives "39"; one that is damaged or not an indexed file of this
  // kind gives 9/41, an error of the operating system "30". A pair left by a
  // crashed user is recovered first.
  static FileStatus open(const std::string& data_path, OpenMode mode, const FileSpec& file_spec,
                         const OpenOptions& options, std::unique_ptr<IndexedFile>& out);

  // Ends the open; with OpenOptions::pooled the files are kept for the next
  // open unless `for_good`. With OpenOptions::request_transaction it first
  // commits what the open's operations changed: the status is the commit's
  // (the open is ended whatever it is).
  FileStatus close(bool for_good = false);

  // `record` is exactly the record length (else 9/139).
  FileStatus write(std::span<const std::uint8_t> record);
  FileStatus rewrite(std::span<const std::uint8_t> record);
  // Deletes the record whose prime key `record` carries.
  FileStatus erase(std::span<const std::uint8_t> record);
  // Reads the record whose key `key` equals that key's bytes in `record`;
  // makes `key` the key of reference.
  FileStatus read(std::size_t key, std::span<std::uint8_t> record);
  // Positions on key `key` by its first `leading` bytes taken from `record`
  // (0, or more than the key's length, compares the whole key).
  FileStatus start(std::size_t key, StartMode mode, std::span<const std::uint8_t> record, std::size_t leading);
  // In the key of reference. A record that the index reaches but whose
  // stored bytes fail their check gives 9/41 with the record area zero but
  // for that key's bytes as the index holds them, and the next read goes on
  // beyond it (a delete by the prime key needs only the key).
  //
  // `leading` (the library's own short read; 0 or the record length or more
  // for the whole record) asks for only the first `leading` bytes of the
  // record, at least those that hold the keys: the rest of `record` is left
  // as it was. The answer is the one a whole read gives (statuses, damage
  // and its reason, position); the record is still read and checked whole
  // when the open does not keep its leading bytes from an earlier read
  // (pager.h, record_cache.h).
  FileStatus read_next(std::span<std::uint8_t> record, std::size_t leading = 0);
  FileStatus read_previous(std::span<std::uint8_t> record, std::size_t leading = 0);
  // The library's own read next of several records per call (read_run.cpp):
  // up to `capacity` records in key order, each as read_next(record,
  // `leading`) reads it, their first `leading` bytes one after the other in
  // `run`; `delivered` says how many. The first is read as read_next reads
  // it, and when that does not give "00" its answer is the call's, with
  // nothing delivered. The run ends before the first record for which
  // read_next would not answer "00" (the next call gives that answer), and, with
  // `same_key_bytes` not 0, before the first record whose first
  // `same_key_bytes` bytes of the key of reference differ from those of the
  // key `record` carries at the call. Position and record area end as after
  // the last record delivered. More than one record comes only within a
  // request (under the writers' lock nothing but the open's own changes
  // moves the tree) and for `leading` of at least the keys' bytes.
  FileStatus read_next_run(std::span<std::uint8_t> record, std::size_t leading, std::uint8_t* run,
                           std::size_t capacity, std::size_t same_key_bytes, std::size_t& delivered);

  // Checks every invariant of the pair (under a shared lock).
  VerifyReport verify();
  // Rebuilds the index from the data file's live slots (exclusive lock).
  FileStatus rebuild();
  // Runs `body` as one exclusive operation of this open: no change of any
  // user, in either sharing mode, runs meanwhile (a tool's consistent copy).
  FileStatus exclusively(const std::function<FileStatus()>& body);

  // The shape and mode of the open (while it is open).
  const Geometry& geometry() const;
  OpenMode mode() const;
  friend class Compactor;  // compact.cpp works inside one exclusive operation
  std::size_t key_of_reference() const { return key_ref_; }

 private:
  enum class Position { kStartOfFile, kAt, kFound, kNone };

  IndexedFile() = default;
  FileStatus open_pair();
  FileStatus open_legacy();
  FileStatus join_region_mode();
  FileStatus switch_to_region_mode();
  bool region_marked() const;
  FileStatus reuse_pair();
  FileStatus inspect(bool& blank);
  void seal_node0();
  FileStatus create_pair();
  FileStatus recover_if_needed(bool alone);
  template <class Body> FileStatus reading(Body&& body);
  bool read_stands(std::uint64_t before, std::uint64_t after, const std::vector<std::uint64_t>& read);
  template <class Body> FileStatus changing(Body&& body);
  FileStatus failing_the_request(FileStatus s);
  FileStatus begin_operation(bool exclusive);
  // OpenOptions::request_transaction: the first operation of the open takes
  // the lock and begins the change (enter_request), the close commits it.
  bool request_mode() const;
  FileStatus enter_request();
  FileStatus end_request();
  FileStatus unfinished_change_read_only() const;
  void end_operation();
  FileStatus read_sequential(bool forward, std::span<std::uint8_t> record, std::size_t leading);
  void stamp_now(char out[14]) const;

  std::unique_ptr<OpenPair> pair_;  // paths, mode, shape, files and pager, while open

  std::size_t key_ref_ = 0;
  Position position_ = Position::kStartOfFile;
  std::vector<std::uint8_t> position_key_;
  bool in_request_ = false;  // the request's lock held and its change open
  // Requests begun and change operations run by this open: a cursor is
  // followed only in the request, and after the change operations, it was
  // taken in.
  std::uint64_t requests_ = 0;
  std::uint64_t changes_ = 0;
  // Where the last read in key order stood. Within a request (under the
  // writers' lock) nothing but this open's own changes can move the trees,
  // so until one runs the next read in key order steps from here instead
  // of searching from the root.
  std::unique_ptr<TreeCursor> cursor_;
  bool cursor_valid_ = false;
  std::uint64_t cursor_request_ = 0;
  std::uint64_t cursor_changes_ = 0;
  std::size_t cursor_key_ = 0;
  // A write or rewrite of the request failed for a reason the request cannot
  // go on from (the system or the pair, not an answer such as a duplicate
  // key): its close then undoes the whole request instead of committing it.
  bool request_failed_ = false;
};

}  // namespace kestrilo::indexed
