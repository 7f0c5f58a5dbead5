// libFuzzer's entry for one target, chosen when the program is built
// (KESTRILO_FUZZ_TARGET names the target's function).
#include "tests/fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kestrilo::fuzz::KESTRILO_FUZZ_TARGET(data, size);
}
