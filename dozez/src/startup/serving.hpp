#pragma once
// The fixed values and the pieces of the daemon's start-up that main.cpp puts in order: where
// the UI comes from (the data directory is settings::data_dir's), the router it serves, the
// bind with its retries and the banner.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/router.hpp"

namespace dozez::startup {

// The only listening address: IPv4 loopback, never another interface.
inline constexpr std::string_view kListenAddress = "127.0.0.1";
inline constexpr std::uint16_t kListenPort = 8787;
// Retries after the first failed bind: 41 attempts in all, about 6 s of waiting.
inline constexpr int kBindRetries = 40;
inline constexpr std::chrono::milliseconds kBindPause{150};
inline constexpr std::string_view kDefaultUiDir = "ui/dist";

// VESKS_UI_DIST exactly as set, else "ui/dist".
std::string ui_dir_text();

// "127.0.0.1:8787"
std::string listen_text();

// "dozez 2.0.0-beta.11 — http://{addr} (ui: {ui})"
std::string banner(std::string_view addr, std::string_view ui);

// The router the daemon serves: `api` with the static files of `ui_dir` as the fallback for every
// request that matches no API route. The loopback guard and the cross-origin layer are the
// server's own and cover both.
std::shared_ptr<const http::Router> serving_router(http::Router api, const std::filesystem::path& ui_dir);

// One bind attempt: nothing on success, else the system's error text.
using BindAttempt = std::function<std::expected<void, std::string>()>;
using Sleep = std::function<void(std::chrono::milliseconds)>;

// Tries `attempt`; after each failure, while fewer than `retries` retries were made, sleeps
// `pause` and tries again. Silent; gives the last failure's text when every attempt failed.
std::expected<void, std::string> bind_with_retries(const BindAttempt& attempt, int retries,
                                                   std::chrono::milliseconds pause, const Sleep& sleep);

// "cannot bind {addr}: {error} (already running?)"
std::string bind_failure_text(std::string_view addr, std::string_view error);

// Runs `serve`, the accept loop, which never ends while the daemon runs: nothing stops the server,
// the process ends around it. Should it end anyway, by an error or by returning, prints
// "dozez: server error: {err}" ({err} is "serving ended" for a return) and gives exit status 1,
// so that whoever watches the daemon sees a failure.
int serve_to_the_end(const std::function<void()>& serve);

}  // namespace dozez::startup
