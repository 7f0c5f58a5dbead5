// What one state operation works on, and the steps every operation shares:
// the status text, the link data handed back, the open's trace line.
#pragma once

#include <cstdint>
#include <string_view>

#include "request/parameter_record.h"
#include "request/thread_context.h"
#include "state/state_file.h"
#include "state/state_work.h"

namespace kestrilo::state {

// The state store's own part of a thread's working storage.
struct StateStore {
  StateFile file;
  StateWork work;
};

// One operation of the state store: the thread's shared storage (directory,
// trace, link-data copy, current session), the state file, the working
// values and the caller's parameter record.
struct Request {
  request::ThreadContext& ts;
  StateFile& file;
  StateWork& work;
  param::ParameterRecord& pr;
};

// Turns `status` into the status text in LINK-MESSAGE of `link_data`.
void put_status_text(platform::FileStatus status, std::uint8_t* link_data);
// The state file's status as the status text of the link-data copy.
void set_status_text(const Request& q);
// The first 20 characters of LINK-MESSAGE into the parameter record's status text.
void copy_status_text(const Request& q);
// The link-data copy into the data area's first 20300 bytes, 4700 spaces after.
void hand_back_link_data(const Request& q);
// The same for a data area that holds the copy's bytes already (the copy
// was taken from it and has changed since only in LINK-MESSAGE): only
// LINK-MESSAGE and the 4700 spaces are written.
void hand_back_link_message(const Request& q);
// The first n characters of LINK-MESSAGE of the link-data copy.
std::string_view link_message(const Request& q, std::size_t n);
// "open  : " + status + space + the first 189 characters of the file name.
void trace_open(const Request& q);
// Closes the state file, which commits the operation's changes. True when
// the operation had changed the pair, had not failed so far, and the
// commit failed: every change is then lost, the status text of the
// link-data copy is the close's, and the operation fails with the error of
// its last change (state_file.h: last_change()).
bool close_lost_changes(const Request& q);
// The first zero byte of a 36-character session id becomes a space.
void first_zero_to_space(char* session36);

}  // namespace kestrilo::state
