#pragma once
// The Electrum protocol client: newline-delimited JSON-RPC 2.0 over plain TCP, one request at a
// time on one connection. Every failure is a finished sentence for the owner; a Vesk repeats it.
// A client belongs to the one operation that opened it and is closed by dropping it; after a
// failed request it is dropped, never reused.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace dozez::electrum {

template <class T>
using Result = std::expected<T, std::string>;

struct ElectrumLimits {
  // The whole connection attempt, name resolution included.
  std::chrono::steady_clock::duration connect = std::chrono::seconds(6);
  // Each line read, started afresh for every line (the handshake's reply included).
  std::chrono::steady_clock::duration line = std::chrono::seconds(10);
  // Writing one request: a peer that stops reading must not hold the task forever.
  std::chrono::steady_clock::duration write = std::chrono::seconds(10);
  // One reply line, its line feed included; a public server must not exhaust memory.
  std::size_t max_line = 32 * 1024 * 1024;
  // Lines read for one request before giving up on a matching reply.
  int max_lines = 8;
};

class ElectrumClient {
 public:
  ElectrumClient(ElectrumClient&&) noexcept;
  ElectrumClient& operator=(ElectrumClient&&) noexcept;
  ~ElectrumClient();

  // The id the last request carried (1 after the handshake).
  std::uint64_t last_id() const;

  struct Impl;

 private:
  explicit ElectrumClient(std::unique_ptr<Impl> impl);
  friend boost::asio::awaitable<Result<ElectrumClient>> connect(std::string, ElectrumLimits);
  friend boost::asio::awaitable<Result<nlohmann::json>> request(ElectrumClient&, std::string,
                                                               nlohmann::json);
  std::unique_ptr<Impl> impl_;
};

// Opens a connection to "host:port" ("[v6]:port" too) and performs the "server.version"
// handshake. The server's answer is not examined; a failed handshake is the failure.
boost::asio::awaitable<Result<ElectrumClient>> connect(std::string server,
                                                       ElectrumLimits limits = {});

// Sends one request and answers the matching reply's `result` (null when it has none).
boost::asio::awaitable<Result<nlohmann::json>> request(ElectrumClient& client, std::string method,
                                                       nlohmann::json params);

}  // namespace dozez::electrum
