// POSIX side of the file access layer: pread/pwrite, and open-file-description
// locks (F_OFD_SETLK / F_OFD_SETLKW) so that each open of a file, in any
// thread or process, holds its own locks.
#include "platform/os/file_io.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "platform/os/io_fault_table.h"

namespace kestrilo::os {

const int kDeviceIoError = EIO;

namespace {

thread_local char t_error_text[128] = "";

// strerror_r comes in two forms: the GNU one returns the text (perhaps a
// static one), the XSI one fills the buffer.
[[maybe_unused]] void keep_error_text(const char* text) {
  if (text != t_error_text) std::snprintf(t_error_text, sizeof t_error_text, "%s", text);
}
[[maybe_unused]] void keep_error_text(int failed) {
  if (failed != 0) t_error_text[0] = '\0';
}

IoResult from_errno(int e) {
  keep_error_text(strerror_r(e, t_error_text, sizeof t_error_text));
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return IoResult::kNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return IoResult::kDenied;
    case ENOSPC:
    case EDQUOT:
      return IoResult::kNoSpace;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return IoResult::kWouldBlock;
    default:
      return IoResult::kError;
  }
}

int fd_of(std::intptr_t h) { return static_cast<int>(h); }

// The parts of `all` from byte `skip` on, `most` bytes at most, in `out`.
int parts_from(const iovec* all, int count, std::size_t skip, std::size_t most, iovec* out) {
  int n = 0;
  for (int i = 0; i < count && most > 0; ++i) {
    if (skip >= all[i].iov_len) {
      skip -= all[i].iov_len;
      continue;
    }
    const std::size_t take = std::min(all[i].iov_len - skip, most);
    out[n++] = {static_cast<unsigned char*>(all[i].iov_base) + skip, take};
    most -= take;
    skip = 0;
  }
  return n;
}

// --- writes through a shared mapping ------------------------------------------------------

// File systems whose overwrite of bytes the file holds needs no new room on
// the device, so that a store into a mapped page cannot fail for space (a
// copy-on-write file system would end the process there instead of failing
// the write).
bool overwrites_in_place(int fd) {
  struct statfs sf {};
  if (::fstatfs(fd, &sf) != 0) return false;
  constexpr unsigned long kExt = 0xEF53;       // ext2, ext3, ext4
  constexpr unsigned long kTmpfs = 0x01021994;
  const auto type = static_cast<unsigned long>(sf.f_type);
  return type == kExt || type == kTmpfs;
}

// Address space mapped at once: the file may grow into it without a new map.
std::uint64_t reservation_for(std::uint64_t size) {
  const std::uint64_t floor = sizeof(void*) >= 8 ? (std::uint64_t{1} << 30) : (std::uint64_t{64} << 20);
  return std::max(floor, 2 * size);
}

bool map_reserved(int fd, WriteMap& m, std::uint64_t reserve) {
  if (reserve > static_cast<std::uint64_t>(SIZE_MAX)) return false;
  void* at = ::mmap(nullptr, static_cast<std::size_t>(reserve), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (at == MAP_FAILED) return false;
  m.base = static_cast<unsigned char*>(at);
  m.reserved = reserve;
  return true;
}

void unmap(WriteMap& m) {
  if (m.base != nullptr) ::munmap(m.base, static_cast<std::size_t>(m.reserved));
  m = {};
}

// Whether [offset, offset + length) can be stored through the mapping: it
// lies inside what the file is known to hold (the mapping grows when the
// file has outgrown it; when it cannot, the host writes instead).
bool mapped_covers(int fd, WriteMap& m, std::uint64_t offset, std::size_t length) {
  if (m.base == nullptr || offset + length > m.safe) return false;
  if (offset + length <= m.reserved) return true;
  const std::uint64_t safe = m.safe;
  unmap(m);
  if (!map_reserved(fd, m, reservation_for(safe))) return false;
  m.safe = safe;
  return true;
}

// After the host wrote [offset, offset + length): bytes that continue what
// the file is known to hold are held (and have room) too. A write past a
// gap leaves the gap unknown.
void note_host_write(WriteMap& m, std::uint64_t offset, std::size_t length) {
  if (m.base != nullptr && offset <= m.safe && offset + length > m.safe) m.safe = offset + length;
}

// Reads inside the first page go through the mapping too: no user ever cuts
// a file of the pair below its first page (its headers) while it is open,
// so no read there can meet the end, however stale the known length.
constexpr std::uint64_t kHeadPage = 4096;
bool mapped_head(const WriteMap& m, std::uint64_t offset, std::size_t length) {
  return m.base != nullptr && offset + length <= std::min(m.safe, kHeadPage);
}

void load_mapped(const WriteMap& m, std::uint64_t offset, const iovec* pieces, int count) {
  const unsigned char* from = m.base + offset;
  for (int i = 0; i < count; ++i) {
    std::memcpy(pieces[i].iov_base, from, pieces[i].iov_len);
    from += pieces[i].iov_len;
  }
}

void store_mapped(const WriteMap& m, std::uint64_t offset, const iovec* pieces, int count) {
  unsigned char* to = m.base + offset;
  for (int i = 0; i < count; ++i) {
    std::memcpy(to, pieces[i].iov_base, pieces[i].iov_len);
    to += pieces[i].iov_len;
  }
}

// Moves all bytes of `parts` (read into them or written from them) from
// `offset` on, calling the host again for the rest after it moved only a
// part: a read that meets the end of the file is kShort, a write that moves
// nothing (and reports no error) an error of the device. Writes of bytes the
// mapping `map` covers are stores into it.
IoResult transfer(const File& file, int fd, bool write, std::uint64_t offset, const iovec* parts, int count,
                  WriteMap& map) {
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) total += parts[i].iov_len;
  for (std::size_t done = 0; done < total;) {
    std::size_t ask = total - done;
    if (const int e = fault_table::before_transfer(write, file, offset + done, ask))
      return from_errno(e);
    iovec now[File::kMostPieces];
    const int pieces = parts_from(parts, count, done, ask, now);
    const auto at = static_cast<off_t>(offset + done);
    ssize_t n = 0;
    if (write && pieces > 0 && mapped_covers(fd, map, offset + done, ask)) {
      store_mapped(map, offset + done, now, pieces);
      n = static_cast<ssize_t>(ask);
    } else if (!write && pieces > 0 && mapped_head(map, offset + done, ask)) {
      load_mapped(map, offset + done, now, pieces);
      n = static_cast<ssize_t>(ask);
    } else if (pieces == 1) {
      n = write ? ::pwrite(fd, now[0].iov_base, now[0].iov_len, at) : ::pread(fd, now[0].iov_base, now[0].iov_len, at);
    } else if (pieces > 1) {
      n = write ? ::pwritev(fd, now, pieces, at) : ::preadv(fd, now, pieces, at);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return from_errno(errno);
    }
    if (n == 0) return write ? from_errno(EIO) : IoResult::kShort;
    if (write) {
      note_host_write(map, offset + done, static_cast<std::size_t>(n));
      std::uint64_t at_piece = offset + done;
      std::size_t left = static_cast<std::size_t>(n);
      for (int i = 0; i < pieces && left > 0; ++i) {
        const std::size_t moved = std::min(now[i].iov_len, left);
        fault_table::tell_written(file, at_piece, now[i].iov_base, moved);
        at_piece += moved;
        left -= moved;
      }
    }
    done += static_cast<std::size_t>(n);
  }
  return IoResult::kOk;
}

}  // namespace

