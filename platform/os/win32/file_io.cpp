// Windows side of the file access layer.
//
// Every open is a CreateFileA handle that shares read, write and delete with
// all other opens, so any number of threads and processes work on one pair
// and the pair can be deleted (as when a pair with other attributes is
// recreated) while others still have it open. Reads and writes name their
// offset in an OVERLAPPED block; the handle's file pointer is never used.
//
// Byte-range locks are LockFileEx locks of the handle, so two opens in one
// process exclude each other as they do across processes. Windows locks
// stack where POSIX locks replace: locking a range twice needs two unlocks,
// and a handle that holds a shared lock cannot take an exclusive one over it.
// To keep the semantics of the interface (a second lock of a held range
// converts it), each handle's held locks are recorded here.
#include "platform/os/file_io.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <memory>
#include <new>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/os/io_fault_table.h"

namespace kestrilo::os {

const int kDeviceIoError = ERROR_IO_DEVICE;

namespace {

thread_local char t_error_text[128] = "";

void keep_error_text(DWORD e) {
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, e, 0, t_error_text,
                           sizeof t_error_text, nullptr);
  while (n > 0 && (t_error_text[n - 1] == '\r' || t_error_text[n - 1] == '\n' || t_error_text[n - 1] == '.' ||
                   t_error_text[n - 1] == ' '))
    --n;
  if (n == 0) {
    std::snprintf(t_error_text, sizeof t_error_text, "system error %lu", static_cast<unsigned long>(e));
  } else {
    t_error_text[n] = '\0';
  }
}

IoResult from_error(DWORD e) {
  keep_error_text(e);
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return IoResult::kNotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return IoResult::kDenied;
    case ERROR_LOCK_VIOLATION:
    case ERROR_LOCK_FAILED:
      return IoResult::kWouldBlock;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return IoResult::kNoSpace;
    default:
      return IoResult::kError;
  }
}

HANDLE win_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return ov;
}

// --- the record of held locks -------------------------------------------------
//
// One File is used by one thread at a time, so only the table itself needs
// the mutex; it is never held while a lock call waits.

struct HeldLock {
  std::uint64_t offset;
  std::uint64_t length;
  LockKind kind;
};

struct LockTable {
  std::mutex mu;
  std::unordered_map<std::intptr_t, std::vector<HeldLock>> held;
};

LockTable& lock_table() {
  static LockTable* t = new LockTable;  // outlives the static destructors of a process exit
  return *t;
}

// The kind held on exactly this range, if any.
bool find_held(std::intptr_t h, std::uint64_t offset, std::uint64_t length, LockKind& kind) {
  LockTable& t = lock_table();
  std::lock_guard<std::mutex> guard(t.mu);
  auto it = t.held.find(h);
  if (it == t.held.end()) return false;
  for (const HeldLock& l : it->second)
    if (l.offset == offset && l.length == length) {
      kind = l.kind;
      return true;
    }
  return false;
}

void record_held(std::intptr_t h, std::uint64_t offset, std::uint64_t length, LockKind kind) {
  LockTable& t = lock_table();
  std::lock_guard<std::mutex> guard(t.mu);
  std::vector<HeldLock>& locks = t.held[h];
  for (HeldLock& l : locks)
    if (l.offset == offset && l.length == length) {
      l.kind = kind;
      return;
    }
  locks.push_back({offset, length, kind});
}

