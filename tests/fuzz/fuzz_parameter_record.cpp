// Whole parameter records through the exported KESTRILO32: any function code
// (the six in any case, or any 30 bytes), any session id, any data area with
// the link-data fields of the state store set from the input, and block
// addresses into this program's global memory, at freed memory, into a
// block whose third page is unreadable, into a 100-byte block whose slot
// held a filled 25000-byte block before, at 0 or at any 32-bit value. A few requests per input run on one fresh host thread
// against a state directory of their own.
//
// Sound: no request writes outside the record, every return code is one the
// library defines (or the caller's own, left as it was), a setvortandata
// that would read an unreadable page or past the short block does not
// answer 0, and the state pair verifies afterwards.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <sys/mman.h>
#include <unistd.h>

#include "kestrilo.h"
#include "platform/indexed/file/indexed_file.h"
#include "platform/indexed/file/test_pair.h"
#include "request/link_data.h"
#include "request/parameter_record.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/fuzz_targets.h"

namespace kestrilo::fuzz {
namespace {

namespace link = kestrilo::link;

constexpr std::size_t kFunctionCode = param::kFunctionCode.offset, kSessionId = param::kSessionId.offset,
                      kReturnCode = param::kReturnCode.offset, kDataArea = param::kDataArea.offset;
constexpr std::size_t kCodeLength = param::kFunctionCode.length, kIdLength = param::kSessionId.length;
constexpr std::size_t kFirstHandle = param::kFirstBlockHandle.offset,
                      kSecondHandle = param::kSecondBlockHandle.offset;
// Error number and status text, which a caller may leave holding anything.
constexpr std::size_t kTail = param::kErrorNumber.offset, kTailLength = param::kSize - kTail;
constexpr std::uint32_t kBlock = 25000;

const char* const kCodes[] = {"getkazstd", "getlinkdata", "setvortandataLast",
                              "setvortandata", "getsessionid", "cancelsession"};

// The link-data fields of the state store, where most patches land.
constexpr std::array<std::size_t, 20> kLinkFields = {
    link::kMessage.offset,      link::kAltOwner.offset,      link::kOwnerDigit.offset,    link::kOwnerType.offset,
    link::kTSession.offset,     link::kError.offset,         link::kBlocksSaved.offset,   link::kKazstdAddress.offset,
    link::kKazstdLength.offset, link::kTraceMarker.offset,   link::kKazst2Address.offset, link::kBIndicator.offset,
    link::kClass.offset,        link::kOwner.offset,         link::kSessionLimit.offset,  link::kIdleMinutes.offset,
    link::kClassOverride.offset, link::kGIndicator.offset,   link::kRejectNew.offset,     0};

const std::set<std::uint32_t> kDefinedCodes = {0,    1,    2,    3,    8001, 8003, 8009,
                                               8012, 8013, 8014, 8015, 8016, 8019, 8020};

// The state directory of this process: a KAZWRK.INI naming data/.
struct StateDir {
  WorkDir dir{"kestrilo-fuzz-record"};
  StateDir() {
    std::filesystem::create_directory(dir.root() / "data");
    std::ofstream(dir.root() / "KAZWRK.INI", std::ios::binary)
        << "[kestrilo]\nKAZWRK=" << (dir.root() / "data").string() << "\n";
  }
};
const WorkDir& work_dir() {
  static StateDir state;
  return state.dir;
}

// Blocks of the library's allocator, as a host holds them.
struct Blocks {
  static constexpr int kFreed = 2, kShort = 3, kGuarded = 4, kCount = 5;
  static constexpr std::uint32_t kShortSize = 100;
  std::uint32_t handle[kCount] = {};
  std::uint32_t address[kCount] = {};