const char* last_error_text() { return t_error_text; }

IoFaults set_io_faults(IoFaults faults) { return fault_table::exchange(faults); }

IoResult File::open(const char* path, OpenMode mode, File& out, bool* created) {
  out.close();
  if (created != nullptr) *created = false;
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::kReadOnly: flags |= O_RDONLY; break;
    case OpenMode::kReadWrite: flags |= O_RDWR; break;
    case OpenMode::kReadWriteCreate: flags |= O_RDWR; break;
  }
  int fd = -1;
  if (mode == OpenMode::kReadWriteCreate) {
    // Try the existing file first so that `created` is exact even when two
    // openers race to create it.
    do fd = ::open(path, flags); while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == ENOENT) {
      do fd = ::open(path, flags | O_CREAT | O_EXCL, 0660); while (fd < 0 && errno == EINTR);
      if (fd >= 0) {
        if (created != nullptr) *created = true;
      } else if (errno == EEXIST) {
        do fd = ::open(path, flags); while (fd < 0 && errno == EINTR);
      }
    }
  } else {
    do fd = ::open(path, flags); while (fd < 0 && errno == EINTR);
  }
  if (fd < 0) return from_errno(errno);
  struct stat sb {};
  if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    ::close(fd);
    return IoResult::kDenied;
  }
  out = File(static_cast<std::intptr_t>(fd));
  return IoResult::kOk;
}

