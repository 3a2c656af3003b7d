// GET /v1/readiness's report in node mode, with an answering fake node and a serving endpoint on
// loopback; beside it, the reference: the same calls made one after another directly (the conf
// read, the node client, the sync figures, the engines status, the Fulcrum files and the
// connection). The report should cost no more than 1.2 times the reference.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "api/node_routes.hpp"
#include "api/readiness_route.hpp"
#include "chain/backend.hpp"
#include "chain/node_conf.hpp"
#include "fakes/fake_electrum.hpp"
#include "fakes/fake_node.hpp"
#include "fulcrum/fulcrum.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/lifecycle.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dozez;

struct World {
  runtime::Runtime rt{2};
  fs::path root = fs::temp_directory_path() / ("dozez-readiness-bench-" + std::to_string(::getpid()));
  fakes::FakeNode node;
  fakes::FakeElectrum endpoint;
  std::unique_ptr<sidecar::SidecarRegistry> lanes;

  World() {
    fs::create_directories(root / "data" / "logs");
    std::ofstream(root / "bitcoin.conf") << "server=1\ntxindex=1\nrpcuser=rpcuser\nrpcpassword=rpcpass\nrpcport="
                                         << node.port() << "\n";
    node.answer("getblockchaininfo", fakes::NodeAnswer::result({{"verificationprogress", 0.9995}}));
    node.answer("getconnectioncount", fakes::NodeAnswer::result(8));
    ::setenv("VESKS_CHAIN", "node", 1);
    ::setenv("VESKS_NODE_CONF", (root / "bitcoin.conf").c_str(), 1);
    ::setenv("VESKS_ELECTRUM", endpoint.address().c_str(), 1);
    ::setenv("VESKS_VOICE", "127.0.0.1:9", 1);
    ::setenv("VESKS_ASR", "127.0.0.1:9", 1);
    lanes = std::make_unique<sidecar::SidecarRegistry>(root / "data", settings::DaemonConfig{}, runtime::steady_clock());
    lanes->set_gpu_source([] { return vram::GpuStats{}; });
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

World& world() {
  static World w;
  return w;
}

void BM_ReadinessReport(benchmark::State& state) {
  World& w = world();
  api::ReadinessSources sources{w.root / "data", api::dashboard_node_client_options(),
                                [&w]() -> sidecar::SidecarRegistry& { return *w.lanes; }};
  for (auto _ : state) {
    auto report = w.rt.block_on(api::readiness(sources));
    if (report["ready"] != true) state.SkipWithError("not ready");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadinessReport)->UseRealTime();

void BM_ReadinessReference(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    w.rt.block_on([&]() -> boost::asio::awaitable<void> {
      const std::string path = co_await runtime::run_blocking([] { return chain::node_datadir(); });
      const std::string text = co_await runtime::run_blocking([&] {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      });
      benchmark::DoNotOptimize(text);
      auto config = co_await runtime::run_blocking(
          [&] { return chain::node_config(path, api::dashboard_node_client_options()); });
      auto backend = chain::make_local_node(std::move(*config));
      benchmark::DoNotOptimize(co_await chain::sync_status(*backend));
      benchmark::DoNotOptimize(co_await sidecar::engines_status(*w.lanes));
      benchmark::DoNotOptimize(co_await runtime::run_blocking([] { return fulcrum::paths().has_value(); }));
      benchmark::DoNotOptimize(co_await fulcrum::server_answers(w.endpoint.address(), api::kFulcrumServingLimit));
    }());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadinessReference)->UseRealTime();

}  // namespace
