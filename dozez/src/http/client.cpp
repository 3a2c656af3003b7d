/*
 * Sends HTTP requests over libcurl and blocks the calling thread until the answer is complete or
 * has failed. Client::send checks the request, borrows a Transfer from the idle pool, sets its
 * options afresh and drives the multi handle in a loop. The libcurl callbacks run inside that loop
 * on the same thread and record head, body, refusals and exceptions in one Exchange, while the
 * loop itself watches the time limits and the stop token. After the loop the handle must be
 * detached and reset before it goes back to the pool, and only then is the Exchange turned into a
 * response or an Error. Error text passes through redact on the way out, so credentials known from
 * the request are replaced by "***".
 */
#include "http/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "http/lines.hpp"
#include "json/read.hpp"
#include "text/text.hpp"

namespace dozez::http {

namespace {

using Clock = std::chrono::steady_clock;

// Idle transfers kept per client for connection reuse; more concurrent calls simply open more.
constexpr std::size_t kMaxIdleTransfers = 8;
// Longest single wait between checks of our own deadlines and the stop token.
constexpr Millis kMaxPollWait{1000};

void global_init_once() {
  static std::once_flag once;
  // If the initialisation throws, call_once leaves the flag unset, so the next Client tries again
  // instead of running on a library that never started.
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl failed to initialise");
  });
}

