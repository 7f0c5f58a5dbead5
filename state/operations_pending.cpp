// Placeholders until the state operations are built: a dispatched code runs
// nothing, like an unrecognised one.
#include "state/state_operations.h"

namespace kestrilo::state {
void set_state_data(ThreadStorage&, param::ParameterRecord&) {}

}  // namespace kestrilo::state
