#include "startup/services.hpp"

#include "api/routes.hpp"
#include "sidecar/warm_up.hpp"
#include "startup/serving.hpp"
#include "vault/voice_lane.hpp"

namespace dozez::startup {

void init_voice_sidecars(const std::string&) {
  vault::install_tts_starter([]() -> boost::asio::awaitable<std::expected<void, std::string>> {
    co_return std::unexpected(std::string(kNoVoiceEngine));
  });
  sidecar::install_lane_runner([](sidecar::SidecarLane) -> boost::asio::awaitable<sidecar::RunAnswer> {
    co_return sidecar::RunAnswer::refused(std::string(kNoVoiceEngine));
  });
}

void start_block_announcer(const std::shared_ptr<AppState>&) {}

void init_miner(const std::shared_ptr<AppState>&) {}

void init_autostop(const std::shared_ptr<AppState>&) {}

void start_ears_prefetch(const boost::asio::any_io_executor&) {}

void start_incoming_payment_watcher(const boost::asio::any_io_executor&, const std::shared_ptr<AppState>&) {}

http::Router api_router(const std::shared_ptr<AppState>& state) {
  http::Router router;
  api::register_routes(router, state, {});
  return router;
}

}  // namespace dozez::startup
