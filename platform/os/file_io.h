// Positioned file access and byte-range locks for the indexed file engine.
//
// One `File` is one open of a file by path, with its own open file
// description. Byte-range locks belong to that open, not to the process or
// thread: two opens of the same file in one process exclude each other
// (POSIX: open-file-description locks; Windows: LockFileEx on the open's
// handle). A lock may lie past the end of the file and never changes it.
// All offsets are 64-bit; the types here carry nothing of the host system.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace kestrilo::os {

enum class IoResult {
  kOk,
  kNotFound,    // the file (or a directory on its path) does not exist
  kDenied,      // the host refused access
  kWouldBlock,  // a try-lock met another open's lock
  kShort,       // a read ended at the end of the file before `length` bytes
  kNoSpace,     // the device (or the user's quota) has no room for the bytes
  kError,       // any other failure of the host
};

enum class OpenMode {
  kReadOnly,         // existing file, reads only
  kReadWrite,        // existing file
  kReadWriteCreate,  // created when absent, with owner and group access only
};

enum class LockKind { kShared, kExclusive };

// Identifies the file itself (device and file number), the same for every
// open of it whatever the path.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t number = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file `path` names now (without opening it for use),
// kNotFound when there is none: tells whether an open made earlier still
// reaches the file of that name.
IoResult identity_of_path(const char* path, FileIdentity& out);

// The identity of the file one path names now, asked again and again for
// that one path (the pool's check that a kept open still reaches its files),
// without opening the file where the host can tell it otherwise. POSIX: a
// stat of the path, as identity_of_path(). Windows: a query of the
// directory's entry for the name, through a handle of the directory kept
// while the lookup lives (an open of each file costs far more, and under
// Wine every handle of a file closed while another open holds a lock of it
// stays with the server until no lock of the file is left); a name that is
// a reparse point, or on a remote volume whose entries the client may keep
// from an earlier look, is opened as identity_of_path() does.
class PathLookup {
 public:
  PathLookup() = default;
  ~PathLookup() { close(); }
  PathLookup(PathLookup&& other) noexcept : directory_(other.directory_), bound_(other.bound_) {
    other.directory_ = kNone;
    other.bound_ = Bound::kNotYet;
  }
  PathLookup& operator=(PathLookup&& other) noexcept {
    if (this != &other) {
      close();
      directory_ = other.directory_;
      bound_ = other.bound_;
      other.directory_ = kNone;
      other.bound_ = Bound::kNotYet;
    }
    return *this;
  }
  PathLookup(const PathLookup&) = delete;
  PathLookup& operator=(const PathLookup&) = delete;

  // kNotFound when nothing is at `path`; always the same path for one lookup.
  IoResult identity(const char* path, FileIdentity& out);
  // The files two paths name now (a pair's two files), always the same two
  // paths for one lookup: kOk when both name a file, kNotFound when either
  // does not. Windows: where both names lie in one directory and differ in a
  // few characters only, one question to the directory, for a pattern that
  // matches both, answers for both; otherwise each path is looked up as
  // identity() does, the second through `second_names`.
  IoResult identities(const char* first, const char* second, FileIdentity& a, FileIdentity& b,
                      PathLookup& second_names);
  void close();

 private:
  static constexpr std::intptr_t kNone = -1;
  // kBoth: the directory's handle asks for the pattern of two names.
  enum class Bound { kNotYet, kDirectory, kBoth, kOpens };
  std::intptr_t directory_ = kNone;  // Windows: the directory's handle
  Bound bound_ = Bound::kNotYet;
};

// Whether deleting a file that is open through the library's delete_file
// (platform/os/host_os.h) frees its name at once, so that a file of that
// name can be created while the old one is still open. POSIX: the unlink
// does. Windows keeps a deleted file's name until its last open ends, so
// delete_file first renames the file out of the way. A file deleted by other
// means (a plain DeleteFile) keeps its name there while it is held open.
inline constexpr bool kDeleteFreesNameAtOnce = true;

// What the directory holding a file looks like now: its identity and the
// times its entries last changed. Any file created, deleted or renamed in
// it moves those times on, so while they stand the names in it still name
// the files they named. `settled`: the times lie far enough in the past
// (a second) that a change now cannot leave them as they are, however
// coarse the file system's clock.
struct DirectoryState {
  FileIdentity identity;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool settled = false;
  bool same_as(const DirectoryState& o) const {
    return identity == o.identity && modified_ns == o.modified_ns && changed_ns == o.changed_ns;
  }
};
// kError where the host cannot tell (Windows): callers check the names.
IoResult directory_state_of(const char* file_path, DirectoryState& out);
// Whether `path` names a symbolic link (whose target's directory is not
// the one directory_state_of() looks at); true where the host cannot tell.
bool names_a_link(const char* path);

class File;

