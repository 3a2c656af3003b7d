/*
 * Runs a blocking HTTP send on the pool beside a watchdog coroutine, which asks it to stop through
 * a stop token once the limit has passed. The two meet in one WatchState: the exchange sets done,
 * the watchdog sets expired, and wrapped callbacks move last forward, each under the wait list's
 * mutex. The caller resumes when both have ended, so each side has to be able to end the other's
 * wait.
 */
#include "download/watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <mutex>
#include <stop_token>
#include <utility>

#include "runtime/blocking.hpp"
#include "runtime/wait_list.hpp"

namespace dozez::download {

namespace asio = boost::asio;
using runtime::Clock;

namespace {

struct WatchState {
  runtime::WaitList changed;  // its mutex guards the fields below
  Clock::time_point last;     // the start, or the latest sign of life under Bound::silence
  bool done = false;
  bool expired = false;
};

// Sleeps until the limit after the latest sign of life; a sign that came meanwhile moves the
// limit on. Ends when the exchange is done or once it has stopped it.
asio::awaitable<void> watchdog(std::shared_ptr<WatchState> state, std::shared_ptr<Clock> clock,
                               Clock::duration limit, std::stop_source stop) {
  for (;;) {
    Clock::time_point deadline;
    {
      std::lock_guard lock(state->changed.mutex());
      if (state->done) co_return;
      deadline = state->last + limit;
    }
    auto finished = state->changed.wait_until([&state] { return state->done; });
    if (co_await runtime::with_deadline(*clock, std::move(finished), deadline)) co_return;
    const Clock::time_point now = clock->now();
    {
      std::lock_guard lock(state->changed.mutex());
      if (state->done) co_return;
      // With a limit of 10 s, a start at 0 and a sign of life at 7, the first wait ends at 10; 10
      // < 17, so the loop sleeps again until 17.
      if (now < state->last + limit) continue;
      state->expired = true;
    }
    // Stop callbacks run inside request_stop on this thread, so the mutex is released first.
    stop.request_stop();
    co_return;
  }
}

asio::awaitable<void> exchange(const http_client::ClientRequest& request, WatchState& state, Watched& out,
                               std::exception_ptr& thrown) {
  try {
    out.response = co_await runtime::run_blocking([&request] { return http_client::Client().send(request); });
  } catch (...) {
    // Kept instead of thrown on, so that done is still set below; otherwise the watchdog would
    // sleep on until its deadline.
    thrown = std::current_exception();
  }
  std::lock_guard lock(state.changed.mutex());
  state.done = true;
  state.changed.notify_all_locked();
}

template <class... Args>
void count_as_life(std::function<bool(Args...)>& callback, const std::shared_ptr<WatchState>& state,
                   const std::shared_ptr<Clock>& clock) {
  // An empty callback stays empty: a wrapper would look set and throw on calling inner.
  if (!callback) return;
  callback = [inner = std::move(callback), state, clock](Args... args) {
    // Taken before inner runs, so the callback's own running time counts against the limit.
    const Clock::time_point now = clock->now();
    {
      std::lock_guard lock(state->changed.mutex());
      state->last = now;
    }
    return inner(args...);
  };
}

}  // namespace

asio::awaitable<Watched> send_watched(http_client::ClientRequest request, std::shared_ptr<Clock> clock,
                                      Clock::duration limit, Bound bound) {
  auto state = std::make_shared<WatchState>();
  state->last = clock->now();
  std::stop_source stop;
  request.stop = stop.get_token();
  if (bound == Bound::silence) {
    count_as_life(request.on_head, state, clock);
    count_as_life(request.on_data, state, clock);
    count_as_life(request.on_line, state, clock);
  }

  Watched out;
  std::exception_ptr thrown;
  auto ex = co_await asio::this_coro::executor;
  // Waiting for both keeps request, out and thrown alive while the exchange holds references to
  // them in this frame.
  co_await asio::experimental::make_parallel_group(
      asio::co_spawn(ex, exchange(request, *state, out, thrown), asio::deferred),
      asio::co_spawn(asio::make_strand(ex), watchdog(state, clock, limit, stop), asio::deferred))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  if (thrown) std::rethrow_exception(thrown);
  std::lock_guard lock(state->changed.mutex());
  // A response that arrives in spite of the stop still counts as a success.
  out.expired = state->expired && !out.response;
  co_return out;
}

}  // namespace dozez::download
