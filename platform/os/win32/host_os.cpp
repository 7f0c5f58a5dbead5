// The host operating system layer on Windows: the library's own platform.
#include "platform/os/host_os.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "platform/os/win32/deleted_names.h"

namespace kestrilo::os {

// --- identifiers -----------------------------------------------------------------
//
// ole32.dll is loaded from the system directory only: a bare name would also
// be looked for in the application's and the current directory, where anyone
// who can write there could supply a DLL of their own. It stays loaded for
// the life of the process, so the function pointer stays valid.

namespace {

using CoCreateGuidFn = HRESULT(WINAPI*)(GUID*);

HMODULE load_system_library(const char* name) {
  if (HMODULE m = LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) return m;
  // Systems without the search flags refuse it; name the full path instead.
  char path[MAX_PATH];
  const UINT n = GetSystemDirectoryA(path, MAX_PATH);
  std::size_t name_length = 0;
  while (name[name_length] != '\0') ++name_length;
  if (n == 0 || n + 1 + name_length >= MAX_PATH) return nullptr;
  path[n] = '\\';
  for (std::size_t i = 0; i <= name_length; ++i) path[n + 1 + i] = name[i];
  return LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

CoCreateGuidFn co_create_guid() {
  static CoCreateGuidFn fn = [] {
    HMODULE ole32 = load_system_library("ole32.dll");
    if (ole32 == nullptr) return CoCreateGuidFn{nullptr};
    return reinterpret_cast<CoCreateGuidFn>(reinterpret_cast<void*>(GetProcAddress(ole32, "CoCreateGuid")));
  }();
  return fn;
}

}  // namespace

bool create_guid(std::uint8_t out[16]) {
  CoCreateGuidFn fn = co_create_guid();
  if (fn == nullptr) return false;
  GUID guid{};
  if (FAILED(fn(&guid))) return false;
  // The identifier in its memory layout: Data1, Data2 and Data3 in the
  // machine's (little-endian) order, then the eight bytes of Data4.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&guid);
  for (int i = 0; i < 16; ++i) out[i] = bytes[i];
  return true;
}

// --- global memory ------------------------------------------------------------------
//
// A 32-bit process: handles and addresses are the system's own values and
// fit the 4-byte fields of the parameter record as they are.

static_assert(sizeof(void*) == 4, "KESTRILO.DLL is a 32-bit library");

std::uint32_t global_alloc(std::uint32_t flags, std::uint32_t size) {
  HGLOBAL h = GlobalAlloc(static_cast<UINT>(flags), size);
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(h));
}

std::uint32_t global_lock(std::uint32_t handle) {
  void* p = GlobalLock(reinterpret_cast<HGLOBAL>(static_cast<std::uintptr_t>(handle)));
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
}

bool global_free(std::uint32_t handle) {
  if (handle == 0) return false;
  return GlobalFree(reinterpret_cast<HGLOBAL>(static_cast<std::uintptr_t>(handle))) == nullptr;
}

void* address_pointer(std::uint32_t address) {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(address));
}

// --- reading the caller's memory ----------------------------------------------------
//
// ReadProcessMemory on the own process copies through the system, which
// answers a failure for any page of the range that is not readable instead
// of raising an access violation in the library. Every page of the range is
// first looked up with VirtualQuery as well: some emulations of the call
// (Wine's) copy from pages that the process itself may not read.

namespace {

bool readable_protection(DWORD protect) {
  if ((protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0) return false;
  const DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                          PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  return (protect & kReadable) != 0;
}

bool committed_and_readable(std::uintptr_t address, std::size_t len) {
  const std::uintptr_t end = address + len;
  std::uintptr_t at = address;
  while (at < end) {
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(reinterpret_cast<LPCVOID>(at), &info, sizeof info) == 0) return false;
    if (info.State != MEM_COMMIT || !readable_protection(info.Protect)) return false;
    const std::uintptr_t next = reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize;
    if (next <= at) return false;  // the top of the address space
    at = next;
  }
  return true;
}

}  // namespace

