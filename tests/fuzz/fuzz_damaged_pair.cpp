// Damaged pairs: a small sound pair of the state file's shape (three tree
// levels on key 0, free slots, a free-slot list) made through the engine,
// then the input's changes at places the input picks in node 0, the
// key-description node, the tree and list nodes, the data file's header
// and the slots, then every operation of the engine on the result.
//
// Sound: nothing crashes, hangs or reads out of bounds whatever the damage;
// a pair that opens answers every operation with a status, and a keyed read
// of a record it holds (where the data file was not changed) never "not
// found"; and a rebuild that reports success leaves a pair that verifies.
#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/indexed/file/indexed_file.h"
#include "platform/indexed/file/test_pair.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/fuzz_targets.h"

namespace kestrilo::fuzz {
namespace {

using indexed::IndexedFile;
using indexed::OpenMode;
using indexed::StartMode;
using Bytes = std::vector<std::uint8_t>;
namespace t = indexed::testing;

constexpr std::size_t kNode = 1024;             // node size of the state file's index
constexpr std::size_t kNode0Bytes = 241;        // what every rewrite of node 0 writes
constexpr std::size_t kDataHeader = 128;
constexpr std::size_t kSlot = 25128;            // header, record, padding
constexpr std::uint32_t kRecords = 40;          // enough for a root above its leaves
constexpr std::uint32_t kDeleted = 6;           // freed again: a free-slot list
constexpr std::uint32_t kRewritten = 7;         // rewritten with another update date

struct Pair {
  Bytes dat, idx;
  bool data_changed = false;  // the records' own bytes may be damaged too
};

// The sound pair every input starts from, made once.
const Pair& sound_pair() {
  static const Pair pair = [] {
    WorkDir dir("kestrilo-fuzz-pair-seed");
    const std::string path = (dir.root() / "SEED.DAT").string();
    std::unique_ptr<IndexedFile> f;
    require(IndexedFile::open(path, OpenMode::kUpdate, t::state_spec(), t::test_options(), f).ok(), "seed open");
    for (std::uint32_t n = 0; n < kRecords; ++n) require(f->write(t::make_record(n)).ok(), "seed write");
    for (std::uint32_t n = 0; n < kDeleted; ++n) require(f->erase(t::make_record(n * 5)).ok(), "seed delete");
    require(f->rewrite(t::make_record(kRewritten, 3)).ok(), "seed rewrite");
    require(f->close(true).ok(), "seed close");
    return Pair{t::read_bytes(path), t::read_bytes(indexed::index_path_for(path))};
  }();
  return pair;
}

void put_be(Bytes& file, std::size_t at, std::uint64_t v, int width) {
  for (int i = 0; i < width && at + i < file.size(); ++i)
    file[at + i] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
}

// One change: where (a part of one file), then what.
void damage(ByteReader& in, Pair& p) {
  const std::uint8_t where = in.byte();
  const std::uint8_t what = in.byte();
  Bytes* file = &p.idx;
  std::size_t at = 0;
  // Earlier changes may have cut either file short.
  const std::size_t nodes = std::max<std::size_t>(p.idx.size() / kNode, 3);
  const std::size_t slots = std::max<std::size_t>(p.dat.size() > kDataHeader ? (p.dat.size() - kDataHeader) / kSlot : 0, 1);
  switch (where % 6) {
    case 0: at = in.byte() % kNode0Bytes; break;                                          // node 0
    case 1: at = kNode + in.u16() % kNode; break;                                         // key description
    case 2: at = (2 + in.byte() % (nodes - 2)) * kNode + in.u16() % kNode; break;         // tree, lists
    case 3: at = (2 + in.byte() % (nodes - 2)) * kNode + kNode - 4 + in.byte() % 4; break;  // node trailer
    case 4:                                                                               // data header
      file = &p.dat;
      at = in.byte() % kDataHeader;
      break;
    default: {  // a slot: its header or its keys mostly
      file = &p.dat;
      const std::size_t slot = kDataHeader + (in.byte() % slots) * kSlot;
      at = slot + (where & 0x80 ? in.u16() % kSlot : in.byte() % 108);
      break;
    }
  }
  if (at >= file->size()) return;
  if (file == &p.dat) p.data_changed = true;
  switch (what % 8) {
    case 0: (*file)[at] = in.byte(); break;
    case 1: (*file)[at] ^= static_cast<std::uint8_t>(1u << (in.byte() % 8)); break;
    case 2: put_be(*file, at, in.u16(), 2); break;
    case 3: put_be(*file, at, in.u32(), 4); break;
    case 4: put_be(*file, at, (in.byte() % (nodes + 2)) * kNode, 4); break;  // another node's offset
    case 5: put_be(*file, at, kDataHeader + (in.byte() % (slots + 2)) * kSlot, 4); break;  // another slot's
    case 6: std::fill(file->begin() + static_cast<std::ptrdiff_t>(at),
                      file->begin() + static_cast<std::ptrdiff_t>(std::min(file->size(), at + 1 + in.byte())), 0);
            break;
    default: file->resize(at + (what & 0x80 ? 0 : 1)); break;  // cut short
  }
}

// Every operation once or a few times; each answers with a status.
void every_operation(IndexedFile& f, ByteReader& in, bool records_untouched) {
  Bytes area(t::kStateRecord);
  for (std::size_t key = 0; key < 4; ++key) {
    if (f.start(key, StartMode::kNotLess, Bytes(t::kStateRecord, 0), 0).ok())
      for (int i = 0; i < 50 && f.read_next(area).ok(); ++i) {
      }
    if (f.start(key, StartMode::kLess, Bytes(t::kStateRecord, 0xFF), 0).ok())
      for (int i = 0; i < 50 && f.read_previous(area).ok(); ++i) {
      }
    const std::uint32_t n = in.byte() % kRecords;
    area = t::make_record(n);
    // A record the pair holds, untouched, is found or reported as damage,
    // never absent (the one rewritten holds another update date, key 2).
    const bool stored =
        records_untouched && !(n % 5 == 0 && n / 5 < kDeleted) && !(n == kRewritten && key == 2);
    require(!(f.read(key, area) == platform::st::kNotFound && stored), "a stored record read as absent");
    f.start(key, StartMode::kNotLess, area, 1 + in.byte() % 70);
    f.read_next(area);
    f.read_previous(area);
  }
  f.write(t::make_record(kRecords + in.byte() % 8));
  f.rewrite(t::make_record(in.byte() % kRecords, 1 + in.byte() % 4));
  f.rewrite(t::make_record(in.byte() % kRecords, 5));
  f.erase(t::make_record(in.byte() % kRecords));
  f.verify();
}

WorkDir& work_dir() {
  static WorkDir dir("kestrilo-fuzz-pair");
  return dir;
}

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int damaged_pair_one_input(const std::uint8_t* data, std::size_t size) {
  Pair p = sound_pair();
  WorkDir& dir = work_dir();
  ByteReader in(data, size);
  const unsigned changes = 1 + in.byte() % 8;
  for (unsigned i = 0; i < changes; ++i) damage(in, p);
  const std::string path = (dir.root() / "DAMAGED.DAT").string();
  write_file(path, p.dat);
  write_file(indexed::index_path_for(path), p.idx);

  for (OpenMode mode : {OpenMode::kInput, OpenMode::kUpdate}) {
    std::unique_ptr<IndexedFile> f;
    if (!IndexedFile::open(path, mode, t::state_spec(), t::test_options(), f).ok()) continue;
    every_operation(*f, in, !p.data_changed);
    if (mode == OpenMode::kUpdate && f->rebuild().ok())
      require(f->verify().ok(), "a rebuild that reported success left a pair that does not verify");
    f->close(true);
  }
  return 0;
}

}  // namespace kestrilo::fuzz
