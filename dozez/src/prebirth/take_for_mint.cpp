/*
 * Copies mind, name and transcript under one lock, so the three belong together.
 */
#include "prebirth/take_for_mint.hpp"

namespace dozez::prebirth {

MintSnapshot take_for_mint(runtime::NamedMutex<PrebirthState>& prebirth) {
  auto state = prebirth.lock();
  return MintSnapshot{state->mind, state->name, state->transcript};
}

}  // namespace dozez::prebirth
