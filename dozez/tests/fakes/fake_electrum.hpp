#pragma once
// A scripted Electrum server on 127.0.0.1 with an ephemeral port, run on a thread of its own:
// newline-delimited JSON-RPC, one session per connection. By default it answers the
// "server.version" handshake and refuses unknown methods; tests script answers per method as a
// list of steps (lines, raw bytes, pauses, an early close).
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dozez::fakes {

class FakeElectrum {
 public:
  struct Step {
    enum class Kind { Send, Pause, Close } kind;
    std::string bytes;
    std::chrono::milliseconds pause{0};
  };
  static Step line(const nlohmann::json& value);  // compact JSON and a line feed
  static Step raw(std::string bytes);             // sent exactly as given
  static Step pause(std::chrono::milliseconds how_long);
  static Step close();

  // {"id":<request id>,"jsonrpc":"2.0","result":...} and the same with "error".
  static nlohmann::json reply(const nlohmann::json& request, const nlohmann::json& result);
  static nlohmann::json error_reply(const nlohmann::json& request, const nlohmann::json& error);

  // What to do for one request line (parsed; null when it was not JSON).
  using Script = std::function<std::vector<Step>(const nlohmann::json& request)>;

  FakeElectrum();
  ~FakeElectrum();
  FakeElectrum(const FakeElectrum&) = delete;
  FakeElectrum& operator=(const FakeElectrum&) = delete;

  std::uint16_t port() const;
  std::string address() const;  // "127.0.0.1:<port>"

  void script(const std::string& method, Script steps);
  void answer(const std::string& method, nlohmann::json result);  // a plain reply
  void on_connect(std::vector<Step> steps);  // before the first line is read

  std::vector<std::string> lines() const;  // every line received, without its line feed
  std::size_t connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A listener whose queue is full and that never accepts: a connection attempt to it neither
// succeeds nor fails, so only the caller's deadline ends it.
class FullListener {
 public:
  FullListener();
  ~FullListener();
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  std::string address() const;

 private:
  int listen_fd_ = -1;
  int filler_fd_ = -1;
  std::uint16_t port_ = 0;
};

// "127.0.0.1:<port>" of a port that was free a moment ago and has no listener: connecting is
// refused.
std::string refused_address();

}  // namespace dozez::fakes
