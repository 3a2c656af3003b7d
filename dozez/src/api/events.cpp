#include "api/events.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace dozez::api {

namespace asio = boost::asio;

namespace {

// One stream in ui_connections, entered on construction and left when the last copy of the
// stream that owns it is dropped, however the stream ended (closed by the client, a failed
// write, a HEAD request that never streamed, the channel closing).
class ConnectionCount {
 public:
  explicit ConnectionCount(UiConnections counter) : counter_(std::move(counter)) { counter_->enter(); }
  ~ConnectionCount() {
    if (counter_) counter_->leave();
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

// When a stream's keep-alive is due: 15 seconds after its last frame was taken to be written.
// One sleeper per stream watches it and wakes the stream's wait for events when it comes due,
// so that waiting for an event sets up no timer of its own: the tokens of a streamed reply go
// out one wait after another.
struct KeepAlive {
  runtime::Clock::time_point due;
  bool waiting = false;  // the stream waits for an event
  bool ending = false;   // the stream is being torn down
  asio::cancellation_signal wake;
};

asio::awaitable<void> watch_keep_alive(KeepAlive& keep, runtime::Clock& clock) {
  try {
    for (;;) {
      co_await clock.sleep_until(keep.due);
      const auto now = clock.now();
      if (now < keep.due) continue;  // frames went out meanwhile
      if (keep.waiting) keep.wake.emit(asio::cancellation_type::terminal);
      // The stream sets the next due time itself, and finds one that passed while it was
      // writing when it waits again; meanwhile this sleeps a whole period.
      co_await clock.sleep_until(now + kKeepAliveAfter);
    }
  } catch (...) {
    // Cancelled with the stream: the wait for events must end too.
    keep.ending = true;
    keep.wake.emit(asio::cancellation_type::terminal);
    throw;
  }
}

// The next event; nothing when the keep-alive is due first. Throws operation_aborted when the
// stream is being torn down.
asio::awaitable<std::optional<std::optional<world::WorldEvent>>> next_or_keep_alive(OpenStream& stream,
                                                                                    KeepAlive& keep,
                                                                                    runtime::Clock& clock) {
  if (clock.now() >= keep.due) co_return std::nullopt;
  keep.waiting = true;
  auto [failure, event] = co_await asio::co_spawn(
      co_await asio::this_coro::executor, stream.receiver.next(),
      asio::bind_cancellation_slot(keep.wake.slot(), asio::as_tuple(asio::use_awaitable)));
  keep.waiting = false;
  if (!failure) co_return std::move(event);
  if (keep.ending) std::rethrow_exception(failure);
  co_return std::nullopt;
}

asio::awaitable<void> send_events(std::shared_ptr<OpenStream> stream, KeepAlive& keep, runtime::Clock& clock,
                                  http::StreamWriter& out) {
  std::string frames;
  for (;;) {
    // An event already waiting goes out without a wait.
    std::optional<world::WorldEvent> event = stream->receiver.try_recv();
    if (!event) {
      auto next = co_await next_or_keep_alive(*stream, keep, clock);
      if (!next) {
        keep.due = clock.now() + kKeepAliveAfter;
        if (!co_await out.write(kKeepAliveFrame)) co_return;
        continue;
      }
      if (!*next) co_return;  // every sender is gone: the daemon is shutting down
      event = std::move(*next);
    }
    keep.due = clock.now() + kKeepAliveAfter;
    frames.clear();
    const std::exception_ptr failed = gather(std::move(*event), stream->receiver, frames);
    if (!frames.empty() && !co_await out.write(frames)) co_return;
    // An event without a JSON form ends the stream with its error, after the frames before it.
    if (failed) std::rethrow_exception(failed);
  }
}

asio::awaitable<void> serve(std::shared_ptr<OpenStream> stream, std::shared_ptr<runtime::Clock> clock,
                            http::StreamWriter& out) {
  KeepAlive keep;
  keep.due = clock->now() + kKeepAliveAfter;
  auto ex = co_await asio::this_coro::executor;
  // Whichever ends first, by failing too, ends the other; the stream's own failure (or the
  // cancellation that tore it down) goes on to the caller.
  auto [order, sent_failure, watch_failure] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, send_events(stream, keep, *clock, out), asio::deferred),
          asio::co_spawn(ex, watch_keep_alive(keep, *clock), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (sent_failure) std::rethrow_exception(sent_failure);
  if (order[0] == 1 && watch_failure) std::rethrow_exception(watch_failure);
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
