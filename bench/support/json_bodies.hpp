#pragma once
// A large JSON request body and a blocking client that posts it, for the body benchmarks.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace bench_support {

constexpr std::size_t kJsonBodyBytes = 10 * 1000 * 1000;

// {"model":"m","items":[{"id":0,"name":"item-0","ok":true,"score":0.5}, ...]}: a request record
// reader walks all of it, since the array sits under a key the record does not have.
inline const std::string& json_body() {
  static const std::string body = [] {
    std::string out = R"({"model":"m","items":[)";
    for (std::size_t i = 0; out.size() < kJsonBodyBytes; ++i) {
      if (i > 0) out += ',';
      const std::string n = std::to_string(i);
      out += R"({"id":)" + n + R"(,"name":"item-)" + n + R"(","ok":true,"score":)" + n + ".5}";
    }
    return out + "]}";
  }();
  return body;
}

// One keep-alive connection posting JSON bodies to `target`.
class BodyPoster {
 public:
  BodyPoster(std::uint16_t port, std::string target) : port_(port), target_(std::move(target)), socket_(ioc_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }

  // The answer's status.
  unsigned post(const std::string& body) {
    namespace bhttp = boost::beast::http;
    const std::string head = "POST " + target_ + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                             "\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    const std::array<boost::asio::const_buffer, 2> pieces{boost::asio::buffer(head), boost::asio::buffer(body)};
    boost::asio::write(socket_, pieces);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket_, buffer_, res);
    return res.result_int();
  }

 private:
  std::uint16_t port_;
  std::string target_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace bench_support