void forget_held(std::intptr_t h, std::uint64_t offset, std::uint64_t length) {
  LockTable& t = lock_table();
  std::lock_guard<std::mutex> guard(t.mu);
  auto it = t.held.find(h);
  if (it == t.held.end()) return;
  std::vector<HeldLock>& locks = it->second;
  for (std::size_t i = 0; i < locks.size(); ++i)
    if (locks[i].offset == offset && locks[i].length == length) {
      locks.erase(locks.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  if (locks.empty()) t.held.erase(it);
}

void forget_handle(std::intptr_t h) {
  LockTable& t = lock_table();
  std::lock_guard<std::mutex> guard(t.mu);
  t.held.erase(h);
}

IoResult lock_range(HANDLE h, std::uint64_t offset, std::uint64_t length, LockKind kind, bool wait) {
  OVERLAPPED ov = at_offset(offset);
  DWORD flags = kind == LockKind::kExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0;
  if (!wait) flags |= LOCKFILE_FAIL_IMMEDIATELY;
  if (LockFileEx(h, flags, 0, static_cast<DWORD>(length), static_cast<DWORD>(length >> 32), &ov)) return IoResult::kOk;
  return from_error(GetLastError());
}

IoResult unlock_range(HANDLE h, std::uint64_t offset, std::uint64_t length) {
  OVERLAPPED ov = at_offset(offset);
  if (UnlockFileEx(h, 0, static_cast<DWORD>(length), static_cast<DWORD>(length >> 32), &ov)) return IoResult::kOk;
  return from_error(GetLastError());
}

HANDLE create_file(const char* path, DWORD access, DWORD disposition) {
  return CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

// New files take the access rules of their directory (inherited ACL): the
// data directory's ACL decides who may use the state file.
IoResult File::open(const char* path, OpenMode mode, File& out, bool* created) {
  out.close();
  if (created != nullptr) *created = false;
  const DWORD access = mode == OpenMode::kReadOnly ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  HANDLE h = create_file(path, access, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE && mode == OpenMode::kReadWriteCreate && GetLastError() == ERROR_FILE_NOT_FOUND) {
    // Create only when absent, so that `created` is exact when two openers race.
    h = create_file(path, access, CREATE_NEW);
    if (h != INVALID_HANDLE_VALUE) {
      if (created != nullptr) *created = true;
    } else if (GetLastError() == ERROR_FILE_EXISTS) {
      h = create_file(path, access, OPEN_EXISTING);
    }
  }
  if (h == INVALID_HANDLE_VALUE) return from_error(GetLastError());
  // Only a file on disk: not a device name such as NUL or COM1, nor a pipe.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return IoResult::kDenied;
  }
  out = File(reinterpret_cast<std::intptr_t>(h));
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

std::uint64_t current_user() { return 0; }

SideFileRefusal side_file_refusal(const char* path, const BesideRules&) {
  const DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return SideFileRefusal::kNotRefused;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return SideFileRefusal::kLink;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return SideFileRefusal::kNotPlainFile;
  return SideFileRefusal::kNotRefused;
}

// A name that is a reparse point (a symbolic link, a junction) is refused;
// owners are left to the directory's ACL.
IoResult File::open_beside(const char* path, OpenMode mode, const BesideRules&, File& out, bool* created,
                           SideFileRefusal& refusal) {
  refusal = SideFileRefusal::kNotRefused;
  const DWORD attributes = GetFileAttributesA(path);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    out.close();
    if (created != nullptr) *created = false;
    refusal = SideFileRefusal::kLink;
    return IoResult::kDenied;
  }
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    out.close();
    if (created != nullptr) *created = false;
    refusal = SideFileRefusal::kNotPlainFile;
    return IoResult::kDenied;
  }
  return open(path, mode, out, created);
}

IoResult File::beside_rules(BesideRules& out) const {
  out = BesideRules{};
  return IoResult::kOk;
}

// Writes stay calls of the host here: a view of a file that grows must be
// mapped again at each growth, and the byte-range locks already order them.
bool File::map_writes() { return false; }
void File::recheck_mapped_size() const {}

void File::close() {
  if (handle_ != kNoHandle) {
    forget_handle(handle_);
    CloseHandle(win_handle(handle_));  // releases the handle's locks
    handle_ = kNoHandle;
  }
}

const char* last_error_text() { return t_error_text; }

IoFaults set_io_faults(IoFaults faults) { return fault_table::exchange(faults); }

// Reads and writes go on after a call that moved only part of the bytes; a
// read that moves none has met the end of the file, a write that moves none
// fails as a write fault of the device.
IoResult File::read_at(std::uint64_t offset, void* buffer, std::size_t length) const {
  auto* p = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < length) {
    std::size_t ask = length - done;
    if (const int e = fault_table::before_transfer(false, *this, offset + done, ask))
      return from_error(static_cast<DWORD>(e));
    if (ask == 0) return IoResult::kShort;
    OVERLAPPED ov = at_offset(offset + done);
    DWORD got = 0;
    if (!ReadFile(win_handle(handle_), p + done, static_cast<DWORD>(ask), &got, &ov)) {
      const DWORD e = GetLastError();
      if (e == ERROR_HANDLE_EOF) return IoResult::kShort;
      return from_error(e);
    }
    if (got == 0) return IoResult::kShort;
    done += got;
  }
  return IoResult::kOk;
}

