// The part of a thread's working storage that every layer of a request
// reads: the state file's directory from the work configuration, the trace
// switch and line, the link-data copy, the current session and the
// parameter record of the call in progress. It lives as long as the thread
// and carries its values from one call to the next; the entry holds it
// together with the storage that each layer keeps for itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "request/link_data.h"
#include "request/trace.h"

namespace kestrilo::request {

// DATA-DIRECTORY and NAME-POSITION: the directory text that precedes the
// state file's name in its name field, and the position (from 1) at which
// the file name follows it.
struct DataDirectory {
  static constexpr std::size_t kTextLength = 255;
  std::array<char, kTextLength> text;  // space-filled; spaces when none is set
  std::array<char, 3> position;        // three digits, "001" when none is set
  // Set when the configured directory cannot name the state file as
  // written: its text does not fit the name field together with the file
  // name, or it holds a zero byte, at which the operating system would cut
  // the name. The state file is then never opened under another name.
  bool rejected = false;

  DataDirectory() { clear(); }
  void clear() {
    text.fill(' ');
    position = {'0', '0', '1'};
    rejected = false;
  }
  // NAME-POSITION as a number, at least 1.
  std::size_t name_position() const;
};

struct ThreadContext {
  ThreadContext();

  DataDirectory directory;
  TraceState trace;
  std::array<std::uint8_t, link::kLength> link_copy;  // the thread's link-data copy
  std::array<char, 36> current_session;               // STATE-CURRENT-SESSION

  // The parameter record of the call in progress (the trace writer reads its
  // function code); nullptr between calls.
  std::uint8_t* param = nullptr;
};

}  // namespace kestrilo::request
