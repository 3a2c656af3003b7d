/*
 * Fetches the current Bitcoin Cash price from CoinGecko and puts it into one sentence for the tool
 * to answer with. The request passes through stages (client, exchange, status, JSON, expected
 * members), and the first that fails returns its own sentence. The dollar price is required; the
 * daily change and market cap are added when present as numbers.
 */
#include <array>
#include <charconv>
#include <string>

#include <nlohmann/json.hpp>

#include "text/text.hpp"
#include "web/client.hpp"
#include "web/tools.hpp"

namespace dozez::web {

namespace {

// Fixed notation with exactly `decimals` digits after the point, correctly rounded.
std::string fixed(double value, int decimals) {
  if (value == 0) value = 0;  // no "-0.00"
  // The largest double has 309 digits before the point, so 400 characters also hold the sign, the
  // point and the one or two decimals asked for here.
  std::array<char, 400> buffer{};
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed,
                                       decimals);
  if (ec != std::errc()) return "0";
  return std::string(buffer.data(), end);
}

// Gives null both for a missing member and for one that is not a number. The pointer refers into
// `object`, so it is valid only while that lives.
const nlohmann::json* number_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number() ? &*it : nullptr;
}

}  // namespace

std::string bch_price(const Services& services) {
  auto web = client(services.timeout);
  if (!web) return web.error();

  http_client::ClientRequest request;
  request.url = services.coingecko +
                "/api/v3/simple/price?ids=bitcoin-cash&vs_currencies=usd&include_24hr_change=true&include_market_cap=true";
  request.follow_redirects = true;
  request.max_body_bytes = kMaxServiceBytes;
  const auto response = web->send(request);
  const FailureTexts texts{"I couldn't reach the price feed \u2014 ", "The price feed answered with ",
                           "The price response was unreadable \u2014 "};
  if (!response) return failure_text(response.error(), texts);
  // An answer with an error status can arrive as a response instead of an error, so it is worded
  // here with the same text `failure_text` would use.
  if (!response->ok()) return std::string(texts.status) + status_text(response->status) + ".";
  const auto body = http_client::parse_json(response->body);
  if (!body) return std::string(texts.unreadable) + text::repair_utf8(body.error()) + ".";

  if (!body->is_object()) return "The price feed didn't return BCH.";
  const auto bch = body->find("bitcoin-cash");
  if (bch == body->end()) return "The price feed didn't return BCH.";
  const nlohmann::json* usd = bch->is_object() ? number_member(*bch, "usd") : nullptr;
  // Past this point `bch` is known to be an object, which the two optional lookups below rely on.
  if (usd == nullptr) return "No USD price returned.";

  std::string out = "BCH is $" + fixed(usd->get<double>(), 2) + " USD right now";
  if (const auto* change = number_member(*bch, "usd_24h_change")) {
    const double value = change->get<double>();
    // `fixed` writes a minus sign itself, so only the plus is added: 2.5 gives "+2.50%" and -1.234
    // gives "-1.23%".
    out += " (" + std::string(value >= 0 ? "+" : "") + fixed(value, 2) + "% over 24h)";
  }
  if (const auto* cap = number_member(*bch, "usd_market_cap")) {
    // Scaled to billions with one decimal: 9876543210 becomes "$9.9B".
    out += ", market cap $" + fixed(cap->get<double>() / 1e9, 1) + "B";
  }
  out += ". (Source: CoinGecko. Tell your owner in your own words.)";
  return out;
}

}  // namespace dozez::web