namespace {
// The write of `length` bytes at `offset` as calls of the host, without the
// report to a power-cut test (the callers make it, piece by piece).
IoResult write_bytes(const File& file, std::uint64_t offset, const void* buffer, std::size_t length) {
  const auto* p = static_cast<const unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < length) {
    std::size_t ask = length - done;
    if (const int e = fault_table::before_transfer(true, file, offset + done, ask))
      return from_error(static_cast<DWORD>(e));
    if (ask == 0) return from_error(ERROR_WRITE_FAULT);
    OVERLAPPED ov = at_offset(offset + done);
    DWORD put = 0;
    if (!WriteFile(win_handle(file.native_handle()), p + done, static_cast<DWORD>(ask), &put, &ov))
      return from_error(GetLastError());
    if (put == 0) return from_error(ERROR_WRITE_FAULT);
    done += put;
  }
  return IoResult::kOk;
}

// Room for the pieces of one gathered transfer, from the heap (no
// thread_local buffer: the MinGW run-time's destructors of those are not
// reliable in a DLL, and a record slot is too much for a host thread's stack).
class Gathered {
 public:
  explicit Gathered(std::size_t length) : at_(new (std::nothrow) unsigned char[length > 0 ? length : 1]) {}
  unsigned char* data() const { return at_.get(); }

 private:
  std::unique_ptr<unsigned char[]> at_;
};
}  // namespace

IoResult File::write_at(std::uint64_t offset, const void* buffer, std::size_t length) const {
  const IoResult r = write_bytes(*this, offset, buffer, length);
  if (r == IoResult::kOk) fault_table::tell_written(*this, offset, buffer, length);
  return r;
}

// Windows has no gathering write for a file opened for buffered access
// (WriteFileGather wants unbuffered, page-aligned pieces): the pieces are
// copied into one buffer and written by one call, which costs far less than
// a call of the host per piece.
IoResult File::write_at(std::uint64_t offset, const Piece* pieces, std::size_t count) const {
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += pieces[i].length;
  const Gathered all(total);
  if (all.data() == nullptr) {
    for (std::size_t i = 0, at = 0; i < count; at += pieces[i].length, ++i)
      if (const IoResult r = write_at(offset + at, pieces[i].data, pieces[i].length); r != IoResult::kOk) return r;
    return IoResult::kOk;
  }
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (pieces[i].length > 0) std::memcpy(all.data() + at, pieces[i].data, pieces[i].length);
    at += pieces[i].length;
  }
  if (const IoResult r = write_bytes(*this, offset, all.data(), total); r != IoResult::kOk) return r;
  at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    fault_table::tell_written(*this, offset + at, pieces[i].data, pieces[i].length);
    at += pieces[i].length;
  }
  return IoResult::kOk;
}

// One read into one buffer, then the two parts copied out of it.
IoResult File::read_at(std::uint64_t offset, void* first, std::size_t first_length, void* second,
                       std::size_t second_length) const {
  const std::size_t total = first_length + second_length;
  const Gathered all(total);
  if (all.data() == nullptr) {
    const IoResult r = read_at(offset, first, first_length);
    return r != IoResult::kOk ? r : read_at(offset + first_length, second, second_length);
  }
  const IoResult r = read_at(offset, all.data(), total);
  if (r != IoResult::kOk && r != IoResult::kShort) return r;
  if (first_length > 0) std::memcpy(first, all.data(), first_length);
  if (second_length > 0) std::memcpy(second, all.data() + first_length, second_length);
  return r;
}

IoResult File::size(std::uint64_t& out) const {
  LARGE_INTEGER n{};
  if (!GetFileSizeEx(win_handle(handle_), &n)) return from_error(GetLastError());
  out = static_cast<std::uint64_t>(n.QuadPart);
  return IoResult::kOk;
}

IoResult File::truncate(std::uint64_t length) const {
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  if (!SetFileInformationByHandle(win_handle(handle_), FileEndOfFileInfo, &info, sizeof info))
    return from_error(GetLastError());
  return IoResult::kOk;
}

