// Per-thread working storage: all library data except the process-wide
// external item addresses. Created with its initial values at a thread's
// first call, kept for the thread's life, released when the thread ends
// (closing any file still open).
#pragma once

#include <array>
#include <cstdint>

#include "entry/parameter_record.h"
#include "entry/trace.h"
#include "platform/fcd.h"
#include "state/state_work.h"

namespace kestrilo {

inline constexpr std::size_t kStateRecordLength = 25123;
inline constexpr std::size_t kStateKeyBlockLength = 218;
inline constexpr std::size_t kLinkDataLength = 20300;
inline constexpr std::size_t kNameFieldLength = 256;
inline constexpr std::size_t kIniRecordLength = 370;

struct SessionIdFields {
  std::array<std::uint8_t, 16> guid{};       // identifier buffer
  std::array<std::uint8_t, 60> bytes;        // SESSION-BYTES
  std::array<char, 3> byte_count;            // "016"
  std::array<char, 120> hex;                 // SESSION-HEX
  SessionIdFields() { bytes.fill(' '); byte_count = {'0', '1', '6'}; hex.fill(' '); }
};

struct ThreadStorage {
  ThreadStorage();
  ~ThreadStorage();  // closes any file still open
  ThreadStorage(const ThreadStorage&) = delete;
  ThreadStorage& operator=(const ThreadStorage&) = delete;

  char first_call_flag = 'y';  // FIRST-CALL-FLAG
  bool prepared = false;       // control blocks carry their addresses

  // The state file: control block, record area, name field, key definition block.
  platform::Fcd state_fcd;
  std::array<std::uint8_t, kStateRecordLength> state_record;
  std::array<char, kNameFieldLength> state_name;
  std::array<std::uint8_t, kStateKeyBlockLength> state_key_block{};

  // KAZWRK.INI: control block, record area, name field.
  platform::Fcd ini_fcd;
  std::array<std::uint8_t, kIniRecordLength> ini_record;
  std::array<char, kNameFieldLength> ini_name;

  std::array<char, 255> data_directory;  // DATA-DIRECTORY
  std::array<char, 3> name_position;     // NAME-POSITION, three digits
  // Set when the configured directory text does not fit the name field
  // together with the file name; the state operations then refuse to open.
  bool directory_too_long = false;

  TraceState trace;

  std::array<std::uint8_t, kLinkDataLength> link_copy;  // the thread's link-data copy
  std::array<char, 36> current_session;                 // STATE-CURRENT-SESSION

  SessionIdFields session_id;
  state::StateWork state;  // working values of the state operations

  // The parameter record of the call in progress (the trace writer reads its
  // function code); nullptr between calls.
  std::uint8_t* param = nullptr;

  // Stores the addresses into the control blocks and builds the state
  // file's key definition block; marks the storage prepared.
  void prepare();

  // Closes the state file and KAZWRK.INI, each only when its control block
  // shows it open; the close status is ignored.
  void close_open_files();
};

// The calling thread's storage, created at its first use.
ThreadStorage& thread_storage();

// The calling thread's storage when it has one, else nullptr (the
// termination entry creates none just to close nothing).
ThreadStorage* existing_thread_storage();

}  // namespace kestrilo