const char* refusal_text(SideFileRefusal why) {
  switch (why) {
    case SideFileRefusal::kLink: return "a symbolic link";
    case SideFileRefusal::kNotPlainFile: return "not a plain file";
    case SideFileRefusal::kForeignOwner: return "owned by another user";
    case SideFileRefusal::kNotRefused: break;
  }
  return "";
}

namespace {
bool allowed_owner(const struct stat& sb, const BesideRules& rules) {
  if (sb.st_uid == ::geteuid() || static_cast<std::uint64_t>(sb.st_uid) == rules.pair_owner) return true;
  return static_cast<std::uint64_t>(sb.st_gid) == rules.pair_group && (sb.st_mode & 0777) == (rules.create_mode & 0777);
}
}  // namespace

SideFileRefusal side_file_refusal(const char* path, const BesideRules& rules) {
  struct stat sb {};
  if (::lstat(path, &sb) != 0) return SideFileRefusal::kNotRefused;  // absent: made when needed
  if (S_ISLNK(sb.st_mode)) return SideFileRefusal::kLink;
  if (!S_ISREG(sb.st_mode)) return SideFileRefusal::kNotPlainFile;
  if (!allowed_owner(sb, rules)) return SideFileRefusal::kForeignOwner;
  return SideFileRefusal::kNotRefused;
}

std::uint64_t current_user() { return static_cast<std::uint64_t>(::geteuid()); }

IoResult File::open_beside(const char* path, OpenMode mode, const BesideRules& rules, File& out, bool* created,
                           SideFileRefusal& refusal) {
  out.close();
  refusal = SideFileRefusal::kNotRefused;
  if (created != nullptr) *created = false;
  // O_NONBLOCK: a fifo planted under the name must not hold the open up.
  const int flags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | (mode == OpenMode::kReadOnly ? O_RDONLY : O_RDWR);
  int fd;
  do fd = ::open(path, flags); while (fd < 0 && errno == EINTR);
  bool made = false;
  if (fd < 0 && errno == ENOENT && mode == OpenMode::kReadWriteCreate) {
    const mode_t bits = static_cast<mode_t>(rules.create_mode & 0777);
    do fd = ::open(path, flags | O_CREAT | O_EXCL, bits); while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      made = true;
      ::fchmod(fd, bits);  // the pair's bits exactly, whatever the umask
    } else if (errno == EEXIST) {
      do fd = ::open(path, flags); while (fd < 0 && errno == EINTR);
    }
  }
  if (fd < 0) {
    const int e = errno;
    if (e == ELOOP) {
      refusal = SideFileRefusal::kLink;
      keep_error_text(refusal_text(refusal));
      return IoResult::kDenied;
    }
    return from_errno(e);
  }
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) {
    const int e = errno;
    ::close(fd);
    return from_errno(e);
  }
  if (!S_ISREG(sb.st_mode)) {
    refusal = SideFileRefusal::kNotPlainFile;
  } else if (!allowed_owner(sb, rules)) {
    refusal = SideFileRefusal::kForeignOwner;
  }
  if (refusal != SideFileRefusal::kNotRefused) {
    ::close(fd);
    keep_error_text(refusal_text(refusal));
    return IoResult::kDenied;
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  if (created != nullptr) *created = made;
  out = File(static_cast<std::intptr_t>(fd));
  return IoResult::kOk;
}

IoResult File::beside_rules(BesideRules& out) const {
  struct stat sb {};
  if (::fstat(fd_of(handle_), &sb) != 0) return from_errno(errno);
  out.pair_owner = static_cast<std::uint64_t>(sb.st_uid);
  out.pair_group = static_cast<std::uint64_t>(sb.st_gid);
  out.create_mode = static_cast<std::uint32_t>(sb.st_mode & 0777);
  return IoResult::kOk;
}

