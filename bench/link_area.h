// The link data a road benchmark gives a new session: an owner of its own,
// so that the owner's rules of a new session never meet another session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/fcd/bytes.h"
#include "request/link_data.h"

namespace kestrilo::bench {

// `block` bytes of link data for `owner`: class 'O', at most nine sessions,
// an hour's idle time, no rejection of new sessions, blocks of `block` bytes.
// The caller sets the block addresses where its road needs them.
inline std::vector<std::uint8_t> own_owner_link_area(const std::string& owner, std::size_t block) {
  std::vector<std::uint8_t> area(block, ' ');
  std::uint8_t* l = area.data();
  l[link::kClass.offset] = 'O';
  bytes::put_text(l, link::kOwner, owner);
  l[link::kOwnerDigit.offset] = '0';
  bytes::put_text(l, link::kSessionLimit, "000000009");
  bytes::put_text(l, link::kIdleMinutes, "000060");
  l[link::kRejectNew.offset] = 'N';
  bytes::put_le32(l, link::kError.offset, 0);
  bytes::put_le32(l, link::kKazstdLength.offset, static_cast<std::uint32_t>(block));
  return area;
}

}  // namespace kestrilo::bench
