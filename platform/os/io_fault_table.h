// The test seam's table (os::set_io_faults), shared by the POSIX and the
// Windows file layer: one place that keeps the hooks and asks them, so that
// both hosts fail, cut and report transfers alike. Included only by the file
// layers themselves.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/os/file_io.h"

namespace kestrilo::os::fault_table {

using FaultHook = int (*)(const File&, std::uint64_t, std::size_t);
using CutHook = std::size_t (*)(const File&, std::uint64_t, std::size_t);

inline std::atomic<FaultHook> read_fault{nullptr};
inline std::atomic<FaultHook> write_fault{nullptr};
inline std::atomic<CutHook> read_cut{nullptr};
inline std::atomic<CutHook> write_cut{nullptr};
inline std::atomic<int (*)(const File&, std::uint64_t, std::uint64_t)> allocate_fault{nullptr};
inline std::atomic<void (*)(const File&, std::uint64_t, const void*, std::size_t)> written{nullptr};
inline std::atomic<int (*)(const File&)> sync_fault{nullptr};
inline std::atomic<void (*)(const File&)> synced{nullptr};

inline IoFaults exchange(const IoFaults& faults) {
  IoFaults before;
  before.read = read_fault.exchange(faults.read);
  before.write = write_fault.exchange(faults.write);
  before.read_cut = read_cut.exchange(faults.read_cut);
  before.write_cut = write_cut.exchange(faults.write_cut);
  before.allocate = allocate_fault.exchange(faults.allocate);
  before.written = written.exchange(faults.written);
  before.sync = sync_fault.exchange(faults.sync);
  before.synced = synced.exchange(faults.synced);
  return before;
}

// Before each call of the host in a transfer: an error number that fails
// the call, else 0 with `length` cut to what the call may move.
inline int before_transfer(bool write, const File& file, std::uint64_t offset, std::size_t& length) {
  if (FaultHook fn = (write ? write_fault : read_fault).load(std::memory_order_relaxed); fn != nullptr)
    if (const int e = fn(file, offset, length)) return e;
  if (CutHook fn = (write ? write_cut : read_cut).load(std::memory_order_relaxed); fn != nullptr)
    length = std::min(length, fn(file, offset, length));
  return 0;
}

// Bytes the host accepted (the power-cut tests' record).
inline void tell_written(const File& file, std::uint64_t offset, const void* data, std::size_t length) {
  if (auto fn = written.load(std::memory_order_relaxed)) fn(file, offset, data, length);
}

inline int before_allocate(const File& file, std::uint64_t offset, std::uint64_t length) {
  auto fn = allocate_fault.load(std::memory_order_relaxed);
  return fn == nullptr ? 0 : fn(file, offset, length);
}

inline int before_sync(const File& file) {
  auto fn = sync_fault.load(std::memory_order_relaxed);
  return fn == nullptr ? 0 : fn(file);
}

inline void tell_synced(const File& file) {
  if (auto fn = synced.load(std::memory_order_relaxed)) fn(file);
}

}  // namespace kestrilo::os::fault_table
