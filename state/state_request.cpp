/*
 * Turns the state file's last status into text in the thread's link-data copy, and hands that
 * copy, whole or only its message, to the caller's parameter record. A caller gets what the copy
 * holds at that moment, so the status text must be set first. The close goes before the hand-back
 * too, because a failed commit puts its own status into the copy.
 */
#include "state/state_request.h"

#include <cassert>
#include <cstring>
#include <string>

#include "request/link_data.h"
#include "request/trace.h"

namespace kestrilo::state {

void put_status_text(platform::FileStatus s, std::uint8_t* link_data) {
  // A success leaves the message field as it was; an older text is not blanked.
  if (s == platform::st::kSuccess) return;
  if (s.first >= '0' && s.first <= '8') {
    const char text[2] = {static_cast<char>(s.first), static_cast<char>(s.second)};
    bytes::put_text(link_data, link::kMessage, std::string_view(text, 2));
    return;
  }
  // After '9' the second byte is a number, not a character: 161 gives "9-161".
  std::string text(1, static_cast<char>(s.first));
  text += '-';
  text += bytes::digits(s.second, 3);
  bytes::put_text(link_data, link::kMessage, text);
}

void set_status_text(const Request& q) { put_status_text(q.file.status(), q.ts.link_copy.data()); }

void copy_status_text(const Request& q) {
  std::memcpy(q.pr.at(param::kStatusText), q.ts.link_copy.data() + link::kMessage.offset,
              param::kStatusText.length);
}

void hand_back_link_data(const Request& q) {
  std::memcpy(q.pr.at(param::kLinkData), q.ts.link_copy.data(), link::kLength);
  bytes::fill(q.pr.data(), param::kDataAreaTail, ' ');
}

void hand_back_link_message(const Request& q) {
  std::uint8_t* link_data = q.pr.at(param::kLinkData);
  const std::uint8_t* copy = q.ts.link_copy.data();
  assert(std::memcmp(link_data, copy, link::kMessage.offset) == 0 &&
         std::memcmp(link_data + link::kMessage.end(), copy + link::kMessage.end(),
                     link::kLength - link::kMessage.end()) == 0);
  bytes::copy_field(link_data, link::kMessage, copy, link::kMessage);
  bytes::fill(q.pr.data(), param::kDataAreaTail, ' ');
}

std::string_view link_message(const Request& q, std::size_t n) {
  return {reinterpret_cast<const char*>(q.ts.link_copy.data() + link::kMessage.offset), n};
}

void trace_open(const Request& q) {
  std::string line = "open  : " + q.file.status_chars() + ' ';
  // The line comes to 200 characters: 8 of label, 2 of status, a space and 189 of the name.
  line.append(q.file.name_text(189));
  trace_message(q.ts, line);
}

void first_zero_to_space(char* session36) {
  for (std::size_t i = 0; i < rec::kSessionId.length; ++i) {
    if (session36[i] == '\0') {
      session36[i] = ' ';
      return;
    }
  }
}

bool close_lost_changes(const Request& q) {
  const bool changed = q.file.changed();
  q.file.close();
  // False does not mean that the close succeeded: an operation that had already failed keeps its
  // own error and message.
  if (!changed || q.file.status().ok() || q.pr.return_code() != 0) return false;
  set_status_text(q);
  return true;
}

}  // namespace kestrilo::state
