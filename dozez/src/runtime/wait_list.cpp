#include "runtime/wait_list.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <list>

namespace dozez::runtime {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

struct Parked {
  std::uint64_t id;
  asio::any_completion_handler<void(error_code)> handler;
  // Tracks outstanding work so the context keeps running while the coroutine is parked here.
  asio::any_io_executor executor;
};

void resume(Parked parked, error_code ec) {
  // The work hold moves into the completion and ends on the coroutine's own thread, so a
  // foreign thread (a sender) touches nothing of that context after handing the completion on.
  auto target = asio::prefer(parked.executor, asio::execution::outstanding_work.untracked);
  asio::post(target, [handler = std::move(parked.handler), hold = std::move(parked.executor),
                      ec]() mutable { std::move(handler)(ec); });
}

}  // namespace

struct WaitList::Core {
  explicit Core(std::shared_ptr<std::mutex> m) : mutex_ptr(std::move(m)), mutex(*mutex_ptr) {}
  std::shared_ptr<std::mutex> mutex_ptr;
  std::mutex& mutex;
  std::list<Parked> parked;
  std::uint64_t next_id = 0;

  // Under mutex.
  void wake_front() {
    Parked p = std::move(parked.front());
    parked.pop_front();
    // The cancellation handler stays in the slot: fired late it finds no entry and does nothing.
    resume(std::move(p), {});
  }
};

WaitList::WaitList() : core_(std::make_shared<Core>(std::make_shared<std::mutex>())) {}

WaitList::WaitList(SameMutexAs other)
    : core_(std::make_shared<Core>(other.with.core_->mutex_ptr)) {}

WaitList::~WaitList() {
  // A list destroyed with coroutines still parked ends their waits rather than leaking them.
  std::lock_guard lock(core_->mutex);
  while (!core_->parked.empty()) {
    Parked p = std::move(core_->parked.front());
    core_->parked.pop_front();
    resume(std::move(p), asio::error::operation_aborted);
  }
}

std::mutex& WaitList::mutex() const { return core_->mutex; }

bool WaitList::notify_one_locked() {
  if (core_->parked.empty()) return false;
  core_->wake_front();
  return true;
}

void WaitList::notify_all_locked() {
  while (!core_->parked.empty()) core_->wake_front();
}

asio::awaitable<void> WaitList::wait_until(std::function<bool()> ready) {
  for (;;) {
    // What is ready already, at first or once woken, is taken here without a round through the
    // event loop; a waiter being cancelled still parks, and so ends with operation_aborted.
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled == asio::cancellation_type::none) {
      std::lock_guard lock(core_->mutex);
      if (ready()) co_return;
    }
    // Kept out of the loop's condition: GCC 12 mishandles a co_await there.
    const bool done = co_await park_unless(ready);
    if (done) co_return;
  }
}

asio::awaitable<void> WaitList::wait_turn(std::function<bool()> take) {
  co_await park_unless(take);
}

asio::awaitable<bool> WaitList::park_unless(std::function<bool()>& ready) {
  auto fallback = co_await asio::this_coro::executor;
  bool done = false;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
      [this, &ready, &done, &fallback](auto handler) {
        std::unique_lock lock(core_->mutex);
        auto ex = asio::prefer(asio::get_associated_executor(handler, fallback),
                               asio::execution::outstanding_work.tracked);
        if (ready()) {
          done = true;
          lock.unlock();
          asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(error_code{}); });
          return;
        }
        const std::uint64_t id = core_->next_id++;
        Parked& parked = core_->parked.emplace_back(Parked{id, std::move(handler), ex});
        // The type-erased handler puts a cancellation state of its own into the coroutine's
        // slot, so our handler goes into that state's slot, not the original one.
        auto slot = parked.handler.get_cancellation_slot();
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Core>(core_), id](asio::cancellation_type) {
            auto core = weak.lock();
            if (!core) return;
            std::unique_lock lock(core->mutex);
            for (auto it = core->parked.begin(); it != core->parked.end(); ++it) {
              if (it->id != id) continue;
              Parked p = std::move(*it);
              core->parked.erase(it);
              lock.unlock();
              resume(std::move(p), asio::error::operation_aborted);
              return;
            }
          });
        }
      },
      asio::use_awaitable);
  co_return done;
}

}  // namespace dozez::runtime