bool read_own_memory(std::uintptr_t address, void* out, std::size_t len) {
  if (len == 0) return true;
  if (address == 0 || address + len < address) return false;
  if (!committed_and_readable(address, len)) return false;
  SIZE_T copied = 0;
  const BOOL ok = ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<LPCVOID>(address), out, len, &copied);
  return ok != FALSE && copied == len;
}

std::size_t read_own_memory(const OwnMemoryRead* reads, std::size_t count) {
  std::size_t whole = 0;
  while (whole < count && read_own_memory(reads[whole].address, reads[whole].out, reads[whole].len)) ++whole;
  return whole;
}

// --- threads, debug output, files, debugger -------------------------------------------

std::uint32_t current_thread_id() { return GetCurrentThreadId(); }

// --- per-thread value, released at thread end ---------------------------------------
//
// A TLS slot of the system holds the value; a TLS callback of this module,
// which the loader runs on the ending thread (for a DLL and for a program
// alike), releases it. When the DLL is unloaded, the unloading thread's
// value is released and the slot is freed, which clears it in every thread;
// the values of other threads still alive then are left behind, since no
// code of the library may run on them once it is gone.

namespace {

std::atomic<bool> g_slot_freed{false};

// TLS_OUT_OF_INDEXES once the slot has been given back.
DWORD value_slot() {
  static const DWORD slot = TlsAlloc();
  return g_slot_freed.load() ? TLS_OUT_OF_INDEXES : slot;
}

std::atomic<ThreadEndFn> g_release{nullptr};

void release_this_thread() {
  const DWORD slot = value_slot();
  if (slot == TLS_OUT_OF_INDEXES) return;
  void* value = TlsGetValue(slot);
  if (value == nullptr) return;
  TlsSetValue(slot, nullptr);
  if (ThreadEndFn release = g_release.load()) release(value);
}

void NTAPI thread_end_callback(PVOID module, DWORD reason, PVOID reserved) {
  (void)module;
  if (reason == DLL_THREAD_DETACH) {
    release_this_thread();
  } else if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
    // FreeLibrary of the DLL. At the end of the process (reserved set) the
    // other threads are gone already and the system reclaims everything.
    release_this_thread();
    const DWORD slot = value_slot();
    g_slot_freed.store(true);
    if (slot != TLS_OUT_OF_INDEXES) TlsFree(slot);
  }
}

}  // namespace

// The loader calls every callback listed between the run-time's __xl_a and
// __xl_z markers (sections .CRT$XLA and .CRT$XLZ).
extern "C" __attribute__((section(".CRT$XLK"), used)) const PIMAGE_TLS_CALLBACK kestrilo_thread_end_callback =
    thread_end_callback;

void* thread_value() {
  const DWORD slot = value_slot();
  return slot == TLS_OUT_OF_INDEXES ? nullptr : TlsGetValue(slot);
}

void set_thread_value(void* value, ThreadEndFn release) {
  g_release.store(release);
  const DWORD slot = value_slot();
  if (slot != TLS_OUT_OF_INDEXES) TlsSetValue(slot, value);
}

int output_debug_string(const char* text) {
  OutputDebugStringA(text);
  return 0;
}

// --- deleting files --------------------------------------------------------------------
//
// A file is renamed out of the way before it is deleted, so that its name is
// free at once even while other opens still hold it (deleted_names.h).

