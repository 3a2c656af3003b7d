#pragma once
// What a node answers the daemon's making of its watch wallet when it has none yet: "createwallet"
// makes it (and loads it), so the "loadwallet" after finds it loaded.
#include <nlohmann/json.hpp>

#include "fakes/fake_node.hpp"

namespace dozez::testing {

inline void answers_wallet_made(fakes::FakeNode& node) {
  node.answer("createwallet", fakes::NodeAnswer::result(nlohmann::json{{"name", "vesks-watch"}, {"warning", ""}}));
  node.answer("loadwallet",
              fakes::NodeAnswer::error(-4, "Wallet file verification failed: Error loading wallet vesks-watch. Duplicate "
                                           "-wallet filename specified."));
}

}  // namespace dozez::testing
