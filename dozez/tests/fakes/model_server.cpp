/*
 * Builds the wire text of chat replies in three forms and scripts a local HTTP server to send
 * them. One list of framed events per form feeds both the joined body and the reply that sends
 * each event as its own chunk. The cutting helpers instead slice a joined body at arbitrary bytes,
 * to exercise a client's reassembly. The server class turns replies into catch-all handlers, which
 * run on the HTTP server's thread, so a script that changes between requests carries its own lock.
 */
#include "model_server.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

namespace dozez::fakes {

namespace {

using nlohmann::json;

// An empty event name leaves out the "event:" line, as the openai form needs. The blank line at
// the end is what closes an event for the reader.
std::string sse(std::string_view event, const json& data) {
  std::string out;
  if (!event.empty()) {
    out += "event: ";
    out += event;
    out += '\n';
  }
  out += "data: ";
  out += data.dump();
  out += "\n\n";
  return out;
}

std::string anthropic_delta(std::string_view piece) {
  return sse("content_block_delta", json{{"type", "content_block_delta"},
                                         {"index", 0},
                                         {"delta", {{"type", "text_delta"}, {"text", piece}}}});
}

// Without a finish_reason the chunk still has the key, with an explicit null; only the closing
// chunk passes "stop".
std::string openai_delta(const json& delta, const json& finish_reason = nullptr) {
  return sse("", json{{"id", "chatcmpl-fake"},
                      {"object", "chat.completion.chunk"},
                      {"model", "fake"},
                      {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}})}});
}

std::string ollama_line(std::string_view piece, bool done) {
  json line{{"model", "fake"},
            {"created_at", "2024-01-01T00:00:00Z"},
            {"message", {{"role", "assistant"}, {"content", piece}}},
            {"done", done}};
  if (done) line["done_reason"] = "stop";
  return line.dump() + "\n";
}

// The framing of a reply in its parts: lead-in, one part per piece, closing.
std::vector<std::string> stream_events(WireForm form, const std::vector<std::string>& pieces) {
  std::vector<std::string> out;
  switch (form) {
    case WireForm::anthropic:
      out.push_back(sse("message_start",
                        json{{"type", "message_start"},
                             {"message", {{"id", "msg_fake"}, {"type", "message"}, {"role", "assistant"},
                                          {"content", json::array()}, {"model", "fake"}}}}));
      out.push_back(sse("content_block_start", json{{"type", "content_block_start"},
                                                    {"index", 0},
                                                    {"content_block", {{"type", "text"}, {"text", ""}}}}));
      out.push_back(sse("ping", json{{"type", "ping"}}));
      for (const auto& p : pieces) out.push_back(anthropic_delta(p));
      out.push_back(sse("content_block_stop", json{{"type", "content_block_stop"}, {"index", 0}}));
      // The token count is simply the number of pieces: three pieces report 3 output tokens,
      // whatever their length.
      out.push_back(sse("message_delta", json{{"type", "message_delta"},
                                              {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                              {"usage", {{"output_tokens", pieces.size()}}}}));
      out.push_back(sse("message_stop", json{{"type", "message_stop"}}));
      break;
    case WireForm::openai:
      out.push_back(openai_delta(json{{"role", "assistant"}, {"content", ""}}));
      for (const auto& p : pieces) out.push_back(openai_delta(json{{"content", p}}));
      out.push_back(openai_delta(json::object(), "stop"));
      // Written by hand because the marker is not JSON; sse would dump it as a quoted string.
      out.push_back("data: [DONE]\n\n");
      break;
    case WireForm::ollama:
      for (const auto& p : pieces) out.push_back(ollama_line(p, false));
      // Ollama's last object carries an empty content of its own.
      out.push_back(ollama_line("", true));
      break;
  }
  return out;
}

}  // namespace

std::string_view chat_path(WireForm form) {
  switch (form) {
    case WireForm::anthropic: return "/v1/messages";
    case WireForm::openai: return "/chat/completions";
    // Leaves the switch for the return below, so that the function returns a value on every path.
    case WireForm::ollama: break;
  }
  return "/api/chat";
}

std::string_view stream_content_type(WireForm form) {
  return form == WireForm::ollama ? "application/x-ndjson" : "text/event-stream";
}

std::string piece_event(WireForm form, std::string_view piece) {
  switch (form) {
    case WireForm::anthropic: return anthropic_delta(piece);
    case WireForm::openai: return openai_delta(json{{"content", piece}});
    case WireForm::ollama: break;
  }
  return ollama_line(piece, false);
}

