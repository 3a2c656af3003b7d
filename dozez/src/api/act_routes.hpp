#pragma once
// The owner's word on the held payment, and the demo funding: POST send/approve (optional query
// txid), send/reject and demo-fund. Each answers 202 before anything it starts has run.
#include <memory>

#include "api/table.hpp"
#include "app/app_state.hpp"

namespace dozez::api {

Endpoint post_agent_send_approve(std::shared_ptr<AppState> state);
Endpoint post_agent_send_reject(std::shared_ptr<AppState> state);
Endpoint post_agent_demo_fund(std::shared_ptr<AppState> state);

}  // namespace dozez::api
