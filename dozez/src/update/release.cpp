/*
 * Finds out whether a newer release exists, reports that together with the progress of a running
 * update, and starts the update. check fetches the manifest unless a recent check exists and
 * stores the outcome in the shared job, which status and install then read under its lock. install
 * makes the same tests that status reports, claims the job by setting it to downloading and spawns
 * run_task for the rest. The record lock is released before each co_await, and the signature and
 * file tests run on the blocking pool.
 */
#include "update/release.hpp"

#include <cstdlib>
#include <exception>
#include <system_error>
#include <utility>

#include "http/status_text.hpp"
#include "http_client/client.hpp"
#include "platform/installation.hpp"
#include "runtime/blocking.hpp"
#include "runtime/env.hpp"
#include "runtime/runtime.hpp"
#include "runtime/version.hpp"
#include "update/cleanup.hpp"
#include "update/self_update.hpp"
#include "update/version.hpp"

namespace dozez::update {

namespace {

std::optional<fs::path> app_dir_of(const Context& ctx) { return ctx.app_dir ? ctx.app_dir() : executable_folder(); }

bool signed_release(const Context& ctx, const Manifest& manifest) { return signed_by(manifest, ctx.release_key); }

// The manifest at `url`, or why there is none.
std::expected<Manifest, std::string> fetch(const std::string& url, std::chrono::milliseconds limit) {
  // Tested before anything is sent; redirect_https_only then applies to the addresses a redirect
  // leads to.
  if (!secure_address(url)) return std::unexpected(std::string(kInsecureManifest));
  http_client::ClientRequest request;
  request.url = url;
  request.follow_redirects = true;
  request.redirect_https_only = true;
  request.total_timeout = limit;
  request.max_body_bytes = std::size_t{1} << 20;
  std::expected<http_client::ClientResponse, http_client::Error> answer;
  try {
    answer = http_client::Client().send(request);
  } catch (const std::exception& e) {  // an address the client cannot form
    return std::unexpected("cannot reach the update manifest: " + std::string(e.what()));
  }
  if (!answer) return std::unexpected("cannot reach the update manifest: " + answer.error().message);
  auto manifest = parse_manifest(answer->body);
  if (!manifest) {
    // The status is looked at only once the body has failed to parse, because it then explains
    // more than the parser does: a 404 page is reported by its status, and broken JSON under a 200
    // by the parse error.
    if (!answer->ok()) return std::unexpected("the update manifest answered " + http::status_text(answer->status));
    return std::unexpected("the update manifest is unreadable: " + manifest.error());
  }
  return std::move(*manifest);
}

// A manifest of a release newer than the running one.
bool offers_update(const std::optional<Manifest>& manifest) {
  return manifest && newer_than(manifest->version, kVersion);
}

// Why the fetched manifest offers nothing to install, or nothing.
std::optional<std::string> refusal_of(const std::optional<Manifest>& manifest) {
  // Has to come first: offers_update is also false without a manifest, so a missing one would be
  // reported as kLatest.
  if (!manifest) return std::string(kNoManifest);
  if (!offers_update(manifest)) return std::string(kLatest);
  if (manifest->installer_required) return std::string(kNeedsInstaller) + std::string(kDownloadSite);
  return std::nullopt;
}

}  // namespace

std::string_view state_name(UpdateState state) {
  switch (state) {
    case UpdateState::none: return "none";
    case UpdateState::downloading: return "downloading";
    case UpdateState::verifying: return "verifying";
    case UpdateState::applying: return "applying";
    case UpdateState::restarting: return "restarting";
    case UpdateState::error: return "error";
  }
  return "none";
}

// error is not busy, so a failed update can be started again.
bool is_busy(UpdateState state) { return state != UpdateState::none && state != UpdateState::error; }

std::shared_ptr<UpdateJob> process_job() {
  // One job for the whole process, built on the first call; later callers share it.
  static const auto job = std::make_shared<UpdateJob>();
  return job;
}

void set_state(UpdateJob& job, UpdateState state, std::optional<std::string> message) {
  auto record = job.record.lock();
  record->state = state;
  // The message is replaced together with the state, so a call that passes none clears the text of
  // an earlier error.
  record->message = std::move(message);
}

nlohmann::ordered_json UpdateInfo::to_json() const {
  nlohmann::ordered_json out;
  out["current"] = current;
  out["latest"] = latest ? nlohmann::ordered_json(*latest) : nlohmann::ordered_json(nullptr);
  out["notes"] = notes;
  out["available"] = available;
  out["canSelfUpdate"] = can_self_update;
  out["installerRequired"] = installer_required;
  out["state"] = state_name(state);
  out["gotBytes"] = got_bytes;
  out["totalBytes"] = total_bytes;
  out["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
  return out;
}

std::string manifest_url() {
  if (auto set = env::get("VESKS_UPDATE_URL")) return *set;
  return "https://" + std::string(kReleaseHost) + std::string(kManifestPath);
}

bool secure_address(std::string_view url) {
  auto starts = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      const char c = url[i];
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != prefix[i]) return false;
    }
    return true;
  };
  if (starts("https://")) return url.size() > 8;
  if (!starts("http://")) return false;
  const std::string_view rest = url.substr(7);
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (!rest.starts_with(host)) continue;
    std::string_view after = rest.substr(host.size());
    // Only a port may follow: anything else before "@" would make the loopback name a user name.
    if (after.starts_with(':')) {
      after.remove_prefix(1);
      while (!after.empty() && after.front() >= '0' && after.front() <= '9') after.remove_prefix(1);
    }
    // "localhost:8080/m" leaves "/m" and passes; "localhost:80@host" leaves "@host" and
    // "localhosts" leaves "s", and both are refused.
    if (after.empty() || after.front() == '/') return true;
  }
  return false;
}

