#include "http_client/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "http_client/exchange.hpp"
#include "http_client/redact.hpp"
#include "json/read.hpp"
#include "text/text.hpp"

namespace dozez::http_client {

namespace {

using detail::check_option;
using detail::Clock;
using detail::Exchange;
using detail::Redactor;

// Idle transfers kept per client for connection reuse; more concurrent calls simply open more.
constexpr std::size_t kMaxIdleTransfers = 8;
// Longest single wait between checks of our own deadlines and the stop token.
constexpr Millis kMaxPollWait{1000};

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl failed to initialise");
  });
}

std::unexpected<Error> failure(const Redactor& redact, ErrorKind kind, std::string message, long status = 0) {
  return std::unexpected(Error{kind, redact(std::move(message)), status});
}

// One easy handle inside its own multi handle. The multi handle owns the connection cache, so
// reusing the pair reuses connections.
struct Transfer {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  Transfer() {
    if (multi == nullptr || easy == nullptr) {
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

class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(HeaderList&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
  HeaderList& operator=(HeaderList&&) = delete;
  ~HeaderList() { curl_slist_free_all(list_); }

  void add(const std::string& line) {
    curl_slist* next = curl_slist_append(list_, line.c_str());
    if (next == nullptr) throw std::bad_alloc();
    list_ = next;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// The limits of one call: the request's own where it sets them, else the client's.
struct Limits {
  Millis connect;
  Millis head;
  Millis total;
  Millis idle;
};

Limits limits_of(const ClientRequest& request, const Timeouts& defaults) {
  return {request.connect_timeout.value_or(defaults.connect), request.head_timeout.value_or(defaults.head),
          request.total_timeout.value_or(defaults.total), request.idle_timeout.value_or(defaults.idle)};
}

// The request's headers as libcurl takes them, or the text naming the first one that cannot be
// sent as it is (a name with a colon or a line break, a value with a line break).
std::expected<HeaderList, std::string> header_lines(const ClientHeaders& headers) {
  HeaderList lines;
  for (const auto& h : headers) {
    if (h.name.empty() || h.name.find_first_of(":\r\n") != std::string::npos ||
        h.value.find_first_of("\r\n") != std::string::npos) {
      return std::unexpected("header \"" + text::repair_utf8(h.name) + "\" is malformed");
    }
    lines.add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // Never wait for "100 Continue" before sending a body.
  lines.add("Expect:");
  return lines;
}

// Where the request goes and how the connection is made.
void set_connection_options(CURL* easy, const ClientRequest& request, const ClientOptions& options,
                            const detail::UrlFacts& facts, const HeaderList& headers, Millis connect_timeout,
                            char* error_buffer) {
  check_option(curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str()));
  check_option(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
  check_option(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer));
  check_option(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
  check_option(curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str()));
  check_option(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get()));
  // A proxy tunnel's own "200 Connection established" is not the answer.
  check_option(curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  if (facts.loopback) check_option(curl_easy_setopt(easy, CURLOPT_NOPROXY, "*"));
  if (request.follow_redirects) {
    check_option(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L));
    check_option(curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L));
    check_option(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, request.redirect_https_only ? "https" : "http,https"));
  }
  if (connect_timeout.count() > 0) {
    check_option(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count())));
  }
}

// The method, the body (which libcurl reads from the request, not from a copy), the range and
// the basic-auth credentials.
void set_message_options(CURL* easy, const ClientRequest& request) {
  const std::string& method = request.method;
  const bool has_body = !request.body.empty();
  if (method == "HEAD") {
    check_option(curl_easy_setopt(easy, CURLOPT_NOBODY, 1L));
  } else if (method == "POST" || has_body) {
    check_option(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())));
    check_option(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data()));
    if (method != "POST") check_option(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str()));
  } else if (method != "GET") {
    check_option(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str()));
  }

  if (request.range) {
    std::string range = std::to_string(request.range->first) + "-";
    if (request.range->last) range += std::to_string(*request.range->last);
    check_option(curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str()));  // libcurl keeps a copy
  }
  if (request.basic_auth) {
    check_option(curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC)));
    check_option(curl_easy_setopt(easy, CURLOPT_USERNAME, request.basic_auth->user.c_str()));
    check_option(curl_easy_setopt(easy, CURLOPT_PASSWORD, request.basic_auth->password.c_str()));
  }
}

