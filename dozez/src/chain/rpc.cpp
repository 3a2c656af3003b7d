#include "chain/rpc.hpp"

#include "text/text.hpp"

namespace dozez::chain {

namespace {
std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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
    if (error.kind == http_client::ErrorKind::too_large) return std::unexpected("bad RPC response: " + error.message);
    return std::unexpected("node unreachable: " + error.message);
  }

  // The status code says nothing the body does not: error replies come as 500 or 404 with JSON.
  return rpc_reply(method, response->body);
}

std::expected<nlohmann::json, std::string> rpc_reply(std::string_view method, std::string_view body) {
  auto reply = http_client::parse_json(body);
  if (!reply) return std::unexpected("bad RPC response: " + reply.error());
  if (!reply->is_object()) return nlohmann::json();
  if (auto it = reply->find("error"); it != reply->end() && !it->is_null()) {
    return std::unexpected(text::repair_utf8(method) + ": " + compact(*it));
  }
  if (auto it = reply->find("result"); it != reply->end()) return std::move(*it);
  return nlohmann::json();
}

}  // namespace dozez::chain
