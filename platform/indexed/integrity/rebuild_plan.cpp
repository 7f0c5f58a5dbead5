/*
 * Works out what rebuilding the index from the data file would do, and clears away an index that
 * cannot be used. The plan reads both files without writing either: it finds where the slots end,
 * collects the keys of the live ones, settles duplicates, then looks each surviving record up in
 * the present index. Emptying is a separate step, which copies the index aside before cutting it
 * to nothing; the pair then has to be opened again before a rebuild. Both hold the operation lock
 * on the index file while they work, so every return after taking it must release it.
 */
#include "platform/indexed/integrity/rebuild_plan.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>

#include "platform/fcd/bytes.h"
#include "platform/indexed/core/btree.h"
#include "platform/indexed/format/fault.h"
#include "platform/indexed/format/format.h"
#include "platform/indexed/format/layout.h"
#include "platform/indexed/core/pager.h"
#include "platform/indexed/format/pair_paths.h"
#include "platform/indexed/sharing/sharing.h"

namespace kestrilo::indexed {

namespace f = format;
namespace st = platform::st;

namespace {

// The slots below the logical end the rebuild would use: node 0's when it
// is sound, else the data file's size in whole slots.
std::uint64_t slot_end(Pager& p, const Geometry& g, std::uint64_t dsize, bool& usable) {
  // Needs dsize to be at least the data header size, or the unsigned subtraction below wraps; the
  // caller checks this first. A refresh that reports a journal counts as not usable, just like one
  // that fails.
  bool journal = false;
  usable = p.refresh(journal).ok() && !journal;
  const std::uint64_t whole = f::kDataHeaderSize + (dsize - f::kDataHeaderSize) / g.slot_size * g.slot_size;
  if (!usable) return whole;
  const std::uint64_t said = p.header_field(f::kDataEnd);
  // With slots of 100 bytes and 250 bytes after the header, whole covers two slots. A stored end
  // one slot in is accepted; one at 150 bytes (inside a slot) or 300 (past the file) is passed
  // over for the two whole slots.
  if (said >= f::kDataHeaderSize && (said - f::kDataHeaderSize) % g.slot_size == 0 && said <= dsize) return said;
  return whole;
}

}  // namespace

// The out plan is reset first and filled along the way, so after a failure it may be partly filled
// and only the returned status counts.
FileStatus plan_rebuild(const std::string& data_path, const FileSpec& file_spec, RebuildPlan& out) {
  out = RebuildPlan{};
  Geometry g;
  FileStatus s = make_geometry(file_spec, g);
  if (!s.ok()) return s;
  os::File dat, idx;
  const std::string index_path = index_path_for(data_path);
  if (const os::IoResult r = os::File::open(data_path.c_str(), os::OpenMode::kReadOnly, dat); r != os::IoResult::kOk)
    return r == os::IoResult::kNotFound ? st::kFileMissing : io_failed("open", file_name_of(data_path));
  const os::IoResult opened = os::File::open(index_path.c_str(), os::OpenMode::kReadOnly, idx);
  if (opened == os::IoResult::kNotFound) {
    // Nobody uses a pair without its index, so there is no lock to take.
    out.index_missing = true;
    out.index_usable = false;
  } else if (opened != os::IoResult::kOk) {
    return io_failed("open", file_name_of(index_path));
  }
  const bool locked = !out.index_missing;
  if (FileStatus l = locked ? sharing::lock_operation(idx, file_name_of(index_path), false) : st::kSuccess; !l.ok())
    return l;
  auto unlock = [&] {
    if (locked) sharing::unlock_operation(idx);
  };
  std::uint64_t dsize = 0;
  if (dat.size(dsize) != os::IoResult::kOk || dsize < f::kDataHeaderSize) {
    unlock();
    return damaged("data file: shorter than its header (truncated)");
  }
  // Stays null when the index is missing; index_usable is false then, which keeps the lookup loop
  // below from touching it.
  std::unique_ptr<Pager> pager;
  std::uint64_t end = f::kDataHeaderSize + (dsize - f::kDataHeaderSize) / g.slot_size * g.slot_size;
  if (!out.index_missing) {
    pager = std::make_unique<Pager>(g, idx, dat, f::kDefaultSizeLimit, file_name_of(index_path), file_name_of(data_path));
    end = slot_end(*pager, g, dsize, out.index_usable);
  }
  out.slots = (end - f::kDataHeaderSize) / g.slot_size;

  // The keys of every live slot, in file order.
  std::vector<std::uint64_t> live;
  std::vector<std::vector<std::uint8_t>> keys(g.key_count());
  // Only the record header and the bytes up to the end of the furthest key are read, not the whole
  // slot.
  std::vector<std::uint8_t> buf(g.record_header + g.key_extent);
  for (std::uint64_t i = 0; i < out.slots; ++i) {
    const std::uint64_t slot = f::kDataHeaderSize + i * g.slot_size;
    if (const os::IoResult r = dat.read_at(slot, buf.data(), buf.size()); r != os::IoResult::kOk) {
      unlock();
      return io_failed("read", file_name_of(data_path), slot, r);
    }
    const RecordHeader header = read_record_header(buf.data(), g.record_header);
    // A slot whose header is neither the live nor the free one is listed for relabelling and its
    // record is not counted as kept.
    if (!(header == live_slot_header(g))) {
      if (!(header == free_slot_header(g))) out.relabelled.push_back(slot);
      continue;
    }
    live.push_back(slot);
    for (std::size_t k = 0; k < g.key_count(); ++k) {
      // Keys lie end to end, so key k of live[i] starts at i times its length. This holds only
      // while each slot pushed to live adds one entry for every key.
      const std::size_t at = keys[k].size();
      keys[k].resize(at + g.keys[k].length);
      extract_key(g, k, buf.data() + g.record_header, keys[k].data() + at);
    }
  }
  // Of slots that repeat a key, the one nearest the start keeps it.
  std::vector<bool> kept(live.size(), true);
  for (std::size_t k = 0; k < g.key_count(); ++k) {
    const std::size_t len = g.keys[k].length;
    auto key_at = [&](std::size_t i) { return keys[k].data() + i * len; };
    std::vector<std::size_t> order(live.size());
    std::iota(order.begin(), order.end(), 0);
    // Stability matters: equal keys stay in file order, so the later slot is the one dropped. Keys
    // B, A, B in slots 0, 1, 2 sort as 1, 0, 2, and slot 2 loses to slot 0. A repeat in any one
    // key is enough to drop a slot.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return std::memcmp(key_at(a), key_at(b), len) < 0; });
    for (std::size_t j = 1; j < order.size(); ++j)
      if (std::memcmp(key_at(order[j - 1]), key_at(order[j]), len) == 0) kept[order[j]] = false;
  }
  for (std::size_t i = 0; i < live.size(); ++i) {
    if (!kept[i]) {
      out.repeated.push_back(live[i]);
      out.relabelled.push_back(live[i]);
      continue;
    }
    ++out.kept;
    bool reached = out.index_usable;
    for (std::size_t k = 0; k < g.key_count() && reached; ++k) {
      bool found = false;
      std::uint64_t slot = 0;
      // Every key must lead to this very slot. A lookup that fails, finds nothing or lands on
      // another slot makes the record unreached; it does not fail the plan.
      reached = Tree(*pager, k).find(keys[k].data() + i * g.keys[k].length, found, slot).ok() && found && slot == live[i];
    }
    if (reached)
      ++out.reached_now;
    else
      out.unreached.push_back(live[i]);
  }
  // Repeated slots were appended after the ones with odd headers, so file order has to be
  // restored.
  std::sort(out.relabelled.begin(), out.relabelled.end());
  out.free_after = out.slots - out.kept;
  unlock();
  return st::kSuccess;
}

// Sets saved_as only once the data header is recognised and nobody else has the pair open; earlier
// returns leave it as it was.
FileStatus empty_unusable_index(const std::string& data_path, std::string& saved_as) {
  const std::string index_path = index_path_for(data_path);
  os::File dat, idx;
  if (os::File::open(data_path.c_str(), os::OpenMode::kReadOnly, dat) != os::IoResult::kOk)
    return io_failed("open", file_name_of(data_path));
  if (os::File::open(index_path.c_str(), os::OpenMode::kReadWrite, idx) != os::IoResult::kOk)
    return io_failed("open", file_name_of(index_path));
  std::uint8_t dhead[f::kDataHeaderSize] = {};
  if (dat.read_at(0, dhead, sizeof dhead) != os::IoResult::kOk || !recognised_header(dhead))
    return damaged("data file header: no header of an indexed file of this kind; there is nothing to index");
  if (FileStatus s = sharing::lock_operation(idx, file_name_of(index_path), true); !s.ok()) return s;
  // Users that have the pair open (in either sharing mode) work on the index
  // that is to go: it is emptied only when nobody has it open.
  if (!sharing::users_alone(idx)) {
    sharing::unlock_operation(idx);
    return failed("other processes have the pair open: stop them (kestrilo doctor lists them) before the index is made anew",
                  st::kIoError);
  }
  saved_as = index_path + ".damaged";
  os::File copy;
  std::uint64_t size = 0;
  // Truncating the copy discards an older one of the same name, whose tail would otherwise remain
  // behind a shorter index.
  bool saved = idx.size(size) == os::IoResult::kOk &&
               os::File::open(saved_as.c_str(), os::OpenMode::kReadWriteCreate, copy) == os::IoResult::kOk &&
               copy.truncate(0) == os::IoResult::kOk;
  std::vector<std::uint8_t> buffer(1u << 20);
  // Copies in pieces of up to 1 MiB, so 2.5 MiB takes three passes, the last of half a MiB. The
  // first failed read or write ends the loop; an empty index copies nothing and still counts as
  // saved.
  for (std::uint64_t at = 0; saved && at < size;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - at));
    saved = idx.read_at(at, buffer.data(), n) == os::IoResult::kOk && copy.write_at(at, buffer.data(), n) == os::IoResult::kOk;
    at += n;
  }
  saved = saved && copy.sync() == os::IoResult::kOk;
  // The damaged index goes only once its bytes are kept.
  const bool emptied = saved && idx.truncate(0) == os::IoResult::kOk && idx.sync() == os::IoResult::kOk;
  sharing::leave_users(idx);
  sharing::unlock_operation(idx);
  // Tested before emptied, which is also false when the copy failed.
  if (!saved) return failed("copy of the damaged index to " + saved_as, st::kIoError);
  if (!emptied) return failed("emptying of the damaged index", st::kIoError);
  return st::kSuccess;
}

}  // namespace kestrilo::indexed
