// The redo log read back after a loss of power: every change it holds whole
// is written again over the pair, and a log damaged part way (a frame whose
// check value does not match, a commit frame torn, a frame of another salt)
// ends where the damage lies: nothing from there on is written, and the
// open tells the place.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fcd/bytes.h"
#include "platform/indexed/format/crc32.h"
#include "platform/indexed/format/crc32c.h"
#include "platform/indexed/format/fault.h"
#include "platform/indexed/format/format.h"
#include "platform/indexed/file/indexed_file.h"
#include "platform/indexed/file/test_pair.h"
#include "platform/indexed/sharing/write_ahead_log.h"

namespace kestrilo::indexed {
namespace {

namespace st = platform::st;
using namespace testing;
using Bytes = std::vector<std::uint8_t>;

TEST(WriteAheadLog, TheFileLiesBesideThePairUnderADotAndTheSameExtensionCase) {
  EXPECT_EQ(log_path_for("/data/KESTRILO.DAT"), "/data/.KESTRILO.WAL");
  EXPECT_EQ(log_path_for("/data/kestrilo.dat"), "/data/.kestrilo.wal");
}

// The changes of the log as it reads back.
std::vector<WriteAheadLog::Transaction> changes_in(const std::string& log_path, const os::File& index) {
  WriteAheadLog log;
  log.set_path(log_path);
  bool present = false;
  WriteAheadLog::Contents contents;
  if (!log.open(index, false, present).ok() || !present || !log.read_all(contents).ok()) return {};
  return std::move(contents.transactions);
}

TEST(WriteAheadLog, ADamagedLogIsWrittenAgainOnlyUpToItsDamageWhichTheOpenTells) {
  enum class Damage { kNone, kCheckValueMidLog, kTornCommitFrame, kOtherSalt };
  struct Case {
    const char* what;
    Damage damage;
    int changes_kept;  // of the three
  };
  const Case cases[] = {
      {"a whole log", Damage::kNone, 3},
      {"a byte of the second change's record changed", Damage::kCheckValueMidLog, 1},
      {"the third change's commit frame torn", Damage::kTornCommitFrame, 2},
      {"the second change's first frame of another salt", Damage::kOtherSalt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.file("LOGD.DAT");
    const std::string idx = index_path_for(path);
    OpenOptions options = test_options();
    options.durable = true;
    std::unique_ptr<IndexedFile> f;
    ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), options, f), st::kSuccess);
    for (std::uint32_t n = 0; n < 10; ++n) ASSERT_EQ(f->write(make_record(n)), st::kSuccess);
    ASSERT_EQ(f->close(), st::kSuccess);
    // The pair as a loss of power after three durable changes may leave it:
    // none of their writes in place on disk, the log as they left it.
    const Bytes dat_then = read_bytes(path), idx_then = read_bytes(idx);
    ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), options, f), st::kSuccess);
    for (std::uint32_t n = 1; n <= 3; ++n) ASSERT_EQ(f->rewrite(make_record(n, 1)), st::kSuccess);
    const Bytes log_then = read_bytes(log_path_for(path));
    ASSERT_EQ(f->close(), st::kSuccess);
    std::filesystem::resize_file(path, dat_then.size());
    write_bytes(path, 0, dat_then);
    write_bytes(idx, 0, idx_then);
    write_bytes(log_path_for(path), 0, log_then);

    os::File index;
    ASSERT_EQ(os::File::open(idx.c_str(), os::OpenMode::kReadOnly, index), os::IoResult::kOk);
    const auto changes = changes_in(log_path_for(path), index);
    ASSERT_EQ(changes.size(), 3u);
    std::uint64_t damaged_at = 0;
    const Bytes log = read_bytes(log_path_for(path));
    switch (c.damage) {
      case Damage::kNone: break;
      case Damage::kCheckValueMidLog: {
        // A byte well inside the second change: in its record's frame.
        const std::uint64_t at = changes[1].from + (changes[1].to - changes[1].from) / 2;
        damaged_at = at;
        write_bytes(log_path_for(path), at, {static_cast<std::uint8_t>(log[static_cast<std::size_t>(at)] ^ 0x20)});
        break;
      }
      case Damage::kTornCommitFrame: {
        // The last bytes of the commit frame (node 0) never reached the disk.
        damaged_at = changes[2].to - WriteAheadLog::kFrameHead - format::kHeaderBytes;
        write_bytes(log_path_for(path), changes[2].to - 100, Bytes(100, 0));
        break;
      }
      case Damage::kOtherSalt: {
        damaged_at = changes[1].from;
        Bytes salt(log.begin() + static_cast<std::ptrdiff_t>(changes[1].from + 16),
                   log.begin() + static_cast<std::ptrdiff_t>(changes[1].from + 20));
        salt[3] ^= 1;
        write_bytes(log_path_for(path), changes[1].from + 16, salt);
        break;
      }
    }

    clear_fault();
    ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), options, f), st::kSuccess) << last_fault();
    const std::string told(last_fault());
    if (c.damage == Damage::kNone) {
      EXPECT_EQ(told, "");
    } else {
      // The change that ends the log: it, or the frame of it, that is damaged.
      EXPECT_NE(told.find(".LOGD.WAL at offset "), std::string::npos) << told;
      const std::uint64_t told_at = std::stoull(told.substr(told.find("offset ") + 7));
      const std::size_t change = c.changes_kept;
      EXPECT_GE(told_at, changes[change].from) << told;
      EXPECT_LE(told_at, std::max(damaged_at, changes[change].from)) << told;
      EXPECT_NE(told.find("the log ends there"), std::string::npos) << told;
    }
    for (std::uint32_t n = 0; n < 10; ++n) {
      Bytes r = make_record(n);
      ASSERT_EQ(f->read(0, r), st::kSuccess) << n;
      const bool rewritten = n >= 1 && n <= static_cast<std::uint32_t>(c.changes_kept);
      EXPECT_EQ(r, make_record(n, rewritten ? 1 : 0)) << n;
    }
    const VerifyReport report = f->verify();
    EXPECT_TRUE(report.ok()) << (report.ok() ? "" : report.problems.front());
    ASSERT_EQ(f->close(), st::kSuccess);
  }
}

