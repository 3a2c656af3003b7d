/*
 * Runs a speech engine as a small HTTP server from launch to exit status. The arguments are parsed
 * first, then the stop signals are blocked, and the server starts listening before the slow load
 * begins on its own thread, so health requests are answered meanwhile. Two atomics link the
 * threads: one opens the gated routes, the other turns a failed load into exit status 1. The main
 * thread just waits for a signal, which the loader also raises when it fails.
 */
#include "engine.hpp"

#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <iostream>
#include <thread>

#include "http/server.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "runtime/runtime.hpp"

namespace voice_engine {

namespace http = dozez::http;

namespace {

// from_chars takes no sign for an unsigned value and no leading blank, and the end check refuses
// trailing text such as "80x". Empty text fails too, while 0 is accepted.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// One whole line, flushed at once: standard output is the lane's log file.
void say(std::ostream& out, std::string_view name, std::string_view text) {
  out << name << ": " << text << std::endl;
}

}  // namespace

// Arguments are read as flag and value pairs, and a repeated flag overwrites the earlier value. A
// flag the program does not accept is refused before its value is looked at.
std::expected<Launch, std::string> parse_launch(const std::vector<std::string>& args, ArgumentSet accepted) {
  Launch launch;
  bool have_port = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    const bool known = flag == "--port" || flag == "--host" || flag == "--logs-dir" ||
                       (flag == "--model-size" && accepted.model_size) ||
                       (flag == "--voices-dir" && accepted.voices_dir);
    if (!known) return std::unexpected("unknown argument " + flag);
    if (i + 1 >= args.size()) return std::unexpected(flag + " needs a value");
    // The next argument is taken as the value even if it looks like a flag: "--host --port" sets
    // the host to "--port".
    const std::string& value = args[++i];
    if (flag == "--port") {
      const auto port = parse_port(value);
      if (!port) return std::unexpected("--port must be a number from 0 to 65535, not " + value);
      launch.port = *port;
      have_port = true;
    } else if (flag == "--host") {
      launch.host = value;
    } else if (flag == "--logs-dir") {
      launch.logs_dir = value;
    } else if (flag == "--model-size") {
      launch.model_size = value;
    } else {
      // Only "--voices-dir" can get here, as the check above has refused unknown flags. A new flag
      // needs its own branch before this one.
      launch.voices_dir = value;
    }
  }
  // A separate flag is needed because port 0 is a valid request and also the default.
  if (!have_port) return std::unexpected(std::string("--port is required"));
  return launch;
}

std::expected<nlohmann::json, Answer> json_object_body(const http::Request& req) {
  auto body = dozez::json::parse_generic(req.body);
  if (!body || !body->is_object()) return std::unexpected(Answer::json_error(400, "the body must be a JSON object"));
  return std::move(*body);
}

std::expected<std::string, Answer> text_field(const nlohmann::json& body, std::string_view key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::unexpected(Answer::json_error(400, std::string(key) + " must be a text"));
  return it->get<std::string>();
}

http::Handler when_ready(const std::atomic<bool>& ready, http::Handler handler) {
  // `ready` is captured by reference, so it must outlive the router's handlers; run() keeps it on
  // its own stack. The check is made per request, so routes open without being registered again.
  return [&ready, handler = std::move(handler)](http::Request& req) -> boost::asio::awaitable<Answer> {
    if (!ready.load()) co_return Answer::json_error(503, "still loading");
    co_return co_await handler(req);
  };
}

// Exit status 2 means refused arguments, 1 a failed listen or load, and 0 a normal stop.
int run(int argc, char** argv, ArgumentSet accepted, Engine engine) {
  const auto launch = parse_launch(std::vector<std::string>(argv + 1, argv + argc), accepted);
  if (!launch) {
    say(std::cerr, engine.name, launch.error());
    return 2;
  }
  // Every thread started from here on leaves these signals to the sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::atomic<bool> ready{false};
  std::atomic<bool> failed{false};
  auto router = std::make_shared<http::Router>();
  router->get("/health", http::sync_handler([&ready, label = engine.label](http::Request&) {
    const bool up = ready.load();
    nlohmann::ordered_json body{{"status", up ? "ready" : "loading"}, {"model_loaded", up}, {"engine", label}};
    return Answer::json(200, dozez::json::write_compact(body));
  }));
  // CPU only: no GPU memory is ever held.
  router->get("/vram", http::sync_handler([](http::Request&) {
    return Answer::json(200, R"({"reserved_bytes":0,"allocated_bytes":0})");
  }));
  engine.routes(*router, ready);

  dozez::runtime::Runtime runtime(2);
  http::Server server(runtime.context(), router);
  // The result is the port really bound, which differs from the requested one when that was 0; the
  // line printed below therefore uses it.
  const auto port = server.listen(launch->host, launch->port);
  if (!port) {
    say(std::cerr, engine.name, "cannot listen on " + launch->host + ":" + std::to_string(launch->port) + ": " + port.error());
    return 1;
  }
  server.start();
  say(std::cout, engine.name, "listening on " + launch->host + ":" + std::to_string(*port));
  if (!launch->model_size.empty())
    say(std::cout, engine.name, "model size " + launch->model_size + " asked; one US English model serves every size");

  std::thread loader([&] {
    if (auto error = engine.load()) {
      say(std::cerr, engine.name, "cannot load: " + *error);
      // Set before the signal is raised, so the main thread finds it when it wakes. The signal is
      // blocked in this thread too and stays pending until sigwait takes it.
      failed = true;
      ::kill(::getpid(), SIGTERM);
      return;
    }
    // Stored only after load() has succeeded, so a handler that sees true also sees everything the
    // load wrote.
    ready = true;
    say(std::cout, engine.name, "ready");
  });
  int signal = 0;
  sigwait(&stop_signals, &signal);
  // A stop during loading waits here until load() returns. The thread uses engine and the atomics
  // by reference, so it must end before this frame does.
  loader.join();
  server.stop();
  runtime.stop();
  return failed ? 1 : 0;
}

}  // namespace voice_engine
