// Method and path-template routing. A template is a sequence of literal segments and parameters
// ("/v1/vesks/{id}/voices/{vid}", or the same written "/v1/vesks/:id/voices/:vid"); a parameter
// takes exactly one non-empty segment and reaches the handler percent-decoded.
#pragma once

#include "http/message.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dozez::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// Wraps a plain function of the request as a handler.
template <class F>
Handler sync_handler(F f) {
  return [f = std::move(f)](Request& req) -> boost::asio::awaitable<Response> { co_return f(req); };
}

// What a route does with a request body.
enum class BodyInput {
  ignored,  // read up to the limit and dropped
  raw,      // handed over as bytes, any content type
  json,     // refused with 415 unless the content type is JSON, before any byte of it is read
};

// The limit of a route that neither names its own nor is covered by Router::limit_bodies.
inline constexpr std::uint64_t kDefaultBodyLimit = 16u * 1024 * 1024;

struct RouteOptions {
  std::optional<std::uint64_t> body_limit = std::nullopt;
  BodyInput body = BodyInput::ignored;
};

// The router's decision on a request whose header has arrived.
struct Resolution {
  // Set when the request is answered without a handler (405, 404 without a fallback, bad path).
  std::optional<Response> answer;
  const Handler* handler = nullptr;
  // The matched template as registered ("/v1/vesks/:id/wallet"); empty for the fallback.
  std::string_view pattern;
  std::uint64_t body_limit = kDefaultBodyLimit;
  BodyInput body = BodyInput::ignored;
};

class Router {
 public:
  // Adds one method to a path. Registering a method twice for one path, or one path with two
  // spellings of its parameters, is a programming error and throws std::logic_error.
  Router& add(Method method, std::string_view path_template, Handler handler, RouteOptions options = {});
  Router& get(std::string_view path, Handler h, RouteOptions o = {}) { return add(Method::get, path, std::move(h), o); }
  Router& post(std::string_view path, Handler h, RouteOptions o = {}) { return add(Method::post, path, std::move(h), o); }
  Router& put(std::string_view path, Handler h, RouteOptions o = {}) { return add(Method::put, path, std::move(h), o); }
  Router& del(std::string_view path, Handler h, RouteOptions o = {}) { return add(Method::del, path, std::move(h), o); }

  // The body-limit layer: every route registered so far that has no limit of its own gets this one.
  // Routes added later and the fallback are not covered.
  Router& limit_bodies(std::uint64_t max_bytes);

  // Answers every request whose path matches no template, whatever its method.
  Router& set_fallback(Handler handler, RouteOptions options = {});

  // Matches the request's path and method and fills req.params. A GET route also answers HEAD; a
  // known path asked with another method answers 405 with an Allow header.
  Resolution resolve(Request& req) const;

  // The methods a path answers, in registration order with HEAD after GET; empty when no template
  // matches the path.
  std::vector<Method> allowed_methods(std::string_view path) const;

 private:
  struct Segment {
    std::string text;  // literal text, or the parameter name
    bool param = false;
  };
  struct MethodRoute {
    Method method;
    Handler handler;
    RouteOptions options;
  };
  struct PathRoute {
    std::string pattern;
    std::vector<Segment> segments;
    std::vector<MethodRoute> methods;
  };

  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  const PathRoute* match(std::string_view path, std::vector<std::string_view>* values) const;

  std::vector<PathRoute> paths_;
  // Templates without parameters by their text, as indexes into paths_: such a template matches
  // only a path equal to it, and is then the most specific match there is.
  std::unordered_map<std::string, std::size_t, PathHash, std::equal_to<>> literal_paths_;
  std::optional<MethodRoute> fallback_;
};

// Splits "/a/b/c" into {"a", "b", "c"}; "/" gives {""}. The path must begin with '/'.
std::vector<std::string_view> split_path(std::string_view path);

}  // namespace dozez::http
