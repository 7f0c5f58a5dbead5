// The fuzz targets: each takes one input and returns 0, or aborts on a
// finding (fuzz_support.h). fuzz_main.cpp hands them to libFuzzer; the replay
// test runs the seed corpus and the kept regression inputs through them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrilo::fuzz {

int parameter_record_one_input(const std::uint8_t* data, std::size_t size);
int work_config_one_input(const std::uint8_t* data, std::size_t size);
int damaged_pair_one_input(const std::uint8_t* data, std::size_t size);

}  // namespace kestrilo::fuzz
