/*
 * Counts running acts under the wait list's mutex: enter() raises the count and hands out a Pass,
 * and the Pass lowers it when it dies. For an orderly end, close() comes before drained(), since
 * an open gate could give a new Pass right after the count reached zero.
 */
#include "runtime/act_gate.hpp"

#include <mutex>
#include <utility>

namespace dozez::runtime {

ActGate::Pass::Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}

ActGate::Pass& ActGate::Pass::operator=(Pass&& other) noexcept {
  if (this != &other) {
    // The pass already held goes back first; overwriting gate_ alone would leave its count raised
    // for good.
    give_back();
    gate_ = std::exchange(other.gate_, nullptr);
  }
  return *this;
}

ActGate::Pass::~Pass() { give_back(); }

void ActGate::Pass::give_back() noexcept {
  // Emptying gate_ first makes a second call, or one on a moved-from Pass, do nothing.
  ActGate* gate = std::exchange(gate_, nullptr);
  if (gate == nullptr) return;
  std::lock_guard lock(gate->waiters_.mutex());
  --gate->running_;
  gate->waiters_.notify_all_locked();
}

std::optional<ActGate::Pass> ActGate::enter() {
  std::lock_guard lock(waiters_.mutex());
  // Checked under the same lock as the increment, so the count close() returns includes every pass
  // given before it.
  if (closed_) return std::nullopt;
  ++running_;
  return Pass(this);
}

std::size_t ActGate::close() {
  std::lock_guard lock(waiters_.mutex());
  closed_ = true;
  return running_;
}

bool ActGate::closed() const {
  std::lock_guard lock(waiters_.mutex());
  return closed_;
}

std::size_t ActGate::running() const {
  std::lock_guard lock(waiters_.mutex());
  return running_;
}

boost::asio::awaitable<bool> ActGate::drained(Clock& clock, Clock::time_point deadline) {
  co_return co_await with_deadline(clock, waiters_.wait_until([this] { return running_ == 0; }), deadline);
}

ActGate& act_gate() {
  // Never destroyed: acts may still hold passes while the process ends.
  static auto* gate = new ActGate();
  return *gate;
}

}  // namespace dozez::runtime
