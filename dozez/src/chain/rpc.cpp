#include "chain/rpc.hpp"

#include "text/text.hpp"

namespace dozez::chain {

namespace {
std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The longest account of an answer's body in an error text: it reaches the console.
constexpr std::size_t kSaysBytes = 80;

// What a body that is no JSON says, on one line: the title of an HTML page, else its first line;
// control characters left out.
std::string what_it_says(std::string_view body) {
  const std::string lower = text::ascii_lower(body);
  std::string_view says = body;
  if (const auto open = lower.find("<title>"); open != std::string::npos) {
    const auto from = open + 7;
    const auto close = lower.find("</title>", from);
    says = body.substr(from, close == std::string::npos ? std::string::npos : close - from);
  } else if (const auto end = body.find_first_of("\r\n"); end != std::string_view::npos) {
    says = body.substr(0, end);
  }
  std::string line = text::collapse_white_space(text::repair_utf8(says));
  std::erase_if(line, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  return std::string(text::first_bytes(line, kSaysBytes));
}
}  // namespace

std::string rpc_body(std::string_view method, const nlohmann::json& params) {
  nlohmann::json body = nlohmann::json::object();
  body["id"] = "dozez";
  body["jsonrpc"] = "1.0";
  body["method"] = std::string(method);
  body["params"] = params;
  return compact(body);
}

std::expected<nlohmann::json, std::string> rpc_call(const NodeConfig& config, std::optional<std::string_view> wallet,
                                                    std::string_view method, const nlohmann::json& params,
                                                    std::optional<std::chrono::milliseconds> total_timeout) {
  auto credentials = rpc_credentials(config.credentials);
  if (!credentials) return std::unexpected(std::move(credentials.error()));

  http_client::ClientRequest request;
  request.method = "POST";
  request.url = config.url;
  if (wallet) {
    request.url += "/wallet/";
    request.url += *wallet;
  }
  // The port comes unchecked from bitcoin.conf; text such as "1@host" must not carry the
  // node's credentials to another machine.
  request.loopback_only = true;
  request.basic_auth = http_client::BasicAuth{std::move(credentials->user), std::move(credentials->password)};
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = rpc_body(method, params);
  if (total_timeout) request.total_timeout = *total_timeout;

  auto response = config.client.send(request);
  if (!response) {
    const auto& error = response.error();
    if (error.kind == http_client::ErrorKind::too_large) {
      return std::unexpected(std::string(kBadResponse) + error.message);
    }
    return std::unexpected(std::string(kNodeUnreachable) + error.message);
  }

  // Error replies come as 500 or 404 with JSON; a stopping node's page says what it is by its
  // status.
  return rpc_reply(method, response->body, response->status);
}

std::expected<nlohmann::json, std::string> rpc_reply(std::string_view method, std::string_view body, long status) {
  auto reply = http_client::parse_json(body);
  if (!reply && (status == 401 || status == 403)) {
    return std::unexpected(std::string(kCredentialsRefused) + "the node answered HTTP " + std::to_string(status) +
                           " — check rpcuser and rpcpassword in its bitcoin.conf, or its .cookie");
  }
  if (!reply && status != 200) {
    const std::string says = what_it_says(body);
    return std::unexpected(std::string(kBadResponse) + "HTTP " + std::to_string(status) + (says.empty() ? "" : ": ") +
                           says);
  }
  if (!reply) return std::unexpected(std::string(kBadResponse) + reply.error());
  if (!reply->is_object()) return nlohmann::json();
  if (auto it = reply->find("error"); it != reply->end() && !it->is_null()) {
    return std::unexpected(text::repair_utf8(method) + ": " + compact(*it));
  }
  if (auto it = reply->find("result"); it != reply->end()) return std::move(*it);
  return nlohmann::json();
}

}  // namespace dozez::chain
