#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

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

}  // namespace

struct Runtime::Impl {
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
      context.get_executor()};
  std::vector<std::thread> threads;
};

Runtime::Runtime(unsigned threads) : impl_(std::make_unique<Impl>()) {
  threads = std::max(threads, 1u);
  try {
    for (unsigned i = 0; i < threads; ++i) {
      impl_->threads.emplace_back([this] {
        // A handler that throws must not take the whole thread (and the process) down.
        for (;;) {
          try {
            impl_->context.run();
            return;
          } catch (const std::exception& e) {
            write_failure("a runtime handler", e.what());
          } catch (...) {
            write_failure("a runtime handler", "unknown error");
          }
        }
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

boost::asio::any_io_executor Runtime::executor() { return impl_->context.get_executor(); }

boost::asio::io_context& Runtime::context() { return impl_->context; }

unsigned Runtime::threads() const { return static_cast<unsigned>(impl_->threads.size()); }

void Runtime::stop() {
  impl_->work.reset();
  impl_->context.stop();
}

void Runtime::block_on(boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(impl_->context, std::move(task), boost::asio::use_future).get();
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