// A change's frames go out as pieces (each head, then the staged bytes where
// they lie), in more than one call of the host when there are more pieces
// than one call takes: the file then holds exactly the frames built back to
// back, and they read back as the one change with every write's bytes.
TEST(WriteAheadLog, GatheredFramesLandAsTheFramesBuiltBackToBackAndReadBackWhole) {
  TempDir dir;
  os::File index;
  ASSERT_EQ(os::File::open(dir.file("GATH.IDX").c_str(), os::OpenMode::kReadWriteCreate, index), os::IoResult::kOk);
  WriteAheadLog log;
  log.set_path(log_path_for(dir.file("GATH.DAT")));
  bool present = false;
  ASSERT_TRUE(log.open(index, true, present).ok());
  ASSERT_TRUE(present);
  const std::uint32_t salt = WriteAheadLog::next_salt(0);
  std::uint8_t header[WriteAheadLog::kHeaderBytes];
  WriteAheadLog::header_for(salt, header);
  ASSERT_EQ(log.file().write_at(0, header, sizeof header), os::IoResult::kOk);

  // Enough writes for two calls, some of no bytes (a head alone).
  const std::size_t kWrites = os::File::kMostPieces / 2 + 9;
  std::vector<Bytes> images(kWrites);
  std::vector<WriteAheadLog::Write> writes;
  for (std::size_t i = 0; i < kWrites; ++i) {
    images[i].resize(i % 7 == 3 ? 0 : 100 + 37 * i);
    for (std::size_t b = 0; b < images[i].size(); ++b) images[i][b] = static_cast<std::uint8_t>(i * 31 + b);
    writes.push_back({static_cast<std::uint8_t>(i % 3), 4096 * i, images[i].data(), images[i].size()});
  }
  Bytes node0(format::kHeaderBytes, 0x5A);
  WriteAheadLog::Frames frames;
  WriteAheadLog::build(salt, WriteAheadLog::kHeaderBytes, writes, node0.data(), node0.size(), frames);
  ASSERT_GT(frames.pieces.size(), os::File::kMostPieces);
  ASSERT_TRUE(log.append(WriteAheadLog::kHeaderBytes, frames).ok());

  Bytes flat;
  WriteAheadLog::build(salt, WriteAheadLog::kHeaderBytes, writes, node0.data(), node0.size(), flat);
  ASSERT_EQ(flat.size(), frames.bytes);
  Bytes on_disk(flat.size());
  ASSERT_EQ(log.file().read_at(WriteAheadLog::kHeaderBytes, on_disk.data(), on_disk.size()), os::IoResult::kOk);
  EXPECT_EQ(on_disk, flat);

  WriteAheadLog::Contents contents;
  ASSERT_TRUE(log.read_all(contents).ok());
  EXPECT_EQ(contents.damage, "");
  ASSERT_EQ(contents.transactions.size(), 1u);
  const auto& got = contents.transactions[0].writes;
  ASSERT_EQ(got.size(), kWrites + 1);
  for (std::size_t i = 0; i < kWrites; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].file, writes[i].file);
    EXPECT_EQ(got[i].offset, writes[i].offset);
    EXPECT_EQ(Bytes(got[i].data, got[i].data + got[i].length), images[i]);
  }
  EXPECT_EQ(Bytes(got[kWrites].data, got[kWrites].data + got[kWrites].length), node0);
}

