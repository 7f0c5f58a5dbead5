// The request entry: what the exported KESTRILO32 and the termination entry
// run inside the library.
#pragma once

#include <cstdint>

namespace kestrilo {

// One call of KESTRILO32 with the caller's 25110-byte parameter record.
std::int32_t run_request(std::uint8_t* parameter_record);

// The termination entry: closes the calling thread's open files.
std::int32_t run_termination();

}  // namespace kestrilo
