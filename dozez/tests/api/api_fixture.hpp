#pragma once
// The API served the way the daemon serves it, on 127.0.0.1 with a port the system picks: the
// router of api::router over a fresh data directory (inside a temporary folder, so the graveyard
// beside it is temporary too), the simulated chain, a stand-in for the UI folder, and cheap
// keystore costs.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "api/routes.hpp"
#include "app/app_state.hpp"
#include "http/server.hpp"
#include "http_server/test_support.hpp"
#include "runtime/runtime.hpp"
#include "vault/lifecycle.hpp"
#include "support/descriptor_limit.hpp"
#include "vesk/keystore.hpp"
#include "world/tool_executor.hpp"
#include "world/support.hpp"

namespace dozez::api::test {

using http::test::Client;
using http::test::Reply;

inline constexpr vesk::keystore::KdfParams kCheapKdf{.m_cost = 64, .t_cost = 1, .p_cost = 1};

class ApiTest : public testing::DataDirTest {
 protected:
  explicit ApiTest(unsigned runtime_threads = 2) : DataDirTest(runtime_threads) {}

  void SetUp() override {
    DataDirTest::SetUp();
    state_ = AppState::create(data(), tools());
    auto router = make_router();
    // What start-up adds after the API: the UI folder, here a folder with nothing in it.
    router->set_fallback(http::sync_handler([](http::Request&) { return http::Response::text(404, "no such file"); }));
    server_ = std::make_unique<http::Server>(rt_.context(), std::move(router));
    auto bound = server_->listen("127.0.0.1", 0);
    ASSERT_TRUE(bound.has_value()) << bound.error();
    port_ = *bound;
    server_->start();
  }

  void TearDown() override {
    if (server_) server_->stop();
  }

  // The agent tools every World of the state runs; by default each call is an unknown tool.
  virtual std::shared_ptr<world::ToolExecutor> tools() { return world::no_tools_executor(); }

  // Fixtures that need a clock of their own add it here.
  virtual ApiOptions options() const {
    ApiOptions o;
    o.keystore_kdf = kCheapKdf;
    return o;
  }
  // What the router is built with; a fixture may add its own parts.
  virtual ApiOptions api_options() { return options(); }
  // The routes served; a fixture may serve routes of its own making instead.
  virtual std::shared_ptr<http::Router> make_router() { return api::router(state_, api_options()); }

  Client connect() { return Client(port_); }

  // Until no create, unlock, mint or melt of the data directory is under way: one whose answer has
  // been read may still be settling behind it (a drawn phrase's keystore taking its place).
  void settled() { (void)run(vault::lifecycle_mutex(data()).lock()); }

  Reply get(const std::string& path) { return connect().request("GET", path); }

  Reply post_json(const std::string& path, const std::string& body,
                  const std::string& content_type = "application/json") {
    return connect().request("POST", path, {{"Content-Type", content_type}}, body);
  }

  // A request: method, path, JSON body (none when empty).
  using Sent = std::tuple<std::string, std::string, std::string>;
  // Sends each over one connection, taken up by the server before no descriptor can be opened:
  // each must be answered 503 with the daemon's sentence. What the daemon wrote on standard error.
  std::string each_short_of_descriptors(const std::vector<Sent>& requests) {
    Client client(port_);
    EXPECT_EQ(client.request("GET", "/v1/chain-window").status, 200);
    ::testing::internal::CaptureStderr();
    {
      testing::DescriptorLimit limit;
      EXPECT_TRUE(limit.leave_none());
      for (const auto& [method, path, sent] : requests) {
        const Reply r = sent.empty() ? client.request(method, path)
                                     : client.request(method, path, {{"Content-Type", "application/json"}}, sent);
        EXPECT_EQ(r.status, 503) << method << " " << path << ": " << r.body;
        EXPECT_EQ(r.body, "The daemon is out of file descriptors just now; try again in a moment") << path;
      }
    }
    return ::testing::internal::GetCapturedStderr();
  }

  std::shared_ptr<AppState> state_;
  std::unique_ptr<http::Server> server_;
  std::uint16_t port_ = 0;
};

}  // namespace dozez::api::test
