// The integrity check (recovery.h).
#include <cstring>
#include <string>

#include "platform/fcd/bytes.h"
#include "platform/indexed/format/crc32c.h"
#include "platform/indexed/format/fault.h"
#include "platform/indexed/format/format.h"
#include "platform/indexed/integrity/recovery.h"

namespace kestrilo::indexed {

using namespace bytes;
namespace f = format;

namespace {

// What reached an index node first during the walks. A node still at kNone when they are done
// belongs to no tree and no free list, and node_accounting() reports it. kFreeSlotList and
// kFreeNodeList are nodes that carry a list, kFreeNode is a node listed as free.
enum class Use : std::uint8_t { kNone, kTree, kFreeSlotList, kFreeNodeList, kFreeNode };

// One check of a pair, in two halves joined by shared tables. The walks over trees and free lists
// go through the index and note what they reach: nodes in use_, slots in refs_ and slots_seen_,
// leaf key bytes in keys_. The accounting passes then go over the nodes and slots in file order
// and compare them with those notes. Most faults are reported and the check goes on, so that one
// run shows as much as possible.
class Verifier {
 public:
  Verifier(const Pager& p, const os::File& idx, const os::File& dat, SlotSums& sums, VerifyReport& r)
      : g_(p.geometry()), pager_(p), idx_(idx), dat_(dat), sums_(sums), r_(r) {}

  // The order matters: header() sets the logical ends, the slot count and the size of use_, on
  // which the rest relies. The trees and both free lists must be walked before node_accounting()
  // and slot_accounting(), or intact nodes and slots would be reported as unreached. record_sums()
  // comes last because it uses the sums and flags that slot_accounting() leaves.
  void run() {
    if (!header()) return;
    descriptions();
    slots_seen_.assign(slot_count_, SlotSeen{});
    // -1 means that the key has not reached the slot; 0 cannot serve, as it is the offset of the
    // first leaf entry's key bytes in keys_.
    refs_.assign(g_.key_count(), std::vector<std::int64_t>(slot_count_, -1));
    keys_.assign(g_.key_count(), {});
    r_.tree_nodes.assign(g_.key_count(), 0);
    r_.tree_levels.assign(g_.key_count(), 0);
    for (std::size_t k = 0; k < g_.key_count(); ++k) tree(k);
    free_nodes();
    free_slots();
    node_accounting();
    sums_.drop();  // read afresh, as everything here
    sums_trusted_ = sums_.trusted(node0_.data());
    rebuilt_sums_.assign(slot_count_, 0);
    slot_accounting();
    record_sums();
  }

 private:
  struct SlotSeen {
    bool listed_free = false;
  };

  // Counts a fault in the structure of the pair. The count goes on past the 100 texts that
  // list_problem() keeps, so 250 faults give a count of 250 and 100 lines.
  void problem(const std::string& what) {
    ++r_.structure_problems;
    list_problem(what);
  }
  // Called directly, this lists a finding without counting it as structural, as slot_accounting()
  // does for a record that fails its checksum.
  void list_problem(const std::string& what) {
    if (r_.problems.size() < 100) r_.problems.push_back(what);
  }
  static std::string at(std::uint64_t off) { return std::to_string(off); }
  std::string node(std::uint64_t off) const { return node_place(off, g_.node_size); }
  std::string slot(std::uint64_t off) const { return slot_place(off, g_.slot_size); }
  // A read at `place` that did not return every byte: the file ended, or
  // the system failed it.
  void read_problem(const std::string& place, os::IoResult r) {
    if (r == os::IoResult::kShort) {
      problem(place + ": past the end of the file (truncated)");
      return;
    }
    const std::string what = place + ": read failed: " + os::last_error_text();
    // The first system error is kept, since later ones may be mere consequences of it. A short
    // read is not a system error and leaves this field alone.
    if (r_.system_error.empty()) r_.system_error = what;
    problem(what);
  }