// The file's allocated size grows to cover the range; its end of file stays.
IoResult File::allocate(std::uint64_t offset, std::uint64_t length) const {
  if (const int e = fault_table::before_allocate(*this, offset, length)) return from_error(static_cast<DWORD>(e));
  FILE_STANDARD_INFO now{};
  if (!GetFileInformationByHandleEx(win_handle(handle_), FileStandardInfo, &now, sizeof now))
    return from_error(GetLastError());
  const auto wanted = static_cast<LONGLONG>(offset + length);
  if (now.AllocationSize.QuadPart >= wanted) return IoResult::kOk;
  FILE_ALLOCATION_INFO info{};
  info.AllocationSize.QuadPart = wanted;
  if (!SetFileInformationByHandle(win_handle(handle_), FileAllocationInfo, &info, sizeof info))
    return from_error(GetLastError());
  return IoResult::kOk;
}

IoResult File::identity(FileIdentity& out) const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(win_handle(handle_), &info)) return from_error(GetLastError());
  out.device = info.dwVolumeSerialNumber;
  out.number = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  return IoResult::kOk;
}

IoResult directory_state_of(const char*, DirectoryState&) { return IoResult::kError; }
bool names_a_link(const char*) { return true; }

namespace {

// The file's index number alone, without the volume's serial that
// GetFileInformationByHandle also asks for: under Wine that serial is a
// question to the mount manager (some 250 us, against 2 us for the index),
// and on Windows a round trip to the server for a network volume. The index
// is the one GetFileInformationByHandle reports (nFileIndexHigh and Low).
using QueryFileFn = LONG(WINAPI*)(HANDLE, void* status, void* info, ULONG length, int info_class);

QueryFileFn query_file() {
  static const QueryFileFn fn = [] {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll == nullptr ? nullptr
                            : reinterpret_cast<QueryFileFn>(
                                  reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationFile")));
  }();
  return fn;
}

bool index_number_of(HANDLE h, std::uint64_t& out) {
  constexpr int kFileInternalInformation = 6;
  const QueryFileFn fn = query_file();
  if (fn == nullptr) return false;
  struct {
    void* pointer;
    ULONG_PTR information;
  } status{};
  LARGE_INTEGER index{};
  if (fn(h, &status, &index, sizeof index, kFileInternalInformation) < 0) return false;
  out = static_cast<std::uint64_t>(index.QuadPart);
  return true;
}

// The volume serial of the files of each directory named so far, asked once
// per directory and process: a name in a directory stays on the directory's
// volume. A directory's path made to lead to another volume (a junction or a
// mount point put in its place) while a pair in it is open is not noticed by
// the serial; its new files still differ by their index numbers, short of a
// file there with the very index of the one held.
class VolumeSerials {
 public:
  bool find(const std::string& directory, DWORD& serial) {
    std::lock_guard<std::mutex> guard(mu_);
    for (const auto& [dir, s] : known_)
      if (dir == directory) {
        serial = s;
        return true;
      }
    return false;
  }
  void keep(const std::string& directory, DWORD serial) {
    std::lock_guard<std::mutex> guard(mu_);
    for (auto& [dir, s] : known_)
      if (dir == directory) {
        s = serial;
        return;
      }
    if (known_.size() >= kMostKept) known_.erase(known_.begin());
    known_.emplace_back(directory, serial);
  }

 private:
  static constexpr std::size_t kMostKept = 32;
  std::mutex mu_;
  std::vector<std::pair<std::string, DWORD>> known_;
};

VolumeSerials& volume_serials() {
  static VolumeSerials* v = new VolumeSerials;  // outlives the static destructors of a process exit
  return *v;
}

std::string directory_of(const char* path) {
  const std::string p(path);
  const std::size_t cut = p.find_last_of("\\/:");
  return cut == std::string::npos ? std::string() : p.substr(0, cut + 1);
}

IoResult identity_of_handle(HANDLE h, const char* path, FileIdentity& out) {
  const std::string directory = directory_of(path);
  DWORD serial = 0;
  std::uint64_t number = 0;
  if (volume_serials().find(directory, serial) && index_number_of(h, number)) {
    out.device = serial;
    out.number = number;
    return IoResult::kOk;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return from_error(GetLastError());
  volume_serials().keep(directory, info.dwVolumeSerialNumber);
  out.device = info.dwVolumeSerialNumber;
  out.number = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  return IoResult::kOk;
}

}  // namespace

IoResult identity_of_path(const char* path, FileIdentity& out) {
  // No access asked: the attributes only, whoever else has the file open.
  HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return from_error(GetLastError());
  const IoResult r = identity_of_handle(h, path, out);
  CloseHandle(h);
  return r;
}

// --- a path's file, looked up in its directory ---------------------------------

namespace {

// The few declarations of ntdll's directory and volume queries used here.
struct UnicodeText {
  USHORT length;  // bytes
  USHORT maximum_length;
  wchar_t* buffer;
};
struct IoStatus {
  void* pointer;
  ULONG_PTR information;
};
using QueryDirectoryFn = LONG(WINAPI*)(HANDLE directory, HANDLE event, void* apc, void* apc_context, IoStatus* status,
                                       void* info, ULONG length, int info_class, BOOLEAN single_entry,
                                       UnicodeText* name, BOOLEAN restart_scan);
using QueryVolumeFn = LONG(WINAPI*)(HANDLE file, IoStatus* status, void* info, ULONG length, int info_class);

template <class Fn>
Fn ntdll_function(const char* name) {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll == nullptr ? nullptr : reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(ntdll, name)));
}
QueryDirectoryFn query_directory() {
  static const QueryDirectoryFn fn = ntdll_function<QueryDirectoryFn>("NtQueryDirectoryFile");
  return fn;
}
QueryVolumeFn query_volume() {
  static const QueryVolumeFn fn = ntdll_function<QueryVolumeFn>("NtQueryVolumeInformationFile");
  return fn;
}

// An entry of the FileIdFullDirectoryInformation class: the fields used here.
namespace entry {
constexpr int kClass = 38;
constexpr std::size_t kAttributes = 56;  // 4 bytes
constexpr std::size_t kNameLength = 60;  // 4 bytes: the name's, in bytes
constexpr std::size_t kFileId = 72;      // 8 bytes: the index GetFileInformationByHandle reports
constexpr std::size_t kName = 80;
}  // namespace entry
constexpr LONG kNoSuchFile = static_cast<LONG>(0xC000000F);
constexpr LONG kNoMoreFiles = static_cast<LONG>(0x80000006);
constexpr LONG kNameNotFound = static_cast<LONG>(0xC0000034);

// FileFsDeviceInformation: the device type, then its characteristics.
constexpr int kDeviceInformation = 4;
constexpr ULONG kRemoteDevice = 0x10;

bool on_remote_volume(HANDLE h) {
  const QueryVolumeFn fn = query_volume();
  if (fn == nullptr) return true;
  IoStatus status{};
  ULONG device[2] = {};
  if (fn(h, &status, device, sizeof device, kDeviceInformation) < 0) return true;
  return (device[1] & kRemoteDevice) != 0;
}

bool has_wildcard(const std::string& name) { return name.find_first_of("*?<>\"") != std::string::npos; }

// The name in the characters the file functions of this process read it in.
std::wstring wide_name(const std::string& name) {
  const UINT page = AreFileApisANSI() ? CP_ACP : CP_OEMCP;
  const int n = MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, name.data(), static_cast<int>(name.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, name.data(), static_cast<int>(name.size()), w.data(), n);
  return w;
}

// A handle of the directory for the lookups kept in it, on a local volume
// whose serial is known; nullptr when there is none.
HANDLE directory_for_lookups(const std::string& directory) {
  std::string at = directory.empty() ? std::string(".") : directory;
  if (at.back() == ':') at += '.';
  HANDLE h = CreateFileA(at.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  DWORD serial = 0;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!on_remote_volume(h) && (volume_serials().find(directory, serial) || GetFileInformationByHandle(h, &info))) {
    if (!volume_serials().find(directory, serial)) volume_serials().keep(directory, info.dwVolumeSerialNumber);
    return h;
  }
  CloseHandle(h);
  return nullptr;
}

// The pattern that matches two names of one length that differ in a few
// places only ('?' there; the names of a pair differ in their extension):
// empty when there is none. File names compare without case.
constexpr std::size_t kMostPatternPlaces = 4;

bool same_letter(wchar_t a, wchar_t b) { return a == b || (a < 128 && b < 128 && towupper(a) == towupper(b)); }
bool same_name(const wchar_t* a, std::size_t length, const std::wstring& b) {
  if (length != b.size()) return false;
  for (std::size_t i = 0; i < length; ++i)
    if (!same_letter(a[i], b[i])) return false;
  return true;
}

std::wstring pattern_of_both(const std::wstring& a, const std::wstring& b) {
  if (a.empty() || a.size() != b.size() || a.size() >= 256) return {};
  std::wstring pattern = a;
  std::size_t places = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same_letter(a[i], b[i])) {
      pattern[i] = L'?';
      ++places;
    }
  return places == 0 || places > kMostPatternPlaces ? std::wstring() : pattern;
}

}  // namespace

