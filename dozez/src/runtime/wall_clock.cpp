#include "runtime/wall_clock.hpp"

#include <ctime>

namespace dozez::runtime {

namespace {

class SystemWallClock final : public WallClock {
 public:
  std::int64_t unix_ms() const override {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  }
  std::int64_t unix_ns() const override {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  }
  std::chrono::seconds utc_offset(std::int64_t unix_seconds) const override {
    return machine_utc_offset(unix_seconds);
  }
};

}  // namespace

std::chrono::seconds machine_utc_offset(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(local.tm_gmtoff);
}

std::optional<std::uint64_t> unix_seconds(const WallClock& clock) {
  const std::int64_t ms = clock.unix_ms();
  if (ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ms / 1000);
}

std::uint64_t unix_millis(const WallClock& clock) {
  const std::int64_t ms = clock.unix_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t utc_day(const WallClock& clock) { return unix_seconds(clock).value_or(0) / 86'400; }

LocalTime local_now(const WallClock& clock) {
  using namespace std::chrono;
  const seconds utc = floor<seconds>(milliseconds(clock.unix_ms()));
  const seconds local = utc + clock.utc_offset(utc.count());
  const sys_days day = floor<days>(sys_seconds(local));
  return {year_month_day(day), weekday(day), hh_mm_ss<seconds>(local - day.time_since_epoch())};
}

std::shared_ptr<WallClock> system_wall_clock() {
  static const std::shared_ptr<WallClock> clock = std::make_shared<SystemWallClock>();
  return clock;
}

}  // namespace dozez::runtime