// The files beside a pair (its coordination region, its record sums) lie in
// a directory that other users may write: a name there may be a link to a
// file elsewhere, or another user's file. Such a file is never used.
enum class SideFileRefusal { kNotRefused, kLink, kNotPlainFile, kForeignOwner };
// Why, in words for a reason ("a symbolic link").
const char* refusal_text(SideFileRefusal why);
// What a file beside a pair must be: owned by the pair's owner (its index
// file's) or by the calling process's user, or else by another user of the
// pair's group with exactly the pair's access bits (as this library creates
// it for any user of that group); created with the pair's access bits.
struct BesideRules {
  std::uint64_t pair_owner = 0;
  std::uint64_t pair_group = 0;
  std::uint32_t create_mode = 0660;
};
// What stands at `path` beside a pair, looked at without following a link:
// kNotRefused when nothing is there or a file `rules` allows.
SideFileRefusal side_file_refusal(const char* path, const BesideRules& rules);
// The calling process's user (POSIX: the effective user id; 0 on Windows,
// whose files all count as the caller's here).
std::uint64_t current_user();

// The host's own text for the error behind the last failed call of this
// layer on the calling thread ("Input/output error"); "" before any failure.
const char* last_error_text();

// Tests only: a table of faults the host is made to report. A transfer is
// one or more calls of the host: one that moves fewer bytes than asked is
// followed by another for the rest. Before each such call for the `length`
// bytes still to move at `offset` of `file`, `read` or `write`, when set,
// returns a host error number (errno on POSIX, a system error code on
// Windows) that fails the call as the host would, or 0 to let it run; then
// `read_cut` or `write_cut`, when set, returns how many of those bytes the
// call moves (`length` or more: all; 0: a read meets the end of the file, a
// write moves nothing). Before each File::allocate, `allocate` returns an
// error number that fails it, or 0.
struct IoFaults {
  int (*read)(const File& file, std::uint64_t offset, std::size_t length) = nullptr;
  int (*write)(const File& file, std::uint64_t offset, std::size_t length) = nullptr;
  std::size_t (*read_cut)(const File& file, std::uint64_t offset, std::size_t length) = nullptr;
  std::size_t (*write_cut)(const File& file, std::uint64_t offset, std::size_t length) = nullptr;
  int (*allocate)(const File& file, std::uint64_t offset, std::uint64_t length) = nullptr;
  // A power-cut test's view of what reaches the host: `written` after each
  // write the host accepted, with its bytes (a gathering write piece by
  // piece, at each piece's offset); `sync` before each sync, an error number
  // to fail it or 0 to let it run; `synced` after each sync that succeeded.
  void (*written)(const File& file, std::uint64_t offset, const void* data, std::size_t length) = nullptr;
  int (*sync)(const File& file) = nullptr;
  void (*synced)(const File& file) = nullptr;
};
// Installs `faults` for every thread; returns the table installed before.
IoFaults set_io_faults(IoFaults faults);
// The host's error number for a failed transfer of the device (POSIX EIO).
extern const int kDeviceIoError;

// Makes the names of files lately created in the directory that holds
// `file_path` survive a loss of power (POSIX: fsync of the directory).
// Windows has no such call for a directory: there it does nothing.
IoResult sync_directory_of(const char* file_path);

// The calling process, so that what a process keeps open is never used by a
// child that inherited it.
std::uint64_t current_process();

// A shared mapping of the file that writes of the bytes it already holds go
// through: memory stores instead of a call of the host each (File::map_writes).
struct WriteMap {
  unsigned char* base = nullptr;
  std::uint64_t reserved = 0;  // bytes of address space mapped from offset 0
  std::uint64_t safe = 0;      // bytes known to lie inside the file, on room the device has given
};

class File {
 public:
  File() = default;
  ~File() { close(); }
  File(File&& other) noexcept : handle_(other.handle_), map_(other.map_) {
    other.handle_ = kNoHandle;
    other.map_ = {};
  }
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = other.handle_;
      map_ = other.map_;
      other.handle_ = kNoHandle;
      other.map_ = {};
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens `path`; `created` (when not null) tells whether this call made it.
  static IoResult open(const char* path, OpenMode mode, File& out, bool* created = nullptr);
  // Opens a file beside a pair: without following a link at `path`
  // (Windows: a reparse point), creating it only when absent and then
  // exclusively with `rules.create_mode`, and only a plain file of an owner
  // `rules` allows. A file refused for what it is answers kDenied with the
  // reason in `refusal`.
  static IoResult open_beside(const char* path, OpenMode mode, const BesideRules& rules, File& out, bool* created,
                              SideFileRefusal& refusal);

  bool is_open() const { return handle_ != kNoHandle; }
  void close();

