#pragma once
// The route table of the whole API and the mechanics of registering it: every route under /v1/,
// in the order it is registered, with the input its handler takes. A row is registered only once
// its handler is built; a path with no registered route falls through to the UI folder like any
// other unknown path, so an unbuilt route never answers as if it worked.
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "http/router.hpp"

namespace dozez::api {

// What a handler takes beside the shared state and its path parameters.
enum class Input {
  none,       // the body, if any, is ignored
  json,       // a request record (api/requests.hpp)
  raw,        // the body's bytes, any content type
  query,      // a query record
  raw_query,  // the body's bytes and a query record
};

struct RouteRow {
  http::Method method;
  std::string_view path;     // template; ":id", ":vid", ":lane", ":action" take one segment
  std::string_view handler;  // the handler's name
  Input input;
  std::string_view record;  // the request or query record; empty for none and raw
};

// Every method and path pair, in registration order. The two methods of a path stand next to
// each other.
std::span<const RouteRow> route_table();

// Over every registered route; the UI folder added later is not covered. The server's default.
inline constexpr std::uint64_t kBodyLimit = http::kDefaultBodyLimit;

// A built handler and the input it takes, which must be its row's.
struct Endpoint {
  http::Handler handler;
  Input input = Input::none;
};

// Built handlers by their table name.
using Endpoints = std::map<std::string, Endpoint, std::less<>>;

// Registers, in table order, the row of every handler in `endpoints`, then puts kBodyLimit over
// all of them. An endpoint that no row names, or whose input is not its row's, is a programming
// error (std::logic_error), as is a router that already holds one of the paths.
void register_endpoints(http::Router& router, const Endpoints& endpoints);

}  // namespace dozez::api