bool File::map_writes() {
  if (map_.base != nullptr) return true;
  const int fd = fd_of(handle_);
  const int access = handle_ == kNoHandle ? -1 : ::fcntl(fd, F_GETFL);
  if (access < 0 || (access & O_ACCMODE) != O_RDWR || !overwrites_in_place(fd)) return false;
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) return false;
  const auto size = static_cast<std::uint64_t>(sb.st_size);
  // A hole inside the file would need room at the first store into it.
  if (size > 0) {
    int r;
    do r = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)); while (r != 0 && errno == EINTR);
    if (r != 0) return false;
  }
  if (!map_reserved(fd, map_, reservation_for(size))) return false;
  map_.safe = size;
  return true;
}

void File::recheck_mapped_size() const {
  if (map_.base == nullptr) return;
  struct stat sb {};
  map_.safe = ::fstat(fd_of(handle_), &sb) == 0 ? std::min(map_.safe, static_cast<std::uint64_t>(sb.st_size)) : 0;
}

void File::close() {
  unmap(map_);
  if (handle_ != kNoHandle) {
    ::close(fd_of(handle_));
    handle_ = kNoHandle;
  }
}

IoResult File::read_at(std::uint64_t offset, void* buffer, std::size_t length) const {
  const iovec part{buffer, length};
  return transfer(*this, fd_of(handle_), false, offset, &part, 1, map_);
}

IoResult File::read_at(std::uint64_t offset, void* first, std::size_t first_length, void* second,
                       std::size_t second_length) const {
  const iovec parts[2] = {{first, first_length}, {second, second_length}};
  return transfer(*this, fd_of(handle_), false, offset, parts, 2, map_);
}

IoResult File::write_at(std::uint64_t offset, const void* buffer, std::size_t length) const {
  const iovec part{const_cast<void*>(buffer), length};
  return transfer(*this, fd_of(handle_), true, offset, &part, 1, map_);
}

IoResult File::write_at(std::uint64_t offset, const Piece* pieces, std::size_t count) const {
  if (count > kMostPieces) return IoResult::kError;
  iovec parts[kMostPieces];
  for (std::size_t i = 0; i < count; ++i) parts[i] = {const_cast<void*>(pieces[i].data), pieces[i].length};
  return transfer(*this, fd_of(handle_), true, offset, parts, static_cast<int>(count), map_);
}

IoResult File::size(std::uint64_t& out) const {
  struct stat sb {};
  if (::fstat(fd_of(handle_), &sb) != 0) return from_errno(errno);
  out = static_cast<std::uint64_t>(sb.st_size);
  return IoResult::kOk;
}

IoResult File::truncate(std::uint64_t length) const {
  map_.safe = std::min(map_.safe, length);
  int r;
  do r = ::ftruncate(fd_of(handle_), static_cast<off_t>(length)); while (r != 0 && errno == EINTR);
  return r == 0 ? IoResult::kOk : from_errno(errno);
}

IoResult File::allocate(std::uint64_t offset, std::uint64_t length) const {
  if (const int e = fault_table::before_allocate(*this, offset, length)) return from_errno(e);
  const auto at = static_cast<off_t>(offset);
  const auto len = static_cast<off_t>(length);
#if defined(FALLOC_FL_KEEP_SIZE)
  int r;
  do r = ::fallocate(fd_of(handle_), FALLOC_FL_KEEP_SIZE, at, len); while (r != 0 && errno == EINTR);
  if (r == 0) return IoResult::kOk;
  if (errno != EOPNOTSUPP && errno != ENOSYS) return from_errno(errno);
#endif
  // A file system that cannot allocate past the end: the file grows.
  int e;
  do e = ::posix_fallocate(fd_of(handle_), at, len); while (e == EINTR);
  return e == 0 ? IoResult::kOk : from_errno(e);
}

IoResult File::identity(FileIdentity& out) const {
  struct stat sb {};
  if (::fstat(fd_of(handle_), &sb) != 0) return from_errno(errno);
  out.device = static_cast<std::uint64_t>(sb.st_dev);
  out.number = static_cast<std::uint64_t>(sb.st_ino);
  return IoResult::kOk;
}

