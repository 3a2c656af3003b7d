#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 with an ephemeral port, for tests. It runs on a
// thread of its own; handlers are called there and answer at once (delays belong in the Reply).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dozez::fakes {

using Millis = std::chrono::milliseconds;
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target without its query
  HeaderPairs headers;
  std::string body;
  std::size_t connection = 0;  // which accepted connection carried it (1, 2, ...)

  // First header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  // What happens after the head and any parts have been sent.
  enum class End {
    finish,  // complete the answer
    hang,    // keep the connection open and silent until the server stops (a stalled stream)
    drop,    // close the connection mid-answer (a broken stream)
  };

  int status = 200;
  HeaderPairs headers;
  std::string body;  // used when `parts` is empty

  // When `parts` is not empty the body is sent chunked, each part after its delay.
  struct Part {
    Millis delay{0};
    std::string data;
  };
  std::vector<Part> parts;
  End end = End::finish;

  Millis head_delay{0};      // wait before the status line
  bool never_answer = false;  // read the request, then stay silent until the server stops
  bool close_at_once = false;  // read the request, then close without a byte of answer
  // When set, asked on the server thread (after head_delay, then every `poll_every`) until it
  // gives the reply to send: an answer that comes once something has happened meanwhile, while
  // other requests are served. It must not block.
  std::function<std::optional<Reply>()> poll;
  Millis poll_every{1};

  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  static Reply json(int status, std::string body);
  static Reply streamed(std::vector<Part> parts, End end = End::finish, std::string content_type = "text/plain");
  static Reply hang();
  static Reply close();
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class HttpServer {
 public:
  HttpServer();  // listening as soon as it is built
  // On a given port of 127.0.0.1 (0: an ephemeral one); throws when it cannot be bound.
  explicit HttpServer(unsigned short port);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  unsigned short port() const;
  // "http://127.0.0.1:<port>" followed by path.
  std::string url(std::string_view path = "") const;

  // Handler for one path (the target without its query), any method; replaces an earlier one.
  void on(std::string path, Handler handler);
  // Handler for paths without one of their own; by default they get 404.
  void on_any(Handler handler);

  std::vector<RecordedRequest> requests() const;
  // The requests to one path (the target without its query).
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  std::size_t request_count() const;
  void clear_requests();
  std::size_t connections_accepted() const;

  // While off, the port is closed as a server's that went away: every connection is closed and
  // new ones are refused (the port stays bound, so no other program takes it); on again, it
  // listens as before.
  void listening(bool on);

  // Closes the listener and every connection; idempotent, also done by the destructor.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace dozez::fakes
