// Working values of the state operations, kept in the thread's working
// storage (the blocks are too large for a host thread's stack).
#pragma once

#include <array>
#include <cstdint>

#include "state/state_record.h"

namespace kestrilo::state {

inline constexpr std::size_t kBlockLength = rec::kData.length;
inline constexpr std::size_t kKeyLength = rec::kKey.length;
inline constexpr std::size_t kIdleTableSize = 100;

// Every working value but the block images: what a request that runs
// again must find as its first run found it (the images are taken from the
// caller's blocks again).
struct StateValues {
  // setvortandata: flags and kept values.
  std::array<char, 8> request_date{};
  std::array<char, 8> request_time{};
  bool new_session = false;
  bool purge_pending = false;
  std::array<char, 20> saved_owner{};
  std::array<std::uint8_t, kKeyLength> new_session_key{};
  std::array<char, 32> kept_stamps{};

  // setvortandata: the request's session id with its first zero byte made a
  // space, as the reading operations take it; the rules compare with it.
  std::array<char, 36> request_session{};

  // The limit rule's table of idle sessions.
  std::array<std::array<std::uint8_t, kKeyLength>, kIdleTableSize> idle_table{};
  std::size_t idle_count = 0;
};

struct StateWork : StateValues {
  // setvortandata: the images taken from the caller.
  std::array<std::uint8_t, kBlockLength> kazstd_image{};
  std::array<std::uint8_t, kBlockLength> kazst2_image{};
};

}  // namespace kestrilo::state
