// The function codes and the operations they run, in the order in which
// they are compared. A code is compared in all its 30 characters with the
// operation's name in lower case, padded with spaces.
#pragma once

#include <cstdint>
#include <string_view>

#include "request/parameter_record.h"

namespace kestrilo {
struct ThreadStorage;
}

namespace kestrilo::dispatch {

enum class Operation {
  kNone,            // no code matched: nothing runs
  kGetStateBlocks,  // "getkazstd"
  kGetLinkData,     // "getlinkdata"
  kSetLastState,    // "setvortandataLast"
  kSetStateData,    // "setvortandata"
  kGetSessionId,    // "getsessionid"
  kCancelSession,   // "cancelsession"
};

// The operation of a 30-character function code that is already lower case.
Operation find_operation(const std::uint8_t* function_code);

void run_operation(Operation op, ThreadStorage& ts, param::ParameterRecord& pr);

}  // namespace kestrilo::dispatch