IoResult identity_of_path(const char* path, FileIdentity& out) {
  struct stat sb {};
  if (::stat(path, &sb) != 0) return from_errno(errno);
  out.device = static_cast<std::uint64_t>(sb.st_dev);
  out.number = static_cast<std::uint64_t>(sb.st_ino);
  return IoResult::kOk;
}

IoResult PathLookup::identity(const char* path, FileIdentity& out) { return identity_of_path(path, out); }
IoResult PathLookup::identities(const char* first, const char* second, FileIdentity& a, FileIdentity& b,
                                PathLookup&) {
  if (const IoResult r = identity_of_path(first, a); r != IoResult::kOk) return r;
  return identity_of_path(second, b);
}
bool File::being_deleted() const { return false; }
void PathLookup::close() {}

IoResult directory_state_of(const char* file_path, DirectoryState& out) {
  const char* slash = std::strrchr(file_path, '/');
  std::string dir = ".";
  if (slash != nullptr) dir.assign(file_path, slash == file_path ? 1 : static_cast<std::size_t>(slash - file_path));
  struct stat sb {};
  if (::stat(dir.c_str(), &sb) != 0) return from_errno(errno);
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  out.identity.device = static_cast<std::uint64_t>(sb.st_dev);
  out.identity.number = static_cast<std::uint64_t>(sb.st_ino);
  out.modified_ns = ns(sb.st_mtim);
  out.changed_ns = ns(sb.st_ctim);
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  constexpr std::int64_t kSettled = 1'000'000'000;
  out.settled = ns(now) - std::max(out.modified_ns, out.changed_ns) >= kSettled;
  return IoResult::kOk;
}

bool names_a_link(const char* path) {
  struct stat sb {};
  return ::lstat(path, &sb) != 0 || S_ISLNK(sb.st_mode);
}

namespace {
// The process id, asked once and renewed in a forked child: every pooled open
// and close compares it, and a system call for it each time is waste.
std::atomic<std::uint64_t> g_process{0};
void forget_process() { g_process.store(0); }
}  // namespace

std::uint64_t current_process() {
  static const bool registered = (::pthread_atfork(nullptr, nullptr, forget_process), true);
  (void)registered;
  std::uint64_t pid = g_process.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<std::uint64_t>(::getpid());
    g_process.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

IoResult File::sync() const {
  if (const int e = fault_table::before_sync(*this)) return from_errno(e);
  int r;
  do r = ::fdatasync(fd_of(handle_)); while (r != 0 && errno == EINTR);
  if (r != 0) return from_errno(errno);
  fault_table::tell_synced(*this);
  return IoResult::kOk;
}

IoResult sync_directory_of(const char* file_path) {
  const char* slash = std::strrchr(file_path, '/');
  std::string dir = ".";
  if (slash != nullptr) dir.assign(file_path, slash == file_path ? 1 : static_cast<std::size_t>(slash - file_path));
  int fd;
  do fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); while (fd < 0 && errno == EINTR);
  if (fd < 0) return from_errno(errno);
  int r;
  do r = ::fsync(fd); while (r != 0 && errno == EINTR);
  const int e = errno;
  ::close(fd);
  return r == 0 ? IoResult::kOk : from_errno(e);
}

namespace {
IoResult set_lock(int fd, short type, std::uint64_t offset, std::uint64_t length, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  fl.l_pid = 0;  // required for open-file-description locks
  int r;
  do r = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl); while (r != 0 && errno == EINTR);
  if (r == 0) return IoResult::kOk;
  if (errno == EACCES) return IoResult::kWouldBlock;  // some systems report a conflict so
  return from_errno(errno);
}
}  // namespace

IoResult File::lock(std::uint64_t offset, std::uint64_t length, LockKind kind, bool wait) const {
  return set_lock(fd_of(handle_), kind == LockKind::kShared ? F_RDLCK : F_WRLCK, offset, length, wait);
}

IoResult File::unlock(std::uint64_t offset, std::uint64_t length) const {
  return set_lock(fd_of(handle_), F_UNLCK, offset, length, false);
}

}  // namespace kestrilo::os
