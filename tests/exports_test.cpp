// The shared object as a host sees it: only the four entry points are
// exported, and they work when loaded by name. (ELF shared objects only.)
#if !defined(_WIN32)
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "kestrilo.h"
#include "support/host_thread.h"
#include "support/param_builder.h"
#include "support/state_dir.h"

namespace kestrilo {
namespace {

// The defined global and weak names of an ELF file's dynamic symbol table.
std::set<std::string> exported_names(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::set<std::string> names;
  // A file that is too short or not ELF gives an empty set, so the comparison with the expected
  // names fails instead of the parser reading past the end.
  if (file.size() < sizeof(ElfW(Ehdr))) return names;
  ElfW(Ehdr) eh;
  std::memcpy(&eh, file.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) return names;
  std::vector<ElfW(Shdr)> sections(eh.e_shnum);
  // Headers and symbols are copied out rather than read in place, since their offsets in a char
  // buffer need not be aligned for the structures.
  std::memcpy(sections.data(), file.data() + eh.e_shoff, eh.e_shnum * sizeof(ElfW(Shdr)));
  for (const auto& s : sections) {
    // The dynamic table holds the names other modules can bind to; the ordinary symbol table may
    // list many more, or be stripped.
    if (s.sh_type != SHT_DYNSYM) continue;
    // For a symbol table, sh_link is the index of the section that holds its names.
    const ElfW(Shdr)& strtab = sections[s.sh_link];
    for (std::size_t off = 0; off + sizeof(ElfW(Sym)) <= s.sh_size; off += sizeof(ElfW(Sym))) {
      ElfW(Sym) sym;
      std::memcpy(&sym, file.data() + s.sh_offset + off, sizeof sym);
      const unsigned bind = ELF64_ST_BIND(sym.st_info);
      // Undefined entries are imports from other libraries, and local ones cannot be reached from
      // outside.
      if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
      names.insert(file.data() + strtab.sh_offset + sym.st_name);
    }
  }
  return names;
}

TEST(SharedObject, ExportsOnlyTheFourEntryPoints) {
  const std::set<std::string> expected = {"KESTRILO32", "KESTRILO32_TERMINATE", "KESTRILO_GLOBALALLOC",
                                          "KESTRILO_GLOBALFREE"};
  // Comparing whole sets catches an extra export as well as a missing one.
  EXPECT_EQ(exported_names(KESTRILO_SHARED_LIBRARY), expected);
}

// Loads the library anew for each test and looks its functions up by name, as a host does.
// RTLD_LOCAL keeps its symbols out of the global scope, so they are reached through the handle.
class LoadedLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = dlopen(KESTRILO_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  void TearDown() override {
    // TearDown also runs when the load failed in SetUp, so the handle can be null here.
    if (handle_ != nullptr) dlclose(handle_);
  }
  template <typename Fn>
  Fn entry(const char* name) {
    return reinterpret_cast<Fn>(dlsym(handle_, name));
  }
  void* handle_ = nullptr;
};

TEST_F(LoadedLibrary, GetSessionIdAndTheMissingConfiguration) {
  using Entry = int32_t (*)(void*);
  using Terminate = int32_t (*)();
  auto kestrilo32 = entry<Entry>("KESTRILO32");
  auto terminate = entry<Terminate>("KESTRILO32_TERMINATE");
  ASSERT_NE(kestrilo32, nullptr);
  ASSERT_NE(terminate, nullptr);
  testing::StateDir dir;
  testing::HostThread host;
  host.run([&] {
    testing::Param p("GETSESSIONID", "");
    EXPECT_EQ(kestrilo32(p.data()), 0);
    EXPECT_EQ(p.rc(), 0);
    // The function name was passed in capitals and comes back in small letters.
    EXPECT_EQ(p.function().substr(0, 12), "getsessionid");
    // npos means that none of the first 32 characters is anything but a capital hexadecimal digit.
    EXPECT_EQ(p.session().substr(0, 32).find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(terminate(), 0);
  });
  dir.remove_ini();
  // A new thread makes its first call after the configuration file is gone.
  testing::HostThread fresh;
  fresh.run([&] {
    testing::Param p("getsessionid", "");
    kestrilo32(p.data());
    EXPECT_EQ(p.rc(), 8009);
    EXPECT_EQ(p.link_text({10, 44}), "Unable to open KAZWRK.INI - file status : 35");
  });
}

TEST_F(LoadedLibrary, HostAllocatesAndFreesBlocksBelow4GiB) {
  using Alloc = int32_t (*)(const uint32_t*, uint32_t*, uint32_t*);
  using Free = int32_t (*)(const uint32_t*);
  auto alloc = entry<Alloc>("KESTRILO_GLOBALALLOC");
  auto release = entry<Free>("KESTRILO_GLOBALFREE");
  ASSERT_NE(alloc, nullptr);
  ASSERT_NE(release, nullptr);
  const uint32_t size = 25000;
  uint32_t handle = 0, address = 0;
  ASSERT_EQ(alloc(&size, &handle, &address), 0);
  ASSERT_NE(handle, 0u);
  ASSERT_NE(address, 0u);
  // The address comes back as 32 bits and is widened to a pointer, which works only for a block
  // below 4 GiB.
  auto* block = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(address));
  // The block must arrive zeroed; filling it afterwards shows that its full length is writable.
  for (uint32_t i = 0; i < size; ++i) ASSERT_EQ(block[i], 0) << i;
  std::memset(block, 'K', size);
  EXPECT_EQ(release(&handle), 0);
  // A handle is good for one release: the second returns 1, just as a handle that was not obtained
  // from the allocation does.
  EXPECT_EQ(release(&handle), 1);
  const uint32_t unknown = 0xFFFFFFF0u;
  EXPECT_EQ(release(&unknown), 1);
}

}  // namespace
}  // namespace kestrilo
#endif  // !defined(_WIN32)