// A frame that holds bytes whose CRC-32C the change knows already (a whole
// record, summed for the record sums) is chained on that value: the frames
// are those built over the bytes themselves, and a value that is not the
// bytes' own makes a frame that reads back as damage.
TEST(WriteAheadLog, AFrameChainedOnItsBytesKnownSumIsTheFrameBuiltOverTheBytes) {
  TempDir dir;
  os::File index;
  ASSERT_EQ(os::File::open(dir.file("SUMD.IDX").c_str(), os::OpenMode::kReadWriteCreate, index), os::IoResult::kOk);
  WriteAheadLog log;
  log.set_path(log_path_for(dir.file("SUMD.DAT")));
  bool present = false;
  ASSERT_TRUE(log.open(index, true, present).ok());
  const std::uint32_t salt = WriteAheadLog::next_salt(0);
  std::uint8_t header[WriteAheadLog::kHeaderBytes];
  WriteAheadLog::header_for(salt, header);
  ASSERT_EQ(log.file().write_at(0, header, sizeof header), os::IoResult::kOk);

  Bytes record(25123), node(1024, 0x11), node0(format::kHeaderBytes, 0x5A);
  for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const std::uint32_t sum = crc32c(record.data(), record.size());
  auto writes_with = [&](bool summed, std::uint32_t value) {
    WriteAheadLog::Write r{1, 128 + 4, record.data(), record.size()};
    r.summed = summed;
    r.sum = value;
    return std::vector<WriteAheadLog::Write>{{0, 2048, node.data(), node.size()}, r};
  };
  Bytes over_bytes, chained;
  WriteAheadLog::build(salt, WriteAheadLog::kHeaderBytes, writes_with(false, 0), node0.data(), node0.size(), over_bytes);
  WriteAheadLog::build(salt, WriteAheadLog::kHeaderBytes, writes_with(true, sum), node0.data(), node0.size(), chained);
  EXPECT_EQ(chained, over_bytes);

  Bytes wrong;
  WriteAheadLog::build(salt, WriteAheadLog::kHeaderBytes, writes_with(true, sum ^ 1), node0.data(), node0.size(), wrong);
  ASSERT_TRUE(log.append(WriteAheadLog::kHeaderBytes, wrong).ok());
  WriteAheadLog::Contents contents;
  ASSERT_TRUE(log.read_all(contents).ok());
  EXPECT_EQ(contents.version, WriteAheadLog::kVersion);
  EXPECT_TRUE(contents.transactions.empty());
  EXPECT_NE(contents.damage.find("a frame's check value does not match"), std::string::npos) << contents.damage;
}

// The log as builds of its first version wrote it: the same header and
// frames, checked with CRC-32 (the header's at 28, the frames' chained from
// the CRC-32 of the salt and the change's offset).
Bytes first_version_header(std::uint32_t salt) {
  Bytes h(WriteAheadLog::kHeaderBytes, 0);
  std::memcpy(h.data(), "KWAL", 4);
  bytes::put_be32(h.data(), 4, 1);
  bytes::put_be32(h.data(), 8, salt);
  bytes::put_be32(h.data(), 12, WriteAheadLog::kHeaderBytes);
  bytes::put_be32(h.data(), 28, crc32(h.data(), 28));
  return h;
}

