#pragma once
// A fake language-model endpoint on 127.0.0.1 that speaks the three chat wire forms: Anthropic
// messages (server-sent events), OpenAI-compatible chat completions (server-sent events) and
// Ollama chat (one JSON object per line), and answers non-streamed calls with whole JSON bodies.
// Built on the scripted HTTP server: a test scripts the reply (pieces, how the body is cut into
// chunks, delays, error statuses, a head or body that never comes) and reads back the requests it
// received.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/http_server.hpp"

namespace dozez::fakes {

enum class WireForm { anthropic, openai, ollama };

// The request path of each form: "/v1/messages", "/chat/completions", "/api/chat".
std::string_view chat_path(WireForm form);

// A whole streamed reply carrying `pieces` in order, framed as the provider frames it:
//  - anthropic: message_start, content_block_start, ping, one content_block_delta per piece,
//    content_block_stop, message_delta, message_stop; each with its "event:" line;
//  - openai: a first delta with the role and empty content, one delta per piece, a finishing
//    delta, then "data: [DONE]";
//  - ollama: one object per piece with "done": false, then a "done": true object.
std::string stream_body(WireForm form, const std::vector<std::string>& pieces);

// One event or line carrying a single piece, as stream_body frames it.
std::string piece_event(WireForm form, std::string_view piece);

// The content type each form streams with.
std::string_view stream_content_type(WireForm form);

// Cuts `body` into chunks at the given byte offsets (anywhere, inside a UTF-8 character too);
// each chunk is sent after `delay`.
std::vector<Reply::Part> split_at(std::string_view body, const std::vector<std::size_t>& offsets, Millis delay = Millis{5});
// Cuts `body` into chunks of `size` bytes.
std::vector<Reply::Part> split_every(std::string_view body, std::size_t size, Millis delay = Millis{5});

// A streamed reply made of these chunks.
Reply stream_reply(WireForm form, std::vector<Reply::Part> parts, Reply::End end = Reply::End::finish);
// The reply carrying `pieces`, each of its events or lines as a chunk of its own.
Reply stream_reply(WireForm form, const std::vector<std::string>& pieces, Millis delay = Millis{5});
// An error status with a body; `body_never_ends` sends the head, then stays silent.
Reply error_reply(int status, std::string body, bool body_never_ends = false);

// A whole JSON body with status 200 (a non-streamed reply).
Reply json_reply(const nlohmann::json& body);

class FakeModelServer {
 public:
  FakeModelServer();

  // "http://127.0.0.1:<port>" followed by `suffix` (for a mind's baseUrl).
  std::string base_url(std::string_view suffix = "") const;

  // Every request, on any path, is answered with `reply` from now on.
  void answer(Reply reply);
  // Every request is answered by `handler`.
  void answer_with(Handler handler);
  // The next requests get these replies, one per request in order; any request after the last
  // gets 500 "no reply scripted".
  void answer_in_order(std::vector<Reply> replies);

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::size_t request_count() const { return server_.request_count(); }
  HttpServer& http() { return server_; }
  void stop() { server_.stop(); }

 private:
  HttpServer server_;
};

}  // namespace dozez::fakes
