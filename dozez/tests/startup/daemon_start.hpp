// Starting the built daemon as an owner would, for the tests that run it as a process: its
// environment, the lines it begins with, and the port it always binds.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon_process.hpp"
#include "http_server/test_support.hpp"

namespace dozez::startup::test {
// In each test file's own unnamed namespace, beside the helpers of its own (a unity build compiles
// several test files together).
namespace {

// The environment the daemon runs in: nothing of the test runner's own, the simulated chain, no
// Fulcrum, plus what the test adds.
std::vector<std::string> daemon_env(const std::filesystem::path& home, std::vector<std::string> extra = {}) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home.string(), "VESKS_CHAIN=sim",
                                  "VESKS_FULCRUM_AUTOSTART=0"};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::string banner_for(const std::string& ui) {
  return "dozez 2.0.0-beta.11 \u2014 http://127.0.0.1:8787 (ui: " + ui + ")";
}

// Skips the test when the port is not free now.
#define REQUIRE_PORT_FREE()                                                                 \
  do {                                                                                      \
    if (!PortHolder::take(kPort)) GTEST_SKIP() << "127.0.0.1:8787 is held by another program"; \
  } while (0)

// Waits for the banner; skips when another program took the port in the meantime.
#define EXPECT_BANNER(daemon, ui)                                                        \
  do {                                                                                   \
    auto line = (daemon).next_line(kGenerousWait);                                       \
    if (!line && (daemon).err().find("cannot bind") != std::string::npos)                \
      GTEST_SKIP() << "127.0.0.1:8787 was taken by another program during the test";     \
    ASSERT_EQ(line, std::optional<std::string>(banner_for(ui))) << (daemon).err();       \
  } while (0)

// A fresh data folder first gets its daemon.json, with the lanes as the engine search found them.
const std::string kLanesWritten = " (tts: not found — unmanaged, asr: not found — unmanaged)";

// The mind and the name of a newborn settled through `client`, as the owner settles them before a
// mint. A mind nobody answers at: the mint needs one named, not one that speaks.
void settle_mind_and_name(http::test::Client& client) {
  const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};
  EXPECT_EQ(client.request("PUT", "/v1/prebirth/mind", json,
                           std::string(R"({"preset":"ollama","baseUrl":"http://127.0.0.1:9","model":"m"})"))
                .status,
            202);
  EXPECT_EQ(client.request("POST", "/v1/prebirth/name", json, std::string(R"({"name":"Ada"})")).status, 202);
}

// The vault state line, after the lanes' line of a fresh data folder.
std::optional<std::string> state_line(DaemonProcess& daemon) {
  auto line = daemon.next_line(kGenerousWait);
  if (line && line->starts_with("dozez: wrote ") && line->ends_with(kLanesWritten)) {
    line = daemon.next_line(kGenerousWait);
  }
  return line;
}

}  // namespace
}  // namespace dozez::startup::test
