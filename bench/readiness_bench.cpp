// GET /v1/readiness's report in node mode, with an answering fake node and a serving endpoint on
// loopback; beside it, the reference: the same calls made one after another directly (the conf
// read, the node client, the sync figures, the engines status, the Fulcrum files and the
// connection), timed in pairs with the report in alternating order. The report should cost no
// more than 1.2 times the reference (per_reference: the median of the per-pair ratios, with its
// range).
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
#include "support/pairs.hpp"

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

void BM_ReadinessReportVsReference(benchmark::State& state) {
  World& w = world();
  api::ReadinessSources sources{w.root / "data", api::dashboard_node_client_options(),
                                [&w]() -> sidecar::SidecarRegistry& { return *w.lanes; }};
  const auto reference = [&]() -> boost::asio::awaitable<void> {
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
  };
  bench_support::Pairs pairs;
  for (auto _ : state) {
    pairs.take(
        [&] {
          return 1000 * bench_support::millis_of([&] {
                   auto report = w.rt.block_on(api::readiness(sources));
                   if (report["ready"] != true) state.SkipWithError("not ready");
                 });
        },
        [&] { return 1000 * bench_support::millis_of([&] { w.rt.block_on(reference()); }); });
  }
  state.SetItemsProcessed(state.iterations() * 2);
  pairs.report(state, "report_us", "per_reference");
}
BENCHMARK(BM_ReadinessReportVsReference)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);

}  // namespace
