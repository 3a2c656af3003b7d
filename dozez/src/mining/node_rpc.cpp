/*
 * Talks JSON-RPC to the local node over a plain socket, with one connection for each call. The
 * node's address and credentials are looked up first, then the address is split, a loopback
 * connection opened, the request written, and the reply read until the node closes and parsed.
 * Failures travel back as text in std::expected, with no exception thrown for a refused call.
 * Block submission takes the same path but judges the reply itself, because there a null result
 * means success and a missing one does not.
 */
#include "mining/node_rpc.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <openssl/evp.h>

#include "chain/node_conf.hpp"
#include "json/read.hpp"
#include "text/text.hpp"

namespace dozez::mining {

namespace {

// More than any block template a node hands out; a peer that keeps sending past it is refused.
constexpr std::size_t kMaxReply = 256u << 20;

// Copies the text at once, since a later strerror call may overwrite its buffer. Pass errno before
// any other call can change it.
std::string os_error(int err) { return std::strerror(err); }

// Owns one descriptor and closes it on destruction; a negative one, from a failed socket call, is
// left alone. Copying is deleted because two owners would close the same number twice, perhaps
// after it had been given to another file.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Frees the whole list, so it must be given the head and not a later entry.
struct AddrinfoFree {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

// Accepts all of 127/8 for IPv4, the IPv6 loopback address, and IPv4 loopback mapped into IPv6.
// Any other address family counts as off this machine.
bool is_loopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    // In a mapped address the IPv4 part starts at byte 12, so that byte is its first number.
    return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

// "name:port", "[v6]:port" or a bare name (port 80).
std::pair<std::string, std::string> host_and_port(std::string_view host) {
  // The brackets keep the colons of an IPv6 address apart from the one before the port:
  // "[v6]:8332" gives "v6" and "8332".
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close != std::string_view::npos) {
      std::string name(host.substr(1, close - 1));
      std::string_view rest = host.substr(close + 1);
      if (!rest.empty() && rest.front() == ':') return {name, std::string(rest.substr(1))};
      return {name, "80"};
    }
  }
  // The last colon is taken as the port separator, so an IPv6 address has to come in brackets.
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return {std::string(host), "80"};
  return {std::string(host.substr(0, colon)), std::string(host.substr(colon + 1))};
}

// Tries the resolved addresses in order and returns the first that connects. If none does, the
// error is that of the last address tried.
std::expected<std::unique_ptr<Socket>, std::string> connect_to(const std::string& host_text) {
  const auto [name, port] = host_and_port(host_text);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(name.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM only says that a system call failed; the reason is then in errno.
    return std::unexpected("node connect: " + std::string(rc == EAI_SYSTEM ? os_error(errno) : gai_strerror(rc)));
  }
  // Takes ownership only after getaddrinfo succeeded, and frees the list on every return below.
  std::unique_ptr<addrinfo, AddrinfoFree> list(found);
  if (!found) return std::unexpected("node connect: could not resolve to any addresses");
  std::string last_error = "could not resolve to any addresses";
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    // The port comes unchecked from bitcoin.conf: the node's credentials never leave this machine.
    if (!is_loopback(ai->ai_addr)) {
      last_error = "refusing to send to an address off this machine";
      // Goes on instead of failing, because a name can resolve to a loopback address as well as to
      // others.
      continue;
    }
    // SOCK_CLOEXEC keeps a program started by this process from inheriting the connection.
    auto sock = std::make_unique<Socket>(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (sock->fd() < 0) {
      last_error = os_error(errno);
      continue;
    }
    int r;
    do {
      r = ::connect(sock->fd(), ai->ai_addr, ai->ai_addrlen);
    } while (r != 0 && errno == EINTR);
    if (r == 0) return sock;
    // errno is read before sock goes out of scope, as the close in its destructor could change it.
    last_error = os_error(errno);
  }
  return std::unexpected("node connect: " + last_error);
}

// send may take only part of the data, so the loop drops what was sent and repeats with the rest.
std::expected<void, std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // With MSG_NOSIGNAL a connection closed by the node comes back as an error; otherwise SIGPIPE
    // would by default end the process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("node write: " + os_error(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The end of the reply is the node closing the connection; no length header is read. This relies
// on the "Connection: close" sent by node_rpc_request.
std::expected<std::string, std::string> read_to_close(int fd) {
  std::string raw;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return raw;
    if (n < 0) {
      if (errno == EINTR) continue;
      // On this blocking socket these codes mean that the receive timeout ran out. It limits each
      // wait for more bytes, not the whole reply.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected("node read: timed out");
      return std::unexpected("node read: " + os_error(errno));
    }
    // Checked before appending, so raw never grows past the limit.
    if (raw.size() + static_cast<std::size_t>(n) > kMaxReply) {
      return std::unexpected("node read: the answer is larger than 256 MiB");
    }
    raw.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

// Splits at the first slash after the scheme: "node:8332/wallet/a" gives the host "node:8332" and
// the path "/wallet/a". Without a slash the path is "/".
HostAndPath split_rpc_address(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  while (url.starts_with(kScheme)) url.remove_prefix(kScheme.size());
  const auto slash = url.find('/');
  if (slash == std::string_view::npos) return {std::string(url), "/"};
  return {std::string(url.substr(0, slash)), "/" + std::string(url.substr(slash + 1))};
}

std::string node_rpc_body(std::string_view method, const nlohmann::json& params) {
  // ordered_json writes the members in the order they are set here; the plain json type would sort
  // them by key.
  nlohmann::ordered_json body;
  body["id"] = "vmine";
  body["jsonrpc"] = "1.0";
  body["method"] = text::repair_utf8(method);
  body["params"] = params;
  // The replace handler puts a substitute character for invalid UTF-8 in params, where the default
  // handler would throw.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string basic_credentials(std::string_view user, std::string_view password) {
  vesk::SecureString plain;
  // Reserving the full size first keeps the appends from moving the buffer and leaving pieces of
  // the password behind.
  plain.reserve(user.size() + 1 + password.size());
  plain.append(user.data(), user.size());
  plain.push_back(':');
  plain.append(password.data(), password.size());
  // Base64 turns every 3 bytes, or a rest of them, into 4 characters, and EVP_EncodeBlock adds a
  // terminating zero. For 10 bytes that is 4 * 4 + 1 = 17.
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  // The returned length leaves out the terminating zero, so this cuts it off.
  encoded.resize(static_cast<std::size_t>(n));
  return encoded;
}

std::string node_rpc_request(const HostAndPath& target, std::string_view user, std::string_view password,
                             std::string_view body) {
  std::string request = "POST " + target.path + " HTTP/1.1\r\nHost: " + target.host;
  request += "\r\nAuthorization: Basic " + basic_credentials(user, password);
  request += "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size());
  // Asking the node to close is what lets read_to_close finish; on a connection kept open it would
  // wait until the timeout.
  request += "\r\nConnection: close\r\n\r\n";
  request += body;
  return request;
}

// The HTTP status is not looked at: the outcome is taken from the JSON body, where the node puts
// its error message. A body that is no object, or has neither an error nor a result, gives a reply
// without a result.
std::expected<NodeReply, std::string> read_node_reply(std::string_view raw) {
  const std::string text = text::repair_utf8(raw);
  const auto blank = text.find("\r\n\r\n");
  if (blank == std::string::npos) return std::unexpected("no rpc body");
  const std::string_view body = text::trim_white_space(std::string_view(text).substr(blank + 4));
  // Nesting is bounded: the result is written back by recursion (judge_submission), and a reply
  // nested a hundred thousand deep would overflow the miner's stack.
  auto parsed = json::parse_tree(body);
  if (!parsed) return std::unexpected("rpc parse: " + parsed.error());
  nlohmann::json& reply = *parsed;
  if (!reply.is_object()) return NodeReply{};
  // A null "error" counts as success, since JSON-RPC 1.0 replies carry that member even when the
  // call worked.
  if (auto error = reply.find("error"); error != reply.end() && !error->is_null()) {
    if (error->is_object()) {
      if (auto message = error->find("message"); message != error->end() && message->is_string()) {
        return std::unexpected(message->get<std::string>());
      }
    }
    return std::unexpected("rpc error");
  }
  // Presence decides here, not the value: a null result still sets has_result, which
  // judge_submission depends on.
  if (auto result = reply.find("result"); result != reply.end()) return NodeReply{std::move(*result), true};
  return NodeReply{};
}

std::expected<NodeReply, std::string> node_reply_at(const NodeEndpoint& node, std::string_view method,
                                                    const nlohmann::json& params,
                                                    std::chrono::milliseconds read_timeout) {
  const HostAndPath target = split_rpc_address(node.url);
  auto sock = connect_to(target.host);
  if (!sock) return std::unexpected(std::move(sock.error()));
  const int fd = (*sock)->fd();

  // The timeout is split into whole seconds and microseconds: 1500 ms gives 1 and 500000. Zero in
  // both would mean waiting without limit.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(read_timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((read_timeout.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);  // a failure leaves reads unbounded

  const std::string body = node_rpc_body(method, params);
  const std::string request = node_rpc_request(target, node.user, node.password.view(), body);
  if (auto written = write_all(fd, request); !written) return std::unexpected(std::move(written.error()));

  auto raw = read_to_close(fd);
  if (!raw) return std::unexpected(std::move(raw.error()));
  // Closes the connection before parsing, which may take a while for a large reply; fd must not be
  // used after this.
  sock->reset();
  return read_node_reply(*raw);
}

// Drops has_result, so a caller that must tell a null result from a missing one needs
// node_reply_at.
std::expected<nlohmann::json, std::string> node_rpc_at(const NodeEndpoint& node, std::string_view method,
                                                       const nlohmann::json& params,
                                                       std::chrono::milliseconds read_timeout) {
  auto reply = node_reply_at(node, method, params, read_timeout);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(reply->result);
}

// Run anew by each node_rpc and submit_block call; this code keeps no endpoint between calls.
std::expected<NodeEndpoint, std::string> locate_node() {
  auto config = chain::node_config(chain::node_datadir());
  if (!config) return std::unexpected(std::move(config.error()));
  auto credentials = chain::rpc_credentials(config->credentials);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  return NodeEndpoint{config->url, std::move(credentials->user), std::move(credentials->password)};
}

std::expected<nlohmann::json, std::string> node_rpc(std::string_view method, const nlohmann::json& params) {
  auto node = locate_node();
  if (!node) return std::unexpected(std::move(node.error()));
  return node_rpc_at(*node, method, params);
}

std::expected<void, std::string> judge_submission(const std::expected<NodeReply, std::string>& reply) {
  if (!reply) return std::unexpected("submitblock error: " + reply.error());
  // An answer without "result" is no acceptance: counting it would report a block the node
  // never took.
  if (!reply->has_result) return std::unexpected(std::string("submitblock rejected: no result"));
  // submitblock answers null for an accepted block and otherwise a reason such as "high-hash",
  // which is put into the error text as JSON, quotes included.
  if (reply->result.is_null()) return {};
  return std::unexpected("submitblock rejected: " +
                         reply->result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::expected<void, std::string> submit_block_at(const NodeEndpoint& node, std::string_view block_hex) {
  return judge_submission(node_reply_at(node, "submitblock", nlohmann::json::array({std::string(block_hex)})));
}

std::expected<void, std::string> submit_block(std::string_view block_hex) {
  auto node = locate_node();
  // Sent through judge_submission so that a failed lookup gets the same "submitblock error: "
  // prefix as a failed call.
  if (!node) return judge_submission(std::unexpected(std::move(node.error())));
  return submit_block_at(*node, block_hex);
}

}  // namespace dozez::mining
