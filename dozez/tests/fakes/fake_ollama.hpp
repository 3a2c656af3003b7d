#pragma once
// A fake local Ollama runtime on 127.0.0.1, built on the scripted HTTP server: "/api/tags" (the
// models it has, or no answer while it is "not up yet"), "/api/pull" (a scripted progress
// stream), "/api/generate" (the warm-up: answered, failed or never answered) and "/api/ps". Every
// request is recorded with its body.
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/http_server.hpp"

namespace dozez::fakes {

class FakeOllama {
 public:
  enum class Warm { answer, fail, never };  // 200, 500, or silence until the server stops

  FakeOllama();  // serving no models; an empty pull stream; warm-ups answered; nothing loaded
  ~FakeOllama() { http_.stop(); }  // before the script its handlers read goes away
  FakeOllama(const FakeOllama&) = delete;
  FakeOllama& operator=(const FakeOllama&) = delete;

  // "http://127.0.0.1:<port>", the address the Ollama functions are handed.
  std::string address() const { return http_.url(); }

  // The tags answer lists these names, in this order.
  void set_models(const std::vector<std::string>& names);
  void set_tags_body(std::string body);
  // The next `count` tags requests are closed without an answer, as before Ollama is up.
  void refuse_tags(std::size_t count);
  void set_pull(Reply reply);
  void set_warm(Warm warm);
  void set_ps_body(std::string body);

  // The pull progress stream: `lines` each followed by a line feed, cut at the byte offsets
  // `cuts` (anywhere, inside a line too); `tail` is sent last without a line feed.
  static Reply pull_stream(const std::vector<std::string>& lines, const std::vector<std::size_t>& cuts = {},
                           Reply::End end = Reply::End::finish, std::string_view tail = "");

  std::vector<RecordedRequest> requests_to(std::string_view path) const { return http_.requests_to(path); }
  std::size_t request_count() const { return http_.request_count(); }
  HttpServer& http() { return http_; }
  void stop() { http_.stop(); }

 private:
  Reply tags();

  HttpServer http_;
  mutable std::mutex mutex_;  // guards the script below
  std::string tags_body_;
  std::size_t tags_refusals_ = 0;
  Reply pull_;
  Warm warm_ = Warm::answer;
  std::string ps_body_;
};

}  // namespace dozez::fakes
