#include "http_client/client.hpp"

#include <curl/curl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_client/exchange.hpp"
#include "http_client/redact.hpp"
#include "json/read.hpp"
#include "text/text.hpp"

namespace dozez::http_client {

namespace asio = boost::asio;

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

  class Session;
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

// One exchange on a transfer of the pool: set up on construction (or refused, with the reason),
// the transfer handed back on destruction.
class Client::Impl::Session {
 public:
  Session(Client::Impl& impl, const ClientRequest& request)
      : impl_(impl), facts_(detail::url_facts(request.url)), redact_(request, facts_),
        limits_(limits_of(request, impl.options.timeouts)) {
    if (request.loopback_only && !facts_.loopback) {
      refusal_ = failure(redact_, ErrorKind::bad_request, "refusing to send to an address off this machine");
      return;
    }
    auto headers = header_lines(request.headers);
    if (!headers) {
      refusal_ = failure(redact_, ErrorKind::bad_request, headers.error());
      return;
    }
    headers_.emplace(std::move(*headers));
    transfer_ = impl.acquire();
    CURL* easy = transfer_->easy;
    curl_easy_reset(easy);
    exchange_.emplace(request, easy);
    set_connection_options(easy, request, impl.options, facts_, *headers_, limits_.connect, error_buffer_.data());
    set_message_options(easy, request);
    detail::attach_callbacks(easy, *exchange_);
  }

  ~Session() {
    if (!transfer_) return;
    if (added_) curl_multi_remove_handle(transfer_->multi, transfer_->easy);
    // Nothing may point into this call's stack once the handle goes back to the pool.
    curl_easy_reset(transfer_->easy);
    impl_.release(std::move(transfer_));
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Why the exchange cannot start, if it cannot.
  std::optional<std::unexpected<Error>> refusal() const { return refusal_; }

  // Adds the handle to its multi handle; false (with the refusal set) when libcurl will not.
  bool start() {
    added_ = curl_multi_add_handle(transfer_->multi, transfer_->easy) == CURLM_OK;
    if (!added_) refusal_ = failure(redact_, ErrorKind::bad_request, "cannot start the request");
    return added_;
  }

  Transfer& transfer() { return *transfer_; }
  Exchange& exchange() { return *exchange_; }
  const Limits& limits() const { return limits_; }

  std::expected<ClientResponse, Error> conclude(const Ending& ending) {
    return dozez::http_client::conclude(*exchange_, ending, error_buffer_.data(), limits_.connect, redact_);
  }

  std::unexpected<Error> cancelled() const {
    return failure(redact_, ErrorKind::cancelled, "request cancelled", exchange_->response.status);
  }

 private:
  Client::Impl& impl_;
  const detail::UrlFacts facts_;
  const Redactor redact_;
  const Limits limits_;
  std::optional<std::unexpected<Error>> refusal_;
  std::optional<HeaderList> headers_;
  std::unique_ptr<Transfer> transfer_;
  std::optional<Exchange> exchange_;
  std::array<char, CURL_ERROR_SIZE> error_buffer_{};
  bool added_ = false;
};

std::expected<ClientResponse, Error> Client::Impl::send(const ClientRequest& request) {
  Session session(*this, request);
  if (auto refused = session.refusal()) return *refused;
  if (!session.start()) return *session.refusal();
  const Ending ending = run(session.transfer(), session.exchange(), request, session.limits());
  return session.conclude(ending);
}

namespace {

// The sockets libcurl wants watched, and when it wants to be called without one, as it says.
struct Watch {
  std::map<curl_socket_t, int> sockets;  // CURL_POLL_IN, _OUT or _INOUT
  // Sockets libcurl let go of since this was last emptied. Within one step it may close a
  // connection and open the next under the same number (a retry, the next address).
  std::vector<curl_socket_t> removed;
  std::optional<Clock::time_point> wake;
};

int watch_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
  auto& watch = *static_cast<Watch*>(user);
  if (what == CURL_POLL_REMOVE) {
    watch.sockets.erase(socket);
    watch.removed.push_back(socket);
  } else {
    watch.sockets[socket] = what;
  }
  return 0;
}

int watch_timer(CURLM*, long millis, void* user) {
  auto& watch = *static_cast<Watch*>(user);
  if (millis < 0)
    watch.wake.reset();
  else
    watch.wake = Clock::now() + Millis(millis);
  return 0;
}

// Which of the directions a socket is watched for are ready now, as libcurl's event bits.
int ready_now(curl_socket_t socket, int what) {
  pollfd p{socket, 0, 0};
  if ((what & CURL_POLL_IN) != 0) p.events |= POLLIN;
  if ((what & CURL_POLL_OUT) != 0) p.events |= POLLOUT;
  if (::poll(&p, 1, 0) <= 0) return 0;
  int bits = 0;
  if ((p.revents & (POLLIN | POLLHUP)) != 0) bits |= CURL_CSELECT_IN;
  if ((p.revents & POLLOUT) != 0) bits |= CURL_CSELECT_OUT;
  if ((p.revents & (POLLERR | POLLNVAL)) != 0) bits |= CURL_CSELECT_ERR;
  return bits;
}

// libcurl's socket and timer callbacks on a multi handle of the pool for as long as this lives.
class SocketCallbacks {
 public:
  SocketCallbacks(CURLM* multi, Watch& watch) : multi_(multi) {
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &watch_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, &watch);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &watch_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, &watch);
  }
  ~SocketCallbacks() {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, nullptr);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, nullptr);
  }
  SocketCallbacks(const SocketCallbacks&) = delete;
  SocketCallbacks& operator=(const SocketCallbacks&) = delete;

 private:
  CURLM* multi_;
};

}  // namespace

