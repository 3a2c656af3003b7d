#pragma once
// The on-chain acts as a World's act runner: what vault::world_context hands every daemon World.
#include <memory>

#include "world/act_runner.hpp"

namespace dozez::acts {

std::shared_ptr<world::ActRunner> runner();

}  // namespace dozez::acts
