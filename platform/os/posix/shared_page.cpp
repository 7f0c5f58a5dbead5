// POSIX side of the shared page: mmap(MAP_SHARED) of a small file, and
// pthread mutexes with PTHREAD_PROCESS_SHARED and PTHREAD_MUTEX_ROBUST.
#include "platform/os/shared_page.h"

#include <cerrno>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <new>

namespace kestrilo::os {

static_assert(sizeof(pthread_mutex_t) <= kSharedMutexBytes);
static_assert(alignof(pthread_mutex_t) <= kSharedMutexAlign);

// How long a waiter for a busy mutex tries again before it sleeps: longer
// than most changes hold it, far shorter than a time slice.
constexpr std::chrono::microseconds kSharedMutexSpin{50};

namespace {
IoResult from_errno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR: return IoResult::kNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return IoResult::kDenied;
    default: return IoResult::kError;
  }
}

IoResult setup_lock(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  fl.l_pid = 0;
  int r;
  do r = ::fcntl(fd, F_OFD_SETLKW, &fl); while (r != 0 && errno == EINTR);
  return r == 0 ? IoResult::kOk : from_errno(errno);
}
}  // namespace

IoResult SharedPage::open(const char* path, bool& created) {
  close();
  created = false;
  int fd;
  do fd = ::open(path, O_RDWR | O_CLOEXEC); while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ENOENT) {
    do fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660); while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      created = true;
    } else if (errno == EEXIST) {
      do fd = ::open(path, O_RDWR | O_CLOEXEC); while (fd < 0 && errno == EINTR);
    }
  }
  if (fd < 0) return from_errno(errno);
  fd_ = fd;
  // The file must cover the page before it is mapped: an access past its end
  // would fault.
  struct stat sb {};
  if (::fstat(fd_, &sb) != 0) {
    const int e = errno;
    close();
    return from_errno(e);
  }
  if (static_cast<std::uint64_t>(sb.st_size) < kSharedPageSize) {
    if (setup_lock(fd_, F_WRLCK) != IoResult::kOk || ::ftruncate(fd_, kSharedPageSize) != 0) {
      const int e = errno;
      close();
      return from_errno(e);
    }
    setup_lock(fd_, F_UNLCK);
  }
  void* p = ::mmap(nullptr, kSharedPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) {
    const int e = errno;
    close();
    return from_errno(e);
  }
  base_ = static_cast<std::uint8_t*>(p);
  return IoResult::kOk;
}

void SharedPage::close() {
  if (base_ != nullptr) ::munmap(base_, kSharedPageSize);
  base_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

IoResult SharedPage::identity(FileIdentity& out) const {
  struct stat sb {};
  if (::fstat(fd_, &sb) != 0) return from_errno(errno);
  out.device = static_cast<std::uint64_t>(sb.st_dev);
  out.number = static_cast<std::uint64_t>(sb.st_ino);
  return IoResult::kOk;
}

IoResult SharedPage::lock_setup() const { return setup_lock(fd_, F_WRLCK); }
void SharedPage::unlock_setup() const { setup_lock(fd_, F_UNLCK); }

IoResult init_shared_mutex(void* at) {
  pthread_mutexattr_t attr;
  if (::pthread_mutexattr_init(&attr) != 0) return IoResult::kError;
  int r = ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  if (r == 0) r = ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  if (r == 0) r = ::pthread_mutex_init(static_cast<pthread_mutex_t*>(at), &attr);
  ::pthread_mutexattr_destroy(&attr);
  return r == 0 ? IoResult::kOk : IoResult::kError;
}

void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A change holds the mutex for some microseconds: a waiter that sleeps in the
// kernel at once pays a sleep and a wake-up for each, far more than the
// wait. It tries again for a while first (the holder runs on another CPU),
// then sleeps.
LockResult lock_shared_mutex(void* at) {
  auto* m = static_cast<pthread_mutex_t*>(at);
  const auto give_up = std::chrono::steady_clock::now() + kSharedMutexSpin;
  do {
    const int t = ::pthread_mutex_trylock(m);
    if (t == 0) return LockResult::kLocked;
    if (t == EOWNERDEAD) return LockResult::kOwnerDied;
    if (t != EBUSY) break;
    for (int i = 0; i < 32; ++i) spin_pause();
  } while (std::chrono::steady_clock::now() < give_up);
  const int r = ::pthread_mutex_lock(m);
  if (r == 0) return LockResult::kLocked;
  if (r == EOWNERDEAD) return LockResult::kOwnerDied;
  return LockResult::kError;
}

void mark_shared_mutex_consistent(void* at) { ::pthread_mutex_consistent(static_cast<pthread_mutex_t*>(at)); }

void unlock_shared_mutex(void* at) { ::pthread_mutex_unlock(static_cast<pthread_mutex_t*>(at)); }

}  // namespace kestrilo::os