bool iequals(std::string_view a, std::string_view b) {
  // The size test must come first: std::equal is given no end for b and would read past a shorter
  // one. The casts matter because std::tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim_http_space(std::string_view s) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Header names whose values are credentials.
bool is_secret_header(std::string_view name) {
  const std::string n = text::ascii_lower(name);
  // The substring tests take in names such as "X-Api-Key". A match on a harmless header costs only
  // some hidden text in error messages, since the list is used for nothing but redaction.
  return n == "authorization" || n == "proxy-authorization" || n == "cookie" || n.find("key") != std::string::npos ||
         n.find("token") != std::string::npos || n.find("secret") != std::string::npos ||
         n.find("auth") != std::string::npos || n.find("password") != std::string::npos;
}

struct CurlUrl {
  CURLU* handle = curl_url();
  ~CurlUrl() { curl_url_cleanup(handle); }
  std::optional<std::string> part(CURLUPart which) const {
    // libcurl allocates the text, so it is copied and then freed with curl_free. A part that the
    // URL lacks gives nullopt, just as a failed read does.
    char* text = nullptr;
    if (curl_url_get(handle, which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  }
};

bool is_loopback_host(std::string_view host) {
  if (iequals(host, "localhost") || host == "[::1]" || host == "::1") return true;
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

struct UrlFacts {
  bool loopback = false;
  std::optional<std::string> password;
};

UrlFacts url_facts(const std::string& url) {
  UrlFacts facts;
  CurlUrl parsed;
  // A URL that libcurl cannot parse keeps the default facts: not loopback, no password. A
  // loopback_only request with such a URL is therefore refused.
  if (parsed.handle == nullptr || curl_url_set(parsed.handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return facts;
  }
  if (auto host = parsed.part(CURLUPART_HOST)) facts.loopback = is_loopback_host(*host);
  facts.password = parsed.part(CURLUPART_PASSWORD);
  return facts;
}

std::vector<std::string> secrets_of(const ClientRequest& request, const UrlFacts& facts) {
  std::vector<std::string> secrets = request.secrets;
  if (request.basic_auth) secrets.emplace_back(request.basic_auth->password.view());
  if (facts.password) secrets.push_back(*facts.password);
  for (const auto& h : request.headers) {
    if (!is_secret_header(h.name)) continue;
    secrets.push_back(h.value);
    // "Bearer <token>": the token on its own too.
    if (auto space = h.value.rfind(' '); space != std::string::npos) secrets.push_back(h.value.substr(space + 1));
  }
  // redact relies on this: an empty string matches at every position, so its loop would insert
  // "***" again and again without end.
  std::erase_if(secrets, [](const std::string& s) { return s.empty(); });
  // Longest first, so a secret that contains another is hidden whole.
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return secrets;
}

std::string redact(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    // The search resumes behind the three stars just written, so a secret that is itself "*"
    // cannot match its own replacement for ever: "x*" becomes "x***" and the search ends. The
    // order of the secrets counts too: with "abcd" before "bc", the text "abcd" becomes "***" and
    // not "a***d".
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3)) {
      text.replace(pos, secret.size(), "***");
    }
  }
  return text;
}

// One easy handle inside its own multi handle. The multi handle owns the connection cache, so
// reusing the pair reuses connections.
struct Transfer {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  Transfer() {
    if (multi == nullptr || easy == nullptr) {
      // A destructor does not run for an object whose constructor throws, so whichever of the two
      // handles was made has to be freed here.
      cleanup();
      throw std::bad_alloc();
    }
  }
  ~Transfer() { cleanup(); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  void cleanup() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

// libcurl keeps a pointer to this list and does not copy it, so the list has to stay alive while
// the transfer uses it.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    // On failure curl_slist_append returns null and leaves the old list as it was. Keeping the
    // result apart until it is checked lets the destructor still free the earlier entries.
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) throw std::bad_alloc();
    list = next;
  }
};

// The state of one exchange, shared with the libcurl callbacks.
struct Exchange {
  Exchange(const ClientRequest& r, CURL* e) : request(r), easy(e), follow_redirects(r.follow_redirects) {}

  const ClientRequest& request;
  CURL* easy;
  bool follow_redirects;

  ClientResponse response;
  ClientHeaders pending_headers;
  // Set once the final head is in, not for interim answers or redirects being followed. It decides
  // which time limit applies, whether an Error carries a status, and whether later header lines
  // are ignored.
  bool head_done = false;
  // True only for a successful status with on_data or on_line set. The body of an error answer is
  // collected in response.body even when the caller asked for streaming.
  bool streaming = false;

  LineSplitter lines;

  Clock::time_point last_activity = Clock::now();

  std::optional<ErrorKind> abort_kind;
  std::string abort_message;
  std::string refused_peer;  // the first address that allow_peer turned down
  // An exception must not unwind through libcurl's C frames. The callbacks park it here and report
  // failure, and send rethrows it once the handle is back in the pool.
  std::exception_ptr thrown;

  void abort(ErrorKind kind, std::string message) {
    // The first reason wins, so a later failure that merely follows from it cannot replace it.
    if (abort_kind) return;
    abort_kind = kind;
    abort_message = std::move(message);
  }

  // Publishes the collected headers and status, then asks on_head whether to go on. The state is
  // set before that call, so on_head sees a complete head with an empty body, and a refusal is
  // still reported with the real status.
  bool finish_head() {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    head_done = true;
    response.status = code;
    response.headers = std::move(pending_headers);
    pending_headers.clear();
    streaming = response.ok() && (request.on_data || request.on_line);
    last_activity = Clock::now();
    if (request.on_head && !request.on_head(response)) {
      abort(ErrorKind::cancelled, "request cancelled");
      return false;
    }
    return true;
  }

  bool on_header_line(std::string_view line) {
    if (head_done) return true;  // trailers
    // A status line starts a new head, so fields left from an earlier one are dropped and cannot
    // mix with those of the final answer.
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
      // A redirect that libcurl is about to follow is not the answer, so on_head never sees it.
      // With follow_redirects set, a 302 with Location is skipped here, while a 304 without
      // Location goes on to finish_head.
      if (follow_redirects && code >= 300 && code < 400 && find_header(pending_headers, "location")) {
        pending_headers.clear();
        return true;
      }
      return finish_head();
    }
    // A line that begins with a space or tab continues the previous field: the value "a" followed
    // by the line "  b" becomes "a b". Without an earlier field it is handled as an ordinary line.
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

  // Each piece takes one of three paths: on_data, which wins when both callbacks are set, then the
  // line splitter, then response.body. max_body_bytes bounds the collected body and, after each
  // feed, what the splitter reports as pending; a stream to on_data has no size limit here.
  // Returning false makes libcurl end the transfer.
  bool on_body(std::string_view bytes) {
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
      if (lines.pending() > request.max_body_bytes) {
        abort(ErrorKind::too_large, "line longer than " + std::to_string(request.max_body_bytes) + " bytes");
        return false;
      }
    } else {
      // Tested before the append, so the body never grows past the limit. With a limit of 100 and
      // 90 bytes held, 10 more are accepted and 11 are refused.
      if (response.body.size() + bytes.size() > request.max_body_bytes) {
        abort(ErrorKind::too_large, "reply larger than " + std::to_string(request.max_body_bytes) + " bytes");
        return false;
      }
      response.body.append(bytes);
    }
    last_activity = Clock::now();
    return true;
  }
};

size_t header_callback(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  try {
    // libcurl takes a count other than the one it passed as a failure and ends the transfer with a
    // write error. The real reason is then in abort_kind or thrown, which send looks at before
    // libcurl's code.
    return ex->on_header_line({data, n}) ? n : 0;
  } catch (...) {
    ex->thrown = std::current_exception();
    return 0;
  }
}

