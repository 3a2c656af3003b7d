/*
 * Decides which of the two SHA layouts a chunk of work runs, going by how fast each has lately
 * been. A worker takes a layout from next_chunk and reports its hashes and CPU time through ran,
 * which may change the layout in use. One mutex guards the sums, the counter and the pick
 * together.
 */
#include "gpu/sha_layout.hpp"

#include <cassert>

namespace dozez::gpu {

CpuImpl sha_layout_for(double four_way_rate, double eight_way_rate) {
  return eight_way_rate >= four_way_rate * kEightWayLead ? CpuImpl::ShaNiEightWay : CpuImpl::ShaNi;
}

CpuImpl other_sha_layout(CpuImpl layout) {
  assert(is_sha_layout(layout));
  return layout == CpuImpl::ShaNi ? CpuImpl::ShaNiEightWay : CpuImpl::ShaNi;
}

ShaLayoutJudge::ShaLayoutJudge(CpuImpl start) : current_(start) { assert(is_sha_layout(start)); }

CpuImpl ShaLayoutJudge::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

CpuImpl ShaLayoutJudge::next_chunk() {
  std::lock_guard lock(mutex_);
  // With kProbeEvery at 16, calls 1 to 15 get the layout in use and call 16 the other.
  return ++handed_out_ % kProbeEvery == 0 ? other_sha_layout(current_) : current_;
}

void ShaLayoutJudge::ran(CpuImpl layout, std::uint64_t hashes, double cpu_seconds) {
  std::lock_guard lock(mutex_);
  Sum& s = sum(layout);
  s.hashes += hashes;
  s.seconds += cpu_seconds;
  ++s.chunks;
  const Sum& probed = sum(other_sha_layout(current_));
  const Sum& running = sum(current_);
  // Both sums need time in them, since each rate divides by its seconds.
  if (probed.seconds < kJudgeSeconds || running.seconds <= 0) return;
  current_ = sha_layout_for(static_cast<double>(four_way_.hashes) / four_way_.seconds,
                            static_cast<double>(eight_way_.hashes) / eight_way_.seconds);
  for (Sum* each : {&four_way_, &eight_way_}) {
    each->hashes = 0;
    each->seconds = 0;
  }
}

std::uint64_t ShaLayoutJudge::chunks_on(CpuImpl layout) const {
  std::lock_guard lock(mutex_);
  return sum(layout).chunks;
}

}  // namespace dozez::gpu
