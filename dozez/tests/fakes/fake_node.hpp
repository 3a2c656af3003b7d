#pragma once
// A Bitcoin Cash Node's JSON-RPC 1.0 interface on 127.0.0.1 for tests: Basic authentication,
// "/" and "/wallet/<name>" paths, scripted answers per method, and a record of every call.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_server.hpp"

namespace dozez::fakes {

struct NodeCall {
  std::optional<std::string> wallet;  // from "/wallet/<name>", as sent
  std::string method;
  nlohmann::json params;
  nlohmann::json id;
  std::string body;  // the request body as sent
  std::string user;  // the Basic credentials as sent
  std::string password;
};

struct NodeAnswer {
  int status = 200;
  // The reply object; its "id" is filled with the request's id when absent.
  std::optional<nlohmann::json> reply;
  std::string raw_body;  // sent as it is when `reply` is empty
  std::string content_type = "application/json";  // of raw_body
  bool never = false;    // read the call and never answer
  // Read the call, start the answer and close the connection in its middle. Mid-answer, so that
  // the HTTP client does not send the call again on a fresh connection as it may after an empty
  // reply: every call the test makes reaches the node once.
  bool drop = false;
  std::chrono::milliseconds delay{0};  // before the answer; other calls are served meanwhile
  // When set, asked after `delay` and then every millisecond until it gives the answer to send
  // (see Reply::poll): a call answered once something has happened in the node meanwhile.
  std::function<std::optional<NodeAnswer>()> poll;

  static NodeAnswer result(nlohmann::json value);
  // The node's way: HTTP 500 (404 for unknown methods) with {"result":null,"error":...}.
  static NodeAnswer error(nlohmann::json error, int status = 500);
  static NodeAnswer error(int code, std::string message, int status = 500);
  static NodeAnswer raw(int status, std::string body, std::string content_type = "application/json");
  static NodeAnswer hang();
  static NodeAnswer dropped();
};

class FakeNode {
 public:
  FakeNode(std::string user = "rpcuser", std::string password = "rpcpass");

  unsigned short port() const { return http_.port(); }
  std::string url() const { return http_.url(); }
  HttpServer& http() { return http_; }

  // The credentials the node accepts from now on (a restart with a new cookie).
  void set_credentials(std::string user, std::string password);

  // Every call of `method` gets this answer until replaced.
  void answer(std::string method, NodeAnswer answer);
  // Asked first for every authorised call; when it gives nothing the per-method answers apply.
  void answer_with(std::function<std::optional<NodeAnswer>(const NodeCall&)> script);
  // Accept connections and requests but never answer any of them.
  void hang_all(bool on = true);
  // While set, every request gets this answer, on every path and whatever its credentials, and
  // is no call (as a node that is stopping turns every request away).
  void turn_away(std::optional<NodeAnswer> answer);
  // While off, connections are refused, as when the node's process has ended.
  void listening(bool on) { http_.listening(on); }

  // Authorised calls, in arrival order.
  std::vector<NodeCall> calls() const;
  std::vector<std::string> methods() const;
  // Requests refused for missing or wrong credentials.
  std::size_t unauthorised() const;

 private:
  Reply handle(const RecordedRequest& request);
  static Reply reply_of(const NodeAnswer& answer, const nlohmann::json& id);

  mutable std::mutex mutex_;
  std::string user_;
  std::string password_;
  std::vector<std::pair<std::string, NodeAnswer>> answers_;
  std::function<std::optional<NodeAnswer>(const NodeCall&)> script_;
  bool hang_ = false;
  std::optional<NodeAnswer> turn_away_;
  std::vector<NodeCall> calls_;
  std::size_t unauthorised_ = 0;
  HttpServer http_;  // last: it stops before the state its handler uses goes away
};

}  // namespace dozez::fakes
