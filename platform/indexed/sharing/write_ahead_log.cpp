#include "platform/indexed/sharing/write_ahead_log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "platform/fcd/bytes.h"
#include "platform/indexed/format/crc32.h"
#include "platform/indexed/format/crc32c.h"
#include "platform/indexed/format/fault.h"
#include "platform/indexed/format/pair_paths.h"

namespace kestrilo::indexed {

using namespace bytes;
namespace st = platform::st;

namespace {
constexpr std::uint8_t kMagic[4] = {'K', 'W', 'A', 'L'};
// Version 2 checks the header and the frames with CRC-32C (the record sums'
// check, which the processor computes and whose values for whole records the
// change has already); version 1, with CRC-32, is still read.
constexpr std::uint32_t kVersion = WriteAheadLog::kVersion;
constexpr std::uint32_t kFirstVersion = 1;
constexpr std::size_t kVersionAt = 4;
constexpr std::size_t kSaltAt = 8;
constexpr std::size_t kLengthAt = 12;
constexpr std::size_t kHeaderCrcAt = 28;
// Frame head.
constexpr std::size_t kKindAt = 0;
constexpr std::size_t kFileAt = 1;
constexpr std::size_t kBytesAt = 4;
constexpr std::size_t kOffsetAt = 8;
constexpr std::size_t kFrameSaltAt = 16;
constexpr std::size_t kNumberAt = 20;
constexpr std::size_t kFrameCrcAt = 28;
constexpr std::uint8_t kLastFile = 2;
// No write of a change is longer than this: a length past it is damage.
constexpr std::uint64_t kLongestWrite = 1u << 30;
// Steps from one salt to the next: odd, so 2^32 restarts pass before a salt repeats.
constexpr std::uint32_t kSaltStep = 0x9E3779B9u;

// Whether `found` may be the salt of an earlier use of a log whose salt is
// now `salt` (the salts of the uses before it, going back, or none: zeros).
bool of_an_earlier_use(std::uint32_t found, std::uint32_t salt) {
  constexpr int kUsesLookedBack = 4096;
  if (found == 0) return true;
  std::uint32_t earlier = salt;
  for (int i = 0; i < kUsesLookedBack; ++i) {
    earlier -= kSaltStep;
    if (earlier == found) return true;
  }
  return false;
}

// The check of a log of `version`: CRC-32C from version 2 on, CRC-32 before.
std::uint32_t check_of(std::uint32_t version, const std::uint8_t* data, std::size_t length, std::uint32_t crc = 0) {
  return version == kFirstVersion ? crc32(data, length, crc) : crc32c(data, length, crc);
}

std::uint32_t chain_start(std::uint32_t version, std::uint32_t salt, std::uint64_t at) {
  std::uint8_t seed[12];
  put_be32(seed, 0, salt);
  put_be64(seed, 4, at);
  return check_of(version, seed, sizeof seed);
}

std::uint32_t frame_crc(std::uint32_t version, std::uint32_t previous, const std::uint8_t* head,
                        const std::uint8_t* data, std::size_t length) {
  return check_of(version, data, length, check_of(version, head, kFrameCrcAt, previous));
}

// A frame of this build whose bytes' own CRC-32C is known (a whole record,
// summed for the record sums): the bytes are not read again.
std::uint32_t frame_crc(std::uint32_t previous, const std::uint8_t* head, const WriteAheadLog::Write& w) {
  const std::uint32_t after_head = crc32c(head, kFrameCrcAt, previous);
  if (w.summed && w.length < kCrc32cExtendable) return crc32c_extend(after_head, w.sum, w.length);
  return crc32c(w.data, w.length, after_head);
}

// The header's version when it is one of this kind that this build reads
// (0 otherwise: new, cut short, damaged or of a later build).
std::uint32_t header_version(const std::uint8_t* h) {
  if (std::memcmp(h, kMagic, 4) != 0 || get_be32(h, kLengthAt) != WriteAheadLog::kHeaderBytes) return 0;
  const std::uint32_t version = get_be32(h, kVersionAt);
  if (version != kVersion && version != kFirstVersion) return 0;
  return check_of(version, h, kHeaderCrcAt) == get_be32(h, kHeaderCrcAt) ? version : 0;
}
}  // namespace

namespace {
std::atomic<std::uint64_t> g_room_for_tests{0};
}  // namespace

std::uint64_t WriteAheadLog::room() {
  const std::uint64_t r = g_room_for_tests.load(std::memory_order_relaxed);
  return r == 0 ? kAllocated : r;
}

void WriteAheadLog::set_room_for_tests(std::uint64_t bytes) { g_room_for_tests.store(bytes, std::memory_order_relaxed); }

std::string log_path_for(const std::string& data_path) { return companion_path_for(data_path, kLogExtension, true); }

void WriteAheadLog::set_path(const std::string& path) {
  path_ = path;
  name_ = std::string(file_name_of(path));
}

FileStatus WriteAheadLog::open(const os::File& index, bool create, bool& present) {
  present = false;
  if (file_.is_open()) {
    present = true;
    return st::kSuccess;
  }
  const os::BesideRules rules = beside_rules_of(index);
  os::SideFileRefusal why = os::SideFileRefusal::kNotRefused;
  bool created = false;
  const os::IoResult r = os::File::open_beside(
      path_.c_str(), create ? os::OpenMode::kReadWriteCreate : os::OpenMode::kReadWrite, rules, file_, &created, why);
  if (why != os::SideFileRefusal::kNotRefused)
    return failed(name_ + ": " + os::refusal_text(why) + ", not used beside the pair", st::kNotPermitted);
  if (r == os::IoResult::kNotFound && !create) return st::kSuccess;
  if (r != os::IoResult::kOk) return io_failed("open", name_, 0, r);
  present = true;
  room_kept_ = false;
  return st::kSuccess;
}

void WriteAheadLog::keep_room() {
  if (room_kept_) return;
  // The room of every later change, taken while the device has it. A full
  // device leaves the file as it is: each change then asks for its own room.
  std::uint64_t size = 0;
  if (file_.size(size) != os::IoResult::kOk) return;
  room_kept_ = size >= room() || file_.allocate(0, room()) == os::IoResult::kOk;
}

FileStatus WriteAheadLog::read_salt(std::uint32_t& salt, bool& valid, bool* appendable) {
  std::uint32_t version = 0;
  FileStatus s = read_header(salt, valid, version);
  if (appendable != nullptr) *appendable = valid && version == kVersion;
  return s;
}

FileStatus WriteAheadLog::read_header(std::uint32_t& salt, bool& valid, std::uint32_t& version) {
  valid = false;
  salt = 0;
  version = 0;
  std::uint8_t h[kHeaderBytes];
  const os::IoResult r = file_.read_at(0, h, sizeof h);
  if (r == os::IoResult::kShort) return st::kSuccess;
  if (r != os::IoResult::kOk) return io_failed("read", name_, 0, r);
  version = header_version(h);
  if (version == 0) return st::kSuccess;
  salt = get_be32(h, kSaltAt);
  valid = true;
  return st::kSuccess;
}

std::uint32_t WriteAheadLog::next_salt(std::uint32_t old_salt) {
  if (old_salt != 0) return old_salt + kSaltStep == 0 ? kSaltStep : old_salt + kSaltStep;
  // No salt known: one unlike any of an earlier use of the file, likely.
  const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return static_cast<std::uint32_t>(now ^ (now >> 32)) | 1u;
}

void WriteAheadLog::header_for(std::uint32_t salt, std::uint8_t* h) {
  std::memset(h, 0, kHeaderBytes);
  std::memcpy(h, kMagic, 4);
  put_be32(h, kVersionAt, kVersion);
  put_be32(h, kSaltAt, salt);
  put_be32(h, kLengthAt, kHeaderBytes);
  put_be32(h, kHeaderCrcAt, crc32c(h, kHeaderCrcAt));
}

void WriteAheadLog::build(std::uint32_t salt, std::uint64_t at, const std::vector<Write>& writes,
                          const std::uint8_t* node0, std::size_t node0_length, Frames& out) {
  const std::size_t frames = writes.size() + 1;
  // Every head has its place before the first piece points at one.
  out.heads.assign(frames * kFrameHead, 0);
  out.pieces.clear();
  out.pieces.reserve(frames * 2);
  out.bytes = 0;
  std::uint32_t chain = chain_start(kVersion, salt, at);
  std::uint32_t number = 0;
  auto add = [&](std::uint8_t kind, const Write& w) {
    std::uint8_t* h = out.heads.data() + number * kFrameHead;
    h[kKindAt] = kind;
    h[kFileAt] = w.file;
    put_be32(h, kBytesAt, static_cast<std::uint32_t>(w.length));
    put_be64(h, kOffsetAt, w.offset);
    put_be32(h, kFrameSaltAt, salt);
    put_be32(h, kNumberAt, number++);
    chain = frame_crc(chain, h, w);
    put_be32(h, kFrameCrcAt, chain);
    out.pieces.push_back({h, kFrameHead});
    if (w.length > 0) out.pieces.push_back({w.data, w.length});
    out.bytes += kFrameHead + w.length;
  };
  for (const Write& w : writes) add(kWriteFrame, w);
  add(kCommitFrame, Write{0, 0, node0, node0_length});
}

void WriteAheadLog::flatten(const Frames& frames, std::vector<std::uint8_t>& out) {
  out.clear();
  out.reserve(frames.bytes);
  for (const os::File::Piece& p : frames.pieces) {
    const auto* d = static_cast<const std::uint8_t*>(p.data);
    out.insert(out.end(), d, d + p.length);
  }
}

void WriteAheadLog::build(std::uint32_t salt, std::uint64_t at, const std::vector<Write>& writes,
                          const std::uint8_t* node0, std::size_t node0_length, std::vector<std::uint8_t>& out) {
  Frames frames;
  build(salt, at, writes, node0, node0_length, frames);
  flatten(frames, out);
}

FileStatus WriteAheadLog::make_room_for(std::uint64_t at, std::size_t bytes) {
  // Within the room allocated no size is asked (a call per change saved).
  std::uint64_t size = room();
  const bool within = room_kept_ && at + bytes <= size;
  if (!within && file_.size(size) == os::IoResult::kOk && at + bytes > size) {
    if (file_.allocate(at, bytes) == os::IoResult::kNoSpace)
      return failed(name_ + ": no room on the device for a change of " + std::to_string(bytes) + " bytes",
                    st::kIoError);
  }
  return st::kSuccess;
}

FileStatus WriteAheadLog::append(std::uint64_t at, const std::vector<std::uint8_t>& frames) {
  if (FileStatus s = make_room_for(at, frames.size()); !s.ok()) return s;
  if (const os::IoResult r = file_.write_at(at, frames.data(), frames.size()); r != os::IoResult::kOk)
    return io_failed("write", name_, at, r);
  return st::kSuccess;
}

FileStatus WriteAheadLog::append(std::uint64_t at, const Frames& frames) {
  if (FileStatus s = make_room_for(at, frames.bytes); !s.ok()) return s;
  const std::size_t count = frames.pieces.size();
  std::uint64_t pos = at;
  for (std::size_t first = 0; first < count;) {
    const std::size_t n = std::min(os::File::kMostPieces, count - first);
    std::size_t length = 0;
    for (std::size_t i = first; i < first + n; ++i) length += frames.pieces[i].length;
    if (const os::IoResult r = file_.write_at(pos, frames.pieces.data() + first, n); r != os::IoResult::kOk)
      return io_failed("write", name_, pos, r);
    pos += length;
    first += n;
  }
  return st::kSuccess;
}

bool WriteAheadLog::begins_with_frame_of(std::uint32_t salt) const {
  std::uint8_t h[kFrameHead];
  return file_.read_at(kHeaderBytes, h, sizeof h) == os::IoResult::kOk && get_be32(h, kFrameSaltAt) == salt &&
         get_be32(h, kNumberAt) == 0;
}

FileStatus WriteAheadLog::read_all(Contents& out) {
  out = Contents{};
  std::uint32_t version = 0;
  if (FileStatus s = read_header(out.salt, out.header_valid, version); !s.ok() || !out.header_valid) return s;
  out.version = version;
  std::uint64_t size = 0;
  if (file_.size(size) != os::IoResult::kOk) return io_failed("size", name_);
  const std::uint32_t salt = out.salt;
  auto place = [&](std::uint64_t at) { return name_ + " at offset " + std::to_string(at) + ": "; };
  std::uint64_t at = kHeaderBytes;
  while (at + kFrameHead <= size) {
    Transaction t;
    t.from = at;
    std::uint32_t chain = chain_start(version, salt, at);
    std::uint64_t pos = at;
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // head offsets in t.bytes, lengths
    bool committed = false;
    for (std::uint32_t number = 0;; ++number) {
      std::uint8_t h[kFrameHead];
      if (pos + kFrameHead > size) {
        if (number > 0) out.damage = place(pos) + "the log ends inside a change, before its commit frame";
        break;
      }
      if (const os::IoResult r = file_.read_at(pos, h, sizeof h); r != os::IoResult::kOk)
        return io_failed("read", name_, pos, r);
      const bool ours = get_be32(h, kFrameSaltAt) == salt;
      const std::size_t length = get_be32(h, kBytesAt);
      const bool shaped = (h[kKindAt] == kWriteFrame || h[kKindAt] == kCommitFrame) && h[kFileAt] <= kLastFile &&
                          get_be32(h, kNumberAt) == number && length <= kLongestWrite &&
                          length <= size - pos - kFrameHead;
      if (!ours) {
        // Bytes of an earlier use of the file (or never written): the log
        // ends here. A salt that no earlier use had is damage.
        if (number > 0) {
          out.damage = place(pos) + "a change ends without its commit frame";
        } else if (shaped && !of_an_earlier_use(get_be32(h, kFrameSaltAt), salt)) {
          out.damage = place(pos) + "a frame's salt is neither the log's nor that of an earlier use of it";
        }
        break;
      }
      if (!shaped) {
        out.damage = place(pos) + "a frame's head is malformed";
        break;
      }
      const std::size_t in_bytes = t.bytes.size();
      t.bytes.resize(in_bytes + kFrameHead + length);
      std::memcpy(t.bytes.data() + in_bytes, h, kFrameHead);
      if (length > 0) {
        if (const os::IoResult r = file_.read_at(pos + kFrameHead, t.bytes.data() + in_bytes + kFrameHead, length);
            r != os::IoResult::kOk)
          return io_failed("read", name_, pos + kFrameHead, r);
      }
      const std::uint32_t crc = frame_crc(version, chain, h, t.bytes.data() + in_bytes + kFrameHead, length);
      if (crc != get_be32(h, kFrameCrcAt)) {
        out.damage = place(pos) + "a frame's check value does not match";
        break;
      }
      chain = crc;
      spans.emplace_back(in_bytes, static_cast<std::size_t>(length));
      pos += kFrameHead + length;
      if (h[kKindAt] == kCommitFrame) {
        committed = true;
        break;
      }
    }
    if (!committed) break;
    t.to = pos;
    for (const auto& [head, length] : spans) {
      const std::uint8_t* h = t.bytes.data() + head;
      t.writes.push_back({h[kFileAt], get_be64(h, kOffsetAt), h + kFrameHead, length});
    }
    out.transactions.push_back(std::move(t));
    at = pos;
  }
  return st::kSuccess;
}

}  // namespace kestrilo::indexed