// The directory's handle asks for the one name of the path: a directory
// handle keeps the name it was first asked for (later calls restart the scan
// with it), so a lookup is bound to one path.
IoResult PathLookup::identity(const char* path, FileIdentity& out) {
  const std::string directory = directory_of(path);
  const std::string name = std::string(path).substr(directory.size());
  if (bound_ == Bound::kNotYet) {
    bound_ = Bound::kOpens;
    HANDLE h = name.empty() || has_wildcard(name) || query_directory() == nullptr ? nullptr
                                                                                  : directory_for_lookups(directory);
    if (h != nullptr) {
      directory_ = reinterpret_cast<std::intptr_t>(h);
      bound_ = Bound::kDirectory;
    }
  }
  if (bound_ == Bound::kDirectory) {
    std::wstring wide = wide_name(name);
    DWORD serial = 0;
    if (!wide.empty() && wide.size() < 256 && volume_serials().find(directory, serial)) {
      UnicodeText mask{static_cast<USHORT>(wide.size() * sizeof(wchar_t)),
                       static_cast<USHORT>(wide.size() * sizeof(wchar_t)), wide.data()};
      alignas(8) unsigned char found[entry::kName + 512 + 8] = {};
      IoStatus status{};
      const LONG r = query_directory()(win_handle(directory_), nullptr, nullptr, nullptr, &status, found, sizeof found,
                                       entry::kClass, TRUE, &mask, TRUE);
      if (r == kNoSuchFile || r == kNoMoreFiles || r == kNameNotFound) {
        // Wine keeps a handle's first answer of "no such name" for the
        // handle's later scans: the next look takes a new handle.
        close();
        return from_error(ERROR_FILE_NOT_FOUND);
      }
      std::uint32_t attributes = 0;
      std::memcpy(&attributes, found + entry::kAttributes, 4);
      // A reparse point's entry is the link's own: the file it leads to is
      // the one an open reaches.
      if (r >= 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        std::memcpy(&out.number, found + entry::kFileId, 8);
        out.device = serial;
        return IoResult::kOk;
      }
    }
  }
  return identity_of_path(path, out);
}