namespace win32 {

namespace {
std::size_t name_start(std::string_view path) {
  const std::size_t sep = path.find_last_of("/\\:");
  return sep == std::string_view::npos ? 0 : sep + 1;
}
}  // namespace

std::string deleted_name_for(const std::string& path, std::uint32_t process, std::uint32_t serial) {
  const std::size_t name = name_start(path);
  char tag[17];
  std::snprintf(tag, sizeof tag, "%08lX%08lX", static_cast<unsigned long>(process), static_cast<unsigned long>(serial));
  std::string out = path.substr(0, name);
  out += '.';
  out.append(path, name, std::string::npos);
  out += '.';
  out += tag;
  out += kDeletedSuffix;
  return out;
}

bool is_deleted_name(std::string_view file_name) {
  constexpr std::size_t kTag = 16;
  if (file_name.size() < 3 + kTag + kDeletedSuffix.size() || file_name.front() != '.' ||
      !file_name.ends_with(kDeletedSuffix))
    return false;
  const std::string_view rest = file_name.substr(0, file_name.size() - kDeletedSuffix.size());
  if (rest[rest.size() - kTag - 1] != '.') return false;
  for (const char c : rest.substr(rest.size() - kTag))
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace win32

namespace {

// Files that a deleter left under a deleted name when it died between the
// rename and the delete. Those still held by an open are already marked for
// deletion and refuse it again: they go when their last open ends.
void remove_leftovers_beside(const std::string& path) {
  const std::string directory = path.substr(0, win32::name_start(path));
  WIN32_FIND_DATAA found{};
  HANDLE h = FindFirstFileA((directory + ".*" + std::string(win32::kDeletedSuffix)).c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    // The pattern also matches short names: the whole name decides.
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && win32::is_deleted_name(found.cFileName))
      DeleteFileA((directory + found.cFileName).c_str());
  } while (FindNextFileA(h, &found));
  FindClose(h);
}

std::atomic<std::uint32_t> g_deleted_serial{0};

// Renames `path` to a deleted name and deletes it there. False when the file
// could not be renamed (the caller deletes it by its own name, as before);
// otherwise `result` is the outcome of the delete.
bool delete_under_another_name(const char* path, int& result) {
  const std::uint32_t process = GetCurrentProcessId();
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string renamed = win32::deleted_name_for(path, process, ++g_deleted_serial);
    if (!MoveFileExA(path, renamed.c_str(), 0)) {
      const DWORD e = GetLastError();
      // A leftover of an earlier process with the same id: another serial.
      if (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS) continue;
      return false;
    }
    if (DeleteFileA(renamed.c_str())) {
      result = 0;
      return true;
    }
    const DWORD e = GetLastError();
    // Another deleter's sweep of leftovers took it first.
    if (e == ERROR_FILE_NOT_FOUND) {
      result = 0;
      return true;
    }
    // A file that cannot be deleted keeps its own name.
    MoveFileExA(renamed.c_str(), path, 0);
    result = static_cast<int>(e);
    return true;
  }
  return false;
}

}  // namespace

int delete_file(const char* path) {
  int result = -1;
  // A read-only file refuses the delete but not the rename, which would only
  // hide it: it goes (or stays) by its own name.
  const DWORD attributes = GetFileAttributesA(path);
  const bool renamable =
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) == 0;
  if (!renamable || !delete_under_another_name(path, result))
    result = DeleteFileA(path) ? 0 : static_cast<int>(GetLastError());
  if (result == 0) remove_leftovers_beside(path);
  return result;
}

int debug_break() {
  // Without a debugger the breakpoint exception would end the process.
  if (!IsDebuggerPresent()) return 0;
  DebugBreak();
  return 0;
}

LocalTime local_time() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  return LocalTime{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds / 10};
}

namespace {
std::atomic<UnloadFn> g_unload_handler{nullptr};
}  // namespace

void set_unload_handler(UnloadFn fn) { g_unload_handler.store(fn); }

void run_unload_handler() {
  if (UnloadFn fn = g_unload_handler.load()) fn();
}

namespace {
std::atomic<bool> g_process_ending{false};
}  // namespace

bool process_ending() { return g_process_ending.load(std::memory_order_relaxed); }
void note_process_ending() { g_process_ending.store(true, std::memory_order_relaxed); }

}  // namespace kestrilo::os
