#pragma once
// The chain window and the block clock:
//   GET /v1/chain-window  get_chain_window  ChainWindow
//   PUT /v1/chain-window  put_chain_window  ChainWindowBody → ChainWindow in force after the write;
//                                           400 with the writer's text
//   GET /v1/blockclock    get_blockclock    {"state":"locked"} or {height,name,operatingSats,
//                                           reserveSats,state:"alive"} (keys sorted); always 200
// The chain window is read afresh for every request; changing it restarts nothing.
#include <filesystem>
#include <memory>

#include "api/table.hpp"
#include "app/app_state.hpp"

namespace dozez::api {

Endpoint get_chain_window(std::filesystem::path data_dir);
Endpoint put_chain_window(std::filesystem::path data_dir);
Endpoint get_blockclock(std::shared_ptr<AppState> state);

}  // namespace dozez::api
