// A whole answer: its head laid out by hand and sent with its body in one gathered write.

#include "http/server_impl.hpp"

#include "http/fields.hpp"
#include "http/security.hpp"

#include <array>

namespace dozez::http {

namespace {

bool no_body_status(int status) { return status / 100 == 1 || status == 204 || status == 304; }

// The status line and fields of a whole answer, laid out as Beast's serializer lays them: the
// handler's fields, then Content-Length, then Connection where the version needs it.
std::string answer_head(const Response& res, unsigned version, bool keep_alive, std::optional<std::size_t> length) {
  const auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(res.status)));
  std::string head;
  head.reserve(160);
  head += "HTTP/";
  head += static_cast<char>('0' + version / 10);
  head += '.';
  head += static_cast<char>('0' + version % 10);
  head += ' ';
  head += std::to_string(res.status);
  head += ' ';
  head.append(reason.data(), reason.size());
  head += "\r\n";
  for (const auto& [name, value] : res.headers) {
    if (server_owned(name)) continue;
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (length) {
    head += "Content-Length: ";
    head += std::to_string(*length);
    head += "\r\n";
  }
  if (version >= 11 && !keep_alive) head += "Connection: close\r\n";
  if (version < 11 && keep_alive) head += "Connection: keep-alive\r\n";
  head += "\r\n";
  return head;
}

}  // namespace

asio::awaitable<bool> Server::Impl::Connection::finish(Exchange& ex, Response& res) {
  // An unread body would be taken for the next request: answer, then close.
  if (ex.body_pending) ex.keep_alive = false;
  guard_fields(res);
  if (ex.cors_origin) add_cors_headers(res, *ex.cors_origin);
  const bool keep = co_await write_answer(res, ex);
  if (!keep && ex.body_pending) co_await linger();
  co_return keep;
}

asio::awaitable<bool> Server::Impl::Connection::write_answer(Response& res, const Exchange& ex) {
  if (res.stream) co_return co_await write_stream(res, ex);

  if (no_body_status(res.status)) res.body.clear();
  const std::optional<std::size_t> length =
      no_body_status(res.status) ? std::nullopt : std::optional<std::size_t>(res.body.size());
  const std::string head = answer_head(res, ex.version, ex.keep_alive, length);
  // Head and body leave in one gathered write.
  std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(res.body)};
  if (ex.head) pieces[1] = {};
  error_code ec;
  co_await send(pieces, ec);
  co_return !ec && ex.keep_alive;
}

}  // namespace dozez::http
