#include "platform/indexed/maintenance/backup.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/fcd/bytes.h"
#include "platform/indexed/format/format.h"
#include "platform/indexed/file/indexed_file.h"
#include "platform/indexed/sharing/sharing.h"
#include "platform/indexed/sums/slot_sums.h"
#include "platform/os/file_io.h"

namespace kestrilo::indexed {

namespace f = format;
namespace st = platform::st;

namespace {

using Node0 = std::vector<std::uint8_t>;

bool read_node0(const os::File& idx, Node0& out) {
  out.assign(f::kHeaderBytes, 0);
  return idx.read_at(0, out.data(), out.size()) == os::IoResult::kOk;
}

// The whole of `from` into `to` (emptied first).
bool copy_file(const os::File& from, const os::File& to, std::uint64_t& copied) {
  std::uint64_t size = 0;
  if (from.size(size) != os::IoResult::kOk || to.truncate(0) != os::IoResult::kOk) return false;
  std::vector<std::uint8_t> buffer(1u << 20);
  for (std::uint64_t at = 0; at < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - at));
    // A file that shrank meanwhile: the copy is retried anyway.
    if (from.read_at(at, buffer.data(), n) != os::IoResult::kOk) return false;
    if (to.write_at(at, buffer.data(), n) != os::IoResult::kOk) return false;
    at += n;
  }
  copied = size;
  return true;
}

// The whole sums file into memory; empty when there is none or it cannot be read.
void read_sums(const std::string& path, std::vector<std::uint8_t>& out) {
  out.clear();
  os::File sums;
  std::uint64_t size = 0;
  if (os::File::open(path.c_str(), os::OpenMode::kReadOnly, sums) != os::IoResult::kOk ||
      sums.size(size) != os::IoResult::kOk)
    return;
  out.resize(static_cast<std::size_t>(size));
  if (sums.read_at(0, out.data(), out.size()) != os::IoResult::kOk) out.clear();
}

// The copy's sums, when its source's vouch for the copied records; else no
// sums file beside the copy (the verifier of the copy makes them afresh and
// says so), never one left from an earlier copy.
bool place_sums(std::vector<std::uint8_t>& sums, const Node0& node0, const os::File& dat, const os::File& out_dat,
                const std::string& dest_data_path, bool& copied) {
  const std::string dest_sums = sums_path_for(dest_data_path);
  copied = sums_for_copy(sums, node0.data(), dat, out_dat);
  if (!copied) {
    std::remove(dest_sums.c_str());
    return true;
  }
  const std::string part = dest_sums + ".part";
  os::File out;
  const bool written = os::File::open(part.c_str(), os::OpenMode::kReadWriteCreate, out) == os::IoResult::kOk &&
                       out.truncate(0) == os::IoResult::kOk &&
                       out.write_at(0, sums.data(), sums.size()) == os::IoResult::kOk &&
                       out.sync() == os::IoResult::kOk;
  out.close();
  if (!written || std::rename(part.c_str(), dest_sums.c_str()) != 0) {
    std::remove(part.c_str());
    return false;
  }
  return true;
}

}  // namespace

