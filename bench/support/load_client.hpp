#pragma once
// A load client for the HTTP benchmarks: one keep-alive connection per benchmark thread sending
// the same GET. Items per second are requests; p99_us is the 99th percentile of one round trip.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace bench_support {

// A keep-alive connection to the server on 127.0.0.1:`port`, with Nagle off.
inline boost::asio::ip::tcp::socket loopback_connection(boost::asio::io_context& ioc, std::uint16_t port) {
  namespace asio = boost::asio;
  asio::ip::tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  socket.set_option(asio::ip::tcp::no_delay(true));
  return socket;
}

// The bytes of a bodiless GET of `target` that the server's Host check takes.
inline std::string get_request(std::uint16_t port, const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

inline void keep_alive_load(benchmark::State& state, std::uint16_t port, const std::string& target) {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  asio::io_context ioc;
  asio::ip::tcp::socket socket = loopback_connection(ioc, port);
  const std::string raw = get_request(port, target);
  boost::beast::flat_buffer buffer;
  std::vector<double> micros;
  micros.reserve(1 << 18);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    asio::write(socket, asio::buffer(raw));
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket, buffer, res);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (res.result_int() != 200) {
      state.SkipWithError("unexpected status");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (!micros.empty()) {
    auto p99 = micros.begin() + static_cast<std::ptrdiff_t>(micros.size() * 99 / 100);
    std::nth_element(micros.begin(), p99, micros.end());
    state.counters["p99_us"] = benchmark::Counter(*p99, benchmark::Counter::kAvgThreads);
  }
}

}  // namespace bench_support
