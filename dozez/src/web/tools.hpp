#pragma once
// The bodies of the web tools `web_search`, `read_url` and `bch_price`. Each answers with one
// text in the Vesk's voice; failures and refusals are such texts too. They keep no state and
// share nothing, so several may run at once.
//
// Each call blocks for its one HTTP exchange (at most the time-out); asynchronous callers run it
// on the blocking pool.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "http_client/client.hpp"
#include "web/client.hpp"

namespace dozez::web {

// Results listed in a `web_search` answer.
inline constexpr std::size_t kSearchListed = 6;
// Results asked of the search API.
inline constexpr std::string_view kBraveCount = "8";
// Character cap of the page text `read_url` hands over (it keeps at most one less).
inline constexpr std::size_t kPageChars = 6000;
// Bytes of a page `read_url` reads; the rest of a longer page is never fetched.
inline constexpr std::size_t kMaxPageBytes = std::size_t{4} << 20;
// Bytes of a search or price answer held in memory.
inline constexpr std::size_t kMaxServiceBytes = std::size_t{4} << 20;

// Where the services live and how far a call may go. The defaults are the real services; tests
// point these at loopback.
struct Services {
  std::string brave = "https://api.search.brave.com";
  std::string duckduckgo = "https://lite.duckduckgo.com";
  std::string coingecko = "https://api.coingecko.com";
  http_client::Millis timeout = kTimeout;
  std::size_t max_page_bytes = kMaxPageBytes;
  // Which peers `read_url` may connect to, given the numeric address and port of each connection
  // (redirects included). Empty: public internet addresses only (is_public_address), so that a
  // page cannot steer a Vesk at this machine's own services or its private network.
  std::function<bool(std::string_view ip, unsigned short port)> page_peer_allowed;
};

// `web_search`: the search API when VESKS_SEARCH_KEY is set (the empty value included), the lite
// search page otherwise.
std::string search(std::string_view query, const Services& services = {});

// `read_url`: one http or https page as readable text, cut to fewer than kPageChars characters.
std::string read_url(std::string_view url, const Services& services = {});

// `bch_price`: the market price of Bitcoin Cash in US dollars.
std::string bch_price(const Services& services = {});

}  // namespace dozez::web
