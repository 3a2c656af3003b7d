#pragma once
// The daemon's I/O threads, one io_context each ("lanes"), as many as the CPUs the process may
// use; every task on them is a coroutine. A task stays on the thread that started it, so a
// handoff between threads happens only where a task asks for one. The first lane is the
// runtime's own context, where tasks without a home of their own run; the server spreads its
// connections over all lanes.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace dozez::runtime {

// The name each I/O thread carries (at most 15 characters).
inline constexpr const char* kIoThreadName = "dozez-io";

class Runtime {
 public:
  // Starts `threads` threads (at least one), each running a lane with its reactor already made;
  // throws a system_error when a thread or a reactor's descriptors cannot be had.
  explicit Runtime(unsigned threads = default_threads());
  // Stops the context and joins its threads. Blocking jobs started from it that still run are
  // waited for (up to kBlockingShutdownGrace, runtime/blocking.hpp) before their coroutines are
  // freed.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first lane.
  boost::asio::any_io_executor executor();
  boost::asio::io_context& context();
  unsigned threads() const;

  // Stops every lane: running handlers finish, nothing else starts. Idempotent.
  void stop();

  // Runs `task` on this runtime and waits for it from a thread that is not one of the runtime's
  // (main, a test); returns its value or rethrows its exception.
  template <class T>
  T block_on(boost::asio::awaitable<T> task);
  void block_on(boost::asio::awaitable<void> task);

  static unsigned default_threads();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The lanes of the runtime whose first lane is `first`, in order; none for a context that is no
// runtime's (a test's own, perhaps run by several threads).
std::vector<boost::asio::io_context*> lanes_of(boost::asio::io_context& first);

// Starts `task` as a detached coroutine. Its failure (an exception, a FatalError included) ends
// the task only and leaves one console line "dozez: {what} failed: {error}".
void spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
           std::string what);

// The executor beneath any strand `ex` runs on: for an owner that outlives the request it was
// made in (a connection's coroutines run on the connection's strand) and must not queue its
// tasks behind one another there.
boost::asio::any_io_executor without_strand(const boost::asio::any_io_executor& ex);

namespace detail {
template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}
}  // namespace detail

template <class T>
T Runtime::block_on(boost::asio::awaitable<T> task) {
  std::optional<T> out;
  block_on(detail::store_result(std::move(task), out));
  return std::move(*out);
}

}  // namespace dozez::runtime
