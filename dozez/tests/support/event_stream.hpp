#pragma once
// The browser's side of GET /v1/events in World tests: the real route served on 127.0.0.1 by the
// real server over a test's event channel, and tabs that read it as the browser does.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "api/events.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http_client/client.hpp"
#include "support/generous_wait.hpp"
#include "world/event.hpp"

namespace dozez::testing {

// One browser tab on GET /v1/events: opens the stream on a thread of its own and keeps the JSON
// of every event it is sent, in order.
class BrowserStream {
 public:
  explicit BrowserStream(std::uint16_t port) {
    using namespace std::chrono_literals;
    done_ = std::async(std::launch::async, [this, port] {
      http_client::ClientRequest request;
      request.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/events";
      request.total_timeout = 10 * kGenerousWait;  // the stop below ends it; this only backs that up
      request.stop = stop_.get_token();
      request.on_head = [this](const http_client::ClientResponse& head) {
        opened_.set_value(head.status);
        return true;
      };
      request.on_line = [this](std::string_view line) {
        if (!line.starts_with("data: ")) return true;
        std::lock_guard lock(mutex_);
        events_.emplace_back(line.substr(6));
        arrived_.notify_all();
        return true;
      };
      (void)http_client::Client().send(request);
    });
  }
  ~BrowserStream() {
    stop_.request_stop();
    done_.wait();
  }
  BrowserStream(const BrowserStream&) = delete;
  BrowserStream& operator=(const BrowserStream&) = delete;

  // Whether the stream is open (and so subscribed) within the generous wait.
  bool open() {
    auto status = opened_.get_future();
    return status.wait_for(kGenerousWait) == std::future_status::ready && status.get() == 200;
  }

  // Waits, bounded, until `ready` holds for the events so far; whether it did.
  bool wait_until(const std::function<bool(const std::vector<std::string>&)>& ready,
                  std::chrono::milliseconds limit = kGenerousWait) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return ready(events_); });
  }
  // Waits, bounded, for `count` events; whether they came.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = kGenerousWait) {
    return wait_until([count](const auto& events) { return events.size() >= count; }, limit);
  }

  // The first event's JSON, or nothing when none came within the generous wait.
  std::optional<std::string> first_event() {
    if (!wait_for(1)) return std::nullopt;
    return events().front();
  }

  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::promise<long> opened_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> events_;
  std::stop_source stop_;
  std::future<void> done_;
};

// Every event `stream` was sent so far: a mark published on `events` now and waited for ends
// what came before it. Each mark is new, so an earlier one is not taken for it; an event a task
// sends after the mark is left for the next call.
inline std::vector<std::string> settled(BrowserStream& stream, world::EventSender& events) {
  static std::atomic<std::uint64_t> marks{0};
  const world::WorldEvent mark =
      world::events::ReflectionUpdate{"end of what came before #" + std::to_string(++marks)};
  const std::string marked = mark.to_json();
  events.send(mark);
  EXPECT_TRUE(stream.wait_until([&](const auto& got) { return std::ranges::find(got, marked) != got.end(); }));
  auto got = stream.events();
  got.erase(std::ranges::find(got, marked), got.end());
  return got;
}

// GET /v1/events over `events`, served on 127.0.0.1 (an ephemeral port) on `context`. stop()
// must come before the channel and the context go: a stream still parked on the channel would be
// woken on a context that is gone.
class EventStreamServer {
 public:
  EventStreamServer(boost::asio::io_context& context, world::EventSender& events) {
    auto router = std::make_shared<http::Router>();
    api::add_event_stream(*router, [&events] { return events.subscribe(); }, connections_);
    server_ = std::make_unique<http::Server>(context, router);
    auto bound = server_->listen("127.0.0.1", 0);
    EXPECT_TRUE(bound.has_value()) << bound.error();
    port_ = bound.value_or(0);
    server_->start();
  }
  ~EventStreamServer() { stop(); }
  EventStreamServer(const EventStreamServer&) = delete;
  EventStreamServer& operator=(const EventStreamServer&) = delete;

  // A tab with its stream open.
  std::unique_ptr<BrowserStream> open_stream() {
    auto stream = std::make_unique<BrowserStream>(port_);
    EXPECT_TRUE(stream->open());
    return stream;
  }

  // Stops serving and waits, bounded, until every stream has ended.
  void stop() {
    if (std::exchange(stopped_, true)) return;
    server_->stop();
    const auto until = std::chrono::steady_clock::now() + kGenerousWait;
    while (connections_->open.load() != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(connections_->open.load(), 0u) << "an event stream did not end";
  }

  std::uint16_t port() const { return port_; }

 private:
  api::UiConnections connections_ = std::make_shared<runtime::OpenCount>();
  std::unique_ptr<http::Server> server_;
  std::uint16_t port_ = 0;
  bool stopped_ = false;
};

}  // namespace dozez::testing
