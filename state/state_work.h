// Working values of the state operations that live in the thread's working
// storage between the steps of one request.
#pragma once

#include <array>
#include <cstdint>

namespace kestrilo::state {

struct StateWork {
  StateWork() = default;
};

}  // namespace kestrilo::state
