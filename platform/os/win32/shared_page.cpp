// Windows side of the shared page: a view of a file mapping of the small
// file beside the pair, opened like the other side files (File::open_beside:
// no reparse point followed).
//
// The view is always exactly one page of a file that already holds it: the
// file is extended under the setup lock before the mapping is made, so the
// mapping never grows the file itself. Windows refuses to cut a file below
// a section mapped from it, but a file on a share or under Wine can still be
// cut from outside (another machine, a Linux process), and a view of bytes
// the file no longer has faults at the next access. covers() looks at the
// file's size (and whether it is being deleted) before users touch the page,
// as the POSIX side does against SIGBUS.
#include "platform/os/shared_page.h"

#include <windows.h>

namespace kestrilo::os {

namespace {
HANDLE win_handle(const File& f) { return reinterpret_cast<HANDLE>(f.native_handle()); }

IoResult from_error(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return IoResult::kNotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT: return IoResult::kDenied;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return IoResult::kNoSpace;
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
  HANDLE mapping = CreateFileMappingA(win_handle(file_), nullptr, PAGE_READWRITE, 0, kSharedPageSize, nullptr);
  if (mapping == nullptr) {
    const DWORD e = GetLastError();
    close();
    return from_error(e);
  }
  void* view = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kSharedPageSize);
  const DWORD e = GetLastError();
  // The view keeps the section alive: its handle is not needed any longer.
  CloseHandle(mapping);
  if (view == nullptr) {
    close();
    return from_error(e);
  }
  base_ = static_cast<std::uint8_t*>(view);
  return IoResult::kOk;
}

void SharedPage::close() {
  if (base_ != nullptr) UnmapViewOfFile(base_);
  base_ = nullptr;
  file_.close();
}

IoResult SharedPage::identity(FileIdentity& out) const { return file_.identity(out); }

// One question to the file system: its end of file and whether it is being
// deleted (users to come meet in the file made at the name after that).
bool SharedPage::covers() const {
  if (!file_.is_open()) return false;
  FILE_STANDARD_INFO info{};
  if (!GetFileInformationByHandleEx(win_handle(file_), FileStandardInfo, &info, sizeof info)) return false;
  // Windows keeps the name of a file being deleted, pending, until its last
  // open ends; Wine removes the name at once and counts the file's links.
  return info.EndOfFile.QuadPart >= static_cast<LONGLONG>(kSharedPageSize) && !info.DeletePending &&
         info.NumberOfLinks > 0;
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

void spin_pause() { __builtin_ia32_pause(); }

}  // namespace kestrilo::os
