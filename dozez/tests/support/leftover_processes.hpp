#pragma once
// Processes a test left running. Whatever a test starts carries something of the test: its folder
// in its command line (an engine's --logs-dir) or its environment (a daemon's data folder), or an
// entry a daemon under test was given and passed on to everything it started.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "platform/processes.hpp"

namespace dozez::testing {

// The running processes other than this one with `text` inside an argument or an environment
// entry (environments of our own user's processes only).
inline std::vector<platform::ProcessInfo> processes_carrying(std::string_view text) {
  std::vector<platform::ProcessInfo> out;
  for (platform::ProcessInfo& p : platform::list_processes()) {
    if (p.pid == ::getpid()) continue;
    bool carries = false;
    for (const std::string& arg : p.command_line) carries = carries || arg.find(text) != std::string::npos;
    if (!carries) {
      std::ifstream in("/proc/" + std::to_string(p.pid) + "/environ", std::ios::binary);
      const std::string environment{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      carries = environment.find(text) != std::string::npos;
    }
    if (carries) out.push_back(std::move(p));
  }
  return out;
}

// "pid 12 (parent 1): program args...".
inline std::string describe(const platform::ProcessInfo& p) {
  std::string line = "pid " + std::to_string(p.pid) + " (parent " + std::to_string(p.parent_pid) + "):";
  if (p.command_line.empty()) line += " " + p.name;
  for (const std::string& arg : p.command_line) line += " " + arg;
  return line;
}

// Waits up to `grace` for the processes carrying `text` to end (a killed daemon's engines get
// their signal as it dies and need a moment), then ends those still there with their trees.
// Answers one line for each of those, empty when none was left.
inline std::string end_processes_carrying(std::string_view text,
                                          std::chrono::milliseconds grace = std::chrono::seconds(5)) {
  const auto give_up = std::chrono::steady_clock::now() + grace;
  auto left = processes_carrying(text);
  while (!left.empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = processes_carrying(text);
  }
  std::string named;
  for (const platform::ProcessInfo& p : left) {
    named += describe(p) + "\n";
    platform::end_process_tree(p.pid);
  }
  return named;
}

}  // namespace dozez::testing