asio::awaitable<std::expected<ClientResponse, Error>> Client::send_async(const ClientRequest& original,
                                                                         AsyncLines on_line) const {
  co_await asio::this_coro::throw_if_cancelled(false);
  // Lines wait here while libcurl runs, and go to the caller between its steps.
  std::deque<std::string> lines;
  ClientRequest request = original;
  request.on_data = nullptr;
  request.on_line = [&lines](std::string_view line) {
    lines.emplace_back(line);
    return true;
  };
  Watch watch;
  Impl::Session session(*impl_, request);
  if (auto refused = session.refusal()) co_return *refused;
  CURL* easy = session.transfer().easy;
  CURLM* multi = session.transfer().multi;
  check_option(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http"));
  if (request.follow_redirects) check_option(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http"));
  const SocketCallbacks callbacks(multi, watch);
  if (!session.start()) co_return *session.refusal();

  const auto executor = co_await asio::this_coro::executor;
  // libcurl's sockets stay its own: the loop watches duplicates of them.
  std::map<curl_socket_t, asio::posix::stream_descriptor> watched;
  Exchange& ex = session.exchange();
  const Clock::time_point start = Clock::now();
  Ending ending;
  // One timer for the waits below: a watched socket, the stop token and the times all wake it.
  auto woken = std::make_shared<asio::steady_timer>(executor);
  // The watched socket whose readiness ended the last wait: taken at once, without asking again.
  auto fired = std::make_shared<std::optional<std::pair<curl_socket_t, int>>>();
  // Which wait is current. A socket wait of an earlier one completes late, cancelled or not,
  // and must not cut the current one short: left alone, every round would end the next.
  auto round = std::make_shared<std::uint64_t>(0);
  std::optional<std::stop_callback<std::function<void()>>> wake_on_stop;
  if (request.stop.stop_possible()) {
    wake_on_stop.emplace(request.stop, std::function<void()>([woken, executor] {
                           asio::post(executor, [woken] { woken->cancel(); });
                         }));
  }
  int running = 0;
  CURLMcode step = curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
  for (;;) {
    if (step != CURLM_OK) {
      ending.multi_failure = curl_multi_strerror(step);
      break;
    }
    // The caller takes the lines before libcurl reads on.
    while (!lines.empty() && !ex.abort_kind) {
      std::string line = std::move(lines.front());
      lines.pop_front();
      if (!co_await on_line(std::move(line))) ex.abort(ErrorKind::cancelled, "request cancelled");
      ex.last_activity = Clock::now();  // time the caller takes is no silence of the peer
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) ending.result = msg->data.result;
    }
    if (ending.result || ex.abort_kind || ex.thrown) break;
    const Clock::time_point now = Clock::now();
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (request.stop.stop_requested() || cancelled != asio::cancellation_type::none) {
      ex.abort(ErrorKind::cancelled, "request cancelled");
      break;
    }
    const std::optional<Deadline> next = next_deadline(session.limits(), start, ex);
    if (next && now >= next->at) {
      ex.abort(next->kind, passed_limit_text(next->kind, session.limits()));
      break;
    }
    if (watch.wake && now >= *watch.wake) {
      watch.wake.reset();
      step = curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
      continue;
    }
    // libcurl may leave bytes in a socket; what is ready now is taken at once.
    const auto ready = [&]() -> std::optional<std::pair<curl_socket_t, int>> {
      for (const auto& [socket, what] : watch.sockets)
        if (const int bits = ready_now(socket, what)) return std::pair{socket, bits};
      return std::nullopt;
    };
    // A copy of a socket libcurl closed watches the old connection, whatever number it had.
    for (const curl_socket_t gone : std::exchange(watch.removed, {})) {
      watched.erase(gone);
      if (*fired && (*fired)->first == gone) fired->reset();
    }
    std::optional<std::pair<curl_socket_t, int>> r = std::exchange(*fired, std::nullopt);
    if (!r || !watch.sockets.contains(r->first)) r = ready();
    if (r) {
      step = curl_multi_socket_action(multi, r->first, r->second, &running);
      continue;
    }
    std::erase_if(watched, [&](const auto& item) { return !watch.sockets.contains(item.first); });
    for (const auto& [socket, what] : watch.sockets) {
      if (watched.contains(socket)) continue;
      const int copy = ::dup(socket);
      if (copy < 0) {
        ex.abort(ErrorKind::no_response, "cannot watch the connection");
        break;
      }
      watched.emplace(socket, asio::posix::stream_descriptor(executor, copy));
    }
    if (ex.abort_kind) break;
    // Waits for a watched socket, libcurl's time or one of ours, whichever comes first.
    Clock::time_point until = now + kMaxPollWait;
    if (watch.wake) until = std::min(until, *watch.wake);
    if (next) until = std::min(until, next->at);
    woken->expires_at(until);
    const std::uint64_t this_round = ++*round;
    for (auto& [socket, descriptor] : watched) {
      const int what = watch.sockets[socket];
      const auto wake = [woken, fired, round, this_round, socket](int bits) {
        return [woken, fired, round, this_round, socket, bits](boost::system::error_code ec) {
          if (*round != this_round) return;
          if (!ec && !*fired) *fired = std::pair{socket, bits};
          woken->cancel();
        };
      };
      if ((what & CURL_POLL_IN) != 0)
        descriptor.async_wait(asio::posix::descriptor_base::wait_read, wake(CURL_CSELECT_IN));
      if ((what & CURL_POLL_OUT) != 0)
        descriptor.async_wait(asio::posix::descriptor_base::wait_write, wake(CURL_CSELECT_OUT));
    }
    // Readiness that came while the waits were set up is not lost to them.
    if (!ready()) co_await woken->async_wait(asio::as_tuple(asio::use_awaitable));
    ++*round;
    for (auto& [socket, descriptor] : watched) descriptor.cancel();
  }

  auto result = session.conclude(ending);
  // The last line, unterminated, comes from the conclusion.
  while (result && !lines.empty()) {
    std::string line = std::move(lines.front());
    lines.pop_front();
    if (!co_await on_line(std::move(line))) co_return session.cancelled();
  }
  co_return result;
}

void set_json_body(ClientRequest& request, const nlohmann::json& value) {
  request.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::erase_if(request.headers, [](const Header& h) { return text::ascii_iequals(h.name, "content-type"); });
  request.headers.push_back({"Content-Type", "application/json"});
}

std::expected<nlohmann::json, std::string> parse_json(std::string_view body) { return json::parse_tree(body); }

}  // namespace dozez::http_client
