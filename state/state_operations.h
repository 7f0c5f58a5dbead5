// The state operations that the entry point dispatches to.
#pragma once

#include "entry/parameter_record.h"

namespace kestrilo {
struct ThreadStorage;
}

namespace kestrilo::state {

void get_state_blocks(ThreadStorage& ts, param::ParameterRecord& pr);  // "getkazstd"
void get_link_data(ThreadStorage& ts, param::ParameterRecord& pr);     // "getlinkdata"
void set_last_state(ThreadStorage& ts, param::ParameterRecord& pr);    // "setvortandataLast"
void set_state_data(ThreadStorage& ts, param::ParameterRecord& pr);    // "setvortandata"
void cancel_session(ThreadStorage& ts, param::ParameterRecord& pr);    // "cancelsession"

// Builds the state file's key definition block into the thread's storage.
void build_state_key_block(ThreadStorage& ts);

}  // namespace kestrilo::state