std::string stream_body(WireForm form, const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& part : stream_events(form, pieces)) out += part;
  return out;
}

// Offsets may come unsorted, repeated or past the end. For "abcdef" and offsets 4, 2, 4, 9 the
// sorted cuts are 2, 4, 4, 9: they give "ab" and "cd", the second 4 is skipped, and 9 is clamped
// to 6 and gives "ef". No part is ever empty, so an empty body yields no parts at all.
std::vector<Reply::Part> split_at(std::string_view body, const std::vector<std::size_t>& offsets, Millis delay) {
  std::vector<std::size_t> cuts = offsets;
  std::sort(cuts.begin(), cuts.end());
  std::vector<Reply::Part> parts;
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    const std::size_t to = std::min(cut, body.size());
    if (to <= from) continue;
    parts.push_back({delay, std::string(body.substr(from, to - from))});
    from = to;
  }
  // The tail after the last cut; with no offsets this is the whole body as one part.
  if (from < body.size()) parts.push_back({delay, std::string(body.substr(from))});
  return parts;
}

std::vector<Reply::Part> split_every(std::string_view body, std::size_t size, Millis delay) {
  std::vector<Reply::Part> parts;
  for (std::size_t from = 0; from < body.size(); from += std::max<std::size_t>(size, 1)) {
    // substr stops at the end of the body, so the last part may be shorter: 7 bytes cut by 3 give
    // parts of 3, 3 and 1.
    parts.push_back({delay, std::string(body.substr(from, size))});
  }
  return parts;
}

Reply stream_reply(WireForm form, std::vector<Reply::Part> parts, Reply::End end) {
  return Reply::streamed(std::move(parts), end, std::string(stream_content_type(form)));
}

Reply stream_reply(WireForm form, const std::vector<std::string>& pieces, Millis delay) {
  std::vector<Reply::Part> parts;
  // The events live in a temporary that lasts for the whole loop, so their strings can be moved
  // out. The delay applies before each event, framing events included, not only before the pieces.
  for (auto& event : stream_events(form, pieces)) parts.push_back({delay, std::move(event)});
  return stream_reply(form, std::move(parts));
}

Reply error_reply(int status, std::string body, bool body_never_ends) {
  if (!body_never_ends) return Reply::json(status, std::move(body));
  // A chunked answer whose chunks never come: the head goes out, then silence.
  std::vector<Reply::Part> parts{{Millis{0}, std::move(body)}};
  // The given body goes out as the first part, without delay, and End::hang then leaves the answer
  // incomplete on an open connection. The streamed factory takes no status, so it is set
  // afterwards.
  Reply r = Reply::streamed(std::move(parts), Reply::End::hang, "application/json");
  r.status = status;
  return r;
}

Reply json_reply(const nlohmann::json& body) { return Reply::json(200, body.dump()); }

// Installs a fallback at once, so a request that arrives before any scripting gets a 500 with a
// telling body instead of the HTTP server's default 404.
FakeModelServer::FakeModelServer() { answer(Reply::text(500, "no reply scripted")); }

std::string FakeModelServer::base_url(std::string_view suffix) const { return server_.url(suffix); }

void FakeModelServer::answer(Reply reply) {
  // The handler owns the reply and returns a copy each time, so it can serve any number of
  // requests. Being a catch-all, it does not override a handler set for a single path through
  // http().
  server_.on_any([reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void FakeModelServer::answer_with(Handler handler) { server_.on_any(std::move(handler)); }

void FakeModelServer::answer_in_order(std::vector<Reply> replies) {
  struct Script {
    std::mutex mutex;
    std::vector<Reply> replies;
    std::size_t next = 0;
  };
  // Held by shared pointer because a std::function must be copyable and a mutex is not; copies of
  // the handler then advance the same position. Every call makes a new script, so a second list
  // starts from its first reply.
  auto script = std::make_shared<Script>();
  script->replies = std::move(replies);
  server_.on_any([script](const RecordedRequest&) {
    std::lock_guard lock(script->mutex);
    // With two replies scripted, next is 2 at the third request, which gets the 500, as does each
    // one after it.
    if (script->next >= script->replies.size()) return Reply::text(500, "no reply scripted");
    return script->replies[script->next++];
  });
}

}  // namespace dozez::fakes
