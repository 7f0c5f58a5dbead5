// Run-time services: what a COBOL run-time system would give the library,
// provided here by a small layer of our own over the host operating system
// layer. Tests replace the clock, the identifier source, the allocator, the
// thread id and the debug output through the hooks at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kestrilo::runtime {

// --- binding to the run-time ---------------------------------------------------
// The entry's binding step. The run-time layer is part of the library, so
// there is nothing to load: no library is ever loaded by a bare name that
// the current directory could supply. Returns 0.
std::int32_t bind_runtime();

// --- program lock (CBL_THREAD_PROG_LOCK / CBL_THREAD_PROG_UNLOCK) ------------
void program_lock();
void program_unlock();

// --- external data items (CBL_REF_EXT_DATA) ----------------------------------
// One zero-filled area per name for the life of the process; the same name
// always gives the same address. A later request with a larger size than the
// first gets nullptr.
void* ref_ext_data(std::string_view name, std::size_t size);

// --- case conversion in place (CBL_TOLOWER / CBL_TOUPPER) --------------------
// Only the letters A-Z / a-z change.
void to_lower(void* buffer, std::size_t length);
void to_upper(void* buffer, std::size_t length);

// --- files and debugger (CBL_DELETE_FILE / CBL_DEBUGBREAK) -------------------
// name: a 256-character space-filled file name. Returns 0 when deleted.
int delete_file(const char* name256);
int debug_break();

// --- local date and time -----------------------------------------------------
void local_date(char out[8]);  // YYYYMMDD
void local_time(char out[8]);  // HHMMSShh
// Both from one reading of the clock, so that a pair taken at midnight
// cannot mix two days.
void local_date_time(char date[8], char time[8]);
// CBL_FN_CURRENT-DATE: 21 characters, the first eight the local date YYYYMMDD,
// then HHMMSShh and the five characters of the offset from UTC, given as
// 00000 (not available; nothing of the library reads it).
void current_date(char out[21]);

// CBL_FN_INTEGER-OF-DATE / CBL_FN_DATE-OF-INTEGER: day 1 is 1601-01-01.
// A date outside 1601-01-01 .. 9999-12-31, or not a calendar date, gives 0.
std::int32_t integer_of_date(std::uint32_t yyyymmdd);
std::uint32_t date_of_integer(std::int32_t day);

// --- identifiers and global memory (through the host operating system) ------
bool create_guid(std::uint8_t out[16]);
std::uint32_t global_alloc(std::uint32_t flags, std::uint32_t size);
std::uint32_t global_lock(std::uint32_t handle);
// Releases a block that global_alloc made (through the test's free hook
// when one is set; nothing while only an allocation hook is set: its
// handles are the hook's).
bool global_free(std::uint32_t handle);
// While set, every handle that global_alloc hands out on the calling
// thread is added to `journal`, so that a request run again can release
// the blocks of its first run, which no caller was given. Returns the
// journal set before.
std::vector<std::uint32_t>* set_allocation_journal(std::vector<std::uint32_t>* journal);

// --- thread id and debug output (the trace writer) ---------------------------
std::uint32_t thread_id();
// Sends a zero-terminated string to the debug output; the receiver reads it
// up to its first zero byte.
int output_debug_string(const char* text);

// --- hooks for tests ---------------------------------------------------------
namespace hooks {
struct ClockReading {
  int year, month, day, hour, minute, second, hundredths;
};
using ClockFn = ClockReading (*)();
using GuidFn = bool (*)(std::uint8_t out[16]);
using AllocFn = std::uint32_t (*)(std::uint32_t flags, std::uint32_t size);
using FreeFn = bool (*)(std::uint32_t handle);
using ThreadIdFn = std::uint32_t (*)();
using DebugOutputFn = int (*)(const char* text);

// Each setter returns the previous hook; nullptr restores the real service.
// The hooks are process-wide.
ClockFn set_clock(ClockFn fn);
GuidFn set_guid(GuidFn fn);
AllocFn set_global_alloc(AllocFn fn);
FreeFn set_global_free(FreeFn fn);
ThreadIdFn set_thread_id(ThreadIdFn fn);
DebugOutputFn set_debug_output(DebugOutputFn fn);
}  // namespace hooks

}  // namespace kestrilo::runtime
