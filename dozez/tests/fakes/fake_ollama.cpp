/*
 * Answers four Ollama paths from a small script that the setters change while the server runs.
 * Handlers run on the HTTP server's own thread and setters on the caller's, so both take the same
 * mutex, and a request gets the script as it stands at that moment. A scripted answer stays in
 * force until it is replaced; only the count of refused tags requests runs down by itself.
 */
#include "fakes/fake_ollama.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "fakes/model_server.hpp"

namespace dozez::fakes {

FakeOllama::FakeOllama() : tags_body_(R"({"models":[]})"), pull_(pull_stream({})), ps_body_(R"({"models":[]})") {
  http_.on("/api/tags", [this](const RecordedRequest&) { return tags(); });
  http_.on("/api/pull", [this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    return pull_;
  });
  http_.on("/api/generate", [this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    switch (warm_) {
      case Warm::answer: return Reply::json(200, R"({"model":"m","response":"","done":true})");
      case Warm::fail: return Reply::json(500, R"({"error":"model failed to load"})");
      case Warm::never: break;
    }
    return Reply::hang();
  });
  http_.on("/api/ps", [this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    return Reply::json(200, ps_body_);
  });
}

Reply FakeOllama::tags() {
  std::lock_guard lock(mutex_);
  // refuse_tags(2) closes two requests and the third gets the body; a new count replaces what is
  // left of the old one.
  if (tags_refusals_ > 0) {
    --tags_refusals_;
    return Reply::close();
  }
  return Reply::json(200, tags_body_);
}

void FakeOllama::set_models(const std::vector<std::string>& names) {
  nlohmann::json models = nlohmann::json::array();
  for (const auto& name : names) models.push_back({{"name", name}, {"size", 1000}});
  // The lock is taken inside set_tags_body(); the mutex is not recursive, so this method must not
  // hold it here.
  set_tags_body(nlohmann::json{{"models", models}}.dump());
}

void FakeOllama::set_tags_body(std::string body) {
  std::lock_guard lock(mutex_);
  tags_body_ = std::move(body);
}

void FakeOllama::refuse_tags(std::size_t count) {
  std::lock_guard lock(mutex_);
  tags_refusals_ = count;
}

void FakeOllama::set_pull(Reply reply) {
  std::lock_guard lock(mutex_);
  pull_ = std::move(reply);
}

void FakeOllama::set_warm(Warm warm) {
  std::lock_guard lock(mutex_);
  warm_ = warm;
}

void FakeOllama::set_ps_body(std::string body) {
  std::lock_guard lock(mutex_);
  ps_body_ = std::move(body);
}

Reply FakeOllama::pull_stream(const std::vector<std::string>& lines, const std::vector<std::size_t>& cuts,
                              Reply::End end, std::string_view tail) {
  std::string body;
  for (const auto& line : lines) body += line + "\n";
  body += tail;
  // Cuts count bytes of the joined body, line feeds included: with the lines "ab" and "cd", offset
  // 3 falls between the two lines.
  std::vector<Reply::Part> parts = split_at(body, cuts, Millis{2});
  // A chunked stream needs a part to be a stream; an empty body stays one empty part.
  if (parts.empty()) parts.push_back({Millis{0}, ""});
  return Reply::streamed(std::move(parts), end, "application/x-ndjson");
}

}  // namespace dozez::fakes
