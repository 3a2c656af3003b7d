// A stand-in speech engine for tests: launched like the real engines (the lane's command, and
// "--model-size" for recognition), it answers the sidecar wire on 127.0.0.1:<port>.
//
// A control file, <logs-dir>/fake-speech-engine-<port>.json, read at start and again at every
// request and every 50 ms, scripts it (every key optional):
//   "exit_at_once": true     exit with status 3 before listening
//   "die": true              exit with status 1 as soon as it is seen
//   "hang": true             read requests and never answer
//   "loading_ms": N          /health reports "loading" for N ms after the start, then "ready"
//   "health": {"status": S, "body": "..."}   /health answers exactly this
//   "vram": {...}            the /vram body
//   "stream_delay_ms": N     pause before each streamed chunk (default 20)
// Synthesis answers 404 when voice_path names no file and 500 when the text holds "[fail]".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/http_server.hpp"

namespace {

namespace fs = std::filesystem;
using dozez::fakes::HttpServer;
using dozez::fakes::RecordedRequest;
using dozez::fakes::Reply;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Options {
  unsigned short port = 0;
  fs::path logs_dir;
  std::string model_size;
};

std::string read_all(const fs::path& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

json control(const Options& o) {
  bool ok = false;
  const std::string text = read_all(o.logs_dir / ("fake-speech-engine-" + std::to_string(o.port) + ".json"), ok);
  if (!ok) return json::object();
  auto parsed = json::parse(text, nullptr, false);
  return parsed.is_object() ? parsed : json::object();
}

bool flag(const json& c, const char* key) { return c.contains(key) && c[key].is_boolean() && c[key].get<bool>(); }

std::string fake_audio(const std::string& what) { return "RIFF\x24\x00\x00\x00WAVEdata" + what; }

// 404 for a voice clip that is not there, 500 for a text that asks to fail; nothing otherwise.
std::optional<Reply> refusal(const json& body) {
  const std::string voice = body.value("voice_path", "");
  std::error_code ec;
  if (!fs::exists(voice, ec)) return Reply::text(404, "reference clip not found: " + voice);
  if (body.value("text", "").find("[fail]") != std::string::npos) {
    return Reply::text(500, "synthesis failed: " + body.value("text", ""));
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--port") o.port = static_cast<unsigned short>(std::stoul(args[i + 1]));
    if (args[i] == "--logs-dir") o.logs_dir = args[i + 1];
    if (args[i] == "--model-size") o.model_size = args[i + 1];
  }
  std::cout << "fake speech engine on 127.0.0.1:" << o.port << " args:";
  for (const auto& a : args) std::cout << ' ' << a;
  std::cout << std::endl;
  std::cerr << "fake speech engine: standard error" << std::endl;
  if (o.port == 0) return 2;
  if (flag(control(o), "exit_at_once")) return 3;

  const auto started = Clock::now();
  HttpServer server(o.port);
  auto scripted = [&o](std::function<Reply(const RecordedRequest&, const json&)> answer) {
    return [&o, answer = std::move(answer)](const RecordedRequest& r) {
      const json c = control(o);
      if (flag(c, "hang")) return Reply::hang();
      return answer(r, c);
    };
  };

  server.on("/health", scripted([started](const RecordedRequest&, const json& c) {
              if (c.contains("health")) {
                const auto& h = c["health"];
                return Reply::json(h.value("status", 200), h.value("body", ""));
              }
              const auto loading = std::chrono::milliseconds(c.value("loading_ms", 0));
              if (Clock::now() - started < loading) {
                return Reply::json(200, R"({"status":"loading","model_loaded":false})");
              }
              return Reply::json(200, R"({"status":"ready","model_loaded":true})");
            }));
  server.on("/vram", scripted([](const RecordedRequest&, const json& c) {
              const json body = c.contains("vram") ? c["vram"]
                                                   : json{{"allocated_bytes", 536870912}, {"reserved_bytes", 1073741824}};
              return Reply::json(200, body.dump());
            }));
  server.on("/synthesize", scripted([](const RecordedRequest& r, const json&) {
              const json body = json::parse(r.body, nullptr, false);
              if (auto refused = refusal(body)) return *refused;
              return Reply::text(200, fake_audio(body.value("text", "")), "audio/wav");
            }));
  server.on("/synthesize_genesis", scripted([](const RecordedRequest& r, const json&) {
              const json body = json::parse(r.body, nullptr, false);
              const std::string seed = body.contains("seed") ? body["seed"].dump() : "";
              return Reply::text(200, fake_audio(seed + ":" + body.value("text", "")), "audio/wav");
            }));
  server.on("/synthesize_stream", scripted([](const RecordedRequest& r, const json& c) {
              const json body = json::parse(r.body, nullptr, false);
              if (auto refused = refusal(body)) return *refused;
              const auto delay = std::chrono::milliseconds(c.value("stream_delay_ms", 20));
              std::vector<Reply::Part> parts;
              std::istringstream words(body.value("text", ""));
              std::string word;
              for (int i = 0; words >> word; ++i) {
                parts.push_back({delay, json{{"chunk", i}, {"text", word}}.dump() + "\n"});
              }
              return Reply::streamed(std::move(parts), Reply::End::finish, "application/x-ndjson");
            }));
  server.on("/transcribe", scripted([](const RecordedRequest& r, const json&) {
              const json body = json::parse(r.body, nullptr, false);
              bool ok = false;
              const std::string heard = read_all(body.value("wav_path", ""), ok);
              if (!ok) return Reply::text(500, "cannot read the clip");
              return Reply::json(200, json{{"text", heard}}.dump(-1, ' ', false, json::error_handler_t::replace));
            }));

  for (;;) {
    if (flag(control(o), "die")) std::_Exit(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}