  // Accepts whole nodes below the logical end. With nodes of 1024 bytes and an end of 8192, offset
  // 7168 is the last one accepted, while 7000 and 8192 are refused. The file itself may be shorter
  // than that end; the read then comes back short and is reported for this node.
  bool read_node(std::uint64_t off, std::vector<std::uint8_t>& out) {
    out.resize(g_.node_size);
    if (off % g_.node_size != 0 || off + g_.node_size > index_end_) {
      problem(node(off) + ": outside the index file's logical end");
      return false;
    }
    if (const os::IoResult r = idx_.read_at(off, out.data(), out.size()); r != os::IoResult::kOk) {
      read_problem(node(off), r);
      return false;
    }
    return true;
  }

  // Gives a node its one use. Because a second claim fails, this is also what ends a walk over
  // damaged pointers: a list node that names itself as the next, or a tree entry that points back
  // up, is refused when it is met again.
  bool claim(std::uint64_t off, Use use) {
    const auto i = static_cast<std::size_t>(off / g_.node_size);
    if (i >= use_.size()) {
      problem(node(off) + ": lies past the logical end");
      return false;
    }
    if (use_[i] != Use::kNone) {
      problem(node(off) + ": is reached twice");
      return false;
    }
    use_[i] = use;
    return true;
  }

  // Returns false where later steps would have nothing to stand on: sizes or node 0 unreadable,
  // node 0 inconsistent, or no usable data end. Other faults found here are reported and the check
  // continues.
  bool header() {
    std::uint64_t isize = 0, dsize = 0;
    if (idx_.size(isize) != os::IoResult::kOk || dat_.size(dsize) != os::IoResult::kOk) {
      r_.system_error = std::string("file sizes cannot be read: ") + os::last_error_text();
      problem(r_.system_error);
      return false;
    }
    node0_.resize(g_.node_size);
    if (const os::IoResult r = idx_.read_at(0, node0_.data(), node0_.size()); r != os::IoResult::kOk) {
      read_problem("node 0", r);
      return false;
    }
    // Must precede the reading of the logical ends below, which size the tables and bound the
    // reads.
    if (!index_header_consistent(node0_.data(), g_.node_size, g_.key_count())) {
      problem("node 0: holds values this handler never writes");
      return false;
    }
    for (std::size_t i = f::kHeaderBytes; i < g_.node_size; ++i)
      if (node0_[i] != 0) {
        problem("node 0: byte " + at(i) + " is not zero");
        break;
      }
    // Marks that another handler left, beside its value at offset 100, are none.
    pager_.settle_handler_marks(node0_.data());
    if (node0_[f::kJournalFlag] != 0) problem("node 0: the journal mark is set, a change is still in flight");
    index_end_ = get_be64(node0_.data(), f::kIndexEnd);
    data_end_ = get_be64(node0_.data(), f::kDataEnd);
    // Not a reason to stop: the nodes that are present can still be checked, and those past the
    // file's end are reported as they are read.
    if (index_end_ > isize) problem("index file: shorter than node 0's logical end " + at(index_end_) + " (truncated)");
    // Stops the check, because the number of slots is derived from this end and a wrong one would
    // misplace the whole slot accounting.
    if ((data_end_ - f::kDataHeaderSize) % g_.slot_size != 0 || data_end_ > dsize) {
      problem("node 0: the data file's logical end " + at(data_end_) + " is not a slot boundary within the file");
      return false;
    }
    std::uint8_t dh[f::kDataHeaderSize];
    // A bad data file header is reported without stopping, as the geometry in use comes from the
    // pager. Records are of fixed length here, so the header's smallest and largest record must
    // both equal it.
    if (const os::IoResult r = dat_.read_at(0, dh, sizeof dh); r != os::IoResult::kOk)
      read_problem("data file header", r);
    else if (!recognised_header(dh) || header_facts(dh).max_record != g_.record_length ||
             header_facts(dh).min_record != g_.record_length)
      problem("data file header: does not match node 0");
    // Example: with a 128-byte header, slots of 100 bytes and a logical end of 1128, there are
    // (1128 - 128) / 100 = 10 slots.
    slot_count_ = static_cast<std::size_t>((data_end_ - f::kDataHeaderSize) / g_.slot_size);
    use_.assign(static_cast<std::size_t>(index_end_ / g_.node_size), Use::kNone);
    return true;
  }

