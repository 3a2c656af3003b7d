/*
 * Plays a JSON-RPC node over HTTP. A request passes through handle(), which checks in turn for a
 * forced hang or refusal, the credentials, the path, the HTTP method and the JSON body; only a
 * call that passes them all is recorded. Its answer comes from the script if that gives one, else
 * from the fixed answer for the method, else it is a "Method not found" error, and reply_of()
 * turns it into an HTTP reply. One mutex guards the settings and records.
 */
#include "fake_node.hpp"

#include <boost/beast/core/detail/base64.hpp>

namespace dozez::fakes {

namespace {

// (user, password) from "Basic <base64>", or nothing.
std::optional<std::pair<std::string, std::string>> basic_credentials(const std::optional<std::string>& header) {
  constexpr std::string_view scheme = "Basic ";
  if (!header || !header->starts_with(scheme)) return std::nullopt;
  const std::string_view encoded = std::string_view(*header).substr(scheme.size());
  // decoded_size() is an upper bound that ignores padding, hence the resize below: "YTo=" reserves
  // 3 bytes but decodes to the 2 of "a:", user "a" with an empty password.
  std::string decoded(boost::beast::detail::base64::decoded_size(encoded.size()), '\0');
  const auto written = boost::beast::detail::base64::decode(decoded.data(), encoded.data(), encoded.size()).first;
  decoded.resize(written);
  // Only the first colon separates, so a password may contain more: "a:b:c" gives user "a" and
  // password "b:c".
  const auto colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

Reply reply_json(int status, const nlohmann::json& body) { return Reply::json(status, body.dump()); }

}  // namespace

NodeAnswer NodeAnswer::result(nlohmann::json value) {
  NodeAnswer a;
  // Both keys are present, the unused one null. The id is left out because it is known only once a
  // request arrives; reply_of() adds it.
  a.reply = nlohmann::json{{"result", std::move(value)}, {"error", nullptr}};
  return a;
}

NodeAnswer NodeAnswer::error(nlohmann::json error, int status) {
  NodeAnswer a;
  a.status = status;
  a.reply = nlohmann::json{{"result", nullptr}, {"error", std::move(error)}};
  return a;
}

NodeAnswer NodeAnswer::error(int code, std::string message, int status) {
  return error(nlohmann::json{{"code", code}, {"message", std::move(message)}}, status);
}

NodeAnswer NodeAnswer::raw(int status, std::string body, std::string content_type) {
  NodeAnswer a;
  a.status = status;
  a.raw_body = std::move(body);
  a.content_type = std::move(content_type);
  return a;
}

NodeAnswer NodeAnswer::hang() {
  NodeAnswer a;
  a.never = true;
  return a;
}

NodeAnswer NodeAnswer::dropped() {
  NodeAnswer a;
  a.drop = true;
  return a;
}

FakeNode::FakeNode(std::string user, std::string password) : user_(std::move(user)), password_(std::move(password)) {
  http_.on_any([this](const RecordedRequest& request) { return handle(request); });
}

void FakeNode::set_credentials(std::string user, std::string password) {
  std::lock_guard lock(mutex_);
  user_ = std::move(user);
  password_ = std::move(password);
}

void FakeNode::answer(std::string method, NodeAnswer answer) {
  std::lock_guard lock(mutex_);
  // Keeps one entry per method, so the newest answer replaces the older one.
  std::erase_if(answers_, [&](const auto& entry) { return entry.first == method; });
  answers_.emplace_back(std::move(method), std::move(answer));
}

// The script sees each recorded call before the fixed answers do; returning nothing passes the
// call on to them.
void FakeNode::answer_with(std::function<std::optional<NodeAnswer>(const NodeCall&)> script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

void FakeNode::hang_all(bool on) {
  std::lock_guard lock(mutex_);
  hang_ = on;
}

void FakeNode::turn_away(std::optional<NodeAnswer> answer) {
  std::lock_guard lock(mutex_);
  turn_away_ = std::move(answer);
}

std::vector<NodeCall> FakeNode::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> FakeNode::methods() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& c : calls_) out.push_back(c.method);
  return out;
}

std::size_t FakeNode::unauthorised() const {
  std::lock_guard lock(mutex_);
  return unauthorised_;
}

Reply FakeNode::handle(const RecordedRequest& request) {
  std::unique_lock lock(mutex_);
  // This and the refusal below come before the credential check, so such requests are neither
  // recorded nor counted as unauthorised.
  if (hang_) return Reply::hang();
  // The body has not been parsed yet, so the id is null.
  if (turn_away_) return reply_of(*turn_away_, nullptr);

  const auto credentials = basic_credentials(request.header("authorization"));
  // A missing or malformed header counts the same as a wrong user or password.
  if (!credentials || credentials->first != user_ || credentials->second != password_) {
    ++unauthorised_;
    Reply r = Reply::text(401, "", "text/html");
    r.headers.emplace_back("WWW-Authenticate", R"(Basic realm="jsonrpc")");
    return r;
  }

  NodeCall call;
  constexpr std::string_view wallet_prefix = "/wallet/";
  if (request.path.starts_with(wallet_prefix)) {
    // "/wallet/alice" gives "alice". The rest of the path is taken as it is, without URL decoding.
    call.wallet = request.path.substr(wallet_prefix.size());
  } else if (request.path != "/") {
    return Reply::text(404, "");
  }
  if (request.method != "POST") return Reply::text(405, "JSONRPC server handles only POST requests");
  call.body = request.body;
  call.user = credentials->first;
  call.password = credentials->second;

  const auto parsed = nlohmann::json::parse(request.body, nullptr, false);
  // A batch, being an array, is answered like unparsable text and is not recorded.
  if (parsed.is_discarded() || !parsed.is_object()) {
    return reply_json(500, {{"result", nullptr}, {"error", {{"code", -32700}, {"message", "Parse error"}}}, {"id", nullptr}});
  }
  call.id = parsed.value("id", nlohmann::json());
  call.method = parsed.value("method", "");
  call.params = parsed.value("params", nlohmann::json::array());
  calls_.push_back(call);

  std::optional<NodeAnswer> answer;
  if (script_) {
    // The script is copied and run unlocked, so it may call calls() or answer() on this node. The
    // current call is already recorded, and an answer() it makes takes effect for this very call,
    // since answers_ is read after relocking.
    auto script = script_;
    lock.unlock();
    answer = script(call);
    lock.lock();
  }
  if (!answer) {
    for (const auto& [method, scripted] : answers_) {
      if (method == call.method) answer = scripted;
    }
  }
  lock.unlock();

  if (!answer) answer = NodeAnswer::error(-32601, "Method not found", 404);
  return reply_of(*answer, call.id);
}

Reply FakeNode::reply_of(const NodeAnswer& answer, const nlohmann::json& id) {
  if (answer.never) return Reply::hang();
  if (answer.drop) return Reply::streamed({{Millis{0}, R"({"result":)"}}, Reply::End::drop, "application/json");
  Reply reply;
  if (answer.poll) {
    // The id is captured by value because the poll runs after this function has returned. Nothing
    // means not ready yet; a ready answer goes through reply_of() again and so gets the same id.
    reply.poll = [poll = answer.poll, id]() -> std::optional<Reply> {
      auto ready = poll();
      if (!ready) return std::nullopt;
      return reply_of(*ready, id);
    };
  } else if (!answer.reply) {
    reply = Reply::text(answer.status, answer.raw_body, answer.content_type);
  } else {
    nlohmann::json body = *answer.reply;
    // An id set by the test is kept, which allows a reply with the wrong id; a body that is not an
    // object is sent unchanged.
    if (body.is_object() && !body.contains("id")) body["id"] = id;
    reply = reply_json(answer.status, body);
  }
  // Applies to polled, raw and JSON replies; a hang or a drop has returned before this point.
  reply.head_delay = answer.delay;
  return reply;
}

}  // namespace dozez::fakes
