#include "entry/dispatch.h"

#include <array>
#include <cstring>

#include "entry/session_id.h"
#include "entry/thread_storage.h"
#include "platform/postgres/postgres.h"
#include "platform/runtime/runtime.h"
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

namespace {

void run_once(Operation op, ThreadStorage& ts, param::ParameterRecord& pr) {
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

// --- a request that runs again -------------------------------------------------
//
// On PostgreSQL the store may answer a request's reads from what the
// process last saw of the table and check at the close that none of those
// rows changed meanwhile. When one did, the close changes nothing and asks
// for the request to run again: the operation's decisions rested on those
// reads, so it runs once more from its start, as if the first run had never
// been, and the store answers from the table this time.

bool is_state_operation(Operation op) {
  return op == Operation::kGetStateBlocks || op == Operation::kGetLinkData || op == Operation::kSetLastState ||
         op == Operation::kSetStateData || op == Operation::kCancelSession;
}

// With the trace on, the store reads from the table: a traced request's
// lines then go out as it runs (the lines of a first run that switches the
// trace on are held, below).
bool may_run_again(Operation op, const ThreadStorage& ts) {
  return is_state_operation(op) && ts.trace.trace_switch == 0 && postgres::chosen();
}

// Everything an operation changes outside the state file and the caller's
// blocks: the parameter record, the link-data copy, the current session,
// the trace state, the record area and the working values (but the block
// images, which a run again takes from the caller's blocks as the first
// run did, before the state file is opened).
void keep(ThreadStorage& ts, const param::ParameterRecord& pr) {
  if (ts.run_again == nullptr) ts.run_again = std::make_unique<RunAgainCopy>();
  RunAgainCopy& k = *ts.run_again;
  std::memcpy(k.param.data(), pr.data(), k.param.size());
  k.link_copy = ts.link_copy;
  k.current_session = ts.current_session;
  k.trace = ts.trace;
  std::memcpy(k.record.data(), ts.state.file.record(), k.record.size());
  k.work_values = ts.state.work;
}

void restore(ThreadStorage& ts, param::ParameterRecord& pr) {
  const RunAgainCopy& k = *ts.run_again;
  std::memcpy(pr.data(), k.param.data(), k.param.size());
  ts.link_copy = k.link_copy;
  ts.current_session = k.current_session;
  ts.trace = k.trace;
  std::memcpy(ts.state.file.record(), k.record.data(), k.record.size());
  static_cast<state::StateValues&>(ts.state.work) = k.work_values;
}

// The first run, with its trace lines held and its global memory noted.
// True when it stands.
bool first_run_stands(Operation op, ThreadStorage& ts, param::ParameterRecord& pr) {
  RunAgainCopy& k = *ts.run_again;
  k.held_lines.clear();
  k.allocations.clear();
  ts.trace.held = &k.held_lines;
  std::vector<std::uint32_t>* journal_before = runtime::set_allocation_journal(&k.allocations);
  ts.state.file.set_may_run_again(true);
  run_once(op, ts, pr);
  ts.state.file.set_may_run_again(false);
  runtime::set_allocation_journal(journal_before);
  ts.trace.held = nullptr;
  return !ts.state.file.run_again_asked();
}

}  // namespace

void run_operation(Operation op, ThreadStorage& ts, param::ParameterRecord& pr) {
  if (!may_run_again(op, ts)) return run_once(op, ts, pr);
  keep(ts, pr);
  RunAgainCopy& k = *ts.run_again;
  if (first_run_stands(op, ts, pr)) {
    for (const std::string& line : k.held_lines) runtime::output_debug_string(line.data());
    return;
  }
  // No caller saw the first run's blocks; the changes it made went back.
  for (std::uint32_t handle : k.allocations) runtime::global_free(handle);
  restore(ts, pr);
  run_once(op, ts, pr);
}

}  // namespace kestrilo::dispatch
