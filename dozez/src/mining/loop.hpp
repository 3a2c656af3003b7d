#pragma once
// The miner thread: rounds of block work for ever. Each round finds the Vesk it pays, takes a
// block template from the node, builds coinbases with the miner's tag and runs batches of nonces
// on the compute context, paced by the intensity and held while voice work runs (PAUSE); a find
// is submitted at once. Switching off stops the batch under way between its pieces (the CPU's
// chunks, the GPU's dispatches), so that the hashing ends soon however busy the machine. Every
// round ends by publishing its status; a failed one is followed by a 5 s back-off. The thread
// blocks freely: node calls, batches, sleeps.
#include <chrono>
#include <stop_token>

#include "mining/state.hpp"

namespace dozez::mining {

inline constexpr std::chrono::seconds kDisabledWait{2};
inline constexpr std::chrono::seconds kBackOff{5};
inline constexpr std::chrono::seconds kTemplateLife{20};
inline constexpr std::chrono::milliseconds kPauseWait{150};
inline constexpr double kMaxDutySleep = 2.0;
inline constexpr std::uint32_t kBatchIters = 16;

// The process's miner thread body; never returns. Before mining::init it ends the thread with
// "mining::init must run at boot" on the console.
void run_loop();

// The loop on `miner` until `stop` is requested (seen between steps; a sleep is not cut short).
void run_loop(MinerState& miner, std::stop_token stop);

// One round; its error text, or nothing when it ended without error.
std::optional<std::string> run_round(MinerState& miner, const std::stop_token& stop);

// The leading zero bits of a batch's best hash: of `best` when it is not zero, else 32 plus
// those of `best2`.
std::uint64_t batch_zero_bits(std::uint32_t best, std::uint32_t best2);

// The duty-cycle sleep after a batch of `elapsed` seconds at `intensity`, at most 2 s; zero at
// 0.999 and above.
double duty_sleep(double elapsed, double intensity);

}  // namespace dozez::mining
