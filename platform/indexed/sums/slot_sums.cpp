// The record sums beside a pair (slot_sums.h).
#include "platform/indexed/sums/slot_sums.h"

#include <algorithm>
#include <cstring>

#include "platform/fcd/bytes.h"
#include "platform/indexed/format/crc32c.h"
#include "platform/indexed/format/fault.h"
#include "platform/indexed/format/format.h"
#include "platform/indexed/format/pair_paths.h"
#include "platform/os/host_os.h"

namespace kestrilo::indexed {

using namespace bytes;
namespace f = format;
namespace st = platform::st;

namespace {
constexpr std::uint8_t kMagic[4] = {'K', 'S', 'U', 'M'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kVersionAt = 4;
constexpr std::size_t kRecordLengthAt = 8;
constexpr std::size_t kSlotSizeAt = 12;
constexpr std::size_t kCreatedAt = 16;
constexpr std::size_t kDeviceAt = 32;
constexpr std::size_t kNumberAt = 40;
constexpr std::size_t kCountAt = 48;
// The file is read and grown in blocks of this many slots' sums.
constexpr std::size_t kBlockSlots = 512;
constexpr std::size_t kBlockBytes = kBlockSlots * SlotSums::kEntryBytes;

std::uint32_t counter_of(const std::uint8_t* node0) { return get_be32(node0, f::kChangeCount); }

void put_le64(std::uint8_t* p, std::size_t at, std::uint64_t v) {
  put_le32(p, at, static_cast<std::uint32_t>(v));
  put_le32(p, at + 4, static_cast<std::uint32_t>(v >> 32));
}
std::uint64_t get_le64(const std::uint8_t* p, std::size_t at) {
  return std::uint64_t{get_le32(p, at)} | std::uint64_t{get_le32(p, at + 4)} << 32;
}
}  // namespace

std::string sums_path_for(const std::string& data_path) { return companion_path_for(data_path, "SUM", true); }

void SlotSums::set_path(const std::string& path) {
  path_ = path;
  name_ = std::string(file_name_of(path));
}

void SlotSums::drop() {
  // A file missing until now may have been made meanwhile.
  if (!file_.is_open()) tried_open_ = false;
  loaded_ = false;
  trusted_ = false;
  known_.clear();
  blocks_.clear();
  planned_ = false;
  pending_.clear();
  pending_sums_.clear();
}

void SlotSums::others_wrote(std::span<const std::uint64_t> slots) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> kept;
  for (const auto& k : known_)
    if (std::find(slots.begin(), slots.end(), k.first) == slots.end()) kept.push_back(k);
  drop();
  known_ = std::move(kept);
}

void SlotSums::remember(std::uint64_t slot, std::uint32_t sum) {
  forget(slot);
  if (known_.size() == kKnownSums) known_.erase(known_.begin());
  known_.emplace_back(slot, sum);
}

void SlotSums::forget(std::uint64_t slot) {
  std::erase_if(known_, [&](const auto& k) { return k.first == slot; });
}

bool SlotSums::known(std::uint64_t slot, std::uint32_t& sum) const {
  for (const auto& [s, v] : known_) {
    if (s != slot) continue;
    sum = v;
    return true;
  }
  return false;
}

bool sums_for_copy(std::vector<std::uint8_t>& sums, const std::uint8_t* node0, const os::File& from, const os::File& to) {
  os::FileIdentity source, copy;
  if (sums.size() < SlotSums::kHeaderBytes || from.identity(source) != os::IoResult::kOk ||
      to.identity(copy) != os::IoResult::kOk)
    return false;
  const std::uint8_t* h = sums.data();
  const bool current = std::memcmp(h, kMagic, 4) == 0 && get_le32(h, kVersionAt) == kVersion &&
                       std::memcmp(h + kCreatedAt, node0 + f::kCreated, f::kStampLength) == 0 &&
                       get_le64(h, kDeviceAt) == source.device && get_le64(h, kNumberAt) == source.number &&
                       get_le32(h, kCountAt) == get_be32(node0, f::kChangeCount);
  if (!current) return false;
  put_le64(sums.data(), kDeviceAt, copy.device);
  put_le64(sums.data(), kNumberAt, copy.number);
  return true;
}

bool SlotSums::open_file(bool create) {
  if (file_.is_open()) return create ? writable_ : true;
  if (tried_open_ && !create) return false;
  tried_open_ = true;
  if (path_.empty()) return false;
  if (!have_identity_) have_identity_ = dat_.identity(identity_) == os::IoResult::kOk;
  if (!have_identity_) return false;
  // A file beside the pair: no link followed, none of another owner used.
  const os::BesideRules rules = beside_rules_of(dat_);
  os::SideFileRefusal why = os::SideFileRefusal::kNotRefused;
  os::IoResult r = os::File::open_beside(
      path_.c_str(), create ? os::OpenMode::kReadWriteCreate : os::OpenMode::kReadWrite, rules, file_, nullptr, why);
  writable_ = r == os::IoResult::kOk;
  if (writable_ && mapped_writes_) file_.map_writes();
  if (r == os::IoResult::kDenied && !create && why == os::SideFileRefusal::kNotRefused)
    r = os::File::open_beside(path_.c_str(), os::OpenMode::kReadOnly, rules, file_, nullptr, why);
  return r == os::IoResult::kOk;
}

os::IoResult SlotSums::sync_to_disk() {
  if (!file_.is_open()) {
    tried_open_ = false;  // another user may have made it since the last try
    if (!open_file(false)) return os::IoResult::kOk;
  }
  const os::IoResult r = file_.sync();
  return writable_ ? r : os::IoResult::kOk;
}

std::vector<std::uint8_t> SlotSums::header_for(const std::uint8_t* node0, std::uint32_t count) {
  std::vector<std::uint8_t> h(kHeaderBytes, 0);
  std::memcpy(h.data(), kMagic, 4);
  put_le32(h.data(), kVersionAt, kVersion);
  put_le32(h.data(), kRecordLengthAt, static_cast<std::uint32_t>(g_.record_length));
  put_le32(h.data(), kSlotSizeAt, static_cast<std::uint32_t>(g_.slot_size));
  std::memcpy(h.data() + kCreatedAt, node0 + f::kCreated, f::kStampLength);
  put_le64(h.data(), kDeviceAt, identity_.device);
  put_le64(h.data(), kNumberAt, identity_.number);
  put_le32(h.data(), kCountAt, count);
  return h;
}

bool SlotSums::belongs(const std::uint8_t* h, const std::uint8_t* node0) const {
  return std::memcmp(h, kMagic, 4) == 0 && get_le32(h, kVersionAt) == kVersion &&
         get_le32(h, kRecordLengthAt) == g_.record_length && get_le32(h, kSlotSizeAt) == g_.slot_size &&
         std::memcmp(h + kCreatedAt, node0 + f::kCreated, f::kStampLength) == 0 &&
         get_le64(h, kDeviceAt) == identity_.device && get_le64(h, kNumberAt) == identity_.number;
}

// A header that is missing, cut short, foreign or unreadable leaves the sums
// untrusted: the records are read unchecked.
bool SlotSums::load_header(const std::uint8_t* node0) {
  if (loaded_) return true;
  blocks_.clear();
  loaded_ = true;
  trusted_ = false;
  size_known_ = false;
  if (!open_file(false)) return false;
  std::uint8_t h[kHeaderBytes];
  if (file_.read_at(0, h, sizeof h) != os::IoResult::kOk || !belongs(h, node0)) return false;
  count_ = get_le32(h, kCountAt);
  trusted_ = true;
  return true;
}

bool SlotSums::trusted(const std::uint8_t* node0) {
  load_header(node0);
  return trusted_ && count_ == counter_of(node0);
}

std::uint64_t SlotSums::index_of(std::uint64_t slot) const { return (slot - f::kDataHeaderSize) / g_.slot_size; }

const std::vector<std::uint8_t>& SlotSums::block(std::uint64_t n) {
  auto it = blocks_.find(n);
  if (it == blocks_.end()) {
    std::vector<std::uint8_t> bytes(kBlockBytes);
    // A block the file does not hold whole holds no sums: its slots read unchecked.
    if (file_.read_at(kHeaderBytes + n * kBlockBytes, bytes.data(), bytes.size()) != os::IoResult::kOk) bytes.clear();
    it = blocks_.emplace(n, std::move(bytes)).first;
  }
  return it->second;
}

bool SlotSums::entry(std::uint64_t slot, std::uint32_t& a, std::uint32_t& b) {
  const std::uint64_t i = index_of(slot);
  const std::vector<std::uint8_t>& bytes = block(i / kBlockSlots);
  if (bytes.empty()) return false;
  const std::size_t at = static_cast<std::size_t>(i % kBlockSlots) * kEntryBytes;
  a = get_le32(bytes.data(), at);
  b = get_le32(bytes.data(), at + 4);
  return true;
}

FileStatus SlotSums::check(const std::uint8_t* node0, std::uint64_t slot, const std::uint8_t* record) {
  if (!trusted(node0)) return st::kSuccess;
  std::uint32_t a = 0, b = 0;
  if (!entry(slot, a, b)) return st::kSuccess;
  const std::uint32_t sum = crc32c(record, g_.record_length);
  if (sum == a || sum == b) {
    remember(slot, sum);
    return st::kSuccess;
  }
  return damaged(slot_place(slot, g_.slot_size) + ": record bytes do not match their checksum");
}

bool SlotSums::covers(std::uint64_t slot) {
  std::uint32_t a = 0, b = 0;
  return entry(slot, a, b);
}

bool SlotSums::planned_sum(std::uint64_t slot, std::uint32_t& sum) const {
  for (const auto& [planned, value] : pending_sums_) {
    if (planned != slot) continue;
    sum = value;
    return true;
  }
  return false;
}

std::vector<SlotSums::Write> SlotSums::plan(const std::uint8_t* node0, std::uint32_t next_count,
                                            const std::vector<Image>& images) {
  planned_ = false;
  pending_.clear();
  pending_sums_.clear();
  std::vector<Write> writes;
  if (!trusted(node0) || !writable_) return writes;
  for (const Image& image : images) {
    std::uint32_t now = 0;
    if (image.replaced == nullptr) now = crc32c(image.record, g_.record_length);
    std::uint32_t a = now, b = now;
    if (image.replaced != nullptr) {
      // The live record keeps its sum where it stands; the new one goes beside it.
      // The record replaced in place is one just read (and checked) from its
      // slot or written by this open, mostly: its sum is known.
      std::uint32_t was = 0;
      if (!known(image.slot, was)) was = crc32c(image.replaced, g_.record_length);
      now = crc32c_changed(was, image.replaced, image.record, g_.record_length, image.runs);
      std::uint32_t ea = 0, eb = 0;
      const bool have = entry(image.slot, ea, eb);
      if (have && eb == was) {
        a = now;
        b = was;
      } else {
        a = was;
        b = now;
      }
    }
    pending_.emplace_back(index_of(image.slot), std::uint64_t{a} | std::uint64_t{b} << 32);
    pending_sums_.emplace_back(image.slot, now);
  }
  std::sort(pending_.begin(), pending_.end());
  // Writes into blocks the file holds whole change only sums. One that grows
  // the file must find every slot's block there first: current sums fill
  // whole blocks for every slot (each new slot's block is filled when it is
  // written), and a file cut shorter by someone else would, once grown
  // again, hold zeros for live records. Such sums are left behind.
  const bool grows = std::any_of(pending_.begin(), pending_.end(),
                                 [&](const auto& e) { return block(e.first / kBlockSlots).empty(); });
  if (grows) {
    if (!size_known_) size_known_ = file_.size(size_) == os::IoResult::kOk;
    const std::uint64_t slots = (get_be64(node0, f::kDataEnd) - f::kDataHeaderSize) / g_.slot_size;
    if (!size_known_ || size_ < kHeaderBytes + (slots + kBlockSlots - 1) / kBlockSlots * kBlockBytes) {
      pending_.clear();
      pending_sums_.clear();
      return writes;
    }
  }
  // Runs of neighbouring slots go out in one write each; a run that grows
  // the file fills its last block, so that the file holds whole blocks.
  for (std::size_t i = 0; i < pending_.size();) {
    std::size_t j = i + 1;
    while (j < pending_.size() && pending_[j].first == pending_[j - 1].first + 1) ++j;
    Write w{kHeaderBytes + pending_[i].first * kEntryBytes, {}};
    w.bytes.resize((j - i) * kEntryBytes);
    for (std::size_t k = i; k < j; ++k) {
      put_le32(w.bytes.data(), (k - i) * kEntryBytes, static_cast<std::uint32_t>(pending_[k].second));
      put_le32(w.bytes.data(), (k - i) * kEntryBytes + 4, static_cast<std::uint32_t>(pending_[k].second >> 32));
    }
    const std::uint64_t end = w.offset + w.bytes.size();
    if (grows && end > size_) {
      const std::uint64_t block_end =
          kHeaderBytes + (end - kHeaderBytes + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
      w.bytes.resize(static_cast<std::size_t>(block_end - w.offset), 0);
    }
    writes.push_back(std::move(w));
    i = j;
  }
  Write head{kCountAt, std::vector<std::uint8_t>(4)};
  put_le32(head.bytes.data(), 0, next_count);
  writes.push_back(std::move(head));
  pending_count_ = next_count;
  planned_ = true;
  return writes;
}

void SlotSums::changed(bool kept) {
  if (!planned_) {
    // Node 0 moved on without the sums: they are behind it now. Records
    // changed, their sums unknown.
    trusted_ = false;
    known_.clear();
    return;
  }
  planned_ = false;
  if (!kept) {
    drop();
    return;
  }
  for (const auto& [i, sums] : pending_) {
    const std::uint64_t end = kHeaderBytes + (i + 1) * kEntryBytes;
    if (size_known_ && end > size_) size_ = kHeaderBytes + (end - kHeaderBytes + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
    auto it = blocks_.find(i / kBlockSlots);
    if (it == blocks_.end()) continue;
    if (it->second.empty()) {
      blocks_.erase(it);  // read again, now that it is there
      continue;
    }
    const std::size_t at = static_cast<std::size_t>(i % kBlockSlots) * kEntryBytes;
    put_le32(it->second.data(), at, static_cast<std::uint32_t>(sums));
    put_le32(it->second.data(), at + 4, static_cast<std::uint32_t>(sums >> 32));
  }
  pending_.clear();
  for (const auto& [slot, sum] : pending_sums_) remember(slot, sum);
  pending_sums_.clear();
  count_ = pending_count_;
}

void SlotSums::carry(const std::uint8_t* node0_then, std::uint32_t to, bool rolled_back) {
  load_header(node0_then);
  const std::uint32_t then = counter_of(node0_then);
  const bool current = trusted_ && (count_ == then || (rolled_back && count_ == then + 1));
  if (!current || !writable_) {
    trusted_ = false;
    return;
  }
  if (count_ == to) return;
  std::uint8_t bytes[4];
  put_le32(bytes, 0, to);
  if (file_.write_at(kCountAt, bytes, sizeof bytes) != os::IoResult::kOk) {
    trusted_ = false;
    return;
  }
  count_ = to;
}

void SlotSums::start(const std::uint8_t* node0) {
  drop();
  // Other opens of an earlier pair of this name may still write the sums
  // file they hold through a mapping, which a file cut short under it would
  // end: a new pair gets a new file where a deleted name is free at once.
  if (os::kDeleteFreesNameAtOnce && !path_.empty()) {
    file_.close();
    os::delete_file(path_.c_str());
    tried_open_ = false;
  }
  if (!open_file(true)) return;
  const std::vector<std::uint8_t> h = header_for(node0, counter_of(node0));
  if (file_.truncate(0) != os::IoResult::kOk || file_.write_at(0, h.data(), h.size()) != os::IoResult::kOk) {
    file_.truncate(0);
    return;
  }
}

bool SlotSums::rebuild(const std::uint8_t* node0, const std::vector<std::uint32_t>& sums) {
  drop();
  if (!open_file(true)) return false;
  // The entries first, under a header that no node 0 matches; the header
  // that makes them current last, in one write.
  const std::size_t blocks = (sums.size() + kBlockSlots - 1) / kBlockSlots;
  std::vector<std::uint8_t> entries(blocks * kBlockBytes, 0);
  for (std::size_t i = 0; i < sums.size(); ++i) {
    put_le32(entries.data(), i * kEntryBytes, sums[i]);
    put_le32(entries.data(), i * kEntryBytes + 4, sums[i]);
  }
  // The file keeps its length: other opens may write it through a mapping,
  // which a file cut shorter under it would end. Entries past the slots
  // the pair has are zero; a slot taken into use there gets its sums
  // written by that change before it holds a record.
  std::uint64_t size = 0;
  if (file_.size(size) == os::IoResult::kOk && size > kHeaderBytes + entries.size())
    entries.resize(static_cast<std::size_t>(size - kHeaderBytes), 0);
  std::vector<std::uint8_t> stale(kHeaderBytes, 0);
  const std::vector<std::uint8_t> h = header_for(node0, counter_of(node0));
  const bool ok = file_.write_at(0, stale.data(), stale.size()) == os::IoResult::kOk &&
                  (entries.empty() || file_.write_at(kHeaderBytes, entries.data(), entries.size()) == os::IoResult::kOk) &&
                  file_.write_at(0, h.data(), h.size()) == os::IoResult::kOk;
  drop();
  return ok;
}

}  // namespace kestrilo::indexed