  void make(std::uint8_t fill) {
    const std::uint32_t size = kBlock, short_size = kShortSize;
    for (int i : {0, 1, kFreed, kGuarded})
      require(KESTRILO_GLOBALALLOC(&size, &handle[i], &address[i]) == 0, "no global memory");
    for (int i : {0, 1, kGuarded}) std::memset(pointer(i), fill + i, kBlock);
    // The short block takes the slot of a filled block released just before.
    std::uint32_t earlier = 0, earlier_address = 0;
    require(KESTRILO_GLOBALALLOC(&size, &earlier, &earlier_address) == 0, "no global memory");
    std::memset(reinterpret_cast<void*>(static_cast<std::uintptr_t>(earlier_address)), 'S', kBlock);
    KESTRILO_GLOBALFREE(&earlier);
    require(KESTRILO_GLOBALALLOC(&short_size, &handle[kShort], &address[kShort]) == 0, "no global memory");
    guarded_ = 3 * page() <= kBlock && mprotect(third_page(), page(), PROT_NONE) == 0;
    KESTRILO_GLOBALFREE(&handle[kFreed]);
  }
  void release() {
    if (guarded_) require(mprotect(third_page(), page(), PROT_READ | PROT_WRITE) == 0, "mprotect");
    for (int i : {0, 1, kShort, kGuarded}) KESTRILO_GLOBALFREE(&handle[i]);
  }
  // Whether a read of `length` bytes at `at` meets the unreadable page or
  // runs past the short block.
  bool unreadable(std::uint32_t at, std::uint32_t length) const {
    return length > 0 && ((guarded_ && at == address[kGuarded] && length > 2 * page()) ||
                          (at == address[kShort] && length > kShortSize));
  }

 private:
  void* pointer(int i) const { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(address[i])); }
  static std::size_t page() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }
  void* third_page() const { return static_cast<std::uint8_t*>(pointer(kGuarded)) + 2 * page(); }
  bool guarded_ = false;
};

std::uint32_t pick_address(ByteReader& in, const Blocks& blocks, int which) {
  switch (in.byte() % 8) {
    case 0:
    case 1: return blocks.address[which];
    case 2: return blocks.address[which] + static_cast<std::uint32_t>(in.u16() % kBlock);  // runs past the end
    case 3: return blocks.address[Blocks::kFreed];
    case 4: return 0;
    case 6: return blocks.address[Blocks::kGuarded];            // its third page unreadable
    case 7: return blocks.address[Blocks::kShort];              // shorter than the read
    default: return in.u32();                                   // anywhere
  }
}

