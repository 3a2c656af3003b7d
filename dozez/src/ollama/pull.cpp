#include "ollama/pull.hpp"

#include <cstddef>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "http/lines.hpp"
#include "http/status_text.hpp"
#include "json/read.hpp"
#include "ollama/task.hpp"
#include "ollama/watch.hpp"
#include "runtime/console.hpp"
#include "runtime/runtime.hpp"

namespace dozez::ollama {

namespace {

constexpr std::string_view kFailed = "ollama pull failed — ";
// A progress line is a small object; a longer one is no progress line.
constexpr std::size_t kMaxLine = std::size_t{1} << 20;

// The progress lines of one pull, handled on the blocking thread as the chunks come.
class PullProgress {
 public:
  explicit PullProgress(OllamaJob& job) : job_(job) {}

  bool chunk(std::string_view bytes) {
    const bool go_on = lines_.feed(bytes, [this](std::string_view line) { return this->line(line); });
    if (go_on && lines_.pending() > kMaxLine) {
      failure_ = "pull broke: line longer than " + std::to_string(kMaxLine) + " bytes — press download to retry";
      return false;
    }
    return go_on;
  }

  std::optional<std::string>& failure() { return failure_; }

 private:
  bool line(std::string_view text) {
    const auto value = json::parse_generic(text);
    if (!value || !value->is_object()) return true;
    if (const auto error = value->find("error"); error != value->end() && error->is_string()) {
      failure_ = "Ollama: " + error->get<std::string>();
      return false;
    }
    if (const auto status = value->find("status"); status != value->end() && status->is_string()) {
      set_detail(job_, status->get_ref<const std::string&>());
    }
    const auto total = value->find("total");
    const auto completed = value->find("completed");
    if (total != value->end() && completed != value->end() && total->is_number_unsigned() &&
        completed->is_number_unsigned()) {
      // Only the largest part seen so far moves the figures, so they never shrink.
      const auto total_bytes = total->get<std::uint64_t>();
      if (total_bytes >= job_.total_bytes.load()) {
        job_.total_bytes.store(total_bytes);
        job_.got_bytes.store(completed->get<std::uint64_t>());
      }
    }
    return true;
  }

  OllamaJob& job_;
  http::LineSplitter lines_;
  std::optional<std::string> failure_;
};

// The pull stream, read to its end; the failure text otherwise.
boost::asio::awaitable<std::optional<std::string>> pull_stream(const Context& ctx, const std::string& model) {
  http::ClientRequest request;
  request.method = "POST";
  request.url = ctx.address + "/api/pull";
  nlohmann::json body = nlohmann::json::object();
  body["name"] = model;
  http::set_json_body(request, body);

  auto progress = std::make_shared<PullProgress>(*ctx.job);
  auto answered = std::make_shared<std::optional<long>>();
  request.on_head = [answered](const http::ClientResponse& head) {
    if (head.ok()) return true;
    *answered = head.status;
    return false;
  };
  request.on_data = [progress](std::string_view bytes) { return progress->chunk(bytes); };

  const Watched watched = co_await send_watched(std::move(request), ctx.clock, kPullStall, Bound::silence);
  if (progress->failure()) co_return std::move(progress->failure());
  if (*answered) co_return "Ollama answered " + http::status_text(**answered);
  if (watched.expired) co_return "the pull stalled — press download to retry";
  if (!watched.response) {
    const http::Error& error = watched.response.error();
    if (error.status == 0) co_return "cannot reach Ollama: " + error.message;
    co_return "pull broke: " + error.message + " — press download to retry";
  }
  co_return std::nullopt;
}

// Loads the model once; whether Ollama answered with a 2xx status in time. The answer's body is
// read and thrown away.
boost::asio::awaitable<bool> warm(const Context& ctx, const std::string& model) {
  http::ClientRequest request;
  request.method = "POST";
  request.url = ctx.address + "/api/generate";
  nlohmann::json body = nlohmann::json::object();
  body["keep_alive"] = "30m";
  body["model"] = model;
  http::set_json_body(request, body);
  request.on_data = [](std::string_view) { return true; };
  const Watched watched = co_await send_watched(std::move(request), ctx.clock, kWarmLimit, Bound::whole);
  co_return watched.response && watched.response->ok();
}

boost::asio::awaitable<void> pull_steps(Context ctx, std::string model) {
  OllamaJob& job = *ctx.job;
  if (auto failure = co_await pull_stream(ctx, model)) {
    fail_job(job, kFailed, std::move(*failure));
    co_return;
  }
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
  co_await guard_job(*job, kFailed, pull_steps(std::move(ctx), std::move(model)));
}

bool start_pull(const boost::asio::any_io_executor& ex, std::string model, Context ctx) {
  if (!begin_job(*ctx.job, OllamaState::pulling)) return false;
  runtime::spawn(ex, pull_task(std::move(ctx), std::move(model)), "ollama pull");
  return true;
}

}  // namespace dozez::ollama
