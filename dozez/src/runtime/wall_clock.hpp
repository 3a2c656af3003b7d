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
  // Nanoseconds since the Unix epoch, as finely as the clock reads; by default unix_ms() scaled.
  virtual std::int64_t unix_ns() const { return unix_ms() * 1'000'000; }
  // How far the machine's time zone is ahead of UTC at that moment (behind: negative).
  virtual std::chrono::seconds utc_offset(std::int64_t unix_seconds) const = 0;
};

// Whole seconds since the epoch, or nothing when the clock reads before it.
std::optional<std::uint64_t> unix_seconds(const WallClock& clock);
// Milliseconds since the epoch; 0 when the clock reads before it.
std::uint64_t unix_millis(const WallClock& clock);
// The UTC day number (Unix seconds / 86,400); 0 when the clock reads before the epoch.
std::uint64_t utc_day(const WallClock& clock);

// The owner's calendar and clock in the machine's time zone.
struct LocalTime {
  std::chrono::year_month_day date;
  std::chrono::weekday weekday;
  std::chrono::hh_mm_ss<std::chrono::seconds> time;
};
LocalTime local_now(const WallClock& clock);

// The machine's time zone ahead of UTC at that moment, daylight saving included: TZ when set
// (a zone of the TZ database or a POSIX rule), else the system's setting.
std::chrono::seconds machine_utc_offset(std::int64_t unix_seconds);

// The system clock and the machine's time zone, one instance shared by everyone.
std::shared_ptr<WallClock> system_wall_clock();

// A clock that reads what it was last set to, in a zone of a fixed offset (UTC unless set) or
// in the machine's zone; safe to set and read from any thread.
class ManualWallClock final : public WallClock {
 public:
  explicit ManualWallClock(std::int64_t unix_ms = 0) : ms_(unix_ms) {}
  std::int64_t unix_ms() const override { return ms_.load(); }
  std::chrono::seconds utc_offset(std::int64_t unix_seconds) const override {
    if (machine_zone_.load()) return machine_utc_offset(unix_seconds);
    return std::chrono::seconds(offset_.load());
  }
  void set_unix_ms(std::int64_t ms) { ms_.store(ms); }
  void set_unix_seconds(std::int64_t seconds) { ms_.store(seconds * 1000); }
  void advance(std::chrono::milliseconds by) { ms_.fetch_add(by.count()); }
  void set_utc_offset(std::chrono::seconds offset) {
    offset_.store(offset.count());
    machine_zone_.store(false);
  }
  // From now on the zone is the machine's, as the system clock reads it (tests set TZ).
  void use_machine_zone() { machine_zone_.store(true); }

 private:
  std::atomic<std::int64_t> ms_;
  std::atomic<std::int64_t> offset_{0};
  std::atomic<bool> machine_zone_{false};
};

}  // namespace dozez::runtime
