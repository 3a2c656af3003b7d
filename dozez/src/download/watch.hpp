#pragma once
// One HTTP exchange of the blocking client, run on the blocking pool while a clock keeps time
// for it, so that its limits can be driven by a test clock. When the limit passes, the exchange
// is stopped and the result says it expired.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>

#include "http_client/client.hpp"
#include "runtime/clock.hpp"

namespace dozez::download {

enum class Bound {
  silence,  // the longest wait for the response head and then for each piece of the body
  whole,    // the whole exchange
};

struct Watched {
  std::expected<http_client::ClientResponse, http_client::Error> response;
  bool expired = false;  // the limit passed first; `response` then holds the cancelled exchange
};

// Sends `request` (its stop token is replaced) and waits for it. Under Bound::silence every call
// of on_head, on_data and on_line counts as a sign of life. Exceptions of the callbacks propagate.
boost::asio::awaitable<Watched> send_watched(http_client::ClientRequest request, std::shared_ptr<runtime::Clock> clock,
                                             runtime::Clock::duration limit, Bound bound);

}  // namespace dozez::download
