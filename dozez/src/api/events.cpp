#include "api/events.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace dozez::api {

namespace asio = boost::asio;

namespace {

// One count in ui_connections, raised on construction and lowered when the last copy of the
// stream that owns it is dropped, however the stream ended (closed by the client, a failed
// write, a HEAD request that never streamed, the channel closing).
class ConnectionCount {
 public:
  explicit ConnectionCount(UiConnections counter) : counter_(std::move(counter)) { counter_->fetch_add(1); }
  ~ConnectionCount() {
    if (counter_) counter_->fetch_sub(1);
  }
  ConnectionCount(ConnectionCount&& other) noexcept = default;
  ConnectionCount(const ConnectionCount&) = delete;
  ConnectionCount& operator=(const ConnectionCount&) = delete;
  ConnectionCount& operator=(ConnectionCount&&) = delete;

 private:
  UiConnections counter_;
};

struct OpenStream {
  OpenStream(ConnectionCount c, world::EventReceiver r) : count(std::move(c)), receiver(std::move(r)) {}
  ConnectionCount count;
  world::EventReceiver receiver;
};

// "data: " + the event's compact JSON + a blank line. Throws json::WriteError when the event has
// no JSON form.
void append_event_frame(std::string& out, const world::WorldEvent& event) {
  const std::string& json = event.to_json();
  out.reserve(out.size() + json.size() + 8);
  out += "data: ";
  out += json;
  out += "\n\n";
}

// Frames of events that are already waiting go out together, up to this much per write: the
// bytes are the same, with far fewer writes while events come quickly.
constexpr std::size_t kBatchBytes = 64 * 1024;

// Appends the frames of `first` and of the events waiting after it. An event without a JSON
// form stops the batch: what came before it is kept in `frames` and the error is handed back.
std::exception_ptr gather(world::WorldEvent first, world::EventReceiver& receiver, std::string& frames) {
  std::optional<world::WorldEvent> event = std::move(first);
  for (;;) {
    try {
      append_event_frame(frames, *event);
    } catch (const std::exception&) {
      return std::current_exception();
    }
    if (frames.size() >= kBatchBytes) return nullptr;
    // Events the receiver missed (it fell behind the channel) were skipped by it: nothing is
    // written for them.
    event = receiver.try_recv();
    if (!event) return nullptr;
  }
}

asio::awaitable<void> serve(std::shared_ptr<OpenStream> stream, std::shared_ptr<runtime::Clock> clock,
                            http::StreamWriter& out) {
  std::string frames;
  runtime::Clock::time_point deadline = clock->now() + kKeepAliveAfter;
  for (;;) {
    // An event already waiting goes out without setting up a race against the timer.
    std::optional<world::WorldEvent> event = stream->receiver.try_recv();
    if (!event) {
      auto next = co_await runtime::with_deadline(*clock, stream->receiver.next(), deadline);
      if (!next) {
        if (!co_await out.write(kKeepAliveFrame)) co_return;
        deadline = clock->now() + kKeepAliveAfter;
        continue;
      }
      if (!*next) co_return;  // every sender is gone: the daemon is shutting down
      event = std::move(*next);
    }
    frames.clear();
    const std::exception_ptr failed = gather(std::move(*event), stream->receiver, frames);
    if (!frames.empty() && !co_await out.write(frames)) co_return;
    // An event without a JSON form ends the stream with its error, after the frames before it.
    if (failed) std::rethrow_exception(failed);
    deadline = clock->now() + kKeepAliveAfter;
  }
}

}  // namespace

http::Handler stream_events(SubscribeEvents subscribe, UiConnections ui_connections, EventStreamOptions options) {
  if (!subscribe) throw std::invalid_argument("the event stream needs the event channel");
  if (!ui_connections) throw std::invalid_argument("the event stream needs the connection counter");
  auto clock = options.clock ? std::move(options.clock) : runtime::steady_clock();
  return [subscribe = std::move(subscribe), counter = std::move(ui_connections),
          clock = std::move(clock)](http::Request&) -> asio::awaitable<http::Response> {
    // Counted before anything else, then subscribed, then answered: the count is up before the
    // first byte leaves, and nothing published after this point is missed.
    ConnectionCount count(counter);
    auto stream = std::make_shared<OpenStream>(std::move(count), subscribe());
    co_return http::Response::event_stream(
        [stream = std::move(stream), clock](http::StreamWriter& out) { return serve(stream, clock, out); });
  };
}

void add_event_stream(http::Router& router, SubscribeEvents subscribe, UiConnections ui_connections,
                      EventStreamOptions options) {
  router.get("/v1/events", stream_events(std::move(subscribe), std::move(ui_connections), std::move(options)));
}

}  // namespace dozez::api
