/*
 * Pulls a model through Ollama's HTTP API as one background job, then warms it. start_pull claims
 * the job and spawns pull_task, which runs pull_steps under guard_job. pull_stream feeds the
 * answer through PullProgress into the job and returns a failure text or nothing; only on nothing
 * does warm follow. The outcome of warm changes the console line but not the final state.
 */
#include "ollama/pull.hpp"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "http/status_text.hpp"
#include "ollama/progress.hpp"
#include "ollama/task.hpp"
#include "download/watch.hpp"
#include "runtime/console.hpp"
#include "runtime/runtime.hpp"

namespace dozez::ollama {

namespace {

constexpr std::string_view kPullFailed = "ollama pull failed — ";

// The pull stream, read to its end; the failure text otherwise.
boost::asio::awaitable<std::optional<std::string>> pull_stream(const Context& ctx, const std::string& model) {
  http_client::ClientRequest request;
  request.method = "POST";
  request.url = ctx.address + "/api/pull";
  nlohmann::json body = nlohmann::json::object();
  body["name"] = model;
  http_client::set_json_body(request, body);

  auto progress = std::make_shared<PullProgress>(*ctx.job);
  // Shared with the callback, so the status has a place to live as long as the request holds it.
  // Empty means no bad status came.
  auto answered = std::make_shared<std::optional<long>>();
  request.on_head = [answered](const http_client::ClientResponse& head) {
    if (head.ok()) return true;
    *answered = head.status;
    return false;
  };
  request.on_data = [progress](std::string_view bytes) { return progress->chunk(bytes); };

  const download::Watched watched =
      co_await download::send_watched(std::move(request), ctx.clock, kPullStall, download::Bound::silence);
  // Ollama's own error text is checked first, as the stream it ended may also leave a general
  // error behind.
  if (progress->failure()) co_return std::move(progress->failure());
  if (*answered) co_return "Ollama answered " + http::status_text(**answered);
  if (watched.expired) co_return "the pull stalled — press download to retry";
  if (!watched.response) {
    const http_client::Error& error = watched.response.error();
    // An error without an HTTP status is told as unreachable, one with a status as a pull that
    // broke off.
    if (error.status == 0) co_return "cannot reach Ollama: " + error.message;
    co_return "pull broke: " + error.message + " — press download to retry";
  }
  co_return std::nullopt;
}

// Loads the model once; whether Ollama answered with a 2xx status in time. The answer's body is
// read and thrown away.
boost::asio::awaitable<bool> warm(const Context& ctx, const std::string& model) {
  http_client::ClientRequest request;
  request.method = "POST";
  request.url = ctx.address + "/api/generate";
  nlohmann::json body = nlohmann::json::object();
  body["keep_alive"] = "30m";
  body["model"] = model;
  http_client::set_json_body(request, body);
  request.on_data = [](std::string_view) { return true; };
  // The limit covers the entire request here, unlike the pull, where only silence counts and a
  // long download may go on.
  const download::Watched watched =
      co_await download::send_watched(std::move(request), ctx.clock, kWarmLimit, download::Bound::whole);
  co_return watched.response && watched.response->ok();
}

boost::asio::awaitable<void> pull_steps(Context ctx, std::string model) {
  OllamaJob& job = *ctx.job;
  if (auto failure = co_await pull_stream(ctx, model)) {
    fail_job(job, kPullFailed, std::move(*failure));
    co_return;
  }
  // Leaving pulling also clears the detail, so the last pull status is not shown while warming.
  set_state(job, OllamaState::warming);
  console::progress("Ollama pulled " + model + " — warming it");
  // A warm that did not answer is no failed pull: the model is there, its first use is slow.
  if (co_await warm(ctx, model)) {
    console::progress(model + " is warm");
  } else {
    console::failure(model + " pulled but pre-warm didn't answer — first use will be slow");
  }
  set_state(job, OllamaState::none);
}

}  // namespace

boost::asio::awaitable<void> pull_task(Context ctx, std::string model) {
  auto job = ctx.job;
  co_await guard_job(*job, kPullFailed, pull_steps(std::move(ctx), std::move(model)));
}

bool start_pull(const boost::asio::any_io_executor& ex, std::string model, Context ctx) {
  // Claimed before spawning, so a second start is refused even before the task first runs.
  if (!begin_job(*ctx.job, OllamaState::pulling)) return false;
  runtime::spawn(ex, pull_task(std::move(ctx), std::move(model)), "ollama pull");
  return true;
}

}  // namespace dozez::ollama
