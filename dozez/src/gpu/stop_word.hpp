#pragma once
// The word that ends the miner's long work early: a batch, or the making of its context.
#include <functional>

namespace dozez::gpu {

// Asked between the pieces of long work (a batch's chunks or dispatches, the steps and timing
// windows of a making), possibly from several threads at once: once it answers true no further
// piece starts, so that switching the miner off waits for no work that a busy machine has
// stretched. Unset, it never says stop.
using StopWord = std::function<bool()>;

inline bool stop_said(const StopWord& stop) { return stop && stop(); }

}  // namespace dozez::gpu
