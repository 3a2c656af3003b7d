/*
 * Turns libcurl's callbacks for one exchange into a response head and a collected or streamed
 * body, and a failed transfer's code into an Error. attach_callbacks ties a handle to one
 * Exchange; header lines then gather in pending_headers until finish_head moves them into the
 * response and settles where on_body sends the bytes. A callback that stops the transfer leaves
 * its reason in the Exchange, because libcurl's own code cannot carry it. libcurl holds the
 * Exchange's bare address, so the object must stay alive and in place while the transfer runs.
 */
#include "http_client/exchange.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace dozez::http_client::detail {

namespace {

// Returns a view into `s`, without copying. A bare "\r\n" trims to nothing, which is how
// on_header_line recognises the end of a head.
std::string_view trim_http_space(std::string_view s) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// libcurl's header and write callbacks: the bytes go to `take`; a short count (0) stops the
// transfer, and an exception is kept for Client::send to rethrow, since none may cross libcurl.
template <bool (Exchange::*take)(std::string_view)>
size_t pass_bytes(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  try {
    return (ex->*take)({data, n}) ? n : 0;
  } catch (...) {
    ex->thrown = std::current_exception();
    return 0;
  }
}

// The numeric address and port of a socket address; nothing for a family other than IPv4/IPv6.
std::optional<std::pair<std::string, unsigned short>> numeric_peer(const curl_sockaddr& address) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (address.family == AF_INET && address.addrlen >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    // Copied into a typed object because `addr` is declared as a generic sockaddr; the addrlen
    // check above ensures that enough bytes are there.
    std::memcpy(&in, &address.addr, sizeof in);
    if (inet_ntop(AF_INET, &in.sin_addr, text.data(), text.size()) == nullptr) return std::nullopt;
    return std::pair{std::string(text.data()), ntohs(in.sin_port)};
  }
  if (address.family == AF_INET6 && address.addrlen >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &address.addr, sizeof in6);
    if (inet_ntop(AF_INET6, &in6.sin6_addr, text.data(), text.size()) == nullptr) return std::nullopt;
    return std::pair{std::string(text.data()), ntohs(in6.sin6_port)};
  }
  return std::nullopt;
}

