// The reads of records: keyed read, start, read next and read previous.
#include "platform/indexed/file/indexed_file.h"

#include <cstring>

#include "platform/fcd/bytes.h"
#include "platform/indexed/core/btree.h"
#include "platform/indexed/core/pager.h"
#include "platform/indexed/file/indexed_file_frame.h"
#include "platform/indexed/file/indexed_file_keys.h"
#include "platform/indexed/file/open_pool.h"
#include "platform/indexed/format/fault.h"
#include "platform/indexed/format/format.h"
#include "platform/indexed/format/layout.h"

namespace kestrilo::indexed {

using namespace bytes;
namespace f = format;
namespace st = platform::st;
using Bytes = std::vector<std::uint8_t>;

FileStatus IndexedFile::read(std::size_t key, std::span<std::uint8_t> record) {
  if (!pair_) return open_ended();
  const Geometry& g = pair_->g;
  if (key >= g.key_count()) return st::kNotFound;
  if (record.size() != g.record_length) return st::kRecordLength;
  KeyBytes sought(g.keys[key].length);
  extract_key(g, key, record.data(), sought.data());
  FileStatus result = reading([&]() -> FileStatus {
    bool found = false;
    std::uint64_t slot = 0;
    FileStatus s = Tree(*pair_->pager, key).lookup(sought.data(), found, slot);
    if (!s.ok()) return s;
    if (!found) return st::kNotFound;
    s = pair_->pager->read_record(slot, record.data());
    if (!s.ok()) return s;
    KeyBytes got(sought.size());
    extract_key(g, key, record.data(), got.data());
    return got == sought ? st::kSuccess : key_differs(g, key, slot);
  });
  cursor_valid_ = false;
  if (result.ok()) {
    key_ref_ = key;
    position_ = Position::kAt;
    sought.copy_to(position_key_);
  }
  return result;
}

FileStatus IndexedFile::start(std::size_t key, StartMode mode, std::span<const std::uint8_t> record,
                              std::size_t leading) {
  if (!pair_) return open_ended();
  const Geometry& g = pair_->g;
  if (key >= g.key_count()) return st::kNotFound;
  if (record.size() != g.record_length) return st::kRecordLength;
  const std::size_t klen = g.keys[key].length;
  if (leading == 0 || leading > klen) leading = klen;
  // Leading bytes compared, the rest as low as a key can be: the first key
  // not less than it is the first whose leading bytes are not less, and the
  // last key less than it the last whose leading bytes are less.
  KeyBytes sought(klen);
  extract_key(g, key, record.data(), sought.data());
  std::fill(sought.data() + leading, sought.data() + klen, 0);
  KeyBytes found_key(klen);
  bool found = false;
  FileStatus result = reading([&]() -> FileStatus {
    std::uint64_t slot = 0;
    return Tree(*pair_->pager, key).start(sought.data(), mode == StartMode::kNotLess ? Seek::kAtOrAfter : Seek::kBefore,
                                    found, found_key.data(), slot);
  });
  cursor_valid_ = false;
  // An unsuccessful start leaves no position at all: a read next or
  // previous after it fails, rather than answer from wherever the file
  // stood before.
  if (!result.ok()) {
    position_ = Position::kNone;
    return result;
  }
  key_ref_ = key;
  if (!found) {
    position_ = Position::kNone;
    return st::kNotFound;
  }
  position_ = Position::kFound;
  found_key.copy_to(position_key_);
  return st::kSuccess;
}

FileStatus IndexedFile::read_next(std::span<std::uint8_t> record, std::size_t leading) {
  return read_sequential(true, record, leading);
}
FileStatus IndexedFile::read_previous(std::span<std::uint8_t> record, std::size_t leading) {
  return read_sequential(false, record, leading);
}

FileStatus IndexedFile::read_sequential(bool forward, std::span<std::uint8_t> record, std::size_t leading) {
  if (!pair_) return open_ended();
  const Geometry& g = pair_->g;
  if (record.size() != g.record_length) return st::kRecordLength;
  if (position_ == Position::kNone) return st::kNoValidNext;
  if (position_ == Position::kStartOfFile && !forward) return st::kAtEnd;
  const std::size_t klen = g.keys[key_ref_].length;
  KeyBytes from(klen);
  std::fill(from.data(), from.data() + klen, 0);
  if (position_ != Position::kStartOfFile)
    std::memcpy(from.data(), position_key_.data(), std::min(klen, position_key_.size()));
  Seek how = Seek::kAtOrAfter;
  if (position_ == Position::kAt) how = forward ? Seek::kAfter : Seek::kBefore;
  if (position_ == Position::kFound) how = forward ? Seek::kAtOrAfter : Seek::kAtOrBefore;
  KeyBytes found_key(klen);
  bool found = false;
  bool record_damaged = false;
  // A short read takes at least the bytes that hold every key, so that the
  // record is checked against its index entry as a whole read checks it.
  const bool short_read = leading != 0 && leading < g.record_length;
  if (short_read) leading = std::max(leading, g.key_extent);
  if (!cursor_) cursor_ = std::make_unique<TreeCursor>();
  // From the last read's place while nothing can have moved the tree since.
  const bool may_step = in_request_ && cursor_valid_ && cursor_request_ == requests_ &&
                        cursor_changes_ == changes_ && cursor_key_ == key_ref_ && position_ == Position::kAt;
  cursor_valid_ = false;
  FileStatus result = reading([&]() -> FileStatus {
    std::uint64_t slot = 0;
    record_damaged = false;
    Tree tree(*pair_->pager, key_ref_);
    bool lost = true;
    FileStatus s = st::kSuccess;
    if (may_step && in_request_) s = tree.step(*cursor_, from.data(), forward, lost, found, found_key.data(), slot);
    if (s.ok() && lost) s = tree.seek(from.data(), how, found, found_key.data(), slot, *cursor_);
    if (!s.ok() || !found) return s;
    s = short_read ? pair_->pager->read_record_start(slot, record.data(), leading)
                   : pair_->pager->read_record(slot, record.data());
    if (s.ok()) {
      KeyBytes got(klen);
      extract_key(g, key_ref_, record.data(), got.data());
      if (!(got == found_key)) s = key_differs(g, key_ref_, slot);
    }
    record_damaged = s == st::kCorruptIndex;
    return s;
  });
  if ((result.ok() || record_damaged) && found && in_request_) {
    cursor_valid_ = true;
    cursor_request_ = requests_;
    cursor_changes_ = changes_;
    cursor_key_ = key_ref_;
  }
  if (record_damaged) {
    // The index led to a record that cannot be read as it stands. The
    // record area holds none of its bytes, only the key that the index
    // gives it, so that the caller can name it or delete it by that key
    // (a delete needs only the key); the next read goes on beyond it.
    std::fill(record.begin(), record.end(), 0);
    place_key(g, key_ref_, found_key.data(), record.data());
    position_ = Position::kAt;
    found_key.copy_to(position_key_);
    return result;
  }
  if (!result.ok()) return result;
  if (!found) return st::kAtEnd;
  position_ = Position::kAt;
  found_key.copy_to(position_key_);
  return st::kSuccess;
}

}  // namespace kestrilo::indexed
