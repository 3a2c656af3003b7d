#pragma once
// What both engines share: their launch arguments, the HTTP server with "/health" and "/vram",
// the load of their voices or model in the background, and a clean end on SIGTERM or SIGINT.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/router.hpp"

namespace voice_engine {

struct Launch {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port, printed once bound
  std::string logs_dir;
  std::string model_size;
  std::string voices_dir;
};

// Which optional arguments a program takes besides "--port", "--host" and "--logs-dir".
struct ArgumentSet {
  bool model_size = false;
  bool voices_dir = false;
};

std::expected<Launch, std::string> parse_launch(const std::vector<std::string>& args, ArgumentSet accepted);

using Answer = dozez::http::Response;

// The request's JSON body as an object, or the 400 that refuses it.
std::expected<nlohmann::json, Answer> json_object_body(const dozez::http::Request& req);
// The text at `key`, or the 400 that names it.
std::expected<std::string, Answer> text_field(const nlohmann::json& body, std::string_view key);

struct Engine {
  std::string name;   // "vesks-tts-sidecar"
  std::string label;  // the speech library it runs, named in "/health": "espeak-ng"
  // Loads the voices or model; runs on a thread of its own while "/health" says loading. An
  // error ends the program with status 1.
  std::function<std::optional<std::string>()> load;
  // Adds the engine's own routes. `ready` turns true once load() has succeeded.
  std::function<void(dozez::http::Router&, const std::atomic<bool>& ready)> routes;
};

// Parses the arguments, serves until SIGTERM or SIGINT and gives the exit status.
int run(int argc, char** argv, ArgumentSet accepted, Engine engine);

// The handler, refusing with 503 while `ready` is false (the voices or model still loading).
dozez::http::Handler when_ready(const std::atomic<bool>& ready, dozez::http::Handler handler);

}  // namespace voice_engine
