/*
 * Reports the backup mirror, changes its folder and runs copy passes. Each handler asks its
 * MirrorAccess for the mirror when a request comes in. PUT and sync both end in run_pass, which
 * copies off the I/O threads and then puts the count beside the mirror's status; PUT stores the
 * folder before that.
 */
#include "api/backup_routes.hpp"

#include <exception>
#include <utility>

#include "api/answer.hpp"
#include "api/body.hpp"
#include "api/requests.hpp"
#include "runtime/blocking.hpp"

namespace dozez::api {

namespace {

// One pass, then the pass answer. The pass runs on the blocking pool, one at a time.
boost::asio::awaitable<http::Response> run_pass(mirror::MirrorState& backup) {
  std::uint64_t copied = 0;
  // An exception from the pass does not fail the request: it ends here, and the answer below is
  // still built and sent as a 200.
  try {
    copied = co_await runtime::run_blocking([&backup] { return backup.sync_once(); });
  } catch (const std::exception&) {
    copied = 0;  // the pass did not finish; the status says what it recorded
  }
  nlohmann::json out = nlohmann::json::object();
  out["copied"] = copied;
  out["mirror"] = backup.status().to_json();
  co_return json_answer(out);
}

}  // namespace

Endpoint get_backup(MirrorAccess mirror) {
  return {http::sync_handler([access = std::move(mirror)](http::Request&) {
    nlohmann::json out = nlohmann::json::object();
    out["mirror"] = access().status().to_json();
    return json_answer(out);
  })};
}

Endpoint put_backup_mirror(MirrorAccess mirror) {
  auto handler = [access = std::move(mirror)](
                     http::Request&, MirrorBody body) -> boost::asio::awaitable<http::Response> {
    mirror::MirrorState& m = access();
    // The lambda may borrow `m` and `body` because the coroutine's frame holds both while it waits
    // for the pool.
    auto stored = co_await runtime::run_blocking([&] { return m.set_dir(body.dir); });
    if (!stored) co_return settings_failure(stored.error());
    co_return co_await run_pass(m);
  };
  return {with_body<MirrorBody>(std::move(handler)), Input::json};
}

Endpoint sync_backup_mirror(MirrorAccess mirror) {
  return {[access = std::move(mirror)](http::Request&) -> boost::asio::awaitable<http::Response> {
    co_return co_await run_pass(access());
  }};
}

}  // namespace dozez::api
