// Deadlines on an injected clock, and a broadcast channel that closes with its last sender.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <optional>

#include "fakes/manual_clock.hpp"
#include "fakes/run_for.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "runtime/wall_clock.hpp"
#include "support/scoped_zone.hpp"

using namespace dozez::runtime;
using dozez::fakes::ManualClock;
using dozez::fakes::run_for;
using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(WithDeadline, ValueBeforeTheDeadlineAndNothingAfterItLosingNoValue) {
  Runtime rt(2);
  ManualClock clock;
  Broadcast<int> ch(8);
  auto sub = ch.subscribe();
  ch.send(1);
  run_for(rt, [&]() -> asio::awaitable<void> {
    const auto deadline = clock.now() + 15s;
    EXPECT_EQ(co_await with_deadline(clock, sub.recv(), deadline), std::optional<int>(1));
    // Nothing waiting: the deadline decides, and not before it comes.
    std::thread mover([&] {
      EXPECT_TRUE(clock.wait_for_sleepers(1));
      clock.advance(15s);
    });
    EXPECT_FALSE((co_await with_deadline(clock, sub.recv(), deadline)).has_value());
    mover.join();
    // A deadline already past with a value waiting: either may win, but the value is never lost.
    ch.send(2);
    auto got = co_await with_deadline(clock, sub.recv(), deadline);
    if (!got) got = sub.try_recv();
    EXPECT_EQ(got, std::optional<int>(2));
  }());
}

TEST(WithDeadline, SteadyClockSleepsForReal) {
  Runtime rt(1);
  auto clock = steady_clock();
  run_for(rt, [&]() -> asio::awaitable<void> {
    const auto t0 = clock->now();
    co_await clock->sleep_until(t0 + 20ms);
    EXPECT_GE(clock->now() - t0, 20ms);
  }());
}

TEST(Broadcast, ClosesWhenTheLastSenderGoesAfterDrainingWhatIsKept) {
  Runtime rt(2);
  std::optional<Broadcast<int>> sender(std::in_place, 4);
  auto sub = sender->subscribe();
  std::optional<Broadcast<int>> other = *sender;  // a second sending handle
  sender->send(1);
  sender.reset();
  run_for(rt, [&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await sub.next(), std::optional<int>(1));
    other->send(2);
    EXPECT_EQ(co_await sub.next(), std::optional<int>(2));
    // A parked receiver learns of the close.
    std::thread closer([&] {
      std::this_thread::sleep_for(10ms);
      other.reset();
    });
    EXPECT_EQ(co_await with_timeout(sub.next(), 5s), std::optional<std::optional<int>>(std::in_place, std::nullopt));
    closer.join();
  }());
}

TEST(WallClock, SecondsAndDaysCountFromTheEpochAndNothingBeforeIt) {
  dozez::runtime::ManualWallClock clock(86'399'999);
  EXPECT_EQ(unix_seconds(clock), std::optional<std::uint64_t>(86'399));
  EXPECT_EQ(utc_day(clock), 0u);
  clock.advance(1ms);
  EXPECT_EQ(utc_day(clock), 1u);
  // A millisecond before 1970 is no second 0.
  clock.set_unix_ms(-1);
  EXPECT_EQ(unix_seconds(clock), std::nullopt);
  EXPECT_EQ(utc_day(clock), 0u);
  EXPECT_EQ(unix_millis(clock), 0u);
  clock.set_unix_ms(1'700'000'000'123);
  EXPECT_EQ(unix_millis(clock), 1'700'000'000'123u);
  // The system clock reads a time after this code was written.
  EXPECT_GT(unix_seconds(*system_wall_clock()).value_or(0), 1'700'000'000u);
}

TEST(WallClock, LocalTimeShiftsUtcByTheZoneAcrossDayAndMonthEnds) {
  using namespace std::chrono;
  ManualWallClock clock;
  clock.set_unix_seconds(1'709'253'000);  // Friday 2024-03-01 00:30:00 UTC
  struct Case {
    seconds offset;
    year_month_day date;
    weekday day;
    hours hour;
    minutes minute;
  };
  for (const Case& c : {
           Case{0s, 2024y / March / 1, Friday, 0h, 30min},
           Case{-1h, 2024y / February / 29, Thursday, 23h, 30min},
           Case{5h + 30min, 2024y / March / 1, Friday, 6h, 0min},
       }) {
    SCOPED_TRACE(c.offset.count());
    clock.set_utc_offset(c.offset);
    const LocalTime t = local_now(clock);
    EXPECT_EQ(t.date, c.date);
    EXPECT_EQ(t.weekday, c.day);
    EXPECT_EQ(t.time.hours(), c.hour);
    EXPECT_EQ(t.time.minutes(), c.minute);
  }
  // Before 1970 the calendar still reads: the last second of 1969.
  clock.set_utc_offset(0s);
  clock.set_unix_ms(-1);
  EXPECT_EQ(local_now(clock).date, 1969y / December / 31);
  EXPECT_EQ(local_now(clock).time.seconds(), 59s);
}

TEST(WallClock, TheSystemClockReadsTheMachinesZone) {
  dozez::testing::ScopedZone zone("<+0530>-5:30");
  EXPECT_EQ(system_wall_clock()->utc_offset(1'709'253'000), std::chrono::minutes(330));
}

TEST(WallClock, AManualClockInTheMachinesZoneFollowsItsDaylightSaving) {
  dozez::testing::ScopedZone zone("America/New_York");
  ManualWallClock clock;
  clock.use_machine_zone();
  // 2026-03-08: clocks go forward at 07:00 UTC (2 AM EST).
  EXPECT_EQ(clock.utc_offset(1'772'953'199), -5h);
  EXPECT_EQ(clock.utc_offset(1'772'953'200), -4h);
  clock.set_unix_seconds(1'772'953'200);
  EXPECT_EQ(local_now(clock).time.hours(), 3h);
  // A fixed offset replaces the machine's zone.
  clock.set_utc_offset(1h);
  EXPECT_EQ(clock.utc_offset(1'772'953'200), 1h);
}
