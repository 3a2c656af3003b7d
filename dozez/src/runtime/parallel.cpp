/*
 * Spreads numbered pieces of work over the calling thread and helpers on the blocking pool, all
 * running the same loop. Each pass draws the next index from a shared atomic counter, so no piece
 * is taken twice. The caller then sleeps until the done count reaches the total, and rethrows the
 * first error stored.
 */
#include "runtime/parallel.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include "runtime/blocking.hpp"
#include "runtime/cpus.hpp"

namespace dozez::runtime {

namespace {

// Shared with the helpers, which may start after the caller has returned: they then only find
// every piece taken, and touch nothing but this.
struct Pieces {
  Pieces(std::size_t n, const std::function<void(std::size_t)>& fn) : count(n), piece(&fn) {}

  const std::size_t count;
  const std::function<void(std::size_t)>* piece;  // called only for a piece taken below count
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::condition_variable all_done;
  std::size_t done = 0;
  std::exception_ptr error;
};

void take_pieces(Pieces& p) {
  for (;;) {
    const std::size_t i = p.next.fetch_add(1);
    if (i >= p.count) return;
    std::exception_ptr error;
    if (!p.failed.load()) {
      try {
        (*p.piece)(i);
      } catch (...) {
        error = std::current_exception();
        p.failed = true;
      }
    }
    std::lock_guard lock(p.mutex);
    if (error && !p.error) p.error = error;
    // Pieces skipped after a failure are counted too; otherwise done would never reach count and
    // the caller would wait forever.
    if (++p.done == p.count) p.all_done.notify_all();
  }
}

}  // namespace

unsigned cpu_threads() { return allowed_cpus(); }

void run_pieces(std::size_t count, unsigned threads,
                const std::function<void(std::size_t)>& piece) {
  if (count == 0) return;
  auto pieces = std::make_shared<Pieces>(count, piece);
  // The caller counts as one thread: 4 threads for 3 pieces give 2 helpers, and 0 threads give
  // none.
  const std::size_t helpers = std::min<std::size_t>(std::max(threads, 1u), count) - 1;
  for (std::size_t h = 0; h < helpers; ++h) {
    boost::asio::post(blocking_pool(), [pieces] { take_pieces(*pieces); });
  }
  take_pieces(*pieces);
  std::unique_lock lock(pieces->mutex);
  pieces->all_done.wait(lock, [&] { return pieces->done == pieces->count; });
  if (pieces->error) std::rethrow_exception(pieces->error);
}

}  // namespace dozez::runtime
