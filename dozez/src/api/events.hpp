#pragma once
// GET /v1/events: every WorldEvent published after the browser connected, as server-sent
// events, with a keep-alive comment after 15 seconds of silence. Each stream is counted in
// `ui_connections` while it is open and once for good as opened (the system status reports the
// first; the autostop watchdog watches both, so that a visit shorter than its period counts).
//
// Wiring with the shared state:
//   api::add_event_stream(router, [state] { return state->events().subscribe(); },
//                         state->ui_connections());
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "http/router.hpp"
#include "runtime/clock.hpp"
#include "runtime/open_count.hpp"
#include "world/event.hpp"

namespace dozez::api {

inline constexpr std::chrono::seconds kKeepAliveAfter{15};
inline constexpr std::string_view kKeepAliveFrame = ":\n\n";

// The event streams; every stream holds its own handle and lowers the open count exactly once.
using UiConnections = std::shared_ptr<runtime::OpenCount>;
// A new receiver on the daemon's event channel. Taking it as a function, not a sender handle,
// keeps the route from holding the channel open: the stream ends once every sender is gone.
using SubscribeEvents = std::function<world::EventReceiver()>;

struct EventStreamOptions {
  // Times the keep-alive; the steady clock when null.
  std::shared_ptr<runtime::Clock> clock;
};

// The handler of GET /v1/events. Throws std::invalid_argument when `subscribe` or the counter is
// missing.
http::Handler stream_events(SubscribeEvents subscribe, UiConnections ui_connections,
                            EventStreamOptions options = {});

// Registers GET (and so HEAD) /v1/events on `router`.
void add_event_stream(http::Router& router, SubscribeEvents subscribe, UiConnections ui_connections,
                      EventStreamOptions options = {});

}  // namespace dozez::api
