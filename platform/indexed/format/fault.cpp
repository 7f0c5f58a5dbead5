/*
 * Keeps the text of a thread's latest failure in a fixed thread-local buffer and builds the place
 * names such texts use. Both failure helpers end in record(), so a new reason replaces the old
 * one; clear_fault() resets only the length.
 */
#include "platform/indexed/format/fault.h"

#include "platform/indexed/format/format.h"

namespace kestrilo::indexed {

namespace st = platform::st;

namespace {
// Room for a place, an invariant and a system error text; anything longer is
// cut. A plain buffer: nothing to destroy when a thread ends inside a host.
constexpr std::size_t kLongestReason = 180;
thread_local char t_reason[kLongestReason];
thread_local std::size_t t_reason_length = 0;

void record(std::string_view reason) {
  // copy() cuts at the buffer's size and returns the count stored; no terminating zero is written,
  // so the length alone marks the end.
  t_reason_length = reason.copy(t_reason, kLongestReason);
}
}  // namespace

FileStatus failed(const std::string& reason, FileStatus status) {
  record(reason);
  return status;
}

FileStatus io_failed(const char* what, std::string_view file, std::uint64_t offset, os::IoResult r) {
  std::string reason = std::string(what) + " of " + std::string(file) + " at offset " + std::to_string(offset);
  if (r == os::IoResult::kShort) return damaged(reason + ": the file ends first (truncated)");
  record(reason + ": " + os::last_error_text());
  return st::kIoError;
}

FileStatus io_failed(const char* what, std::string_view file) {
  record(std::string(what) + " of " + std::string(file) + ": " + os::last_error_text());
  return st::kIoError;
}

// The view points into the thread's buffer, so the next recorded failure changes the text under
// it.
std::string_view last_fault() { return {t_reason, t_reason_length}; }
void clear_fault() { t_reason_length = 0; }

std::string node_place(std::uint64_t offset, std::size_t node_size) {
  if (offset % node_size != 0) return "offset " + std::to_string(offset) + " of the index";
  return "node " + std::to_string(offset / node_size);
}

std::string slot_place(std::uint64_t offset, std::size_t slot_size) {
  // The first test keeps the unsigned subtraction from wrapping. With 104-byte slots, offset 336
  // gives (336 - 128) / 104, slot 2.
  if (offset < format::kDataHeaderSize || (offset - format::kDataHeaderSize) % slot_size != 0)
    return "offset " + std::to_string(offset) + " of the data";
  return "slot " + std::to_string((offset - format::kDataHeaderSize) / slot_size);
}

std::string_view file_name_of(std::string_view path) {
  const std::size_t sep = path.find_last_of("/\\");
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

}  // namespace kestrilo::indexed
