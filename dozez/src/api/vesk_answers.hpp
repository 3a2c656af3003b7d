#pragma once
// What the per-Vesk reads answer: the one record of theirs that is not the World's (the
// transcript of a clip), and the answers of every read whose World is found with its state lock
// poisoned. The World's records carry their own writers (world/views.hpp, settings_ops.hpp,
// voice_ops.hpp, tools/catalogue_json.hpp).
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "api/answer.hpp"
#include "http/message.hpp"
#include "world/world.hpp"

namespace dozez::api {

// {"text"}: what the speech recognizer heard in an uploaded clip.
struct Transcript {
  std::string text;

  friend bool operator==(const Transcript&, const Transcript&) = default;
};

void to_json(nlohmann::ordered_json& out, const Transcript& v);

// The per-Vesk reads of a World snapshot, by what they answer.
enum class VeskRead {
  wallet,             // WalletView
  quests,             // QuestsView
  memory,             // MemoryStatus
  memory_blocks,      // [MemoryBlockView]
  settings,           // ProviderView, or null without a mind
  progress,           // ProgressView
  badges,             // [BadgeView]
  chat_history,       // [ChatLine]
  voices,             // [VoiceView]
  self,               // SelfView
  toolset,            // [ToolsetDomain]
  spend_policy,       // SpendPolicy
  electrum_fallback,  // ElectrumFallback
  voice,              // VoiceStatus
};

// The answer of `read` when the World's state lock is poisoned. What the wallet, the quests,
// the memory, the memory blocks and the settings show cannot be stood in for: a bare 500. Every
// other read answers 200 with neutral values: a progress of zeros with empty titles and nothing
// claimable; no badges, chat lines or voices ([]); a self view of three nulls; the toolset of
// level 1; the spend policy "confirm_each" with both caps 0; the fallback switched off with the
// default public Electrum server; a voice neither enabled nor set.
http::Response poisoned_answer(VeskRead read);

// 200 with the snapshot's record, or poisoned_answer(read) when the World gave nothing.
template <class T>
http::Response snapshot_answer(VeskRead read, const std::optional<T>& snapshot) {
  return snapshot ? json_answer(nlohmann::ordered_json(*snapshot)) : poisoned_answer(read);
}
template <class T>
http::Response snapshot_answer(VeskRead read, const world::Locked<T>& snapshot) {
  return snapshot ? json_answer(nlohmann::ordered_json(*snapshot)) : poisoned_answer(read);
}

}  // namespace dozez::api
