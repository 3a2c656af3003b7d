#include "runtime/blocking.hpp"

#include "runtime/cpus.hpp"

#include <pthread.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace dozez::runtime {

namespace asio = boost::asio;

namespace {

std::atomic<std::chrono::milliseconds::rep> g_shutdown_grace{
    std::chrono::duration_cast<std::chrono::milliseconds>(kBlockingShutdownGrace).count()};

// The blocking jobs in flight for one execution context. The jobs hold it by shared_ptr, so a job
// that outlives its context can still learn that the context is gone.
struct JobCount {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t running = 0;
  bool open = true;  // false once the context shuts down: completions are no longer delivered
};

// Lives in each execution context that has run a blocking job. The context shuts its services down
// (newest first, so before its scheduler drops the queued handlers) when it is destroyed: this one
// waits there for the jobs still running, which keeps the context, and the coroutine frames their
// completions own, alive until every job has handed its result over.
class BlockingJobs final : public asio::execution_context::service {
 public:
  using key_type = BlockingJobs;

  explicit BlockingJobs(asio::execution_context& context)
      : asio::execution_context::service(context), jobs(std::make_shared<JobCount>()) {}

  void shutdown() override {
    const auto grace = std::chrono::milliseconds(g_shutdown_grace.load());
    std::unique_lock lock(jobs->mutex);
    jobs->idle.wait_for(lock, grace, [this] { return jobs->running == 0; });
    // Past the grace a job is left to finish alone; it will find the context closed.
    jobs->open = false;
  }

  const std::shared_ptr<JobCount> jobs;
};

// What jobs that outlived their context left behind: kept, and reachable, for the process's life.
class Abandoned {
 public:
  template <class T>
  void keep(T&& item) {
    auto* kept = new std::decay_t<T>(std::forward<T>(item));
    std::lock_guard lock(mutex_);
    items_.push_back(kept);
  }

 private:
  std::mutex mutex_;
  std::vector<void*> items_;
};

Abandoned& abandoned() {
  static auto* a = new Abandoned;
  return *a;
}

}  // namespace

boost::asio::thread_pool& blocking_pool() {
  // Room for several slow jobs at once (a download next to two Argon2 runs) without starving,
  // and for CPU work spread over every CPU the process may use.
  static auto* pool = [] {
    // Made on a thread of its own, whose name the pool's threads inherit, whoever asks first.
    boost::asio::thread_pool* made = nullptr;
    std::thread([&made] {
      pthread_setname_np(pthread_self(), kPoolThreadName);
      made = new boost::asio::thread_pool(std::max(8u, 2 * allowed_cpus()));
    }).join();
    return made;
  }();
  return *pool;
}

void detail::set_blocking_shutdown_grace(std::chrono::milliseconds grace) {
  g_shutdown_grace.store(grace.count());
}

asio::awaitable<void> detail::run_on_blocking_pool(std::function<void()> job) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [&job](auto handler) {
        auto home = asio::get_associated_executor(handler);
        auto jobs = asio::use_service<BlockingJobs>(asio::query(home, asio::execution::context)).jobs;
        {
          std::lock_guard lock(jobs->mutex);
          ++jobs->running;
        }
        // The caller's context stays busy while the job runs. The hold travels with the
        // completion and ends on the caller's own thread: once the completion is handed over,
        // the pool thread touches nothing of that context again.
        auto hold = asio::prefer(home, asio::execution::outstanding_work.tracked);
        asio::post(blocking_pool(), [&job, home, jobs = std::move(jobs), handler = std::move(handler),
                                     hold = std::move(hold)]() mutable {
          std::exception_ptr error;
          try {
            job();
          } catch (...) {
            error = std::current_exception();
          }
          std::lock_guard lock(jobs->mutex);
          if (jobs->open) {
            // Posted under the lock, so the context cannot start shutting down in between.
            asio::post(home, [handler = std::move(handler), hold = std::move(hold), error]() mutable {
              std::move(handler)(error);
            });
            // The executor may be a strand whose last reference, dropped later, would lock the
            // context's strand service: drop it while the count still keeps the context alive.
            home = {};
            --jobs->running;
            jobs->idle.notify_all();
            return;
          }
          // The context is gone. Destroying the handler would unwind the awaiting coroutine through
          // that context's executor, and dropping the hold would report to its scheduler; both are
          // freed memory now. They are kept instead (a shutdown that did not wait long enough
          // costs these few bytes, never a crash).
          abandoned().keep(std::move(handler));
          abandoned().keep(std::move(hold));
          abandoned().keep(std::move(home));
        });
      },
      asio::use_awaitable);
}

}  // namespace dozez::runtime