size_t write_callback(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  try {
    return ex->on_body({data, n}) ? n : 0;
  } catch (...) {
    ex->thrown = std::current_exception();
    return 0;
  }
}

// The numeric address and port of a socket address; nothing for a family other than IPv4/IPv6.
std::optional<std::pair<std::string, unsigned short>> numeric_peer(const curl_sockaddr& address) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  // The length is checked before the copy so that no bytes beyond the given address are read.
  // Copying into a local also avoids reading the generic socket address through a pointer of
  // another type.
  if (address.family == AF_INET && address.addrlen >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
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
      // An address that cannot be put into text is refused as well. libcurl may go on to another
      // address of the same host, so a refusal becomes an error only if the whole connection
      // attempt fails.
      if (!peer || !ex->request.allow_peer(peer->first, peer->second)) {
        if (ex->refused_peer.empty()) ex->refused_peer = peer ? peer->first : "an address of another kind";
        return CURL_SOCKET_BAD;
      }
    }
  } catch (...) {
    ex->thrown = std::current_exception();
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps the socket from being inherited by a program that this process starts.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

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
      // Codes without a case of their own are told apart by progress: broken once the final head
      // has arrived, no_response before it. Too many redirects thus count as no_response, because
      // the heads of followed redirects do not set head_done.
      error.kind = ex.head_done ? ErrorKind::broken : ErrorKind::no_response;
      break;
  }
  return error;
}

// A refused option is thrown, not returned as an Error. The Transfer in use is then destroyed by
// its unique_ptr and does not return to the pool.
void check(CURLcode code) {
  if (code != CURLE_OK) throw std::runtime_error(std::string("libcurl refused an option: ") + curl_easy_strerror(code));
}

}  // namespace

std::optional<std::string_view> find_header(const ClientHeaders& headers, std::string_view name) {
  for (const auto& h : headers) {
    // The first match wins when a name occurs more than once. The view points into `headers` and
    // is valid only while that entry lives unchanged.
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::string describe_duration(Millis duration) {
  const auto ms = duration.count();
  // Whole seconds are shown as seconds: 2000 gives "2s", 1500 gives "1500ms" and 0 gives "0s".
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

struct Client::Impl {
  ClientOptions options;
  std::mutex mutex;  // guards idle; held only to take or give back a transfer
  std::vector<std::unique_ptr<Transfer>> idle;

  std::unique_ptr<Transfer> acquire() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        // Takes the transfer given back last, whose connections have had the least time to go
        // stale.
        auto t = std::move(idle.back());
        idle.pop_back();
        return t;
      }
    }
    return std::make_unique<Transfer>();
  }

  void release(std::unique_ptr<Transfer> t) {
    std::lock_guard lock(mutex);
    // With eight already idle, the transfer is not stored. It is destroyed with the parameter,
    // after the lock has been released, so closing its connections does not hold up other calls.
    if (idle.size() < kMaxIdleTransfers) idle.push_back(std::move(t));
  }

  std::expected<ClientResponse, Error> send(const ClientRequest& request);
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  global_init_once();
  impl_->options = std::move(options);
}

Client::~Client() = default;
// A moved-from Client has no Impl, so it may only be destroyed or assigned to; send and options
// would follow a null pointer.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

const ClientOptions& Client::options() const { return impl_->options; }

// Concurrent calls on one Client do not share a Transfer: each takes its own from the pool, and
// the mutex covers only the pool.
std::expected<ClientResponse, Error> Client::send(const ClientRequest& request) const { return impl_->send(request); }

