/*
 * Supplies the start-up's texts, its final router, the bind loop and the end of serving. The bind
 * attempt, the pause and the accept loop come in as callables, so the retry and exit rules here
 * touch no socket or timer themselves.
 */
#include "startup/serving.hpp"

#include "http/static_files.hpp"
#include "runtime/console.hpp"
#include "runtime/env.hpp"
#include "runtime/version.hpp"

namespace dozez::startup {

std::string ui_dir_text() { return env::get_or("VESKS_UI_DIST", kDefaultUiDir); }

std::string listen_text() { return std::string(kListenAddress) + ":" + std::to_string(kListenPort); }

std::string banner(std::string_view addr, std::string_view ui) {
  std::string line = "dozez ";
  line.append(kVersion).append(" \u2014 http://").append(addr).append(" (ui: ").append(ui).append(")");
  return line;
}

std::shared_ptr<const http::Router> serving_router(http::Router api, const std::filesystem::path& ui_dir) {
  // The fallback is set while the router is still mutable; callers get it as const.
  auto router = std::make_shared<http::Router>(std::move(api));
  router->set_fallback(http::static_files(ui_dir));
  return router;
}

std::expected<void, std::string> bind_with_retries(const BindAttempt& attempt, int retries,
                                                   std::chrono::milliseconds pause, const Sleep& sleep) {
  int retry = 0;
  for (;;) {
    auto bound = attempt();
    if (bound) return {};
    // Tested before the pause, so the last failure returns at once: 2 retries mean 3 attempts and
    // 2 pauses, and 0 means a single attempt.
    if (retry >= retries) return std::unexpected(std::move(bound.error()));
    ++retry;
    sleep(pause);
  }
}

std::string bind_failure_text(std::string_view addr, std::string_view error) {
  std::string text = "cannot bind ";
  text.append(addr).append(": ").append(error).append(" (already running?)");
  return text;
}

int serve_to_the_end(const std::function<void()>& serve) {
  // Stays as it is when `serve` returns without throwing.
  std::string error = "serving ended";
  try {
    serve();
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown error";
  }
  console::failure("server error: " + error);
  return 1;
}

}  // namespace dozez::startup
