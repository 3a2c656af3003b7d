// The tool executor's own cost over the reads a tool makes. Three pairs, each measured in one run,
// call by call, the order of each pair alternating:
//  - node_status through the executor against a JSON-RPC node on loopback, and its reference:
//    the same three node reads and the pulse called directly;
//  - recall over a memory of 400 conversation entries through the executor, and world::recall;
//  - send_bch on the simulated chain spending 100 coins, and its reference: build_send,
//    test_accept and broadcast called directly on the same coins.
// Each reports the medians in microseconds and the median of the per-pair ratios (executor /
// reference) with its range.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "chain/backend.hpp"
#include "chain/coins.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "runtime/runtime.hpp"
#include "support/pairs.hpp"
#include "tool_exec/executor.hpp"
#include "vesk/identity.hpp"
#include "vesk/keys.hpp"
#include "vesk/wallet.hpp"
#include "vesk/memory.hpp"
#include "world/chain_pulse.hpp"
#include "world/conversation.hpp"
#include "world/memory_log.hpp"
#include "world/settings_ops.hpp"
#include "world/world.hpp"

namespace asio = boost::asio;
using namespace dozez;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Each benchmark is registered for one iteration, so this count sets the sample: 200 pairs, or 400
// timed calls.
constexpr int kCalls = 200;
constexpr int kEntries = 400;

// The default argument is evaluated at each call, so a world that is not handed a chain gets a new
// one from make_sim. A caller that needs the chain afterwards, as funded_world does, keeps its own
// shared pointer to it.
world::WorldPtr bench_world(std::shared_ptr<chain::ChainBackend> chain = chain::make_sim(false)) {
  world::WorldState state(vesk::SecretKey::generate(), vesk::SecretKey::generate());
  state.vesk.id = "bench";
  state.keys.lanes = vesk::memory::lane_keys(vesk::as_bytes("lanes of the bench Vesk"));
  return std::make_shared<world::World>("bench", 0, std::filesystem::path(), std::move(chain),
                                        world::WorldContext{world::EventSender(world::kEventCapacity), {}},
                                        std::move(state));
}

