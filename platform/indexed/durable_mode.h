// The durable mode of the indexed state file, chosen by KESTRILO_DURABLE=1:
// every change reaches stable storage before it is acknowledged, so that a
// loss of power loses no acknowledged change (docs/indexed-file-format.md,
// section 6). Off by default: a change then survives the death of any
// process, not the loss of the machine's power.
//
// The variable is read once per process. The PostgreSQL organisation
// ignores it: the database keeps its own durability.
#pragma once

namespace kestrilo::platform {

inline constexpr const char* kDurableVariable = "KESTRILO_DURABLE";

// Whether this process chose the durable mode (the variable, read once).
bool durable_chosen();

// KESTRILO_MAPPED_WRITES=1: an open for update writes the pair's index, data
// and sums files through a writable shared mapping (os::File::map_writes)
// instead of a call of the host per write. Off by default: a file cut
// shorter from outside while mapped ends the process at its next store
// there (SIGBUS), where a call of the host answers an error. Read once per
// process, by the same rule as KESTRILO_DURABLE.
inline constexpr const char* kMappedWritesVariable = "KESTRILO_MAPPED_WRITES";

// Whether this process chose mapped writes (the variable, read once).
bool mapped_writes_chosen();

// The rule by which the variable's text chooses it: "1" and nothing else,
// as for KESTRILO_TRACE; nullptr (unset) is off.
bool durable_from_text(const char* text);

}  // namespace kestrilo::platform
