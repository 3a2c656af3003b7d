/*
 * Opens a TCP connection under a deadline, then exchanges JSON lines over it, one request after
 * another. The connection attempt and its timer share a strand and a settled flag, and the first
 * to set the flag decides the outcome. The socket then moves into the client's Impl, beside the id
 * counter and the bytes read past the last line. connect sends its handshake through request,
 * which writes one line and reads replies until one carries its id, a read fails or the line
 * allowance is used up.
 */
#include "electrum/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <optional>
#include <utility>

#include "electrum/reply.hpp"
#include "runtime/timeout.hpp"

namespace dozez::electrum {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Makes each operation return its error code as the first tuple element instead of throwing it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string not_in_time(const std::string& server) {
  return "The Electrum server at " + server + " didn't answer in time.";
}
std::string not_reachable(const std::string& server) {
  return "The Electrum server at " + server + " isn't reachable.";
}
std::string write_failed(const std::string& error) {
  return "I couldn't reach the Electrum server — " + error + ".";
}
const char* const kSlow = "The Electrum server was slow to answer.";
std::string read_failed(const std::string& error) {
  return "The Electrum server dropped the connection — " + error + ".";
}
const char* const kClosedEarly = "The Electrum server closed the connection early.";
const char* const kNoMatch = "The Electrum server never returned a matching response.";

// Whole mebibytes are shortened: 33554432 gives "32 MiB", while 1572864 (one and a half) stays
// "1572864 bytes".
std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port", "1.2.3.4:port" or "[v6]:port"; the port a number from 0 to 65535.
std::optional<HostPort> split_server(const std::string& server) {
  std::string host, port;
  // For "[::1]:50001" the bracket closes at index 4, so the host is the 3 characters from index 1
  // and the port starts at index 6.
  if (!server.empty() && server.front() == '[') {
    const auto close = server.find(']');
    if (close == std::string::npos || close + 1 >= server.size() || server[close + 1] != ':')
      return std::nullopt;
    host = server.substr(1, close - 1);
    port = server.substr(close + 2);
  } else {
    const auto colon = server.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    host = server.substr(0, colon);
    port = server.substr(colon + 1);
  }
  // At most five digits keeps value at 99999 or below, so the sum cannot overflow before the range
  // check.
  if (host.empty() || port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(ch - '0');
  }
  if (value > 65535) return std::nullopt;
  return HostPort{std::move(host), std::move(port)};
}

// One connection attempt, racing its deadline. Name resolution cannot be interrupted, so the
// attempt owns everything it uses and may finish after the deadline has answered; all of it runs
// on one strand.
struct Attempt {
  explicit Attempt(const asio::any_io_executor& ex) : resolver(ex), socket(ex), timer(ex) {}
  tcp::resolver resolver;
  tcp::socket socket;
  asio::steady_timer timer;
  // Set once, by the attempt or by the deadline; whoever finds it already set leaves the outcome
  // alone.
  bool settled = false;
  error_code error;
};

asio::awaitable<void> attempt_connect(std::shared_ptr<Attempt> a, HostPort where) {
  auto [ec, endpoints] = co_await a->resolver.async_resolve(where.host, where.port, kTuple);
  // If the deadline passed during the lookup, connecting now would reopen the socket that
  // open_on_strand has closed.
  if (!ec && !a->settled) {
    auto [connect_ec, endpoint] = co_await asio::async_connect(a->socket, endpoints, kTuple);
    ec = connect_ec;
  }
  if (a->settled) co_return;
  a->settled = true;
  a->error = ec;
  // Wakes open_on_strand early; settled and error are set first because it reads them on waking.
  a->timer.cancel();
}

enum class Opened { Connected, TimedOut, Failed };

asio::awaitable<void> open_on_strand(HostPort where, std::chrono::steady_clock::duration limit,
                                     Opened& outcome, std::unique_ptr<tcp::socket>& socket) {
  auto strand = co_await asio::this_coro::executor;
  auto a = std::make_shared<Attempt>(strand);
  a->timer.expires_after(limit);
  // The attempt runs on this same strand, so it cannot cancel the timer before the wait below has
  // begun.
  asio::co_spawn(strand, attempt_connect(a, std::move(where)), asio::detached);
  co_await a->timer.async_wait(kTuple);
  // The flag decides, not the timer's error code: if the attempt settles just as the timer fires,
  // its result still stands.
  if (!a->settled) {
    a->settled = true;
    a->resolver.cancel();
    error_code ignored;
    // Aborts a connect under way; the attempt then resumes, sees settled and ends, its shared
    // pointer having kept the sockets alive until then.
    a->socket.close(ignored);
    outcome = Opened::TimedOut;
  } else if (a->error) {
    outcome = Opened::Failed;
  } else {
    socket = std::make_unique<tcp::socket>(std::move(a->socket));
    outcome = Opened::Connected;
  }
}

// The kind says which field matters: text is filled for Line, error for the other three.
struct LineRead {
  enum Kind { Line, Closed, TooLong, Failed } kind;
  std::string text;
  error_code error;
};

}  // namespace

struct ElectrumClient::Impl {
  Impl(tcp::socket s, ElectrumLimits l) : socket(std::move(s)), limits(l) {}
  tcp::socket socket;
  ElectrumLimits limits;
  std::string pending;  // bytes read past the last line, kept for the next read
  // Raised before use, so 0 means nothing has been sent yet.
  std::uint64_t next_id = 0;
};

