// A server on 127.0.0.1 with an ephemeral port, run by two threads, and a small blocking client that
// speaks raw HTTP/1.1 so that tests can send exactly the bytes they mean (odd Host headers,
// pipelined requests, half-sent bodies).
#pragma once

#include "http/router.hpp"
#include "http/server.hpp"
#include "support/generous_wait.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dozez::http::test {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case; repeated names joined by ", "
  std::string body;
  bool keep_alive = true;

  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string{} : it->second;
  }
  bool has(const std::string& lower_name) const { return headers.contains(lower_name); }
};

inline std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

class Client {
 public:
  explicit Client(std::uint16_t port) : port_(port), socket_(ioc_) { connect(); }

  // A client whose socket (and the descriptors its reads need) is made now and connected later by
  // connect(): for tests that leave the process short of descriptors in between.
  struct Later {};
  Client(std::uint16_t port, Later) : port_(port), socket_(ioc_) { socket_.open(tcp::v4()); }

  void connect() { socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_)); }

  std::uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  void send(const std::string& raw) { asio::write(socket_, asio::buffer(raw)); }

  // A request with Host set to the server's own loopback address unless `headers` names one.
  std::string build(const std::string& method, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers = {},
                    const std::optional<std::string>& body = std::nullopt) const {
    std::string raw = method + " " + target + " HTTP/1.1\r\n";
    bool has_host = false;
    for (const auto& [n, v] : headers) {
      if (lower(n) == "host") has_host = true;
      raw += n + ": " + v + "\r\n";
    }
    if (!has_host) raw += "Host: " + host() + "\r\n";
    if (body) raw += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    raw += "\r\n";
    if (body) raw += *body;
    return raw;
  }

  Reply request(const std::string& method, const std::string& target,
                const std::vector<std::pair<std::string, std::string>>& headers = {},
                const std::optional<std::string>& body = std::nullopt) {
    send(build(method, target, headers, body));
    return read(method == "HEAD");
  }

  // Reads one answer; fails the test (and returns status 0) on a time-out or a closed connection.
  Reply read(bool head = false) {
    bhttp::response_parser<bhttp::string_body> p;
    p.body_limit(boost::none);
    p.skip(head);
    boost::system::error_code ec;
    bool done = false;
    auto received = asio::dynamic_buffer(raw_);
    bhttp::async_read(socket_, received, p, [&](boost::system::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    run_until(done);
    Reply r;
    if (ec) {
      ADD_FAILURE() << "reading an answer: " << ec.message();
      return r;
    }
    const auto& m = p.get();
    r.status = static_cast<int>(m.result_int());
    for (const auto& f : m) {
      auto& slot = r.headers[lower(std::string(f.name_string()))];
      if (!slot.empty()) slot += ", ";
      slot += std::string(f.value());
    }
    r.body = m.body();
    r.keep_alive = m.keep_alive();
    return r;
  }

  // Reads raw bytes until `needle` has arrived (kept with what came before it).
  std::string read_until(const std::string& needle) {
    boost::system::error_code ec;
    bool done = false;
    std::size_t n = 0;
    asio::async_read_until(socket_, asio::dynamic_buffer(raw_), needle, [&](boost::system::error_code e, std::size_t k) {
      ec = e;
      n = k;
      done = true;
    });
    run_until(done);
    if (ec) ADD_FAILURE() << "waiting for " << needle << ": " << ec.message();
    std::string out = raw_.substr(0, n);
    raw_.erase(0, n);
    return out;
  }

  // True when the server closes the connection (after any bytes still in flight) within the deadline.
  bool closed_by_server(std::string* rest = nullptr) {
    std::string got = raw_;
    raw_.clear();
    for (;;) {
      std::array<char, 4096> chunk;
      boost::system::error_code ec;
      bool done = false;
      std::size_t n = 0;
      socket_.async_read_some(asio::buffer(chunk), [&](boost::system::error_code e, std::size_t k) {
        ec = e;
        n = k;
        done = true;
      });
      if (!run_until(done, false)) return false;
      got.append(chunk.data(), n);
      if (ec) {
        if (rest) *rest = got;
        return true;
      }
    }
  }

  void close() {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  tcp::socket& socket() { return socket_; }

  // How long a read waits for its answer (or a close): what comes soon on an idle machine may take
  // long on a busy one.
  std::chrono::seconds deadline = dozez::testing::kGenerousWait;

 private:
  bool run_until(bool& done, bool fail = true) {
    ioc_.restart();
    ioc_.run_for(deadline);
    if (!done) {
      socket_.cancel();
      ioc_.restart();
      ioc_.run();
      if (fail) ADD_FAILURE() << "no answer within " << deadline.count() << " s";
      return false;
    }
    return true;
  }

  std::uint16_t port_;
  asio::io_context ioc_;
  tcp::socket socket_;
  // Everything received and not yet consumed, shared by all the reads: a read may take in more than
  // it returns (the start of a pipelined answer), and the next read must see it.
  std::string raw_;
};

// Serves a router on 127.0.0.1 with a port the system picks.
class ServerFixture : public ::testing::Test {
 protected:
  void serve(std::shared_ptr<Router> router, ServerOptions options = {}) {
    server_ = std::make_unique<Server>(ioc_, std::move(router), options);
    auto bound = server_->listen("127.0.0.1", 0);
    ASSERT_TRUE(bound.has_value()) << bound.error();
    port_ = *bound;
    server_->start();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }

  void TearDown() override {
    if (!wind_down()) ADD_FAILURE() << "the server did not wind down after stop()";
  }

  // Stops the server and waits for its threads to run dry, when every connection's work (and any
  // console line it writes) is done. False when they did not within the generous wait.
  bool wind_down() {
    if (!server_ || wound_down_) return true;
    wound_down_ = true;
    server_->stop();
    guard_.reset();
    // stop() must close every connection, open streams included, so that the threads run dry.
    auto finished = std::async(std::launch::async, [this] {
      for (auto& t : threads_) t.join();
    });
    const bool in_time = finished.wait_for(dozez::testing::kGenerousWait) == std::future_status::ready;
    if (!in_time) ioc_.stop();
    finished.wait();
    return in_time;
  }

  Client connect() { return Client(port_); }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(ioc_);
  std::unique_ptr<Server> server_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
  bool wound_down_ = false;
};

}  // namespace dozez::http::test
