/*
 * Builds one poll answer: a coroutine gathers the model list and the job's progress into a struct,
 * which a plain function then turns into JSON. A failed model query only shows as not running.
 */
#include "ollama/status.hpp"

#include <utility>

#include "json/write.hpp"
#include "ollama/models.hpp"
#include "runtime/blocking.hpp"

namespace dozez::ollama {

boost::asio::awaitable<OllamaStatus> status(Context ctx) {
  const std::string& address = ctx.address;
  // ctx is held by value in the coroutine frame, so it outlasts the suspension.
  auto models = co_await runtime::run_blocking([&address] { return list_models(address); });
  JobFields fields = job_fields(*ctx.job);
  OllamaStatus out;
  out.running = models.has_value();
  if (models) out.models = std::move(*models);
  out.state = fields.state;
  out.detail = std::move(fields.detail);
  out.error = std::move(fields.error);
  // Separate loads: a running job may move on between them.
  out.got_bytes = ctx.job->got_bytes.load();
  out.total_bytes = ctx.job->total_bytes.load();
  co_return out;
}

nlohmann::ordered_json ollama_status_json(const OllamaStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["running"] = status.running;
  out["models"] = status.models;
  out["state"] = state_word(status.state);
  out["gotBytes"] = status.got_bytes;
  out["totalBytes"] = status.total_bytes;
  out["detail"] = status.detail;
  out["error"] = json::or_null(status.error);
  return out;
}

}  // namespace dozez::ollama
