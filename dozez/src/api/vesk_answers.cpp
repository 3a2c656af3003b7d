/*
 * Writes a transcript as JSON and picks the answer for a per-Vesk read whose World gave no
 * snapshot. snapshot_answer calls poisoned_answer with the route's VeskRead, and the neutral
 * values pass through the same JSON writers as real records, so a client parses one shape in both
 * cases.
 */
#include "api/vesk_answers.hpp"

#include <string>

#include "chain/chain_window.hpp"
#include "tools/catalogue_json.hpp"
#include "world/settings_ops.hpp"
#include "world/views.hpp"
#include "world/voice_ops.hpp"

namespace dozez::api {

void to_json(nlohmann::ordered_json& out, const Transcript& v) {
  out = nlohmann::ordered_json::object();
  out["text"] = v.text;
}

http::Response poisoned_answer(VeskRead read) {
  // There is no default case, so a compiler that warns about unhandled enumerators points here
  // when a VeskRead is added.
  switch (read) {
    case VeskRead::wallet:
    case VeskRead::quests:
    case VeskRead::memory:
    case VeskRead::memory_blocks:
    case VeskRead::settings:
      return http::Response::bare(500);
    case VeskRead::progress:
      return json_answer(nlohmann::ordered_json(world::ProgressView{}));
    case VeskRead::badges:
    case VeskRead::chat_history:
    case VeskRead::voices:
      return json_answer(nlohmann::ordered_json::array());
    case VeskRead::self:
      return json_answer(nlohmann::ordered_json(world::SelfView{}));
    case VeskRead::toolset:
      return json_answer(nlohmann::ordered_json(tools::toolset(1)));
    case VeskRead::spend_policy:
      return json_answer(nlohmann::ordered_json(world::SpendPolicy{}));
    case VeskRead::electrum_fallback:
      return json_answer(nlohmann::ordered_json(
          world::ElectrumFallback{false, std::string(chain_window::kDefaultElectrumFallbackServer)}));
    case VeskRead::voice:
      return json_answer(nlohmann::ordered_json(world::VoiceStatus{}));
  }
  // Reached only by a value outside the enumerators.
  return http::Response::bare(500);
}

}  // namespace dozez::api
