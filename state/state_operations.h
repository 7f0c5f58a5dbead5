// The state operations that the entry point dispatches to. Each works on the
// thread's shared storage, the state store's own storage and the caller's
// parameter record.
#pragma once

#include "request/parameter_record.h"
#include "request/thread_context.h"
#include "state/state_request.h"

namespace kestrilo::state {

void get_state_blocks(StateStore& store, request::ThreadContext& ts, param::ParameterRecord& pr);  // "getkazstd"
void get_link_data(StateStore& store, request::ThreadContext& ts, param::ParameterRecord& pr);     // "getlinkdata"
void set_last_state(StateStore& store, request::ThreadContext& ts, param::ParameterRecord& pr);    // "setvortandataLast"
void set_state_data(StateStore& store, request::ThreadContext& ts, param::ParameterRecord& pr);    // "setvortandata"
void cancel_session(StateStore& store, request::ThreadContext& ts, param::ParameterRecord& pr);    // "cancelsession"

}  // namespace kestrilo::state
