// The host operating system layer: the few services of the operating system
// that the library needs above the file handler, with one implementation
// per side (posix/, win32/). Nothing above platform/ includes an operating
// system header; everything goes through here or through the file I/O of
// platform/os/file_io.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrilo::os {

// 16 identifier bytes in the Windows memory layout (Data1 and the two
// Data2/Data3 numbers little-endian, then eight single bytes). Windows:
// CoCreateGuid from ole32.dll of the system directory. POSIX: getrandom with
// the version-4 and variant bits set. Returns false when no identifier
// could be made; the buffer is then unspecified.
bool create_guid(std::uint8_t out[16]);

// Global memory. Handles and addresses are 32-bit values: the parameter
// record carries them in 4-byte fields, so on a 64-bit POSIX build the
// blocks lie below 4 GiB. Flag 0x0040 zero-fills. 0 means failure.
inline constexpr std::uint32_t kGmemZeroInit = 0x0040;
inline constexpr std::uint32_t kGmemMoveable = 0x0002;
std::uint32_t global_alloc(std::uint32_t flags, std::uint32_t size);
std::uint32_t global_lock(std::uint32_t handle);  // the block's address, 0 on failure
bool global_free(std::uint32_t handle);
void* address_pointer(std::uint32_t address);     // a 4-byte address field as a pointer

// Copies len bytes from the calling process's own memory at address, through
// a call that reports a fault instead of crashing. False when any byte of
// the range cannot be read.
bool read_own_memory(std::uintptr_t address, void* out, std::size_t len);

// One range of the calling process's own memory and where its bytes go.
struct OwnMemoryRead {
  std::uintptr_t address;
  void* out;
  std::size_t len;
};
// Copies `count` ranges, each as read_own_memory() would, in one call of
// the system where it can. Returns how many ranges, from the first, were
// read whole (`count` when all were): the next one could not be read, and
// the ones after it are left unread or read in part.
std::size_t read_own_memory(const OwnMemoryRead* reads, std::size_t count);

std::uint32_t current_thread_id();

// One pointer per thread for the library's per-thread storage, released on
// its thread when the thread ends: `release` (the same routine on every
// call) then runs with the value, which reads as nullptr from then on.
// POSIX: a thread_local whose destructor runs it. Windows: a TLS slot and
// the loader's thread-detach callback, in the DLL and in a program alike
// (the MinGW run-time's emulated thread_local destructors do not reliably
// see the thread's values, and pin a DLL that registers them).
using ThreadEndFn = void (*)(void* value);
void* thread_value();
void set_thread_value(void* value, ThreadEndFn release);

// The routine that runs when the library is unloaded (the DLL's process
// detach; on POSIX hosts, the shared object's destructor). The entry's
// exports set it once, at load.
using UnloadFn = void (*)();
void set_unload_handler(UnloadFn fn);
void run_unload_handler();

// Whether the process is ending with its other threads already stopped: on
// Windows, the DLL's detach at process exit, which the system makes only
// after ending every other thread, so that a file lock one of them held
// stays held until the process is gone. What runs then waits for no such
// lock. POSIX: never (exit runs while the other threads still run).
bool process_ending();
// The DLL's loader entry marks that moment (Windows only).
void note_process_ending();

// Sends a zero-terminated string to the debug output. POSIX: appends it and
// a newline to the file named by KESTRILO_DEBUG_OUTPUT, or drops it.
int output_debug_string(const char* text);

// Deletes a file by its host path; 0 on success, else an error number.
int delete_file(const char* path);

// Breaks into an attached debugger; a no-op when none is attached.
int debug_break();

// The local calendar time, read from the C library's clock.
struct LocalTime {
  int year, month, day, hour, minute, second, hundredths;
};
LocalTime local_time();

}  // namespace kestrilo::os
