#pragma once
// The routes that act on the default Vesk (the first loaded in registry order, not the selected
// one): the ceremony and the node status.
#include <boost/asio/awaitable.hpp>

#include "api/answer.hpp"
#include "app/app_state.hpp"
#include "http/message.hpp"
#include "runtime/blocking.hpp"

namespace dozez::api {

// fn(world) on the blocking pool, as the lookup reads the registry file and the World's lock may
// be held by a state write; the lookup's bare status (423) when no Vesk is loaded.
template <class F>
boost::asio::awaitable<http::Response> on_default_world(AppState& state, F fn) {
  co_return co_await runtime::run_blocking([&]() -> http::Response {
    const WorldLookup found = state.default_world();
    if (!found) return lookup_failure(found.error());
    return fn(*found);
  });
}

}  // namespace dozez::api