  // Compares node 1 with the geometry the pager already holds. The tree walks use that geometry
  // and not what is parsed here, so a fault in node 1 does not keep the trees from being checked.
  void descriptions() {
    std::vector<std::uint8_t> node1;
    if (!read_node(g_.node_size, node1)) return;
    std::vector<KeyDescription> keys;
    std::size_t used = 0;
    if (!parse_key_description_node(node1, keys, used)) {
      problem("node 1: the key descriptions are malformed");
      return;
    }
    // A value at offset 100 that is not this handler's is another handler's
    // seal, replaced at the next change: what it guards is checked here itself.
    if (keys.size() != g_.key_count()) problem("node 1: lists another number of keys");
    // Bounded by both counts, so that a node 1 listing more or fewer keys is still compared as far
    // as the two go together.
    for (std::size_t k = 0; k < keys.size() && k < g_.key_count(); ++k) {
      if (keys[k].root != g_.root_of(k)) problem("node 1: key " + at(k) + " has its root elsewhere");
      if (keys[k].components != g_.keys[k].components || keys[k].duplicates || keys[k].compression != 0 ||
          !keys[k].plain_components)
        problem("node 1: key " + at(k) + " is described otherwise");
    }
    for (std::size_t i = used; i < g_.node_size - f::kTrailerSize; ++i)
      if (node1[i] != 0) {
        problem("node 1: bytes past its use are not zero");
        break;
      }
  }

  // --- trees ---------------------------------------------------------------------

  void tree(std::size_t k) {
    const std::uint64_t root = g_.root_of(k);
    std::vector<std::uint8_t> n;
    if (!read_node(root, n)) return;
    const unsigned level = node_level(n.data(), g_.node_size);
    // Levels count from 0 at the leaves, so a root at level 11 heads a tree of 12 levels and
    // passes, and one at level 12 is refused. This also bounds the recursion of subtree(), which
    // goes down one level per call.
    if (level >= f::kMaxLevels) {
      problem(node(root) + " of key " + at(k) + ": root claims " + at(level + 1) + " levels, more than 12");
      return;
    }
    r_.tree_levels[k] = level + 1;
    // Set directly, without claim(): read_node() has shown that the root lies below the logical
    // end, so the index is in range.
    use_[static_cast<std::size_t>(root / g_.node_size)] = Use::kTree;
    subtree(k, root, n, static_cast<int>(level), nullptr, nullptr, true);
  }

