// One page of a file mapped shared between processes, and a process-shared
// robust mutex placed in such a page.
//
// The page is how the opens of one indexed pair, in any thread or process,
// meet with plain memory operations (platform/indexed/region.h). Only POSIX
// hosts map it; elsewhere open() answers kError and the engine keeps to its
// byte-range locks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/os/file_io.h"

namespace kestrilo::os {

inline constexpr std::size_t kSharedPageSize = 4096;
// Room and alignment a shared mutex needs inside the page.
inline constexpr std::size_t kSharedMutexBytes = 128;
inline constexpr std::size_t kSharedMutexAlign = 64;

// Whether this host has shared pages and robust process-shared mutexes.
#if defined(KESTRILO_POSIX)
inline constexpr bool kHasSharedPages = true;
#else
inline constexpr bool kHasSharedPages = false;
#endif

class SharedPage {
 public:
  SharedPage() = default;
  ~SharedPage() { close(); }
  SharedPage(const SharedPage&) = delete;
  SharedPage& operator=(const SharedPage&) = delete;

  // Opens `path` (created when absent, owner and group access only) and maps
  // its first kSharedPageSize bytes shared; a shorter file is first extended
  // with zero bytes, under the page's setup lock. `created` tells whether the
  // file was made by this call.
  IoResult open(const char* path, bool& created);
  bool is_open() const { return base_ != nullptr; }
  void close();

  std::uint8_t* bytes() const { return base_; }
  IoResult identity(FileIdentity& out) const;

  // A byte-range lock of the page's file (its own open), held while the
  // page's contents are set up, so that two openers never set it up at once.
  IoResult lock_setup() const;
  void unlock_setup() const;

 private:
  int fd_ = -1;
  std::uint8_t* base_ = nullptr;
};

// A mutex in shared memory (kSharedMutexBytes at a kSharedMutexAlign
// boundary) shared by processes and robust: when its owner dies, the next
// locker gets kOwnerDied, holds the mutex, repairs what the owner left and
// calls mark_consistent() before unlocking.
enum class LockResult { kLocked, kOwnerDied, kError };
IoResult init_shared_mutex(void* at);
LockResult lock_shared_mutex(void* at);
// A pause of the CPU inside a wait that spins (no call of the host).
void spin_pause();
void mark_shared_mutex_consistent(void* at);
void unlock_shared_mutex(void* at);

}  // namespace kestrilo::os