Bytes first_version_of(const WriteAheadLog::Contents& c) {
  Bytes out = first_version_header(c.salt);
  for (const WriteAheadLog::Transaction& t : c.transactions) {
    EXPECT_EQ(out.size(), t.from);
    std::uint8_t seed[12];
    bytes::put_be32(seed, 0, c.salt);
    bytes::put_be64(seed, 4, t.from);
    std::uint32_t chain = crc32(seed, sizeof seed);
    for (std::size_t pos = 0; pos < t.bytes.size();) {
      Bytes frame(t.bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                  t.bytes.begin() + static_cast<std::ptrdiff_t>(pos + WriteAheadLog::kFrameHead +
                                                                 bytes::get_be32(t.bytes.data() + pos, 4)));
      chain = crc32(frame.data() + WriteAheadLog::kFrameHead, frame.size() - WriteAheadLog::kFrameHead,
                    crc32(frame.data(), 28, chain));
      bytes::put_be32(frame.data(), 28, chain);
      out.insert(out.end(), frame.begin(), frame.end());
      pos += frame.size();
    }
  }
  return out;
}

WriteAheadLog::Contents contents_of(const std::string& log_path, const std::string& idx) {
  os::File index;
  EXPECT_EQ(os::File::open(idx.c_str(), os::OpenMode::kReadOnly, index), os::IoResult::kOk);
  WriteAheadLog log;
  log.set_path(log_path);
  bool present = false;
  WriteAheadLog::Contents contents;
  EXPECT_TRUE(log.open(index, false, present).ok() && present);
  EXPECT_TRUE(log.read_all(contents).ok());
  return contents;
}

// A log of the first version found beside the pair is read: its changes are
// written again over a pair that lost them, as from a log of this version.
// Nothing is ever appended to it: a change that would go on after its last
// (here, after a checkpoint left it empty but for a header node 0 belongs
// to) begins it again as this version first, so that its frames read back.
TEST(WriteAheadLog, ALogOfTheFirstVersionIsReadAndBegunAgainAsThisOneBeforeAChangeGoesOnInIt) {
  for (const bool holding_changes : {true, false}) {
    SCOPED_TRACE(holding_changes ? "the log holds three changes the pair lost" : "the log was emptied");
    TempDir dir;
    const std::string path = dir.file("OLDV.DAT");
    const std::string idx = index_path_for(path);
    const std::string log_path = log_path_for(path);
    OpenOptions options = test_options();
    options.durable = true;
    std::unique_ptr<IndexedFile> f;
    ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), options, f), st::kSuccess);
    for (std::uint32_t n = 0; n < 10; ++n) ASSERT_EQ(f->write(make_record(n)), st::kSuccess);
    ASSERT_EQ(f->close(), st::kSuccess);
    if (holding_changes) {
      const Bytes dat_then = read_bytes(path), idx_then = read_bytes(idx);
      ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), options, f), st::kSuccess);
      for (std::uint32_t n = 1; n <= 3; ++n) ASSERT_EQ(f->rewrite(make_record(n, 1)), st::kSuccess);
      const Bytes log_then = read_bytes(log_path);
      ASSERT_EQ(f->close(), st::kSuccess);
      std::filesystem::resize_file(path, dat_then.size());
      write_bytes(path, 0, dat_then);
      write_bytes(idx, 0, idx_then);
      write_bytes(log_path, 0, log_then);
    }
    const WriteAheadLog::Contents now = contents_of(log_path, idx);
    ASSERT_EQ(now.transactions.size(), holding_changes ? 3u : 0u);
    write_bytes(log_path, 0, first_version_of(now));
    const WriteAheadLog::Contents old = contents_of(log_path, idx);
    ASSERT_EQ(old.version, 1u);
    ASSERT_EQ(old.transactions.size(), now.transactions.size());
    ASSERT_EQ(old.damage, "");

    clear_fault();
    ASSERT_EQ(IndexedFile::open(path, OpenMode::kUpdate, state_spec(), options, f), st::kSuccess) << last_fault();
    EXPECT_EQ(std::string(last_fault()), "");
    for (std::uint32_t n = 0; n < 10; ++n) {
      Bytes r = make_record(n);
      ASSERT_EQ(f->read(0, r), st::kSuccess) << n;
      EXPECT_EQ(r, make_record(n, holding_changes && n >= 1 && n <= 3 ? 1 : 0)) << n;
    }
    ASSERT_EQ(f->rewrite(make_record(7, 2)), st::kSuccess);
    const WriteAheadLog::Contents after = contents_of(log_path, idx);
    EXPECT_EQ(after.version, WriteAheadLog::kVersion);
    EXPECT_EQ(after.damage, "");
    ASSERT_EQ(after.transactions.size(), 1u);
    const VerifyReport report = f->verify();
    EXPECT_TRUE(report.ok()) << (report.ok() ? "" : report.problems.front());
    ASSERT_EQ(f->close(), st::kSuccess);
  }
}

}  // namespace
}  // namespace kestrilo::indexed
