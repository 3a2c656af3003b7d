#include "runtime/wall_clock.hpp"

namespace dozez::runtime {

namespace {

class SystemWallClock final : public WallClock {
 public:
  std::int64_t unix_ms() const override {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  }
};

}  // namespace

std::optional<std::uint64_t> unix_seconds(const WallClock& clock) {
  const std::int64_t ms = clock.unix_ms();
  if (ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ms / 1000);
}

std::uint64_t utc_day(const WallClock& clock) { return unix_seconds(clock).value_or(0) / 86'400; }

std::shared_ptr<WallClock> system_wall_clock() {
  static const std::shared_ptr<WallClock> clock = std::make_shared<SystemWallClock>();
  return clock;
}

}  // namespace dozez::runtime
