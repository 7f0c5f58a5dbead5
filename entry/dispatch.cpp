/*
 * Maps the 30-byte function code of a request to an operation by searching a constant table, then
 * calls the state or session routine with the thread's storage and the parameter record. No result
 * is returned, so an outcome reaches the caller through that record. A code without a match gives
 * kNone, and the call then does nothing.
 */
#include "entry/dispatch.h"

#include <array>
#include <cstring>

#include "entry/session_id.h"
#include "entry/thread_storage.h"
#include "state/state_operations.h"

namespace kestrilo::dispatch {

namespace {

struct Code {
  std::string_view name;  // as the hosts write it
  Operation op;
};

constexpr std::array<Code, 6> kCodes{{
    {"getkazstd", Operation::kGetStateBlocks},
    {"getlinkdata", Operation::kGetLinkData},
    {"setvortandataLast", Operation::kSetLastState},
    {"setvortandata", Operation::kSetStateData},
    {"getsessionid", Operation::kGetSessionId},
    {"cancelsession", Operation::kCancelSession},
}};

// Folds the table's name but not the caller's code, so "GETKAZSTD" matches nothing unless it was
// lower-cased before. Bytes past the name must be spaces, which keeps "setvortandata" from
// matching a code that goes on with "last".
bool equals_lower_padded(const std::uint8_t* code, std::string_view name) {
  for (std::size_t i = 0; i < param::kFunctionCode.length; ++i) {
    char want = ' ';
    if (i < name.size()) {
      want = name[i];
      if (want >= 'A' && want <= 'Z') want = static_cast<char>(want - 'A' + 'a');
    }
    if (code[i] != static_cast<std::uint8_t>(want)) return false;
  }
  return true;
}

}  // namespace

Operation find_operation(const std::uint8_t* function_code) {
  for (const Code& c : kCodes)
    if (equals_lower_padded(function_code, c.name)) return c.op;
  return Operation::kNone;
}

void run_operation(Operation op, ThreadStorage& ts, param::ParameterRecord& pr) {
  switch (op) {
    case Operation::kGetStateBlocks: state::get_state_blocks(ts.state, ts, pr); return;
    case Operation::kGetLinkData: state::get_link_data(ts.state, ts, pr); return;
    case Operation::kSetLastState: state::set_last_state(ts.state, ts, pr); return;
    case Operation::kSetStateData: state::set_state_data(ts.state, ts, pr); return;
    case Operation::kGetSessionId: session::get_session_id(ts.session_id, pr); return;
    case Operation::kCancelSession: state::cancel_session(ts.state, ts, pr); return;
    case Operation::kNone: return;
  }
}

}  // namespace kestrilo::dispatch
