// Placeholders until the state operations are built: a dispatched code runs
// nothing, like an unrecognised one.
#include "state/state_operations.h"

namespace kestrilo::state {
void get_state_blocks(ThreadStorage&, param::ParameterRecord&) {}
void get_link_data(ThreadStorage&, param::ParameterRecord&) {}
void set_last_state(ThreadStorage&, param::ParameterRecord&) {}
void set_state_data(ThreadStorage&, param::ParameterRecord&) {}
void cancel_session(ThreadStorage&, param::ParameterRecord&) {}

}  // namespace kestrilo::state
