#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include "chain/chain_window.hpp"
#include "fulcrum/fulcrum.hpp"
#include "runtime/blocking.hpp"
#include "runtime/console.hpp"
#include "runtime/env.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"

namespace dozez::fulcrum {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

asio::awaitable<void> connect_to(std::string host, std::string port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto endpoints = co_await resolver.async_resolve(host, port, asio::use_awaitable);
  tcp::socket socket(ex);
  co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
}

asio::awaitable<void> timer_sleep(std::chrono::steady_clock::duration pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<bool> server_answers(std::string address,
                                     std::chrono::steady_clock::duration limit) {
  std::string host;
  std::string port;
  if (address.starts_with('[')) {  // [v6]:port
    const auto close = address.find("]:");
    if (close == std::string::npos) co_return false;
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) co_return false;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  if (host.empty() || port.empty()) co_return false;
  try {
    co_return co_await runtime::with_timeout(connect_to(std::move(host), std::move(port)), limit);
  } catch (const std::exception&) {
    co_return false;  // refused, unresolvable, unreachable: no server
  }
}

asio::awaitable<void> autostart_task(FulcrumPaths paths, fs::path data_dir, TaskContext context) {
  if (!context.electrum_server) context.electrum_server = [] { return chain_window::electrum_server(); };
  if (!context.node_ready) context.node_ready = [] { return node_ready(); };
  if (!context.sleep) context.sleep = timer_sleep;
  ManagedFulcrum& managed = context.managed ? *context.managed : create_managed_fulcrum();
  AdminRecord& admin = context.admin ? *context.admin : admin_record();

  const std::string server = context.electrum_server();
  if (co_await server_answers(server, kProbeLimit)) {
    console::progress("Fulcrum already serving on " + context.electrum_server() +
                      " — using it (not managed)");
    co_return;
  }

  auto ready = [&]() { return runtime::run_blocking([&] { return context.node_ready(); }); };
  for (int attempt = 0; attempt < kNodeAttempts; ++attempt) {
    if (co_await ready()) break;
    co_await context.sleep(kNodePause);
  }
  if (!co_await ready()) {
    console::failure("node never came up — not launching Fulcrum");
    co_return;
  }

  auto child = co_await runtime::run_blocking([&] { return launch(paths, data_dir); });
  if (!child) {
    console::failure("could not launch Fulcrum — " + child.error());
    co_return;
  }
  console::progress("spawned Fulcrum (pid " + std::to_string(child->pid()) + ") from " +
                    paths.exe.string());
  co_await runtime::run_blocking([&] { record_admin(paths, admin); });
  auto hold = co_await managed.mutex.lock();
  managed.child = std::move(*child);
}

bool autostart_disabled() {
  const auto value = env::get("VESKS_FULCRUM_AUTOSTART");
  return value && (*value == "0" || *value == "no" || *value == "off" || *value == "false");
}

void autostart(const asio::any_io_executor& executor, const fs::path& data_dir) {
  if (autostart_disabled()) return;
  auto found = paths();
  if (!found) return;
  // One task per process: a second one would start a second Fulcrum and lose the first's
  // handle, leaving a server that no shutdown stops.
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  create_managed_fulcrum();
  runtime::spawn(executor, autostart_task(std::move(*found), data_dir), "Fulcrum autostart");
}

}  // namespace dozez::fulcrum
