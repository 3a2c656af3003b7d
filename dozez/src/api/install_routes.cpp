/*
 * Builds the endpoints that report on and start the engine pack, update and Ollama jobs. Each
 * handler keeps its own context and reads it through its closure, so an endpoint must outlive the
 * requests it is serving. Status handlers await a reading and turn it into JSON. Install and pull
 * handlers fetch an executor free of the connection's strand, hand it to the job and answer
 * without following the job to its end.
 */
#include "api/install_routes.hpp"

#include <boost/asio/this_coro.hpp>

#include "api/answer.hpp"
#include "api/body.hpp"
#include "api/requests.hpp"
#include "enginepack/pack.hpp"
#include "ollama/install.hpp"
#include "ollama/models.hpp"
#include "ollama/pull.hpp"
#include "ollama/status.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/lifecycle.hpp"

namespace dozez::api {

namespace asio = boost::asio;

namespace {

// Made anew for each request. The lane hooks hold their own copies of `lanes` and the executor,
// because a started install can still call them after the handler has returned.
enginepack::Context pack_context(const std::filesystem::path& data_dir, const SidecarAccess& lanes,
                                 const asio::any_io_executor& ex) {
  enginepack::Context ctx;
  ctx.data_dir = data_dir;
  // `lanes()` is called when the hook runs, not when the context is built, so a long install asks
  // for the sidecar access afresh.
  ctx.lanes.tts_managed = [lanes] { return sidecar::lane_managed(lanes(), sidecar::SidecarLane::tts); };
  ctx.lanes.spawn_ears_prefetch = [lanes, ex] {
    runtime::spawn(ex, sidecar::ears_prefetch_task(lanes()), "ears prefetch");
  };
  return ctx;
}

// Long tasks run beside the connection, not queued on its strand.
asio::awaitable<asio::any_io_executor> task_executor() {
  co_return runtime::without_strand(co_await asio::this_coro::executor);
}

}  // namespace

Endpoint get_enginepack(std::filesystem::path data_dir, SidecarAccess lanes) {
  return {[data_dir = std::move(data_dir), lanes = std::move(lanes)](http::Request&) -> asio::awaitable<http::Response> {
    const auto ex = co_await task_executor();
    co_return json_answer(enginepack::progress_json(co_await enginepack::progress(pack_context(data_dir, lanes, ex))));
  }};
}

Endpoint install_enginepack(std::filesystem::path data_dir, SidecarAccess lanes) {
  return {[data_dir = std::move(data_dir), lanes = std::move(lanes)](http::Request&) -> asio::awaitable<http::Response> {
    const auto ex = co_await task_executor();
    auto started = co_await enginepack::install(ex, pack_context(data_dir, lanes, ex));
    // Only a refusal to start can be told here; a failure later in the job comes after the 202 has
    // gone out.
    if (!started) co_return http::Response::text(400, std::move(started.error()));
    co_return http::Response::bare(202);
  }};
}

Endpoint get_update(update::Context ctx) {
  return {[ctx = std::move(ctx)](http::Request&) -> asio::awaitable<http::Response> {
    co_return json_answer((co_await update::status(ctx)).to_json());
  }};
}

Endpoint install_update(update::Context ctx) {
  return {[ctx = std::move(ctx)](http::Request&) -> asio::awaitable<http::Response> {
    auto started = co_await update::install(co_await task_executor(), ctx);
    if (!started) co_return http::Response::text(400, std::move(started.error()));
    co_return http::Response::bare(202);
  }};
}

Endpoint get_ollama(ollama::Context ctx) {
  return {[ctx = std::move(ctx)](http::Request&) -> asio::awaitable<http::Response> {
    co_return json_answer(ollama::ollama_status_json(co_await ollama::status(ctx)));
  }};
}

Endpoint install_ollama(ollama::Context ctx) {
  return {[ctx = std::move(ctx)](http::Request&) -> asio::awaitable<http::Response> {
    // Busy or not: the status route shows what runs.
    (void)ollama::start_install(co_await task_executor(), ctx);
    co_return http::Response::bare(202);
  }};
}

Endpoint pull_ollama_model(ollama::Context ctx) {
  auto handler = [ctx = std::move(ctx)](http::Request&, PullReq body) -> asio::awaitable<http::Response> {
    (void)ollama::start_pull(co_await task_executor(), std::move(body.model), ctx);
    co_return http::Response::bare(202);
  };
  return {with_body<PullReq>(std::move(handler)), Input::json};
}

Endpoint get_ollama_models(ollama::Context ctx) {
  return {[ctx = std::move(ctx)](http::Request&) -> asio::awaitable<http::Response> {
    // Bounded by the listing's own limit: a silent runtime answers [] within it.
    const std::string address = ctx.address;
    // The listing blocks, so it runs on the blocking pool. Its lambda may refer to `address`
    // because this coroutine stays suspended, with its locals alive, until the listing returns.
    auto models = co_await runtime::run_blocking([&] { return ollama::list_models(address); });
    // A failed listing becomes an empty vector, so the browser gets [] and not null.
    co_return json_answer(nlohmann::json(models.value_or(std::vector<std::string>{})));
  }};
}

}  // namespace dozez::api