namespace {

asio::awaitable<error_code> write_all(tcp::socket& socket, const std::string& bytes) {
  auto [ec, written] = co_await asio::async_write(socket, asio::buffer(bytes), kTuple);
  if (!ec && written != bytes.size()) ec = asio::error::broken_pipe;
  co_return ec;
}

asio::awaitable<LineRead> read_line(ElectrumClient::Impl& c) {
  // Bytes already in pending are searched first, so a second line that came with the last read is
  // returned without touching the socket. With "abc\ndef" pending, n is 4: "abc\n" goes out and
  // "def" stays.
  auto [ec, n] = co_await asio::async_read_until(
      c.socket, asio::dynamic_buffer(c.pending, c.limits.max_line), '\n', kTuple);
  if (!ec) {
    LineRead out{LineRead::Line, c.pending.substr(0, n), {}};
    c.pending.erase(0, n);
    co_return out;
  }
  if (ec == asio::error::eof) {
    // A last line without its line feed still counts; the next read meets the end.
    if (!c.pending.empty()) co_return LineRead{LineRead::Line, std::exchange(c.pending, {}), {}};
    co_return LineRead{LineRead::Closed, {}, ec};
  }
  // async_read_until reports not_found when the buffer has reached max_line without a line feed.
  if (ec == asio::error::not_found) co_return LineRead{LineRead::TooLong, {}, ec};
  co_return LineRead{LineRead::Failed, {}, ec};
}

}  // namespace

ElectrumClient::ElectrumClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The move operations and the destructor are defined here because unique_ptr needs the complete
// Impl to delete it. A moved-from client has no Impl, so neither last_id nor request may be used
// on it.
ElectrumClient::ElectrumClient(ElectrumClient&&) noexcept = default;
ElectrumClient& ElectrumClient::operator=(ElectrumClient&&) noexcept = default;
ElectrumClient::~ElectrumClient() = default;

std::uint64_t ElectrumClient::last_id() const { return impl_->next_id; }

asio::awaitable<Result<ElectrumClient>> connect(std::string server, ElectrumLimits limits) {
  auto where = split_server(server);
  // A malformed address gets the same sentence as a dead server, without any network use.
  if (!where) co_return std::unexpected(not_reachable(server));

  auto ex = co_await asio::this_coro::executor;
  Opened outcome = Opened::Failed;
  std::unique_ptr<tcp::socket> socket;
  // The new strand keeps the attempt's handlers from running at the same time even if ex has
  // several threads. outcome and socket are filled by reference, which holds because this frame
  // waits here.
  co_await asio::co_spawn(asio::make_strand(ex),
                          open_on_strand(std::move(*where), limits.connect, outcome, socket),
                          asio::use_awaitable);
  if (outcome == Opened::TimedOut) co_return std::unexpected(not_in_time(server));
  if (outcome == Opened::Failed) co_return std::unexpected(not_reachable(server));

  ElectrumClient client(std::make_unique<ElectrumClient::Impl>(std::move(*socket), limits));
  // The pair is the lowest and highest protocol version the client offers.
  nlohmann::json versions = nlohmann::json::array({"1.4", "1.5"});
  nlohmann::json params = nlohmann::json::array({"dozez", versions});
  auto hello = co_await request(client, "server.version", std::move(params));
  if (!hello) co_return std::unexpected(std::move(hello.error()));
  co_return client;
}

asio::awaitable<Result<nlohmann::json>> request(ElectrumClient& client, std::string method,
                                                nlohmann::json params) {
  ElectrumClient::Impl& c = *client.impl_;
  // A fresh id for each request lets a late reply to an earlier one be told apart and passed over.
  const std::uint64_t id = ++c.next_id;
  const std::string line = request_line(id, method, params);

  auto written = co_await runtime::with_timeout(write_all(c.socket, line), c.limits.write);
  // A cancelled write means the deadline came first.
  if (!written || *written == asio::error::operation_aborted)
    co_return std::unexpected(write_failed("the write did not finish in time"));
  if (*written) co_return std::unexpected(write_failed(written->message()));

  // The time limit starts anew for each line, so with the defaults eight unrelated lines can take
  // up to 8 × 10 = 80 s.
  for (int n = 0; n < c.limits.max_lines; ++n) {
    auto read = co_await runtime::with_timeout(read_line(c), c.limits.line);
    // Tested before the switch, where a cancelled read would come out as a dropped connection.
    if (!read || read->error == asio::error::operation_aborted) co_return std::unexpected(kSlow);
    switch (read->kind) {
      case LineRead::Closed:
        co_return std::unexpected(kClosedEarly);
      case LineRead::TooLong:
        co_return std::unexpected(
            read_failed("a reply line was longer than " + size_text(c.limits.max_line)));
      case LineRead::Failed:
        co_return std::unexpected(read_failed(read->error.message()));
      case LineRead::Line:
        break;
    }
    // read_reply would just pass such a line over and the loop would read on; this ends the
    // request at once.
    if (!is_valid_utf8(read->text))
      co_return std::unexpected(read_failed("the reply was not valid UTF-8"));
    // A line that is neither answer nor rejection, such as a notification or a reply with another
    // id, falls through to the next read and still uses up one of max_lines.
    auto meaning = read_reply(read->text, id);
    if (auto* answer = std::get_if<Answer>(&meaning)) co_return std::move(answer->result);
    if (auto* rejection = std::get_if<Rejection>(&meaning))
      co_return std::unexpected(std::move(rejection->text));
  }
  co_return std::unexpected(kNoMatch);
}

}  // namespace dozez::electrum
