#pragma once
// The on-chain acts the daemon is running, so that its orderly exit lets each finish its
// broadcast and its record: an act holds a Pass from its start to its end; once the exit has
// closed the gate no Pass is given, and the exit waits, for a bounded time, until every Pass in
// hand is back.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>

#include "runtime/clock.hpp"
#include "runtime/wait_list.hpp"

namespace dozez::runtime {

class ActGate {
 public:
  // One running act. Move-only; given back when destroyed. The gate must outlive it.
  class Pass {
   public:
    Pass(Pass&& other) noexcept;
    Pass& operator=(Pass&& other) noexcept;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass();

   private:
    friend class ActGate;
    explicit Pass(ActGate* gate) : gate_(gate) {}
    void give_back() noexcept;
    ActGate* gate_ = nullptr;
  };

  ActGate() = default;
  ActGate(const ActGate&) = delete;
  ActGate& operator=(const ActGate&) = delete;

  // A Pass, or none once the gate is closed.
  std::optional<Pass> enter();
  // No Pass is given from now on. The number of passes still out.
  std::size_t close();
  bool closed() const;
  std::size_t running() const;

  // Returns true once every Pass is back, or false when `deadline` on `clock` comes first.
  boost::asio::awaitable<bool> drained(Clock& clock, Clock::time_point deadline);

 private:
  WaitList waiters_;
  // Under waiters_.mutex().
  std::size_t running_ = 0;
  bool closed_ = false;
};

// The daemon's gate, shared by every act and its orderly exit; never destroyed.
ActGate& act_gate();

}  // namespace dozez::runtime
