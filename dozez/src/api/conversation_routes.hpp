#pragma once
// The owner's conversation with one Vesk (paths under /v1/vesks/:id/):
//   POST chat          post_agent_chat          ChatBody → 202; the reply follows as events
//   POST chat/clear    post_agent_chat_clear    202; 503 or 500 when state.json did not take it
//   GET  chat/history  get_agent_chat_history   [ChatLine]
//   POST naming/lock   post_agent_naming_lock   NameBody → 202, whether the name is taken or not
//   POST reflect       post_agent_reflect       202, whether a reflection starts or not
//   POST select        post_agent_select        202 for any id, without a lookup
// Each is a thin route over one World or daemon-state operation inside the per-Vesk frame
// (api/vesk_frame.hpp). A World whose state lock is poisoned changes nothing and still answers
// 202; its history is [].
#include <memory>

#include "api/table.hpp"
#include "app/app_state.hpp"

namespace dozez::api {

// The owner turn runs in the request with the text as sent (an empty one too): once the answer
// is out, the owner's line is in the memory log.
Endpoint post_agent_chat(std::shared_ptr<AppState> state);
Endpoint post_agent_chat_clear(std::shared_ptr<AppState> state);
Endpoint get_agent_chat_history(std::shared_ptr<AppState> state);
Endpoint post_agent_naming_lock(std::shared_ptr<AppState> state);
Endpoint post_agent_reflect(std::shared_ptr<AppState> state);
// Stores `:id` as the selected Vesk, unchecked, also while the vault is locked.
Endpoint post_agent_select(std::shared_ptr<AppState> state);

}  // namespace dozez::api
