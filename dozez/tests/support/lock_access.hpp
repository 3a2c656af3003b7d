#pragma once
// The locks the shared state and the pre-birth conversation keep inside, for tests that poison
// one or arrange a value no operation would store.
#include "app/app_state.hpp"
#include "prebirth/prebirth_state.hpp"

namespace dozez::testing {

struct LockAccess {
  static auto& worlds(AppState& state) { return state.worlds_; }
  static auto& seed(AppState& state) { return state.seed_; }
  static auto& active(AppState& state) { return state.active_; }
  static auto& prebirth(prebirth::PrebirthState& conversation) { return conversation.record_; }
};

}  // namespace dozez::testing