boost::asio::awaitable<void> check(Context ctx) {
  {
    auto record = ctx.job->record.lock();
    const auto now = ctx.clock->now();
    // A check exactly kCheckWindow old still counts as recent. Failed checks set last_check too,
    // so an unreachable server is not asked again on each status call.
    if (record->last_check && now - *record->last_check <= kCheckWindow) co_return;
  }
  const std::string url = ctx.manifest_url ? ctx.manifest_url() : manifest_url();
  const auto limit = ctx.manifest_limit;
  // The references point to locals in this coroutine's frame, which stays alive while the co_await
  // is suspended.
  auto fetched = co_await runtime::run_blocking([&] { return fetch(url, limit); });
  auto record = ctx.job->record.lock();
  record->last_check = ctx.clock->now();
  if (fetched) {
    record->manifest = std::move(*fetched);
    record->check_error.reset();
  } else {
    // The manifest of an earlier check is kept, so status can still show it; check_error tells
    // install that the latest look failed.
    record->check_error = std::move(fetched.error());
  }
}

bool can_self_update(const Context& ctx) {
  // Any value turns it off, also one that is not valid text.
  if (std::getenv("VESKS_NO_UPDATE") != nullptr) return false;
  const auto app = app_dir_of(ctx);
  if (!app) return false;
  std::error_code ec;
  // symlink_status does not follow links, so a launcher that is a dangling link still counts as
  // present. If the lookup fails, exists gives false for the resulting status.
  return fs::exists(fs::symlink_status(*app / platform::installation().core_launcher, ec));
}

boost::asio::awaitable<UpdateInfo> status(Context ctx) {
  co_await check(ctx);
  UpdateInfo info;
  info.current = std::string(kVersion);
  std::optional<Manifest> manifest;
  {
    auto record = ctx.job->record.lock();
    manifest = record->manifest;
    info.state = record->state;
    // A message left by the update itself goes before the error of a failed check.
    info.error = record->message ? record->message : record->check_error;
    info.got_bytes = ctx.job->got_bytes.load();
  }
  if (manifest) {
    info.latest = manifest->version;
    info.notes = manifest->notes.value_or("");
    // An older release is no update, however well signed: a replayed manifest cannot downgrade.
    info.available = newer_than(manifest->version, kVersion);
    info.installer_required = manifest->installer_required;
    info.total_bytes = manifest->zip_bytes;
    // The signature and the file check after the lock is let go, on the blocking pool.
    info.can_self_update =
        info.available && !info.installer_required &&
        co_await runtime::run_blocking([&] { return signed_release(ctx, *manifest) && can_self_update(ctx); });
  }
  co_return info;
}

boost::asio::awaitable<std::expected<void, std::string>> install(boost::asio::any_io_executor ex, Context ctx) {
  bool fetch_now = false;
  {
    auto record = ctx.job->record.lock();
    fetch_now = !offers_update(record->manifest);
    // Without this, check would return early inside its window and install would answer from the
    // old result. A stored manifest that already offers an update skips the fetch.
    if (fetch_now) record->last_check.reset();
  }
  if (fetch_now) co_await check(ctx);

  std::optional<Manifest> manifest;
  {
    auto record = ctx.job->record.lock();
    // An update already under way counts as success: the second request starts nothing and gets no
    // error.
    if (is_busy(record->state)) co_return std::expected<void, std::string>{};
    // The manifest kept from an earlier check offers nothing, and the fresh look failed: the
    // owner hears that the server could not be reached, not that nothing newer exists.
    if (fetch_now && record->check_error) co_return std::unexpected(std::string(kNoManifest));
    manifest = record->manifest;
  }
  if (auto refusal = refusal_of(manifest)) co_return std::unexpected(std::move(*refusal));
  // The signature and the file checks on the blocking pool.
  const auto app = co_await runtime::run_blocking([&]() -> std::expected<fs::path, std::string> {
    // The manifest is known to be set here, because refusal_of has turned away an empty one.
    if (!signed_release(ctx, *manifest)) return std::unexpected(std::string(kNotSigned));
    if (!can_self_update(ctx)) return std::unexpected(std::string(kNotInstalled));
    auto dir = app_dir_of(ctx);
    if (!dir) return std::unexpected(std::string(kNoAppDir));
    return std::move(*dir);
  });
  if (!app) co_return std::unexpected(app.error());

  {
    auto record = ctx.job->record.lock();
    // Another start may have come in while the checks ran: it owns the update now.
    if (is_busy(record->state)) co_return std::expected<void, std::string>{};
    // Set under the same lock as the busy test, so of two simultaneous starts just one gets this
    // far and the other finds the job busy.
    record->state = UpdateState::downloading;
    record->message.reset();
    ctx.job->got_bytes.store(0);
  }
  // ctx is moved away here and must not be used afterwards. The caller gets its answer without
  // waiting for the task, so later progress has to be read through status.
  runtime::spawn(ex, run_task(std::move(*manifest), *app, std::move(ctx)), "self-update");
  co_return std::expected<void, std::string>{};
}

}  // namespace dozez::update
