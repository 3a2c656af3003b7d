#include "enginepack/state.hpp"

#include <utility>

#include "json/write.hpp"

namespace dozez::enginepack {

std::string_view state_name(EnginePackState state) {
  switch (state) {
    case EnginePackState::none:
      return "none";
    case EnginePackState::downloading:
      return "downloading";
    case EnginePackState::verifying:
      return "verifying";
    case EnginePackState::unpacking:
      return "unpacking";
    case EnginePackState::installed:
      return "installed";
    case EnginePackState::error:
      return "error";
  }
  return "none";
}

bool is_busy(EnginePackState state) {
  return state == EnginePackState::downloading || state == EnginePackState::verifying ||
         state == EnginePackState::unpacking;
}

void set_state(EnginePackState state, std::optional<std::string> message) {
  auto record = STATE.lock_unless_poisoned();
  if (!record) return;
  (*record)->state = state;
  (*record)->message = std::move(message);
}

nlohmann::ordered_json progress_json(const EnginePackProgress& progress) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["state"] = state_name(progress.state);
  out["gotBytes"] = progress.got_bytes;
  out["totalBytes"] = progress.total_bytes;
  out["error"] = json::or_null(progress.error);
  return out;
}

}  // namespace dozez::enginepack