std::expected<ClientResponse, Error> Client::Impl::send(const ClientRequest& request) {
  const UrlFacts facts = url_facts(request.url);
  const std::vector<std::string> secrets = secrets_of(request, facts);
  const auto fail = [&](ErrorKind kind, std::string message, long status = 0) {
    return std::unexpected(Error{kind, redact(std::move(message), secrets), status});
  };

  if (request.loopback_only && !facts.loopback) {
    return fail(ErrorKind::bad_request, "refusing to send to an address off this machine");
  }

  const Timeouts& defaults = options.timeouts;
  const Millis connect_timeout = request.connect_timeout.value_or(defaults.connect);
  const Millis head_timeout = request.head_timeout.value_or(defaults.head);
  const Millis total_timeout = request.total_timeout.value_or(defaults.total);
  const Millis idle_timeout = request.idle_timeout.value_or(defaults.idle);

  HeaderList headers;
  for (const auto& h : request.headers) {
    // A line break inside a name or value would start another header line, and a colon in the name
    // would move the split between the two. Such requests fail before a transfer is taken.
    if (h.name.empty() || h.name.find_first_of(":\r\n") != std::string::npos ||
        h.value.find_first_of("\r\n") != std::string::npos) {
      return fail(ErrorKind::bad_request, "header \"" + text::repair_utf8(h.name) + "\" is malformed");
    }
    // libcurl reads "Name:" with nothing after it as an order to leave that header out. "Name;" is
    // its form for sending the header with an empty value.
    headers.add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // Never wait for "100 Continue" before sending a body.
  headers.add("Expect:");

  auto transfer = acquire();
  CURL* easy = transfer->easy;
  // Clears the options of the previous request but keeps the open connections, which are the
  // reason for pooling.
  curl_easy_reset(easy);

  Exchange ex(request, easy);
  std::array<char, CURL_ERROR_SIZE> error_buffer{};

  check(curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str()));
  check(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
  check(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer.data()));
  check(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
  check(curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str()));
  check(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &header_callback));
  check(curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex));
  check(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &write_callback));
  check(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex));
  check(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list));
  // A proxy tunnel's own "200 Connection established" is not the answer.
  check(curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  // Proxy settings from the environment would otherwise apply, and to a proxy on another machine
  // "localhost" means that machine.
  if (facts.loopback) check(curl_easy_setopt(easy, CURLOPT_NOPROXY, "*"));
  if (request.allow_peer) {
    // Through a proxy, the socket callback would be shown the proxy's address and allow_peer would
    // judge the wrong peer.
    check(curl_easy_setopt(easy, CURLOPT_PROXY, ""));  // "" turns proxies off, environment included
    check(curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_socket_callback));
    check(curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &ex));
  }
  if (request.follow_redirects) {
    check(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L));
    check(curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L));
    check(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  }
  if (connect_timeout.count() > 0) {
    check(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count())));
  }

  const std::string& method = request.method;
  const bool has_body = !request.body.empty();
  if (method == "HEAD") {
    check(curl_easy_setopt(easy, CURLOPT_NOBODY, 1L));
  } else if (method == "POST" || has_body) {
    // libcurl reads the body straight from the request without copying it, and the explicit size
    // lets it contain zero bytes. POSTFIELDS also turns the method into POST, so a PUT with a body
    // needs its name put back through CUSTOMREQUEST. An empty POST comes this way too, while a
    // HEAD request ignores its body.
    check(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())));
    check(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data()));
    if (method != "POST") check(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str()));
  } else if (method != "GET") {
    check(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str()));
  }

  std::string range_text;
  if (request.range) {
    // A range from 100 to 199 gives "100-199"; without a last byte it gives "100-", meaning the
    // rest of the resource.
    range_text = std::to_string(request.range->first) + "-";
    if (request.range->last) range_text += std::to_string(*request.range->last);
    check(curl_easy_setopt(easy, CURLOPT_RANGE, range_text.c_str()));
  }
  if (request.basic_auth) {
    check(curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC)));
    check(curl_easy_setopt(easy, CURLOPT_USERNAME, request.basic_auth->user.c_str()));
    check(curl_easy_setopt(easy, CURLOPT_PASSWORD, request.basic_auth->password.c_str()));
  }

  if (curl_multi_add_handle(transfer->multi, easy) != CURLM_OK) {
    return fail(ErrorKind::bad_request, "cannot start the request");
  }

  const Clock::time_point start = Clock::now();
  std::optional<std::stop_callback<std::function<void()>>> wake_on_stop;
  if (request.stop.stop_possible()) {
    CURLM* multi = transfer->multi;
    // curl_multi_wakeup may be called from another thread and ends the poll early, so a stop need
    // not wait out the poll. If the stop came first, the callback runs at once and the next poll
    // returns immediately.
    wake_on_stop.emplace(request.stop, std::function<void()>([multi] { curl_multi_wakeup(multi); }));
  }

  std::optional<CURLcode> result;
  std::string multi_failure;
  for (;;) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(transfer->multi, &running);
    if (mc != CURLM_OK) {
      multi_failure = curl_multi_strerror(mc);
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(transfer->multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
    }
    // A finished transfer is noticed before the stop token and the limits are checked, so an
    // answer completed in this round is not lost to a timeout that expires at the same moment.
    if (result || running == 0) break;

    const Clock::time_point now = Clock::now();
    if (request.stop.stop_requested()) {
      ex.abort(ErrorKind::cancelled, "request cancelled");
      break;
    }
    // The earliest of the limits that apply at this stage.
    std::optional<std::pair<Clock::time_point, ErrorKind>> next;
    // Keeps the earliest deadline; a limit of zero or less does not count. With 30 s in total and
    // 10 s for the head, the head limit fires first; once the head is in, the idle limit counts
    // from the last data instead. On a tie the total limit stands, as it is considered first.
    const auto consider = [&](Millis limit, Clock::time_point from, ErrorKind kind) {
      if (limit.count() <= 0) return;
      const auto at = from + limit;
      if (!next || at < next->first) next = {at, kind};
    };
    consider(total_timeout, start, ErrorKind::total_timeout);
    if (!ex.head_done) consider(head_timeout, start, ErrorKind::head_timeout);
    if (ex.head_done) consider(idle_timeout, ex.last_activity, ErrorKind::idle_timeout);
    if (next && now >= next->first) {
      switch (next->second) {
        case ErrorKind::total_timeout:
          ex.abort(next->second, "timed out after " + describe_duration(total_timeout));
          break;
        case ErrorKind::head_timeout:
          ex.abort(next->second, "no answer within " + describe_duration(head_timeout));
          break;
        default:
          ex.abort(next->second, "no data for " + describe_duration(idle_timeout));
          break;
      }
      break;
    }
    Millis wait = kMaxPollWait;
    if (next) {
      // Rounded up because a remainder of 0.4 ms would otherwise become 0, and the loop would spin
      // without waiting until the deadline.
      wait = std::min(wait, std::chrono::ceil<Millis>(next->first - now));
    }
    curl_multi_poll(transfer->multi, nullptr, 0, static_cast<int>(std::max<Millis::rep>(wait.count(), 0)), nullptr);
  }
  // Destroying the stop callback waits for one that is running on another thread, so no wakeup
  // from this request can reach the multi handle after another call has taken it.
  wake_on_stop.reset();
  curl_multi_remove_handle(transfer->multi, easy);
  // Nothing may point into this call's stack once the handle goes back to the pool.
  curl_easy_reset(easy);
  release(std::move(transfer));

  if (ex.thrown) std::rethrow_exception(ex.thrown);
  const long status = ex.head_done ? ex.response.status : 0;
  // An abort comes before libcurl's result because a callback that stops the transfer also makes
  // libcurl report a write error, which would hide the cancellation or size limit.
  if (ex.abort_kind) return fail(*ex.abort_kind, ex.abort_message, status);
  if (!multi_failure.empty()) return fail(ErrorKind::no_response, multi_failure, status);
  if (!result) return fail(ErrorKind::no_response, "the transfer ended without a result", status);
  if (*result != CURLE_OK && !ex.refused_peer.empty() && *result == CURLE_COULDNT_CONNECT) {
    return fail(ErrorKind::peer_refused, "refusing to connect to " + ex.refused_peer, status);
  }
  if (*result != CURLE_OK) {
    Error error = classify(*result, error_buffer.data(), ex, connect_timeout);
    error.message = redact(std::move(error.message), secrets);
    return std::unexpected(std::move(error));
  }
  // `status` was computed as 0 while the head was still open, so this failure uses the status that
  // finish_head has just stored.
  if (!ex.head_done && !ex.finish_head()) return fail(ErrorKind::cancelled, "request cancelled", ex.response.status);
  if (ex.streaming && request.on_line && request.deliver_unterminated_line) {
    if (!ex.lines.finish(request.on_line)) return fail(ErrorKind::cancelled, "request cancelled", status);
  }
  return std::move(ex.response);
}

void set_json_body(ClientRequest& request, const nlohmann::json& value) {
  // Strings that are not valid UTF-8 get replacement characters; the library's default would be to
  // throw.
  request.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::erase_if(request.headers, [](const Header& h) { return iequals(h.name, "content-type"); });
  request.headers.push_back({"Content-Type", "application/json"});
}

std::expected<nlohmann::json, std::string> parse_json(std::string_view body) {
  struct TooDeep {};
  try {
    return nlohmann::json::parse(body, [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
      // Throwing stops the parser at once, whereas returning false would only discard the value
      // and read on through the nested input.
      if (json::opens_too_deep(depth, event)) throw TooDeep{};
      return true;
    });
  } catch (const TooDeep&) {
    return std::unexpected("value nests deeper than " + std::to_string(json::kMaxDepth) + " levels");
  } catch (const nlohmann::json::exception& e) {
    std::string_view text = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (text.starts_with('[')) {
      if (auto close = text.find("] "); close != std::string_view::npos) text.remove_prefix(close + 2);
    }
    // The library quotes the last bytes it read, which need not be valid UTF-8.
    return std::unexpected(text::repair_utf8(text));
  }
}

}  // namespace dozez::http
