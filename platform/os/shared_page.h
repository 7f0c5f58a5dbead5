// One page of a file mapped shared between processes.
//
// The page is how the opens of one indexed pair, in any thread or process,
// meet with plain memory operations (platform/indexed/sharing/region.h). It holds
// numbers only: no lock and no pointer lives in it, so bytes that another
// process wrote there can mislead a reader's cache at worst, never crash or
// hang it. Locks are the kernel's byte-range locks (file_io.h), which end
// with their holder.
//
// The file lies beside the pair, where another user may have put a link or
// a file of their own, or cut it short: open() follows no link, creates the
// file only when absent (exclusively, with the mode asked), refuses a file
// that is not a plain file or whose owner is not one of those allowed, and
// maps only a size it has seen the file has. A file cut shorter while mapped
// would end the process at its next access (SIGBUS; on Windows, an in-page
// error): covers() tells whether it still holds the page, and users ask it
// before touching the page.
//
// POSIX: mmap(MAP_SHARED) of the file. Windows: a view of a file mapping of
// it, one page long.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/os/file_io.h"

namespace kestrilo::os {

inline constexpr std::size_t kSharedPageSize = 4096;

// Whether this host has shared pages (both sides have).
inline constexpr bool kHasSharedPages = true;

class SharedPage {
 public:
  SharedPage() = default;
  ~SharedPage() { close(); }
  SharedPage(const SharedPage&) = delete;
  SharedPage& operator=(const SharedPage&) = delete;

  // Opens `path` as a file beside the pair (open_beside(): no link followed,
  // created exclusively with `create_mode` when absent, of an allowed owner)
  // and maps its first kSharedPageSize bytes shared; a shorter file is first
  // extended with zero bytes, under the page's setup lock. `created` tells
  // whether the file was made by this call; `refusal` why a file found there
  // is not used (kNotRefused unless the answer is kDenied for that reason).
  IoResult open(const char* path, const BesideRules& rules, bool& created, SideFileRefusal& refusal);
  bool is_open() const { return base_ != nullptr; }
  void close();

  std::uint8_t* bytes() const { return base_; }
  IoResult identity(FileIdentity& out) const;

  // Whether the file still holds the whole mapped page under its name: not
  // cut short (an access past its end would fault) and not deleted (other
  // users would meet in another file). One call of the host.
  bool covers() const;
  // Makes the file hold the page again after it was cut short (zero bytes
  // where it had none). The caller holds the setup lock.
  IoResult restore_size() const;

  // A byte-range lock of the page's file (its own open), held while the
  // page's contents are set up, so that two openers never set it up at once.
  IoResult lock_setup() const;
  void unlock_setup() const;

 private:
  File file_;
  std::uint8_t* base_ = nullptr;
};

// A pause of the CPU inside a wait that spins (no call of the host).
void spin_pause();

}  // namespace kestrilo::os
