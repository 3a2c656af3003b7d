#pragma once
// The owner's starts of the on-chain acts (POST checkpoint, levelup, badges/claim), the owner's
// word on the held payment (send/approve with an optional query txid, send/reject) and the demo
// funding. Each answers 202 before anything it starts has run; the outcome is what the Vesk says.
// The demo funding runs before it answers: a bare 500 when the simulated chain's ledger could not
// be written, so nothing was credited.
#include <memory>
#include <string_view>

#include "api/table.hpp"
#include "app/app_state.hpp"

namespace dozez::api {

// The 503 error of a route that would start an on-chain act once the orderly exit has begun.
inline constexpr std::string_view kNoActsNow = "dozez is shutting down — no on-chain act starts now";

Endpoint post_agent_checkpoint(std::shared_ptr<AppState> state);
Endpoint post_agent_levelup(std::shared_ptr<AppState> state);
Endpoint post_agent_badges_claim(std::shared_ptr<AppState> state);
Endpoint post_agent_send_approve(std::shared_ptr<AppState> state);
Endpoint post_agent_send_reject(std::shared_ptr<AppState> state);
Endpoint post_agent_demo_fund(std::shared_ptr<AppState> state);

}  // namespace dozez::api
