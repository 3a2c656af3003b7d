#pragma once
// The voice hold: speech synthesis and transcription take the machine's compute for themselves
// while they run. PAUSE counts the voice work in progress; the miner reads it before every batch
// and waits while it is above zero. Nothing else raises it.
#include <atomic>
#include <cstdint>

namespace dozez::mining {

// Voice work in progress, process-wide; 0 at start.
inline std::atomic<std::uint64_t> PAUSE{0};

// Takes one unit of PAUSE for its lifetime and gives exactly that unit back on every way out
// (return, error, exception, a request dropped while it waits).
class VoiceHold {
 public:
  VoiceHold() { PAUSE.fetch_add(1, std::memory_order_acq_rel); }
  ~VoiceHold() { PAUSE.fetch_sub(1, std::memory_order_acq_rel); }
  VoiceHold(const VoiceHold&) = delete;
  VoiceHold& operator=(const VoiceHold&) = delete;
};

}  // namespace dozez::mining
