#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

#include "runtime/console.hpp"
#include "runtime/cpus.hpp"

namespace dozez::runtime {

namespace {

void write_failure(const std::string& what, const char* error) {
  console::failure(what + " failed: " + error);
}

// An io_context whose handlers can be dropped before it is destroyed: the lanes are shut down
// together first, so that a task dropped on one lane may still let go of what it holds on
// another.
class Lane : public boost::asio::io_context {
 public:
  Lane() : boost::asio::io_context(1) {}
  using boost::asio::io_context::shutdown;
};

// Known to the first lane's context, so that whoever holds only that context finds the others.
class LaneList final : public boost::asio::execution_context::service {
 public:
  using key_type = LaneList;
  explicit LaneList(boost::asio::execution_context& owner) : boost::asio::execution_context::service(owner) {}
  void shutdown() override {}
  std::vector<boost::asio::io_context*> lanes;
};

void run_lane(boost::asio::io_context& lane) {
  // A handler that throws must not take the whole thread (and the process) down.
  for (;;) {
    try {
      lane.run();
      return;
    } catch (const std::exception& e) {
      write_failure("a runtime handler", e.what());
    } catch (...) {
      write_failure("a runtime handler", "unknown error");
    }
  }
}

}  // namespace

struct Runtime::Impl {
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  explicit Impl(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      lanes.push_back(std::make_unique<Lane>());
      guards.emplace_back(lanes.back()->get_executor());
      // A lane makes its reactor (three descriptors) for its first timer or socket. Made now, so
      // that a lane first used while the process is out of descriptors (the server hands a new
      // connection to each lane in turn) never fails there, outside any task that could answer
      // for it; a failure here is the start-up's.
      boost::asio::steady_timer reactor_now(*lanes.back());
    }
    auto& list = boost::asio::use_service<LaneList>(static_cast<boost::asio::execution_context&>(*lanes.front()));
    for (auto& l : lanes) list.lanes.push_back(l.get());
  }

  ~Impl() {
    for (auto& l : lanes) l->shutdown();
  }

  std::vector<std::unique_ptr<Lane>> lanes;
  std::vector<Guard> guards;
  std::vector<std::thread> threads;
};

Runtime::Runtime(unsigned threads) : impl_(std::make_unique<Impl>(std::max(threads, 1u))) {
  try {
    for (auto& lane : impl_->lanes) {
      impl_->threads.emplace_back([&l = *lane] {
        // Named so that the I/O threads can be told apart from the pool's in a process listing.
        pthread_setname_np(pthread_self(), kIoThreadName);
        run_lane(l);
      });
    }
  } catch (...) {
    stop();
    for (auto& t : impl_->threads) t.join();
    throw;
  }
}

Runtime::~Runtime() {
  stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
}

boost::asio::any_io_executor Runtime::executor() { return impl_->lanes.front()->get_executor(); }

boost::asio::io_context& Runtime::context() { return *impl_->lanes.front(); }

unsigned Runtime::threads() const { return static_cast<unsigned>(impl_->threads.size()); }

void Runtime::stop() {
  for (auto& g : impl_->guards) g.reset();
  for (auto& l : impl_->lanes) l->stop();
}

void Runtime::block_on(boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(*impl_->lanes.front(), std::move(task), boost::asio::use_future).get();
}

std::vector<boost::asio::io_context*> lanes_of(boost::asio::io_context& first) {
  auto& context = static_cast<boost::asio::execution_context&>(first);
  if (boost::asio::has_service<LaneList>(context)) return boost::asio::use_service<LaneList>(context).lanes;
  return {};
}

unsigned Runtime::default_threads() { return allowed_cpus(); }

void spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
           std::string what) {
  boost::asio::co_spawn(ex, std::move(task), [what = std::move(what)](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      write_failure(what, e.what());
    } catch (...) {
      write_failure(what, "unknown error");
    }
  });
}

boost::asio::any_io_executor without_strand(const boost::asio::any_io_executor& ex) {
  namespace asio = boost::asio;
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return s->get_inner_executor();
  }
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
    return without_strand(s->get_inner_executor());
  }
  return ex;
}

}  // namespace dozez::runtime
