#pragma once
// The routes of three daemon-wide concerns, the block announcer, the owner and the miner; none
// looks at a Vesk:
//   GET  /v1/announcer             get_announcer           {"enabled"}
//   PUT  /v1/announcer             put_announcer           AnnouncerToggle; 202
//   GET  /v1/announcer/vesk        get_announcer_vesk      {"veskId"}
//   PUT  /v1/announcer/vesk        put_announcer_vesk      Designation; 202
//   GET  /v1/owner                 get_owner               {"username","keyed","fingerprint","pubkey","address"}
//   PUT  /v1/owner                 put_owner               UsernameBody; 202
//   GET  /v1/mining                get_mining              MiningStatus
//   POST /v1/mining/toggle         toggle_mining           AnnouncerToggle; MiningStatus
//   POST /v1/mining/intensity      set_mining_intensity    IntensityBody; MiningStatus
//   GET  /v1/mining/beneficiary    get_mining_beneficiary  {"veskId"}
//   PUT  /v1/mining/beneficiary    put_mining_beneficiary  Designation; 202
// A settings write that fails answers 400 with its text and changes nothing live. While no rate
// is stored, GET /v1/mining and the intensity start the miner's benchmark in the background and
// wait for it up to 1.5 s; the status answers with what is known then. The switch answers at once.
#include <functional>
#include <memory>

#include "api/table.hpp"
#include "app/app_state.hpp"
#include "mining/state.hpp"

namespace dozez::api {

// The miner the routes act on, looked up per request: the process-wide one in the daemon.
using MinerAccess = std::function<mining::MinerState&()>;

Endpoint get_announcer(std::shared_ptr<AppState> state);
Endpoint put_announcer(std::shared_ptr<AppState> state);
Endpoint get_announcer_vesk(std::shared_ptr<AppState> state);
Endpoint put_announcer_vesk(std::shared_ptr<AppState> state);

Endpoint get_owner(std::shared_ptr<AppState> state);
Endpoint put_owner(std::shared_ptr<AppState> state);

Endpoint get_mining(MinerAccess miner);
Endpoint toggle_mining(MinerAccess miner);
Endpoint set_mining_intensity(MinerAccess miner);
Endpoint get_mining_beneficiary(MinerAccess miner);
Endpoint put_mining_beneficiary(MinerAccess miner);

// 200 {"veskId": id or null}.
http::Response designation_answer(const std::optional<std::string>& id);

}  // namespace dozez::api
