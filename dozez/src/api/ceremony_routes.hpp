#pragma once
// The birth ceremony of the default Vesk (the first loaded in registry order, not the selected
// one):
//   GET  /v1/ceremony          get_ceremony      CeremonyState; bare 423 without a Vesk, bare 500
//                                                when its state lock is poisoned
//   POST /v1/ceremony/advance  advance_ceremony  bare 202 whatever the step did; bare 423 without
//                                                a Vesk. The steps reach the browser as
//                                                ceremony.step events.
#include <memory>

#include "api/table.hpp"
#include "app/app_state.hpp"

namespace dozez::api {

Endpoint get_ceremony(std::shared_ptr<AppState> state);
// Reads no body.
Endpoint advance_ceremony(std::shared_ptr<AppState> state);

}  // namespace dozez::api
