// The external data items that the library shares by name with the host's
// programs. The library links them once per process and never reads or
// writes them; their contents belong to the host.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace kestrilo::external {

struct Item {
  std::string_view name;
  std::size_t size;
};

// In the order in which they are linked.
inline constexpr std::array<Item, 8> kItems{{
    {"SCREENSET-NAME-EXTERN", 6},
    {"EXT-S-FR-MSG", 10},
    {"EXT-S-FR-PAR", 255},
    {"EXT-S-FR-EXT", 255},
    {"EXT-S-FR-DIR", 1},
    {"EXT-S-EVENT", 2},
    {"EXT-LINK-DIAGNOSTIC", 6},
    {"EXT-PARAMS", 5030},
}};

// Links the items when the process has not yet done so: the linked flag is
// tested, the program lock taken, the flag tested again, the addresses
// fetched and the flag set, the lock released.
void link_external_items();

bool linked();
// The linked addresses, in the order of kItems; valid once linked() is true.
const std::array<void*, kItems.size()>& addresses();

namespace testing {
// Forgets the linking, so that a test can watch it happen; not safe while
// other threads call the library.
void reset();
// How often the addresses were fetched since the last reset.
unsigned link_runs();
}  // namespace testing

}  // namespace kestrilo::external