  // Checks one node and descends from it. `low` is exclusive and `high` inclusive, and null means
  // no bound. If a parent holds 20 and then 40, the child under 40 may hold keys above 20 up to
  // and including 40. `level` is the level expected, not the one the node claims, so a node with a
  // wrong level is reported but cannot lengthen the descent.
  void subtree(std::size_t k, std::uint64_t off, const std::vector<std::uint8_t>& n, int level,
               const std::uint8_t* low, const std::uint8_t* high, bool is_root) {
    const auto& shape = g_.keys[k];
    const std::size_t size = g_.node_size;
    ++r_.tree_nodes[k];
    const std::string where = node(off) + " of key " + at(k);
    const std::size_t used = node_used(n.data());
    // Must hold before the entries are counted and read: a size out of range would lead past the
    // buffer, and one that is no whole number of entries gives no usable count. With 14-byte
    // entries, 28 bytes of them pass and 30 do not. Nothing below such a node is visited.
    if (used < f::kNodeEntries || used > size - f::kTrailerSize || (used - f::kNodeEntries) % shape.entry_size) {
      problem(where + ": bytes in use (" + at(used) + ") out of range");
      return;
    }
    if (node_key(n.data(), size) != k) problem(where + ": wrong key number");
    if (node_level(n.data(), size) != level) problem(where + ": wrong level");
    if (node_flag(n.data()) != node_level_flag(n.data(), size)) problem(where + ": flag bits differ (torn write)");
    if (n[size - 2] != f::kCr || n[size - 1] != f::kLf) problem(where + ": no trailer");
    for (std::size_t i = used; i < size - f::kTrailerSize; ++i)
      if (n[i] != 0) {
        problem(where + ": unused bytes not zero");
        break;
      }
    const std::size_t count = (used - f::kNodeEntries) / shape.entry_size;
    // The one node that may be empty is a root that is itself a leaf: the tree of a file without
    // records.
    if (count == 0 && (!is_root || level > 0)) problem(where + ": empty");
    const std::uint8_t* prev = low;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* e = n.data() + f::kNodeEntries + i * shape.entry_size;
      if (prev != nullptr && std::memcmp(prev, e, shape.length) >= 0)
        problem(where + ": entry " + at(i) + " out of order");
      if (high != nullptr && std::memcmp(e, high, shape.length) > 0)
        problem(where + ": entry " + at(i) + " above its parent's bound");
      const std::uint64_t ptr = get_be32(e, shape.length);
      if (level == 0) {
        leaf_entry(k, ptr, e, where);
      } else {
        std::vector<std::uint8_t> child;
        // The order of the tests counts: the pointer must lie past the fixed nodes, then be
        // claimed, then be read. On failure the branch is skipped, and the live slots it would
        // have reached turn up in slot_accounting() as not reached from this key.
        if (ptr < g_.first_free_node() || !claim(ptr, Use::kTree) || !read_node(ptr, child)) {
          problem(where + ": entry " + at(i) + " points to " + node(ptr) + ", no tree node of its own");
        } else {
          // The bound of the entry before is this child's lower bound.
          std::vector<std::uint8_t> lo_copy, hi_copy(e, e + shape.length);
          if (prev != nullptr) lo_copy.assign(prev, prev + shape.length);
          subtree(k, ptr, child, level - 1, prev != nullptr ? lo_copy.data() : nullptr, hi_copy.data(), false);
        }
      }
      // Moves on even after an entry out of order, so each is compared with its direct neighbour:
      // of 5, 9, 7, 8 just the 7 is reported.
      prev = e;
    }
  }

  // Notes that key k reaches a slot and keeps the entry's key bytes for the later comparison with
  // the record. When a slot is reached again, the first entry's note stays.
  void leaf_entry(std::size_t k, std::uint64_t slot_at, const std::uint8_t* key, const std::string& where) {
    if (slot_at < f::kDataHeaderSize || (slot_at - f::kDataHeaderSize) % g_.slot_size != 0 || slot_at >= data_end_) {
      problem(where + ": points to offset " + at(slot_at) + ", no slot below the data file's logical end");
      return;
    }
    const auto i = static_cast<std::size_t>((slot_at - f::kDataHeaderSize) / g_.slot_size);
    auto& ref = refs_[k][i];
    if (ref != -1) {
      problem(slot(slot_at) + ": reached twice by key " + at(k) + ", again from " + where);
      return;
    }
    // Taken before the bytes are appended, so it is where they begin. With a 10-byte key, the
    // third slot noted gets 20, and its key is bytes 20 to 29 of keys_[k].
    ref = static_cast<std::int64_t>(keys_[k].size());
    keys_[k].insert(keys_[k].end(), key, key + g_.keys[k].length);
  }

  // --- free lists ------------------------------------------------------------------

  template <class Each>
  void walk_list(std::uint64_t head, std::uint8_t mark, Use use, const char* name, Each&& each) {
    std::uint64_t off = head;
    while (off != 0) {
      if (off < g_.first_free_node() || !claim(off, use)) {
        problem(node(off) + " of the " + name + ": no list node of its own");
        return;
      }
      std::vector<std::uint8_t> n;
      if (!read_node(off, n)) return;
      const std::size_t size = g_.node_size;
      const std::size_t used = get_be16(n.data(), 0);
      if (n[size - 4] != f::kNotTree || n[size - 3] != mark || n[size - 2] != f::kCr || n[size - 1] != f::kLf ||
          used < f::kListEntries || used > size - f::kTrailerSize || (used - f::kListEntries) % f::kPointer) {
        problem(node(off) + " of the " + name + ": malformed trailer or bytes in use");
        return;
      }
      // The count of bytes in use includes the list node's own header, so three pointers make
      // kListEntries + 3 * kPointer.
      for (std::size_t at_ = f::kListEntries; at_ < used; at_ += f::kPointer) each(get_be32(n.data(), at_));
      off = get_be32(n.data(), f::kListNext);
    }
  }