// A limit of the exchange: when it passes and the error it ends in.
struct Deadline {
  Clock::time_point at;
  ErrorKind kind;
};

// The earliest of the limits that apply at this stage: the head limit until the head is in, the
// idle limit after it, the total limit throughout.
std::optional<Deadline> next_deadline(const Limits& limits, Clock::time_point start, const Exchange& ex) {
  std::optional<Deadline> next;
  const auto consider = [&](Millis limit, Clock::time_point from, ErrorKind kind) {
    if (limit.count() <= 0) return;
    const auto at = from + limit;
    if (!next || at < next->at) next = Deadline{at, kind};
  };
  consider(limits.total, start, ErrorKind::total_timeout);
  if (!ex.head_done) consider(limits.head, start, ErrorKind::head_timeout);
  if (ex.head_done) consider(limits.idle, ex.last_activity, ErrorKind::idle_timeout);
  return next;
}

std::string passed_limit_text(ErrorKind kind, const Limits& limits) {
  switch (kind) {
    case ErrorKind::total_timeout:
      return "timed out after " + describe_duration(limits.total);
    case ErrorKind::head_timeout:
      return "no answer within " + describe_duration(limits.head);
    default:
      return "no data for " + describe_duration(limits.idle);
  }
}

// How the transfer loop ended: libcurl's result for the transfer, or the multi interface's own
// failure; neither when the exchange was stopped (the reason is then in the Exchange).
struct Ending {
  std::optional<CURLcode> result;
  std::string multi_failure;
};

// Drives the transfer until libcurl ends it, a limit passes or the request's stop token fires.
// libcurl only enforces the connect limit; the others are ours, checked between polls.
Ending run(Transfer& transfer, Exchange& ex, const ClientRequest& request, const Limits& limits) {
  const Clock::time_point start = Clock::now();
  std::optional<std::stop_callback<std::function<void()>>> wake_on_stop;
  if (request.stop.stop_possible()) {
    CURLM* multi = transfer.multi;
    wake_on_stop.emplace(request.stop, std::function<void()>([multi] { curl_multi_wakeup(multi); }));
  }

  Ending ending;
  for (;;) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(transfer.multi, &running);
    if (mc != CURLM_OK) {
      ending.multi_failure = curl_multi_strerror(mc);
      return ending;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(transfer.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == ex.easy) ending.result = msg->data.result;
    }
    if (ending.result || running == 0) return ending;

    const Clock::time_point now = Clock::now();
    if (request.stop.stop_requested()) {
      ex.abort(ErrorKind::cancelled, "request cancelled");
      return ending;
    }
    const std::optional<Deadline> next = next_deadline(limits, start, ex);
    if (next && now >= next->at) {
      ex.abort(next->kind, passed_limit_text(next->kind, limits));
      return ending;
    }
    Millis wait = kMaxPollWait;
    if (next) wait = std::min(wait, std::chrono::ceil<Millis>(next->at - now));
    curl_multi_poll(transfer.multi, nullptr, 0, static_cast<int>(std::max<Millis::rep>(wait.count(), 0)), nullptr);
  }
}

