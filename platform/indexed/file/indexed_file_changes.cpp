// The changes of records: write, rewrite and delete.
#include "platform/indexed/file/indexed_file.h"

#include <array>
#include <cstring>

#include "platform/fcd/bytes.h"
#include "platform/indexed/core/btree.h"
#include "platform/indexed/core/free_lists.h"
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

FileStatus IndexedFile::write(std::span<const std::uint8_t> record) {
  if (!pair_) return open_ended();
  const Geometry& g = pair_->g;
  if (pair_->mode != OpenMode::kUpdate) return st::kWriteNotOpen;
  if (record.size() != g.record_length) return st::kRecordLength;
  return failing_the_request(changing([&]() -> FileStatus {
    const std::size_t nk = g.key_count();
    RecordKeys keys(g);
    // Each key's search leaves its way down for the insert that follows.
    std::array<Tree::Place, 4> near_places;
    std::vector<Tree::Place> far_places(nk > near_places.size() ? nk : 0);
    Tree::Place* places = nk > near_places.size() ? far_places.data() : near_places.data();
    for (std::size_t k = 0; k < nk; ++k) {
      keys.gather(g, k, record.data());
      bool found = false;
      std::uint64_t slot = 0;
      FileStatus s = Tree(*pair_->pager, k).find(keys.at(k), found, slot, places[k]);
      if (!s.ok()) return s;
      if (found) return st::kDuplicateKey;
    }
    std::uint64_t slot = 0;
    RecordHeader old_header;
    FileStatus s = allocate_slot(*pair_->pager, slot, old_header);
    if (!s.ok()) return s;
    s = pair_->pager->stage_record(slot, record.data(), old_header);
    if (!s.ok()) return s;
    for (std::size_t k = 0; k < nk; ++k) {
      s = Tree(*pair_->pager, k).insert(keys.at(k), slot, places[k]);
      if (!s.ok()) return s;
    }
    return st::kSuccess;
  }));
}

namespace {

// Finds the live slot of a prime key and the bytes stored in it: the key
// bytes, or with `whole` the whole record.
FileStatus locate_prime(Pager& p, const Geometry& g, const std::uint8_t* prime, bool whole, bool& found,
                        std::uint64_t& slot, Bytes& stored, Tree::Place& place) {
  FileStatus s = Tree(p, 0).find(prime, found, slot, place);
  if (s.ok() && !found) s = Tree(p, 0).vouch_absent(prime);  // a rewrite or delete answers "23"
  if (!s.ok() || !found) return s;
  if (whole) {
    // The record a read of this open has just read, when nothing changed since.
    if (!p.take_record(slot, stored)) {
      stored.resize(g.record_length);
      s = p.read_record(slot, stored.data());
      if (!s.ok()) return s;
    }
  } else {
    stored.resize(g.key_extent);
    RecordHeader header;
    s = p.read_slot_start(slot, header, stored.data(), stored.size());
    if (!s.ok()) return s;
    if (header != live_slot_header(g)) return p.not_live(slot, header);
  }
  KeyBytes key(g.keys[0].length);
  extract_key(g, 0, stored.data(), key.data());
  if (std::memcmp(key.data(), prime, key.size()) != 0) return key_differs(g, 0, slot);
  return st::kSuccess;
}
}  // namespace

FileStatus IndexedFile::rewrite(std::span<const std::uint8_t> record) {
  if (!pair_) return open_ended();
  const Geometry& g = pair_->g;
  if (pair_->mode != OpenMode::kUpdate) return st::kRewriteNotOpen;
  if (record.size() != g.record_length) return st::kRecordLength;
  return failing_the_request(changing([&]() -> FileStatus {
    const std::size_t nk = g.key_count();
    RecordKeys now(g), before(g);
    for (std::size_t k = 0; k < nk; ++k) now.gather(g, k, record.data());
    bool found = false;
    std::uint64_t slot = 0;
    Bytes stored;
    Tree::Place prime_place;
    FileStatus s = locate_prime(*pair_->pager, g, now.at(0), true, found, slot, stored, prime_place);
    if (!s.ok()) return s;
    if (!found) return st::kNotFound;
    for (std::size_t k = 1; k < nk; ++k) {
      before.gather(g, k, stored.data());
      if (before.same(k, now)) continue;
      bool taken = false;
      std::uint64_t other = 0;
      s = Tree(*pair_->pager, k).find(now.at(k), taken, other);
      if (!s.ok()) return s;
      if (taken) return st::kDuplicateKey;
    }
    // Records are of one length, so the new image fits the live slot: when
    // it differs in a few places it is written over the old one, which the
    // journal keeps for the undo, and every entry keeps pointing at the slot.
    // Otherwise it goes into another slot and the old one is freed.
    const std::uint64_t old_slot = slot;
    Pager& p = *pair_->pager;
    bool in_place = p.stage_overwrite(slot, record.data(), stored);
    if (!in_place) {
      RecordHeader old_header;
      const std::uint64_t data_end = p.header_field(f::kDataEnd);
      s = allocate_slot(p, slot, old_header);
      if (!s.ok()) return s;
      if (slot >= data_end && !p.room_for_slot(slot)) {
        // A full device: the image goes over the live record after all,
        // under the journal, whose space is kept for a whole record.
        p.set_header_field(f::kDataEnd, data_end);
        slot = old_slot;
        in_place = p.stage_overwrite(slot, record.data(), stored, true);
      } else {
        s = p.stage_record(slot, record.data(), old_header);
        if (!s.ok()) return s;
      }
    }
    for (std::size_t k = 0; k < nk; ++k) {
      Tree t(*pair_->pager, k);
      if (k == 0 || before.same(k, now)) {
        s = in_place ? st::kSuccess : t.repoint(now.at(k), old_slot, slot);
      } else {
        s = t.erase(before.at(k), old_slot);
        if (s.ok()) s = t.insert(now.at(k), slot);
      }
      if (!s.ok()) return s;
    }
    return in_place ? st::kSuccess : release_slot(*pair_->pager, old_slot);
  }));
}