  // Two claims are at work: walk_list() claims the nodes that carry the list, and the callback
  // claims the nodes listed. The trees have been walked by now, so a listed node that a tree also
  // uses fails its claim here.
  void free_nodes() {
    walk_list(get_be64(node0_.data(), f::kFreeNodeHead), f::kFreeNodeMark, Use::kFreeNodeList, "free-node list",
              [&](std::uint64_t node) {
                if (node < g_.first_free_node() || !claim(node, Use::kFreeNode))
                  problem("free-node list: lists " + this->node(node) + ", no node that can be free");
                else
                  ++r_.free_nodes;
              });
  }

  // Marks slots as listed without looking at the data file; whether a listed slot really has a
  // free slot's header is settled in slot_accounting().
  void free_slots() {
    walk_list(get_be64(node0_.data(), f::kFreeSlotHead), f::kFreeSlotMark, Use::kFreeSlotList, "free-slot list",
              [&](std::uint64_t slot) {
                if (slot < f::kDataHeaderSize || (slot - f::kDataHeaderSize) % g_.slot_size != 0 ||
                    slot >= data_end_) {
                  problem("free-slot list: lists offset " + at(slot) + ", no slot below the logical end");
                  return;
                }
                auto& seen = slots_seen_[static_cast<std::size_t>((slot - f::kDataHeaderSize) / g_.slot_size)];
                if (seen.listed_free) problem("free-slot list: " + this->slot(slot) + " listed twice");
                seen.listed_free = true;
                ++r_.free_slots;
              });
  }

  void node_accounting() {
    // Starts past node 0, node 1 and the roots, which have fixed places and need no owner.
    for (auto i = static_cast<std::size_t>(g_.first_free_node() / g_.node_size); i < use_.size(); ++i)
      if (use_[i] == Use::kNone) problem(node(i * g_.node_size) + ": is neither in use nor free");
  }

  // Sums current with the pair were checked record by record; others are
  // made again from the records, when every slot could be read.
  void record_sums() {
    // Current sums are made again only where the file was cut short, and
    // never over a record that does not match its sum.
    if (sums_trusted_ && (!sums_missing_ || sums_mismatched_)) {
      // Reached also when sums are missing but some record failed its own: making the sums again
      // would give the damaged bytes a matching sum and hide the damage.
      r_.record_sums = "checked";
      return;
    }
    // An unread slot still has 0 in rebuilt_sums_, which would be stored as if it were the sum of
    // its record.
    if (slots_unread_) {
      r_.record_sums = "unchecked: not every slot could be read to make them again";
      return;
    }
    r_.record_sums = sums_.rebuild(node0_.data(), rebuilt_sums_) ? "rebuilt" : "unchecked: the sums file cannot be written";
  }

  // Names the record by the key bytes of its entry in key 0's tree, not by those in the record,
  // whose bytes are the ones in doubt. The key stays empty when that tree does not reach the slot.
  void damaged_record(std::size_t slot_index, const std::string& problem) {
    VerifyReport::DamagedRecord d;
    d.problem = problem;
    if (const std::int64_t ref = refs_[0][slot_index]; ref >= 0) {
      const auto from = keys_[0].begin() + static_cast<std::ptrdiff_t>(ref);
      d.prime_key.assign(from, from + static_cast<std::ptrdiff_t>(g_.keys[0].length));
    }
    if (r_.damaged_records.size() < 100) r_.damaged_records.push_back(std::move(d));
  }