// One scan of the directory for the pattern of both names (restarted, so
// that it reads the entries as they are now), the entries it returns looked
// through for each name. A name the answer does not hold (absent, or past
// what the buffer took) or that is a reparse point is opened as
// identity_of_path() does.
IoResult PathLookup::identities(const char* first, const char* second, FileIdentity& a, FileIdentity& b,
                                PathLookup& second_names) {
  const std::string directory = directory_of(first);
  const std::wstring first_name = wide_name(std::string(first).substr(directory.size()));
  const std::wstring second_name = wide_name(std::string(second).substr(directory_of(second).size()));
  if (bound_ == Bound::kNotYet && directory_of(second) == directory && query_directory() != nullptr &&
      !has_wildcard(first) && !has_wildcard(second) && !pattern_of_both(first_name, second_name).empty()) {
    bound_ = Bound::kOpens;
    if (HANDLE h = directory_for_lookups(directory)) {
      directory_ = reinterpret_cast<std::intptr_t>(h);
      bound_ = Bound::kBoth;
    }
  }
  DWORD serial = 0;
  if (bound_ != Bound::kBoth || !volume_serials().find(directory, serial)) {
    if (const IoResult r = identity(first, a); r != IoResult::kOk) return r;
    return second_names.identity(second, b);
  }
  std::wstring pattern = pattern_of_both(first_name, second_name);
  UnicodeText mask{static_cast<USHORT>(pattern.size() * sizeof(wchar_t)),
                   static_cast<USHORT>(pattern.size() * sizeof(wchar_t)), pattern.data()};
  alignas(8) unsigned char found[4096] = {};
  IoStatus status{};
  const LONG r = query_directory()(win_handle(directory_), nullptr, nullptr, nullptr, &status, found, sizeof found,
                                   entry::kClass, FALSE, &mask, TRUE);
  if (r == kNoSuchFile || r == kNoMoreFiles || r == kNameNotFound) {
    close();  // a later scan of this handle might keep this answer (as Wine does)
    return from_error(ERROR_FILE_NOT_FOUND);
  }
  bool have_first = false, have_second = false;
  for (std::size_t at = 0; r >= 0 && at + entry::kName <= sizeof found;) {
    std::uint32_t next = 0, attributes = 0, name_bytes = 0;
    std::memcpy(&next, found + at, 4);
    std::memcpy(&attributes, found + at + entry::kAttributes, 4);
    std::memcpy(&name_bytes, found + at + entry::kNameLength, 4);
    if (at + entry::kName + name_bytes > sizeof found) break;
    const wchar_t* name = reinterpret_cast<const wchar_t*>(found + at + entry::kName);
    const std::size_t length = name_bytes / sizeof(wchar_t);
    // A reparse point's entry is the link's own: the file it leads to is
    // the one an open reaches (asked below).
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      for (auto [want, out, have] : {std::tuple(&first_name, &a, &have_first), std::tuple(&second_name, &b, &have_second)})
        if (!*have && same_name(name, length, *want)) {
          std::memcpy(&out->number, found + at + entry::kFileId, 8);
          out->device = serial;
          *have = true;
        }
    }
    if (next == 0) break;
    at += next;
  }
  if (!have_first)
    if (const IoResult e = identity_of_path(first, a); e != IoResult::kOk) return e;
  if (!have_second) return identity_of_path(second, b);
  return IoResult::kOk;
}