// A node on loopback that answers the three status reads.
class Node {
 public:
  // The order matters: the router is filled before the server is built on it, the port is read
  // from listen, and the thread that runs the handlers starts last. Once the constructor returns,
  // port() can go into the node's configuration.
  Node() {
    auto router = std::make_shared<http::Router>();
    router->post("/", http::sync_handler([](http::Request& req) {
                   const Json call = Json::parse(req.body, nullptr, false);
                   const std::string method = call.is_object() ? call.value("method", "") : "";
                   Json result;
                   if (method == "getblockchaininfo") {
                     result = {{"chain", "main"}, {"blocks", 912345}, {"headers", 912345},
                               {"verificationprogress", 1.0}, {"time", 1'700'000'000}};
                   } else if (method == "getnetworkinfo") {
                     result = {{"connections", 8}, {"subversion", "/Bitcoin Cash Node:28.0.1(EB32.0)/"}};
                   } else if (method == "getmempoolinfo") {
                     result = {{"size", 12}, {"bytes", 9000}};
                   }
                   // The reply repeats the caller's id, as JSON-RPC asks. A method outside the
                   // three above leaves result null.
                   return http::Response::json(200, Json{{"result", result}, {"error", nullptr}, {"id", call["id"]}}.dump());
                 }),
                 {.body = http::BodyInput::raw});
    server_.emplace(ioc_, router);
    // Port 0 lets the system pick a free port, so the benchmark does not collide with a real node
    // or a second run.
    port_ = server_->listen("127.0.0.1", 0).value();
    server_->start();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // The guard must go and the context must stop before the join, or run() could keep the thread
  // waiting forever. The join must come before the members are destroyed, since the thread is
  // using ioc_ and destroying a joinable std::thread ends the process.
  ~Node() {
    server_->stop();
    guard_.reset();
    ioc_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  // Declared first because guard_ and server_ are built on it; members are destroyed in reverse
  // order, so it also outlives them.
  asio::io_context ioc_;
  // Keeps run() from returning while no request is pending.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_{asio::make_work_guard(ioc_)};
  std::optional<http::Server> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Wall time of one call on the monotonic clock, as fractional microseconds: 1,500 ns comes back as
// 1.5. The result of f is dropped, so callers pass it through DoNotOptimize inside f.
template <class F>
double time_us(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void BM_NodeStatusThroughTheExecutor(benchmark::State& state) {
  Node node;
  // The process id keeps two runs at the same time from sharing a folder.
  const auto dir = std::filesystem::temp_directory_path() / ("tool-exec-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto conf = dir / "bitcoin.conf";
  {
    std::FILE* f = std::fopen(conf.c_str(), "w");
    // The port is known only once the node listens, so node has to be built before this file is
    // written.
    std::fprintf(f, "rpcport=%u\nrpcuser=u\nrpcpassword=p\n", static_cast<unsigned>(node.port()));
    std::fclose(f);
  }
  tool_exec::ToolOptions options;
  // Answers just this one variable and reports others as unset, so the real environment does not
  // steer the lookup. The path is captured by value, so copies of options carry their own string.
  options.chain.node_dir.env = [path = conf.string()](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "VESKS_NODE_CONF") return path;
    return std::nullopt;
  };
  // Starts no process and reports no output, whatever command is asked for.
  options.chain.node_dir.run_capture = [](const std::vector<std::string>&) -> std::optional<std::string> {
    return std::nullopt;
  };
  options.chain.miner = [] { return mining::MiningStatus{}; };
  const auto executor = tool_exec::make_executor(options);
  const world::WorldPtr world = bench_world();
  runtime::Runtime rt(2);

  // The reads are awaited one after another, through the same options.chain the executor was made
  // with, so both sides talk to the same node. The summed sizes give DoNotOptimize a result that
  // depends on every read; a failed read adds 0 and does not stop the run.
  const auto direct = [&]() -> asio::awaitable<std::size_t> {
    std::size_t n = 0;
    for (const char* method : {"getblockchaininfo", "getnetworkinfo", "getmempoolinfo"}) {
      auto read = co_await world::node_for_tools(*world, method, Json::array(), options.chain);
      n += read ? read->size() : 0;
    }
    auto pulse = co_await world::chain_pulse(*world, options.chain);
    co_return n + (pulse ? pulse->size() : 0);
  };

  bench_support::Pairs pairs;
  for (auto _ : state) {
    // Starts the sample afresh, so the report covers the last iteration alone.
    pairs = {};
    for (int i = 0; i < kCalls; ++i) {
      // Both sides go through block_on inside the timer, so its cost falls on each and the ratio
      // shows what the executor adds.
      pairs.take([&] { return time_us([&] { benchmark::DoNotOptimize(rt.block_on(executor->run(world, "node_status", Json::object()))); }); },
                 [&] { return time_us([&] { benchmark::DoNotOptimize(rt.block_on(direct())); }); });
    }
  }
  pairs.report(state, "executor_us", "ratio");
  std::filesystem::remove_all(dir);
}
// One iteration, because the loop over kCalls is already inside it. The library's own time column
// therefore covers all the pairs together; the per-call figures come from the pairs' report.
BENCHMARK(BM_NodeStatusThroughTheExecutor)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RecallThroughTheExecutor(benchmark::State& state) {
  const world::WorldPtr world = bench_world();
  for (int i = 0; i < kEntries; ++i) {
    // Odd and even entries differ: entry 0 mentions bch, entry 1 only the weather. So 200 of the
    // 400 lines hold the queried word, in lower case where the query is in capitals.
    const std::string text = i % 2 == 0 ? "owner: line " + std::to_string(i) + " about the rain and bch"
                                        : "self: answer " + std::to_string(i) + " about the weather";
    world::memory_append(*world, vesk::memory::MemoryKind::Conversation, text);
  }
  const auto executor = tool_exec::make_executor();
  runtime::Runtime rt(2);
  const Json input = {{"query", "BCH"}};

  bench_support::Pairs pairs;
  for (auto _ : state) {
    pairs = {};
    for (int i = 0; i < kCalls; ++i) {
      pairs.take([&] { return time_us([&] { benchmark::DoNotOptimize(rt.block_on(executor->run(world, "recall", input))); }); },
                 [&] {
                   return time_us([&] {
                     // world::recall is a plain call; wrapping it in a coroutine makes the
                     // reference pay for block_on as the executor's side does.
                     benchmark::DoNotOptimize(rt.block_on([&]() -> asio::awaitable<std::string> {
                       co_return world::recall(*world, "BCH");
                     }()));
                   });
                 });
    }
  }
  pairs.report(state, "executor_us", "ratio");
}
BENCHMARK(BM_RecallThroughTheExecutor)->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr int kPayments = 100;
// At 10,000 satoshis each, 100 coins give a world 1,000,000, well above the 50,000 it pays.
constexpr int kCoins = 100;

// A Vesk that may spend freely, on a simulated chain of its own holding kCoins coins.
world::WorldPtr funded_world() {
  auto sim = chain::make_sim(true);
  world::WorldPtr world = bench_world(sim);
  // Held until the function returns, so the caller can lock the state again.
  auto s = world->state().lock();
  // Must precede the funding, which pays to this address. It comes from agent_key, the key the
  // reference signs with.
  s->wallet.address = vesk::identity::p2pkh_address(s->keys.agent_key.public_key());
  s->settings.spend_mode = world::SpendMode::Autonomous;
  for (int i = 0; i < kCoins; ++i) chain::fund_if_simulated(*sim, s->wallet.address, 10'000);
  return world;
}

void BM_SendBchThroughTheExecutor(benchmark::State& state) {
  const auto executor = tool_exec::make_executor();
  runtime::Runtime rt(2);
  const std::string to = vesk::identity::p2pkh_address(vesk::SecretKey::generate().public_key());
  // The tool takes the address as text while build_send takes a script, so the reference's
  // conversion is done here, outside its timing.
  const vesk::Bytes script = *vesk::identity::address_to_script(to);
  const Json input = {{"address", to}, {"amount_sats", 50'000}};

  bench_support::Pairs pairs;
  for (auto _ : state) {
    pairs = {};
    for (int i = 0; i < kPayments; ++i) {
      // Each side spends from a Vesk of its own, set up before its timing.
      const auto through = [&] {
        // A new world for each payment, so every one starts from the same 100 coins and not from
        // an earlier payment's change.
        const world::WorldPtr paying = funded_world();
        return time_us([&] {
          const std::string said = rt.block_on(executor->run(paying, "send_bch", input));
          // The tool reports failure in its text, so the prefix is the check. SkipWithError marks
          // the run as failed but does not leave the loop.
          if (!said.starts_with("Sent ")) state.SkipWithError(said.c_str());
        });
      };
      const auto reference = [&] {
        const world::WorldPtr direct = funded_world();
        chain::ChainBackend& sim = *direct->chain();
        // Copied out, so the lock is released at the end of this statement.
        const vesk::SecretKey key = direct->state().lock()->keys.agent_key;
        // The coins are listed before the timer starts, so the reference's time holds only
        // building, testing and broadcasting.
        const auto coins = chain::outpoint_list(rt.block_on(chain::list_coins(sim, direct->state().lock()->wallet.address)));
        return time_us([&] {
          rt.block_on([&]() -> asio::awaitable<void> {
            auto built = vesk::wallet::build_send(coins, key, {vesk::wallet::Payment{50'000, script}}, 17'853);
            vesk::Bytes raw = std::move(*built).wire();
            benchmark::DoNotOptimize(co_await chain::test_accept(sim, raw));
            // raw is moved from here, so the acceptance test has to come first.
            benchmark::DoNotOptimize(co_await chain::broadcast(sim, std::move(raw)));
          }());
        });
      };
      pairs.take(through, reference);
    }
  }
  pairs.report(state, "executor_us", "ratio");
}
BENCHMARK(BM_SendBchThroughTheExecutor)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
