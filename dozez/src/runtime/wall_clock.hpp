#pragma once
// Calendar time as a service, beside the monotonic Clock: what is stamped, shown or compared
// with the chain's block times. The daemon reads the system clock; tests set a manual one.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace dozez::runtime {

class WallClock {
 public:
  virtual ~WallClock() = default;
  // Milliseconds since the Unix epoch (UTC); negative when the clock reads before 1970.
  virtual std::int64_t unix_ms() const = 0;
};

// Whole seconds since the epoch, or nothing when the clock reads before it.
std::optional<std::uint64_t> unix_seconds(const WallClock& clock);
// The UTC day number (Unix seconds / 86,400); 0 when the clock reads before the epoch.
std::uint64_t utc_day(const WallClock& clock);

// The system clock, one instance shared by everyone.
std::shared_ptr<WallClock> system_wall_clock();

// A clock that reads what it was last set to; safe to set and read from any thread.
class ManualWallClock final : public WallClock {
 public:
  explicit ManualWallClock(std::int64_t unix_ms = 0) : ms_(unix_ms) {}
  std::int64_t unix_ms() const override { return ms_.load(); }
  void set_unix_ms(std::int64_t ms) { ms_.store(ms); }
  void set_unix_seconds(std::int64_t seconds) { ms_.store(seconds * 1000); }
  void advance(std::chrono::milliseconds by) { ms_.fetch_add(by.count()); }

 private:
  std::atomic<std::int64_t> ms_;
};

}  // namespace dozez::runtime
