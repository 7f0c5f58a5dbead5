// POSIX side of the file access layer: pread/pwrite, and open-file-description
// locks (F_OFD_SETLK / F_OFD_SETLKW) so that each open of a file, in any
// thread or process, holds its own locks.
#include "platform/os/file_io.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kestrilo::os {

const int kDeviceIoError = EIO;

namespace {

thread_local char t_error_text[128] = "";
std::atomic<int (*)(const File&, std::uint64_t, std::size_t)> g_read_fault{nullptr};
std::atomic<int (*)(const File&, std::uint64_t, std::size_t)> g_write_fault{nullptr};
std::atomic<void (*)(const File&, std::uint64_t, const void*, std::size_t)> g_written{nullptr};
std::atomic<int (*)(const File&)> g_sync_fault{nullptr};
std::atomic<void (*)(const File&)> g_synced{nullptr};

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

int injected(const std::atomic<int (*)(const File&, std::uint64_t, std::size_t)>& hook, const File& file,
             std::uint64_t offset, std::size_t length) {
  auto fn = hook.load(std::memory_order_relaxed);
  return fn == nullptr ? 0 : fn(file, offset, length);
}

void tell_written(const File& file, std::uint64_t offset, const void* data, std::size_t length) {
  if (auto fn = g_written.load(std::memory_order_relaxed)) fn(file, offset, data, length);
}

}  // namespace

const char* last_error_text() { return t_error_text; }

IoFaults set_io_faults(IoFaults faults) {
  IoFaults before;
  before.read = g_read_fault.exchange(faults.read);
  before.write = g_write_fault.exchange(faults.write);
  before.written = g_written.exchange(faults.written);
  before.sync = g_sync_fault.exchange(faults.sync);
  before.synced = g_synced.exchange(faults.synced);
  return before;
}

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

void File::close() {
  if (handle_ != kNoHandle) {
    ::close(fd_of(handle_));
    handle_ = kNoHandle;
  }
}

IoResult File::read_at(std::uint64_t offset, void* buffer, std::size_t length) const {
  if (const int e = injected(g_read_fault, *this, offset, length)) return from_errno(e);
  auto* p = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd_of(handle_), p + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return from_errno(errno);
    }
    if (n == 0) return IoResult::kShort;
    done += static_cast<std::size_t>(n);
  }
  return IoResult::kOk;
}

IoResult File::read_at(std::uint64_t offset, void* first, std::size_t first_length, void* second,
                       std::size_t second_length) const {
  if (const int e = injected(g_read_fault, *this, offset, first_length + second_length)) return from_errno(e);
  iovec parts[2] = {{first, first_length}, {second, second_length}};
  ssize_t n;
  do n = ::preadv(fd_of(handle_), parts, 2, static_cast<off_t>(offset)); while (n < 0 && errno == EINTR);
  if (n < 0) return from_errno(errno);
  const std::size_t got = static_cast<std::size_t>(n);
  if (got == first_length + second_length) return IoResult::kOk;
  if (got < first_length) {
    // Finish piecewise after a short read.
    IoResult r = read_at(offset + got, static_cast<unsigned char*>(first) + got, first_length - got);
    return r != IoResult::kOk ? r : read_at(offset + first_length, second, second_length);
  }
  return read_at(offset + got, static_cast<unsigned char*>(second) + (got - first_length),
                 first_length + second_length - got);
}

IoResult File::write_at(std::uint64_t offset, const void* buffer, std::size_t length) const {
  if (const int e = injected(g_write_fault, *this, offset, length)) return from_errno(e);
  const auto* p = static_cast<const unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::pwrite(fd_of(handle_), p + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return from_errno(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  tell_written(*this, offset, buffer, length);
  return IoResult::kOk;
}

IoResult File::write_at(std::uint64_t offset, const Piece* pieces, std::size_t count) const {
  if (count > 8) return IoResult::kError;
  iovec parts[8];
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    parts[i] = {const_cast<void*>(pieces[i].data), pieces[i].length};
    total += pieces[i].length;
  }
  if (const int e = injected(g_write_fault, *this, offset, total)) return from_errno(e);
  ssize_t n;
  do n = ::pwritev(fd_of(handle_), parts, static_cast<int>(count), static_cast<off_t>(offset));
  while (n < 0 && errno == EINTR);
  if (n < 0) return from_errno(errno);
  std::size_t done = static_cast<std::size_t>(n);
  if (done == total) {
    for (std::size_t i = 0; i < count; offset += pieces[i].length, ++i)
      tell_written(*this, offset, pieces[i].data, pieces[i].length);
    return IoResult::kOk;
  }
  // A short write: the rest piece by piece.
  for (std::size_t i = 0; i < count; ++i) {
    if (done >= pieces[i].length) {
      tell_written(*this, offset, pieces[i].data, pieces[i].length);
      done -= pieces[i].length;
      offset += pieces[i].length;
      continue;
    }
    if (done > 0) tell_written(*this, offset, pieces[i].data, done);
    const IoResult r = write_at(offset + done, static_cast<const unsigned char*>(pieces[i].data) + done,
                                pieces[i].length - done);
    if (r != IoResult::kOk) return r;
    offset += pieces[i].length;
    done = 0;
  }
  return IoResult::kOk;
}

IoResult File::size(std::uint64_t& out) const {
  struct stat sb {};
  if (::fstat(fd_of(handle_), &sb) != 0) return from_errno(errno);
  out = static_cast<std::uint64_t>(sb.st_size);
  return IoResult::kOk;
}

IoResult File::truncate(std::uint64_t length) const {
  int r;
  do r = ::ftruncate(fd_of(handle_), static_cast<off_t>(length)); while (r != 0 && errno == EINTR);
  return r == 0 ? IoResult::kOk : from_errno(errno);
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
  if (auto fault = g_sync_fault.load(std::memory_order_relaxed))
    if (const int e = fault(*this)) return from_errno(e);
  int r;
  do r = ::fdatasync(fd_of(handle_)); while (r != 0 && errno == EINTR);
  if (r != 0) return from_errno(errno);
  if (auto fn = g_synced.load(std::memory_order_relaxed)) fn(*this);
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