void one_request(ByteReader& in, GuardedRecord& r, const Blocks& blocks, std::string& session) {
  const std::uint8_t op = in.byte();
  // Function code.
  std::string code = kCodes[(op & 0x07) % 6];
  if (op & 0x08)
    for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  r.set_text(kFunctionCode, kCodeLength, code);
  if ((op & 0x07) >= 6) in.copy(r.data() + kFunctionCode, kCodeLength);
  // Session id: the one handed out earlier, a raw one, or one cut by a zero byte.
  switch ((op >> 4) & 3) {
    case 0: r.set_text(kSessionId, kIdLength, session); break;
    case 1: in.copy(r.data() + kSessionId, kIdLength); break;
    case 2:
      r.set_text(kSessionId, kIdLength, session);
      r.data()[kSessionId + in.byte() % kIdLength] = 0;
      break;
    default: r.set_text(kSessionId, kIdLength, "0123456789ABCDEF0123456789ABCDEF"); break;
  }
  // Data area: what the last request handed back, changed in a few places.
  if (op & 0x40) r.set_text(kDataArea + link::kNewSessionRequest.offset, 2, "L ");
  const unsigned patches = in.byte() % 6;
  for (unsigned i = 0; i < patches; ++i) {
    const std::uint8_t where = in.byte();
    std::size_t offset = where < 200 ? kLinkFields[where % kLinkFields.size()] : in.u16() % kBlock;
    in.copy(r.data() + kDataArea + offset, std::min<std::size_t>(1 + in.byte() % 24, kBlock - offset));
  }
  std::uint8_t* link = r.data() + kDataArea;
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) link[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  const std::uint32_t kazstd = pick_address(in, blocks, 0);
  put(link::kKazstdAddress.offset, kazstd);
  const std::uint8_t length_kind = in.byte() % 4;
  const std::uint32_t length = length_kind == 0   ? std::uint32_t{kBlock}
                               : length_kind == 1 ? std::uint32_t{in.u16()} % 30000u
                               : length_kind == 2 ? 0u
                                                  : in.u32();
  put(link::kKazstdLength.offset, length);
  const std::uint32_t kazst2 = pick_address(in, blocks, 1);
  put(link::kKazst2Address.offset, kazst2);
  if (op & 0x80) in.copy(r.data() + kReturnCode, 4);
  if (in.byte() & 1) in.copy(r.data() + kTail, kTailLength);

  const std::uint32_t rc_before = r.number(kReturnCode);
  const std::uint32_t handles_before[2] = {r.number(kFirstHandle), r.number(kSecondHandle)};
  KESTRILO32(r.data());
  require(r.guards_intact(), "a request wrote outside the parameter record");
  const std::uint32_t rc = r.number(kReturnCode);
  require(rc == rc_before || kDefinedCodes.count(rc) == 1, "a return code the library does not define");
  const bool stores = (op & 0x07) == 3;
  require(!stores || rc != 0 ||
              !(blocks.unreadable(kazstd, std::min(length, kBlock)) || blocks.unreadable(kazst2, kBlock)),
          "setvortandata stored a block it could not read whole");

  // Blocks handed out by getkazstd belong to this host now.
  for (std::size_t at : {kFirstHandle, kSecondHandle}) {
    const std::uint32_t h = r.number(at);
    if (h != 0 && h != handles_before[at == kFirstHandle ? 0 : 1]) KESTRILO_GLOBALFREE(&h);
  }
  const std::string code_after(reinterpret_cast<const char*>(r.data() + kFunctionCode), 12);
  if (code_after == "getsessionid" && rc == rc_before)
    session.assign(reinterpret_cast<const char*>(r.data() + kSessionId), kIdLength);
}

void verify_pair(const std::filesystem::path& data_file) {
  std::error_code ec;
  if (!std::filesystem::exists(data_file, ec)) return;
  std::unique_ptr<indexed::IndexedFile> file;
  const platform::FileStatus s = indexed::IndexedFile::open(data_file.string(), indexed::OpenMode::kInput,
                                                            indexed::testing::state_spec(), {}, file);
  require(s.ok(), "the state pair left by the requests does not open");
  require(file->verify().ok(), "the state pair left by the requests does not verify");
  file->close(true);
}

}  // namespace

int parameter_record_one_input(const std::uint8_t* data, std::size_t size) {
  const WorkDir& dir = work_dir();
  InsideDir inside(dir.root());
  std::error_code ec;
  std::filesystem::remove(dir.root() / "data" / "KESTRILO.DAT", ec);
  std::filesystem::remove(dir.root() / "data" / "KESTRILO.IDX", ec);

  std::thread host([&] {
    ByteReader in(data, size);
    Blocks blocks;
    blocks.make(in.byte());

    GuardedRecord r;
    for (std::size_t at : {kReturnCode, kFirstHandle - 4, kFirstHandle, kSecondHandle - 4, kSecondHandle, kTail})
      r.set_number(at, 0);
    std::string session = "00000000000000000000000000000000    ";
    const unsigned requests = 1 + in.byte() % 6;
    for (unsigned i = 0; i < requests; ++i) one_request(in, r, blocks, session);
    KESTRILO32_TERMINATE();
    blocks.release();
  });
  host.join();
  verify_pair(dir.root() / "data" / "KESTRILO.DAT");
  return 0;
}

}  // namespace kestrilo::fuzz