  // Reads each slot once and holds its header against what the walks noted: a live slot must be
  // reached from every key and not be listed, a free one listed and reached from none.
  void slot_accounting() {
    // The whole record, for its sum.
    std::vector<std::uint8_t> buf(g_.record_header + g_.record_length);
    std::vector<std::uint8_t> key;
    for (std::size_t i = 0; i < slot_count_; ++i) {
      const std::uint64_t off = f::kDataHeaderSize + i * g_.slot_size;
      const std::string where = slot(off);
      if (const os::IoResult r = dat_.read_at(off, buf.data(), buf.size()); r != os::IoResult::kOk) {
        read_problem(where, r);
        slots_unread_ = true;
        continue;
      }
      const RecordHeader header = read_record_header(buf.data(), g_.record_header);
      const bool listed = slots_seen_[i].listed_free;
      if (header == live_slot_header(g_)) {
        ++r_.live_records;
        if (listed) problem(where + ": is live and listed free");
        const std::uint8_t* record = buf.data() + g_.record_header;
        if (sums_trusted_ && !sums_.covers(off)) {
          // Not a fault of the record: the sums are current but do not extend to this slot. The
          // flag lets record_sums() make them again.
          sums_missing_ = true;
        } else if (sums_trusted_ && !sums_.check(node0_.data(), off, record).ok()) {
          // Listed but not counted as structural: the index may be intact, and rebuilding it would
          // not restore the record's bytes.
          list_problem(where + ": record bytes do not match their checksum");
          damaged_record(i, where + ": record bytes do not match their checksum");
          sums_mismatched_ = true;
        }
        // Computed even while the present sums are trusted, as a later slot may show that they
        // have to be made again.
        rebuilt_sums_[i] = crc32c(record, g_.record_length);
        for (std::size_t k = 0; k < g_.key_count(); ++k) {
          const std::int64_t ref = refs_[k][i];
          if (ref < 0) {
            problem(where + ": live, but not reached from key " + at(k));
            continue;
          }
          key.resize(g_.keys[k].length);
          extract_key(g_, k, record, key.data());
          // Finds an entry that points to a live slot but to the wrong record, which the checks on
          // order and offsets cannot see.
          if (std::memcmp(key.data(), keys_[k].data() + ref, key.size()) != 0)
            problem(where + ": key " + at(k) + "'s entry for it holds other key bytes than the record");
        }
      } else if (header == free_slot_header(g_)) {
        if (!listed) problem(where + ": free, but is not listed");
        for (std::size_t k = 0; k < g_.key_count(); ++k)
          if (refs_[k][i] >= 0) problem(where + ": key " + at(k) + " reaches free slot");
      } else {
        // Such a slot counts neither as live nor as free. rebuild_index() treats it as not live:
        // it gets a free slot's header and a place in the free-slot list.
        problem(where + ": header type " + at(header.type) + " length " + at(header.length) +
                " is neither a live nor a free slot's");
      }
    }
  }

  const Geometry& g_;
  const Pager& pager_;
  const os::File& idx_;
  const os::File& dat_;
  SlotSums& sums_;
  VerifyReport& r_;
  // Set once node 0 has been read, since sums count as current only with respect to it.
  bool sums_trusted_ = false;
  bool slots_unread_ = false;
  bool sums_missing_ = false;     // current sums, but none for some live slot
  bool sums_mismatched_ = false;
  std::vector<std::uint32_t> rebuilt_sums_;  // per slot, while the sums are made again
  std::vector<std::uint8_t> node0_;
  std::uint64_t index_end_ = 0;
  std::uint64_t data_end_ = 0;
  std::size_t slot_count_ = 0;
  // One element per node below the logical end, indexed by offset / node size.
  std::vector<Use> use_;
  std::vector<SlotSeen> slots_seen_;
  std::vector<std::vector<std::int64_t>> refs_;    // per key, per slot: offset into keys_ or -1
  std::vector<std::vector<std::uint8_t>> keys_;    // per key: the key bytes of its leaf entries
};

}  // namespace

// Reads the pair without writing to it, but record_sums() may write the sums file, which is why
// the pager is not const. The verifier keeps references to the arguments and to `report`, so it
// must not outlive this call.
VerifyReport verify_pair(Pager& p, const os::File& idx, const os::File& dat) {
  VerifyReport report;
  Verifier(p, idx, dat, p.sums(), report).run();
  return report;
}

}  // namespace kestrilo::indexed
