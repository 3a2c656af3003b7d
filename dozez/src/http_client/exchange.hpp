#pragma once
// The state of one exchange while libcurl runs it: the response head as it forms, the body
// collected or streamed, the reason it was stopped, and the callbacks libcurl calls with it.
// Internal to the client; everything here runs on the one thread that drives the exchange: the
// caller of Client::send, or the coroutine of Client::send_async.
#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "http_client/client.hpp"
#include "http_client/lines.hpp"

namespace dozez::http_client::detail {

using Clock = std::chrono::steady_clock;

struct Exchange {
  Exchange(const ClientRequest& r, CURL* e) : request(r), easy(e), follow_redirects(r.follow_redirects) {}

  const ClientRequest& request;
  CURL* easy;
  bool follow_redirects;

  ClientResponse response;
  ClientHeaders pending_headers;
  bool head_done = false;
  bool streaming = false;

  LineSplitter lines;

  Clock::time_point last_activity = Clock::now();

  std::optional<ErrorKind> abort_kind;
  std::string abort_message;
  std::string refused_peer;  // the first address that allow_peer turned down
  std::exception_ptr thrown;

  // Records why the exchange stops; the first reason wins.
  void abort(ErrorKind kind, std::string message);

  // Takes the final status and headers as the response head and shows them to on_head. False
  // when on_head cancels.
  bool finish_head();

  // One line of the head as libcurl hands it over. False when the exchange is to stop.
  bool on_header_line(std::string_view line);
  // A piece of the body. False when the exchange is to stop.
  bool on_body(std::string_view bytes);
};

// Throws std::runtime_error when libcurl refuses an option: the options are fixed by this code,
// so a refusal is a fault of the build, not of the request.
void check_option(CURLcode code);

// Hooks `ex` into the easy handle: head lines, body pieces and, for a request with allow_peer,
// the opening of every socket.
void attach_callbacks(CURL* easy, Exchange& ex);

// The error for a transfer libcurl ended with `code`. `connect_timeout` is the limit it was
// given, quoted when that limit passed.
Error classify(CURLcode code, const char* error_buffer, const Exchange& ex, Millis connect_timeout);

}  // namespace dozez::http_client::detail