PairCopy copy_pair(const std::string& data_path, const FileSpec& file_spec, const std::string& dest_data_path,
                   unsigned tries) {
  PairCopy result;
  os::File dat, idx;
  const std::string index_path = index_path_for(data_path);
  // Only a file that is not there is "35"; any other failure is the host's, with its reason.
  auto failure = [&result](FileStatus status, const std::string& what) {
    result.status = status;
    result.reason = what + ": " + os::last_error_text();
    return result;
  };
  for (auto [path, file] : {std::pair{&data_path, &dat}, std::pair{&index_path, &idx}})
    if (const os::IoResult r = os::File::open(path->c_str(), os::OpenMode::kReadOnly, *file); r != os::IoResult::kOk)
      return failure(r == os::IoResult::kNotFound ? st::kFileMissing : st::kIoError, "open of " + *path);
  const std::string dest_index = index_path_for(dest_data_path);
  const std::string dat_part = dest_data_path + ".part";
  const std::string idx_part = dest_index + ".part";
  os::File out_dat, out_idx;
  for (auto [path, file] : {std::pair{&dat_part, &out_dat}, std::pair{&idx_part, &out_idx}})
    if (os::File::open(path->c_str(), os::OpenMode::kReadWriteCreate, *file) != os::IoResult::kOk)
      return failure(st::kIoError, "creation of " + *path);

  // The record sums with the files, inside the same quiet window: a change
  // writes them under its journal mark and moves node 0's counter.
  const std::string sums_path = sums_path_for(data_path);
  std::vector<std::uint8_t> sums;
  auto copy_both = [&]() {
    read_sums(sums_path, sums);
    return copy_file(dat, out_dat, result.data_bytes) && copy_file(idx, out_idx, result.index_bytes);
  };
  bool clean = false;
  Node0 before, after;
  for (unsigned attempt = 0; attempt < tries && !clean; ++attempt) {
    ++result.attempts;
    if (!read_node0(idx, before)) break;
    if (before[f::kJournalFlag] != 0) {
      // A change is being applied: give it time to end.
      std::this_thread::sleep_for(std::chrono::milliseconds(1 + attempt));
      continue;
    }
    if (!copy_both()) break;
    clean = read_node0(idx, after) && after == before;
  }
  if (!clean) {
    // Busy all the time: the changers wait while this copy is taken. A mark
    // still set now belongs to a user that died in a change; the copy keeps
    // its journal, so the copy's first user rolls it back.
    ++result.attempts;
    result.under_lock = true;
    OpenOptions options;
    options.shared_region = true;  // join the users wherever they meet
    std::unique_ptr<IndexedFile> file;
    if (IndexedFile::open(data_path, OpenMode::kInput, file_spec, options, file).ok()) {
      clean = file->exclusively([&] { return read_node0(idx, after) && copy_both() ? st::kSuccess : st::kIoError; }).ok();
      file->close(true);
    }
    if (!clean && sharing::lock_operation(idx, file_name_of(index_path), false).ok()) {
      // A pair that this open cannot use as it stands (a change left
      // unfinished that only a writer may roll back): the copy as the files
      // are, under the shared byte-range lock, journal and all; its first
      // user rolls the change back, and the tool verifies it.
      clean = read_node0(idx, after) && copy_both();
      sharing::unlock_operation(idx);
    }
  }
  if (!clean) {
    out_dat.close();
    out_idx.close();
    std::remove(dat_part.c_str());
    std::remove(idx_part.c_str());
    return failure(st::kIoError, "copy of " + data_path + " and its index");
  }
  result.change_counter = bytes::get_be32(after.data(), f::kChangeCount);
  // A backup is on the disk before it takes its name, and its names with it:
  // a loss of power never leaves a copy under the backup's name that is
  // missing what it was said to hold.
  bool synced = out_dat.sync() == os::IoResult::kOk && out_idx.sync() == os::IoResult::kOk;
  // The sums take their name first: a copy under the backup's name never
  // goes without the sums that its source kept for it.
  if (synced) synced = place_sums(sums, after, dat, out_dat, dest_data_path, result.sums_copied);
  out_dat.close();
  out_idx.close();
  if (!synced) {
    std::remove(dat_part.c_str());
    std::remove(idx_part.c_str());
    return failure(st::kIoError, "sync of the copy in " + dest_data_path);
  }
  if (std::rename(idx_part.c_str(), dest_index.c_str()) != 0 ||
      std::rename(dat_part.c_str(), dest_data_path.c_str()) != 0 ||
      os::sync_directory_of(dest_data_path.c_str()) != os::IoResult::kOk)
    return failure(st::kIoError, "renaming of the copy to " + dest_data_path);
  result.status = st::kSuccess;
  return result;
}

}  // namespace kestrilo::indexed