namespace {
// Whether the live record in `slot` fails its sum: its own bytes were
// damaged where they lie, so its key bytes there cannot be trusted.
bool fails_its_sum(Pager& p, const Geometry& g, std::uint64_t slot) {
  Bytes whole(g.record_length);
  RecordHeader header;
  // Only a live slot: read_record() reports a slot of another type as damage too.
  if (!p.read_slot_start(slot, header, whole.data(), 1).ok() || header != live_slot_header(g)) return false;
  return p.read_record(slot, whole.data()) == st::kCorruptIndex;
}

// Deletes key k's entry for `slot`: found by `key`, the key as the record
// holds it; for a record whose bytes fail their sum, whose key bytes may be
// the damaged ones, by walking the key's entries to the one that points at
// the slot (the index alone knows its key then).
FileStatus erase_entry(Pager& p, const Geometry& g, std::size_t k, const std::uint8_t* key, std::uint64_t slot) {
  const FileStatus s = Tree(p, k).erase(key, slot);
  if (s != st::kCorruptIndex || !fails_its_sum(p, g, slot)) return s;
  const std::size_t length = g.keys[k].length;
  Bytes from(length, 0), at(length, 0);
  for (Seek how = Seek::kAtOrAfter;; how = Seek::kAfter) {
    bool found = false;
    std::uint64_t pointed = 0;
    if (FileStatus walk = Tree(p, k).seek(from.data(), how, found, at.data(), pointed); !walk.ok()) return walk;
    if (!found) return s;
    if (pointed == slot) return Tree(p, k).erase(at.data(), slot);
    from = at;
  }
}
}  // namespace

FileStatus IndexedFile::erase(std::span<const std::uint8_t> record) {
  if (!pair_) return open_ended();
  const Geometry& g = pair_->g;
  if (pair_->mode != OpenMode::kUpdate) return st::kRewriteNotOpen;
  if (record.size() != g.record_length) return st::kRecordLength;
  KeyBytes ref_key(g.keys[key_ref_].length);
  FileStatus result = changing([&]() -> FileStatus {
    KeyBytes prime(g.keys[0].length);
    extract_key(g, 0, record.data(), prime.data());
    bool found = false;
    std::uint64_t slot = 0;
    Bytes stored;
    Tree::Place prime_place;
    FileStatus s = locate_prime(*pair_->pager, g, prime.data(), false, found, slot, stored, prime_place);
    // A record whose stored prime key differs from its entry's goes by the
    // entry's key when its own bytes fail their sum: they are the damage.
    if (s == st::kCorruptIndex && found && stored.size() == g.key_extent &&
        fails_its_sum(*pair_->pager, g, slot)) {
      s = Tree(*pair_->pager, 0).find(prime.data(), found, slot, prime_place);
    }
    if (!s.ok()) return s;
    if (!found) return st::kNotFound;
    RecordKeys keys(g);
    for (std::size_t k = 0; k < g.key_count(); ++k) {
      keys.gather(g, k, stored.data());
      if (k == 0) std::memcpy(keys.at(0), prime.data(), prime.size());
      if (k == key_ref_) std::memcpy(ref_key.data(), keys.at(k), ref_key.size());
      // The prime key's search above found the way down to its entry.
      s = k == 0 ? Tree(*pair_->pager, k).erase(keys.at(k), slot, prime_place)
                 : erase_entry(*pair_->pager, g, k, keys.at(k), slot);
      if (!s.ok()) return s;
    }
    return release_slot(*pair_->pager, slot);
  });
  if (result.ok()) {
    // Read next / previous go on with the deleted record's neighbours.
    position_ = Position::kAt;
    ref_key.copy_to(position_key_);
  }
  return result;
}

}  // namespace kestrilo::indexed