  // From now on writes of bytes that lie inside the file go through a shared
  // mapping of it, where that is as safe as a call of the host: on POSIX, an
  // open for writing on a file system that overwrites in place (ext2/3/4,
  // tmpfs), once every byte of the file has room on the device. Everywhere
  // else, and for bytes past the end, writes stay calls of the host. Each
  // write is seen by every other open and process at once, as after a call
  // of the host, and File::sync forces it to the device alike. Only for a
  // file that no other open shortens while this one lives (the pair's index
  // and sums files: they are shortened only by a user alone); a file cut
  // shorter behind a mapping ends the process at the next write (SIGBUS).
  // Returns whether writes are now mapped.
  bool map_writes();
  bool writes_mapped() const { return map_.base != nullptr; }
  // After another open's change, which may have shortened the file (a
  // compaction cuts it at its new end): mapped writes stop at the size the
  // file has now. Costs a call of the host only while writes are mapped.
  void recheck_mapped_size() const;

  // Transfers go on until every byte has moved or the host fails: a host call
  // that moves only part of them is followed by one for the rest (and one
  // that a signal interrupts is made again).
  //
  // Reads exactly `length` bytes at `offset`; kShort when the file ends first
  // (the bytes read so far are in `buffer`, the rest unspecified).
  IoResult read_at(std::uint64_t offset, void* buffer, std::size_t length) const;
  // Reads `first_length` bytes at `offset` into `first` and the bytes that
  // follow into `second`, in one call of the host (Windows: into one buffer,
  // then copied).
  IoResult read_at(std::uint64_t offset, void* first, std::size_t first_length, void* second,
                   std::size_t second_length) const;
  // Writes all `length` bytes at `offset`, extending the file as needed.
  IoResult write_at(std::uint64_t offset, const void* buffer, std::size_t length) const;
  // Writes the pieces back to back from `offset`, in one call of the host
  // (POSIX: a gathering write of at most kMostPieces pieces; Windows: one
  // write from a copy of them in one buffer).
  struct Piece {
    const void* data;
    std::size_t length;
  };
  static constexpr std::size_t kMostPieces = 64;
  IoResult write_at(std::uint64_t offset, const Piece* pieces, std::size_t count) const;
  IoResult size(std::uint64_t& out) const;
  IoResult truncate(std::uint64_t length) const;
  // Has the host set aside room on the device for the bytes [offset,
  // offset + length), so that writing them later needs no new space, without
  // changing the file's size (a host that cannot allocate past the end makes
  // the file that long). kNoSpace when the device has no room left.
  IoResult allocate(std::uint64_t offset, std::uint64_t length) const;
  IoResult identity(FileIdentity& out) const;
  // The rules for the files beside the pair this file belongs to: its owner,
  // group and access bits (Windows: 0, 0 and 0660).
  IoResult beside_rules(BesideRules& out) const;
  // Whether the file is being deleted while this open holds it. Windows
  // keeps a file deleted by DeleteFile (not through delete_file) under its
  // name, in its directory's entries too, until its last open ends; POSIX
  // removes the name at once, so a look at the path tells (false there).
  bool being_deleted() const;
  // The host's handle (POSIX: the file descriptor), for the OS layer's own
  // use beside this class (platform/os/shared_page.h).
  std::intptr_t native_handle() const { return handle_; }
  // Forces the file's written data (and the size it needs) to stable
  // storage: fdatasync on POSIX, FlushFileBuffers on Windows.
  IoResult sync() const;

  // Byte-range locks of this open. `wait` blocks until granted; otherwise
  // kWouldBlock when another open holds a conflicting lock. Locking a range
  // that this open already holds converts it (shared <-> exclusive); a failed
  // try leaves the lock held before unchanged.
  IoResult lock(std::uint64_t offset, std::uint64_t length, LockKind kind, bool wait) const;
  IoResult unlock(std::uint64_t offset, std::uint64_t length) const;

 private:
  static constexpr std::intptr_t kNoHandle = -1;
  explicit File(std::intptr_t h) : handle_(h) {}
  std::intptr_t handle_ = kNoHandle;  // POSIX: file descriptor; Windows: HANDLE
  // Written by the const transfers as the file grows under them.
  mutable WriteMap map_;
};

// Takes a byte-range lock, waiting for it at most `limit`: kWouldBlock after
// that (a holder of the kernel's lock is alive: it is never taken from it).
// A lock held for a change is given back within microseconds, so the wait
// first tries again at once (yielding the CPU), then sleeps ever longer.
inline IoResult lock_within(const File& file, std::uint64_t offset, std::uint64_t length, LockKind kind,
                            std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  IoResult r = file.lock(offset, length, kind, false);
  if (r != IoResult::kWouldBlock) return r;
  const Clock::time_point start = Clock::now();
  const Clock::time_point give_up = start + limit;
  constexpr std::chrono::microseconds kBusyTries{50};
  constexpr std::chrono::microseconds kLongestSleep{2000};
  std::chrono::microseconds sleep{10};
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= give_up) return IoResult::kWouldBlock;
    if (now - start < kBusyTries) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(sleep);
      if (sleep < kLongestSleep) sleep *= 2;
    }
    r = file.lock(offset, length, kind, false);
    if (r != IoResult::kWouldBlock) return r;
  }
}


}  // namespace kestrilo::os
