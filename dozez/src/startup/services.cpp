#include "startup/services.hpp"

#include "api/routes.hpp"
#include "sidecar/lifecycle.hpp"
#include "startup/serving.hpp"

namespace dozez::startup {

void init_voice_sidecars(const boost::asio::any_io_executor& executor, const std::string& data_dir) {
  sidecar::init(executor, data_dir);
}

void start_block_announcer(const std::shared_ptr<AppState>&) {}

void init_miner(const std::shared_ptr<AppState>&) {}

void init_autostop(const std::shared_ptr<AppState>&) {}

void start_ears_prefetch(const boost::asio::any_io_executor& executor) { sidecar::spawn_ears_prefetch(executor); }

void start_incoming_payment_watcher(const boost::asio::any_io_executor&, const std::shared_ptr<AppState>&) {}

http::Router api_router(const std::shared_ptr<AppState>& state) {
  http::Router router;
  api::register_routes(router, state, {});
  return router;
}

}  // namespace dozez::startup
