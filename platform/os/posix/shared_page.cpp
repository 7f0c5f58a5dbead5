// POSIX side of the shared page: mmap(MAP_SHARED) of a small file beside the
// pair, opened without following links (File::open_beside).
#include "platform/os/shared_page.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrilo::os {

namespace {
int fd_of(const File& f) { return static_cast<int>(f.native_handle()); }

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
}  // namespace

IoResult SharedPage::open(const char* path, const BesideRules& rules, bool& created, SideFileRefusal& refusal) {
  close();
  created = false;
  if (const IoResult r = File::open_beside(path, OpenMode::kReadWriteCreate, rules, file_, &created, refusal);
      r != IoResult::kOk)
    return r;
  // The file must cover the page before it is mapped: an access past its end
  // would fault. Its size is looked at again under the setup lock, as
  // another opener may be extending it.
  std::uint64_t size = 0;
  if (file_.size(size) != IoResult::kOk) {
    close();
    return IoResult::kError;
  }
  if (size < kSharedPageSize) {
    if (lock_setup() != IoResult::kOk) {
      close();
      return IoResult::kError;
    }
    const IoResult r = restore_size();
    unlock_setup();
    if (r != IoResult::kOk) {
      close();
      return r;
    }
  }
  void* p = ::mmap(nullptr, kSharedPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_of(file_), 0);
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
  file_.close();
}

IoResult SharedPage::identity(FileIdentity& out) const { return file_.identity(out); }

bool SharedPage::covers() const {
  struct stat sb {};
  if (!file_.is_open() || ::fstat(fd_of(file_), &sb) != 0) return false;
  return static_cast<std::uint64_t>(sb.st_size) >= kSharedPageSize && sb.st_nlink > 0;
}

IoResult SharedPage::restore_size() const {
  std::uint64_t size = 0;
  if (file_.size(size) != IoResult::kOk) return IoResult::kError;
  if (size >= kSharedPageSize) return IoResult::kOk;
  return file_.truncate(kSharedPageSize);
}

// Held for the few writes of a set-up: a holder that keeps it longer is stuck
// or hostile, and the opener gives up rather than hang.
IoResult SharedPage::lock_setup() const {
  return lock_within(file_, 0, 1, LockKind::kExclusive, std::chrono::milliseconds(10000));
}
void SharedPage::unlock_setup() const { file_.unlock(0, 1); }

void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace kestrilo::os
