#include "mining/status.hpp"

namespace dozez::mining {

MiningStatus status() { return MiningStatus{}; }

}  // namespace dozez::mining