// The caller's answer once the transfer is over: an exception from a callback first, then the
// reason the exchange was stopped, then libcurl's own failure, else the response (with a head
// that came without a body, and the last unterminated line of a streamed body, handed over now).
std::expected<ClientResponse, Error> conclude(Exchange& ex, const Ending& ending, const char* error_buffer,
                                              Millis connect_timeout, const Redactor& redact) {
  if (ex.thrown) std::rethrow_exception(ex.thrown);
  const long status = ex.head_done ? ex.response.status : 0;
  if (ex.abort_kind) return failure(redact, *ex.abort_kind, ex.abort_message, status);
  if (!ending.multi_failure.empty()) return failure(redact, ErrorKind::no_response, ending.multi_failure, status);
  if (!ending.result) return failure(redact, ErrorKind::no_response, "the transfer ended without a result", status);
  if (*ending.result == CURLE_COULDNT_CONNECT && !ex.refused_peer.empty()) {
    return failure(redact, ErrorKind::peer_refused, "refusing to connect to " + ex.refused_peer, status);
  }
  if (*ending.result != CURLE_OK) {
    Error error = detail::classify(*ending.result, error_buffer, ex, connect_timeout);
    error.message = redact(std::move(error.message));
    return std::unexpected(std::move(error));
  }
  if (!ex.head_done && !ex.finish_head()) {
    return failure(redact, ErrorKind::cancelled, "request cancelled", ex.response.status);
  }
  const ClientRequest& request = ex.request;
  if (ex.streaming && request.on_line && request.deliver_unterminated_line) {
    if (!ex.lines.finish(request.on_line)) return failure(redact, ErrorKind::cancelled, "request cancelled", status);
  }
  return std::move(ex.response);
}

}  // namespace

std::optional<std::string_view> find_header(const ClientHeaders& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (text::ascii_iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::string describe_duration(Millis duration) {
  const auto ms = duration.count();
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
        auto t = std::move(idle.back());
        idle.pop_back();
        return t;
      }
    }
    return std::make_unique<Transfer>();
  }

  void release(std::unique_ptr<Transfer> t) {
    std::lock_guard lock(mutex);
    if (idle.size() < kMaxIdleTransfers) idle.push_back(std::move(t));
  }

  std::expected<ClientResponse, Error> send(const ClientRequest& request);
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  global_init_once();
  impl_->options = std::move(options);
}

Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

const ClientOptions& Client::options() const { return impl_->options; }

std::expected<ClientResponse, Error> Client::send(const ClientRequest& request) const { return impl_->send(request); }

std::expected<ClientResponse, Error> Client::Impl::send(const ClientRequest& request) {
  const detail::UrlFacts facts = detail::url_facts(request.url);
  const Redactor redact(request, facts);
  if (request.loopback_only && !facts.loopback) {
    return failure(redact, ErrorKind::bad_request, "refusing to send to an address off this machine");
  }
  const auto headers = header_lines(request.headers);
  if (!headers) return failure(redact, ErrorKind::bad_request, headers.error());
  const Limits limits = limits_of(request, options.timeouts);

  auto transfer = acquire();
  CURL* easy = transfer->easy;
  curl_easy_reset(easy);
  Exchange ex(request, easy);
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  set_connection_options(easy, request, options, facts, *headers, limits.connect, error_buffer.data());
  set_message_options(easy, request);
  detail::attach_callbacks(easy, ex);
  if (curl_multi_add_handle(transfer->multi, easy) != CURLM_OK) {
    return failure(redact, ErrorKind::bad_request, "cannot start the request");
  }

  const Ending ending = run(*transfer, ex, request, limits);
  curl_multi_remove_handle(transfer->multi, easy);
  // Nothing may point into this call's stack once the handle goes back to the pool.
  curl_easy_reset(easy);
  release(std::move(transfer));
  return conclude(ex, ending, error_buffer.data(), limits.connect, redact);
}

void set_json_body(ClientRequest& request, const nlohmann::json& value) {
  request.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::erase_if(request.headers, [](const Header& h) { return text::ascii_iequals(h.name, "content-type"); });
  request.headers.push_back({"Content-Type", "application/json"});
}

std::expected<nlohmann::json, std::string> parse_json(std::string_view body) { return json::parse_tree(body); }

}  // namespace dozez::http_client