bool File::being_deleted() const {
  FILE_STANDARD_INFO info{};
  return GetFileInformationByHandleEx(win_handle(handle_), FileStandardInfo, &info, sizeof info) && info.DeletePending;
}

void PathLookup::close() {
  if (directory_ != kNone) CloseHandle(win_handle(directory_));
  directory_ = kNone;
  bound_ = Bound::kNotYet;
}

std::uint64_t current_process() { return GetCurrentProcessId(); }

IoResult File::sync() const {
  if (const int e = fault_table::before_sync(*this)) return from_error(static_cast<DWORD>(e));
  if (!FlushFileBuffers(win_handle(handle_))) return from_error(GetLastError());
  fault_table::tell_synced(*this);
  return IoResult::kOk;
}

// A directory's entries are not flushed through a handle an ordinary user
// may open; the names of new files are left to the file system's own log.
IoResult sync_directory_of(const char*) { return IoResult::kOk; }

IoResult File::lock(std::uint64_t offset, std::uint64_t length, LockKind kind, bool wait) const {
  HANDLE h = win_handle(handle_);
  LockKind held = LockKind::kShared;
  if (!find_held(handle_, offset, length, held)) {
    IoResult r = lock_range(h, offset, length, kind, wait);
    if (r == IoResult::kOk) record_held(handle_, offset, length, kind);
    return r;
  }
  if (held == kind) return IoResult::kOk;
  if (kind == LockKind::kShared) {
    // Exclusive to shared without a gap: a handle may lay a shared lock over
    // its own exclusive one, and the first unlock then removes the exclusive.
    IoResult r = lock_range(h, offset, length, LockKind::kShared, false);
    if (r != IoResult::kOk) return r;
    unlock_range(h, offset, length);
    record_held(handle_, offset, length, LockKind::kShared);
    return IoResult::kOk;
  }
  // Shared to exclusive: Windows has no conversion, so the shared lock is
  // given up first. The range is unheld for that moment; the engine only
  // converts while it holds its operation lock exclusively, which keeps every
  // other user from looking at the range meanwhile.
  unlock_range(h, offset, length);
  IoResult r = lock_range(h, offset, length, LockKind::kExclusive, wait);
  if (r == IoResult::kOk) {
    record_held(handle_, offset, length, LockKind::kExclusive);
    return r;
  }
  // A failed try leaves the shared lock as it was.
  if (lock_range(h, offset, length, LockKind::kShared, true) != IoResult::kOk) forget_held(handle_, offset, length);
  return r;
}

IoResult File::unlock(std::uint64_t offset, std::uint64_t length) const {
  LockKind held = LockKind::kShared;
  if (!find_held(handle_, offset, length, held)) return IoResult::kOk;  // nothing held there, as on POSIX
  forget_held(handle_, offset, length);
  return unlock_range(win_handle(handle_), offset, length);
}

}  // namespace kestrilo::os
