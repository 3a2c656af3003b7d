#pragma once
// Which layout of the kernel on the SHA extensions runs. Eight nonces in flight lead four by a
// few percent on a core whose neighbours are quiet and fall up to a fifth behind in some spells
// (light load among them), where four holds steady; a pick made once at start would keep the
// slow one for the process's life. So eight-way is taken only with a clear lead, and the CPU
// back end judges the two again from their own running rates while it mines.
#include <cstdint>
#include <mutex>

#include "gpu/cpu_kernel.hpp"

namespace dozez::gpu {

// The lead over four-way that eight-way needs to be run.
inline constexpr double kEightWayLead = 1.10;

// The layout to run at these rates of the two, in hashes per second: eight-way only when it
// leads four-way by kEightWayLead.
CpuImpl sha_layout_for(double four_way_rate, double eight_way_rate);

// The SHA layout that `layout` is not.
CpuImpl other_sha_layout(CpuImpl layout);

// Judges the layouts again and again while the CPU back end mines: one chunk in kProbeEvery runs
// the layout not in use, each chunk's hashes and thread CPU time are summed per layout, and once
// the probed one has kJudgeSeconds of CPU time summed, sha_layout_for their rates picks the
// layout and the sums start again. Both layouts are thus measured through the same spells of
// the machine, at a cost of a sixteenth of the chunks at the other's rate. Safe to use from
// several threads.
class ShaLayoutJudge {
 public:
  static constexpr std::uint64_t kProbeEvery = 16;
  static constexpr double kJudgeSeconds = 1.0;

  // `start` is a SHA layout: the calibration's pick.
  explicit ShaLayoutJudge(CpuImpl start);

  CpuImpl current() const;
  // The layout the next chunk is to run.
  CpuImpl next_chunk();
  // A chunk of `hashes` that took `cpu_seconds` of its thread's CPU time on `layout`.
  void ran(CpuImpl layout, std::uint64_t hashes, double cpu_seconds);
  // The chunks run on `layout` since the judge was made.
  std::uint64_t chunks_on(CpuImpl layout) const;

 private:
  struct Sum {
    std::uint64_t hashes = 0;
    double seconds = 0;
    std::uint64_t chunks = 0;  // never reset
  };
  Sum& sum(CpuImpl layout) { return layout == CpuImpl::ShaNi ? four_way_ : eight_way_; }
  const Sum& sum(CpuImpl layout) const { return layout == CpuImpl::ShaNi ? four_way_ : eight_way_; }

  mutable std::mutex mutex_;
  CpuImpl current_;
  std::uint64_t handed_out_ = 0;
  Sum four_way_;
  Sum eight_way_;
};

}  // namespace dozez::gpu