// Opens the sockets of requests that check their peers: every address libcurl is about to
// connect to, after name resolution and on every redirect, passes allow_peer first.
curl_socket_t open_socket_callback(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* ex = static_cast<Exchange*>(user);
  try {
    if (purpose == CURLSOCKTYPE_IPCXN && ex->request.allow_peer) {
      const auto peer = numeric_peer(*address);
      // An address that cannot be put into numbers is refused without asking allow_peer.
      if (!peer || !ex->request.allow_peer(peer->first, peer->second)) {
        // A name may resolve to several addresses, each tried in turn; the first one refused is
        // the one kept.
        if (ex->refused_peer.empty()) ex->refused_peer = peer ? peer->first : "an address of another kind";
        return CURL_SOCKET_BAD;
      }
    }
  } catch (...) {
    ex->thrown = std::current_exception();
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps the socket from being inherited by programs the process executes.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

// The first reason wins: later calls change neither the kind nor the message.
void Exchange::abort(ErrorKind kind, std::string message) {
  if (abort_kind) return;
  abort_kind = kind;
  abort_message = std::move(message);
}

bool Exchange::finish_head() {
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  head_done = true;
  response.status = code;
  response.headers = std::move(pending_headers);
  // A moved-from vector has unspecified contents, so it is emptied explicitly.
  pending_headers.clear();
  // Settled once per exchange, from the final status: a 404 with on_line set still collects its
  // body in response.body.
  streaming = response.ok() && (request.on_data || request.on_line);
  last_activity = Clock::now();
  if (request.on_head && !request.on_head(response)) {
    abort(ErrorKind::cancelled, "request cancelled");
    return false;
  }
  return true;
}

bool Exchange::on_header_line(std::string_view line) {
  if (head_done) return true;  // trailers
  // Each status line starts a fresh head, so fields of an earlier response do not mix with those
  // of the next.
  if (line.starts_with("HTTP/")) {
    pending_headers.clear();
    return true;
  }
  const std::string_view trimmed = trim_http_space(line);
  if (trimmed.empty()) {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) {  // 100 Continue and friends: the real head follows
      pending_headers.clear();
      return true;
    }
    // A redirect that will be followed is not the final head, so on_head never sees it. A 304, or
    // a 302 without Location, leads nowhere and goes to finish_head.
    if (follow_redirects && code >= 300 && code < 400 && find_header(pending_headers, "location")) {
      pending_headers.clear();
      return true;
    }
    return finish_head();
  }
  // A folded header line continues the previous value: "a" followed by "  b" becomes "a b".
  if ((line.front() == ' ' || line.front() == '\t') && !pending_headers.empty()) {
    auto& value = pending_headers.back().value;
    value += ' ';
    value += trimmed;
    return true;
  }
  const auto colon = trimmed.find(':');
  if (colon == std::string_view::npos) return true;
  pending_headers.push_back(
      {std::string(trim_http_space(trimmed.substr(0, colon))), std::string(trim_http_space(trimmed.substr(colon + 1)))});
  return true;
}

bool Exchange::on_body(std::string_view bytes) {
  // If no blank line has closed the head yet, the first body bytes do, so on_head has run and
  // `streaming` is settled before any byte is passed on.
  if (!head_done && !finish_head()) return false;
  if (streaming && request.on_data) {
    if (!request.on_data(bytes)) {
      abort(ErrorKind::cancelled, "request cancelled");
      return false;
    }
  } else if (streaming) {
    if (!lines.feed(bytes, request.on_line)) {
      abort(ErrorKind::cancelled, "request cancelled");
      return false;
    }
    // Only text still waiting for its line feed counts, so many short lines may exceed the cap in
    // total.
    if (lines.pending() > request.max_body_bytes) {
      abort(ErrorKind::too_large, "line longer than " + std::to_string(request.max_body_bytes) + " bytes");
      return false;
    }
  } else {
    // Checked before appending, so the held body never outgrows the cap: with a cap of 10 and 8
    // bytes held, 2 more fit and 3 end the exchange.
    if (response.body.size() + bytes.size() > request.max_body_bytes) {
      abort(ErrorKind::too_large, "reply larger than " + std::to_string(request.max_body_bytes) + " bytes");
      return false;
    }
    response.body.append(bytes);
  }
  // Taken after the callback returns, so a slow consumer is not mistaken for a silent peer.
  last_activity = Clock::now();
  return true;
}

void check_option(CURLcode code) {
  if (code != CURLE_OK) throw std::runtime_error(std::string("libcurl refused an option: ") + curl_easy_strerror(code));
}

void attach_callbacks(CURL* easy, Exchange& ex) {
  check_option(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &pass_bytes<&Exchange::on_header_line>));
  check_option(curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex));
  check_option(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &pass_bytes<&Exchange::on_body>));
  check_option(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex));
  if (ex.request.allow_peer) {
    check_option(curl_easy_setopt(easy, CURLOPT_PROXY, ""));  // "" turns proxies off, environment included
    check_option(curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_socket_callback));
    check_option(curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &ex));
  }
}

// Looks only at libcurl's code and at whether the head was complete. A stop recorded in
// abort_kind, `thrown` or refused_peer is not considered here and has to be read from the
// Exchange.
Error classify(CURLcode code, const char* error_buffer, const Exchange& ex, Millis connect_timeout) {
  const std::string detail = (error_buffer != nullptr && error_buffer[0] != '\0') ? error_buffer : curl_easy_strerror(code);
  Error error;
  error.status = ex.head_done ? ex.response.status : 0;
  error.message = detail;
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      error.kind = ErrorKind::bad_request;
      break;
    case CURLE_OPERATION_TIMEDOUT:  // only the connect limit is left to libcurl
      error.kind = ErrorKind::connect;
      error.message = "connect timed out after " + describe_duration(connect_timeout);
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      error.kind = ErrorKind::connect;
      break;
    default:
      // The same code can mean either: a connection reset before the head is complete gives
      // no_response, one in the middle of the body gives broken.
      error.kind = ex.head_done ? ErrorKind::broken : ErrorKind::no_response;
      break;
  }
  return error;
}

}  // namespace dozez::http_client::detail
