// The work configuration file: the input's bytes become KAZWRK.INI in a
// working directory of their own, then a fresh host thread makes its first
// call, a setvortandata that creates a session from sound link data and
// blocks, so the file is read and the directory it names is used.
//
// Sound: the answer is 0 (the pair was opened where the file said), 8009
// (the file could not be opened) or 8012 (the state file could not be opened
// there), nothing outside the parameter record changes, and no file is made
// whose own name holds a quote of the directory text.
//
// The directory a fuzzed file names must stay inside the working directory:
// a separator is kept only after a letter, a digit or a colon (so no name
// starts at the root), and ".." loses its second dot.
#include <cctype>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "kestrilo.h"
#include "request/link_data.h"
#include "request/parameter_record.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/fuzz_targets.h"

namespace kestrilo::fuzz {
namespace {

namespace link = kestrilo::link;

constexpr std::uint32_t kBlock = 25000;

// Directories a configuration may name, made afresh for every input.
const char* const kDirectories[] = {"data", "data/sub", "C:/DATA", "State Data", "x", "sp ace", "sp ace\""};

// The state files' own names never hold a quote: one there came from the
// directory text, read wrongly.
void require_state_files_unquoted(const std::filesystem::path& root) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    require(name.find("KESTRILO.") == std::string::npos || name.find('"') == std::string::npos,
            "a state file's name holds a quote of the directory text");
  }
}

std::vector<std::uint8_t> kept_inside(std::vector<std::uint8_t> text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint8_t prev = i > 0 ? text[i - 1] : 0;
    if ((text[i] == '/' || text[i] == '\\') && !(std::isalnum(prev) || prev == ':')) text[i] = '_';
    if (text[i] == '.' && prev == '.') text[i] = '_';
  }
  return text;
}

WorkDir& work_dir() {
  static WorkDir dir("kestrilo-fuzz-ini");
  return dir;
}

}  // namespace

int work_config_one_input(const std::uint8_t* data, std::size_t size) {
  WorkDir& dir = work_dir();
  InsideDir inside(dir.root());
  dir.clear_except({});
  std::error_code ec;
  for (const char* d : kDirectories) std::filesystem::create_directories(dir.root() / d, ec);
  ByteReader in(data, size);
  const std::vector<std::uint8_t> text = kept_inside(in.rest());
  {
    std::ofstream ini(dir.root() / "KAZWRK.INI", std::ios::binary);
    ini.write(reinterpret_cast<const char*>(text.data()), static_cast<std::streamsize>(text.size()));
  }

  std::thread host([] {
    const std::uint32_t size_of_block = kBlock;
    std::uint32_t handle = 0, address = 0;
    require(KESTRILO_GLOBALALLOC(&size_of_block, &handle, &address) == 0, "no global memory");
    std::memset(reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), 'K', kBlock);

    GuardedRecord r;
    r.set_text(param::kFunctionCode.offset, param::kFunctionCode.length, "setvortandata");
    r.set_text(param::kSessionId.offset, param::kSessionId.length, "00112233445566778899AABBCCDDEEFF");
    r.set_number(param::kReturnCode.offset, 0);
    const std::size_t l = param::kLinkData.offset;
    r.set_text(l + link::kNewSessionRequest.offset, link::kNewSessionRequest.length, "L ");
    r.set_number(l + link::kKazstdAddress.offset, address);
    r.set_number(l + link::kKazstdLength.offset, kBlock);
    r.set_number(l + link::kKazst2Address.offset, address);
    r.set_text(l + link::kClass.offset, link::kClass.length, "A");
    r.set_text(l + link::kOwner.offset, link::kOwner.length, "OWNER-FUZZ");
    r.set_text(l + link::kSessionLimit.offset, link::kSessionLimit.length, "000000099");
    r.set_text(l + link::kIdleMinutes.offset, link::kIdleMinutes.length, "000060");
    KESTRILO32(r.data());
    require(r.guards_intact(), "the first call wrote outside the parameter record");
    const std::uint32_t rc = r.number(param::kReturnCode.offset);
    require(rc == 0 || rc == 8009 || rc == 8012, "the first call answered neither 0, 8009 nor 8012");
    KESTRILO32_TERMINATE();
    KESTRILO_GLOBALFREE(&handle);
  });
  host.join();
  require_state_files_unquoted(dir.root());
  return 0;
}

}  // namespace kestrilo::fuzz
