#pragma once
// The keys the memory and release targets and their seeds share, so that seeds verify and mutated
// inputs reach the checks past the signature.
#include <string_view>

#include "vesk/bytes.hpp"
#include "vesk/keys.hpp"
#include "vesk/memory.hpp"

namespace fuzz {

inline const vesk::SecretKey& signing_key() {
  static const vesk::SecretKey key = *vesk::SecretKey::parse(vesk::Bytes(32, 0x11));
  return key;
}

inline const vesk::memory::LaneKeys& lane_keys() {
  static const vesk::memory::LaneKeys keys = vesk::memory::lane_keys(vesk::as_bytes("fuzz lane secret"));
  return keys;
}

}  // namespace fuzz
