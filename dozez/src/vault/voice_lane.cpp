/*
 * Keeps one process-wide starter behind a mutex; a call copies it out, then awaits the copy.
 */
#include "vault/voice_lane.hpp"

#include <mutex>
#include <utility>

#include "runtime/fatal.hpp"

namespace dozez::vault {

namespace {

std::mutex& starter_mutex() {
  static std::mutex m;
  return m;
}

TtsStarter& starter_slot() {
  static auto* slot = new TtsStarter();
  return *slot;
}

}  // namespace

void install_tts_starter(TtsStarter starter) {
  std::lock_guard lock(starter_mutex());
  starter_slot() = std::move(starter);
}

boost::asio::awaitable<std::expected<void, std::string>> ensure_tts_running() {
  TtsStarter starter;
  {
    // Released before the co_await, so no thread mutex is held across a suspension; the copy
    // outlives a replacement installed meanwhile.
    std::lock_guard lock(starter_mutex());
    starter = starter_slot();
  }
  if (!starter) throw runtime::FatalError(std::string(kSidecarNotInitialised));
  co_return co_await starter();
}

}  // namespace dozez::vault
