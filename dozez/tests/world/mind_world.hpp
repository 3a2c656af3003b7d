#pragma once
// A named Vesk whose mind is the fake model server on 127.0.0.1, whose node is the fake node,
// whose tools are scripted, whose events are read on GET /v1/events as the browser reads them,
// and whose steady clock moves only by hand.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/eventually.hpp"
#include "support/node_dir.hpp"
#include "fakes/fake_node.hpp"
#include "fakes/model_server.hpp"
#include "fakes/run_for.hpp"
#include "memory_world.hpp"
#include "runtime/runtime.hpp"
#include "support/event_stream.hpp"
#include "support/temp_dir.hpp"
#include "vesk/memory.hpp"
#include "world/mind_turn.hpp"
#include "world/tool_executor.hpp"

namespace dozez::testing {

// Answers every tool call with "result of {name}" and keeps the calls in order.
class ScriptedTools final : public world::ToolExecutor {
 public:
  struct Call {
    std::string name;
    nlohmann::json input;
    friend bool operator==(const Call&, const Call&) = default;
  };

  boost::asio::awaitable<std::string> run(world::WorldPtr, std::string name, nlohmann::json input) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({name, std::move(input)});
    co_return "result of " + name;
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

inline constexpr std::int64_t kNowSeconds = 1'800'000'000;
inline constexpr const char* kModel = "model-1";

// The events of a reply as parsed JSON: chat.token, chat.done and tool.status only.
inline std::vector<nlohmann::json> reply_events(const std::vector<std::string>& events) {
  std::vector<nlohmann::json> out;
  for (const std::string& e : events) {
    auto j = nlohmann::json::parse(e);
    const std::string kind = j.value("kind", "");
    if (kind == "chat.token" || kind == "chat.done" || kind == "tool.status") out.push_back(std::move(j));
  }
  return out;
}

class MindWorldTest : public MemoryWorldTest {
 protected:
  void SetUp() override {
    world_ = make_world(home_.path(), events_, "v-test", rt_.executor(), tools_);
    clock_->set_unix_seconds(kNowSeconds);
    {
      auto s = world_->state().lock();
      s->vesk.name = "Pip";
      s->profile.origin = "a spark that likes rain";
      s->profile.origin_sealed = true;
      s->settings.mind = mind("groq");
    }
    const auto conf = node_dir_.path() / "bitcoin.conf";
    write_text(conf, "rpcport=" + std::to_string(node_.port()) + "\nrpcuser=rpcuser\nrpcpassword=rpcpass\n");
    sources_.reads.node_dir = testing::node_dir_at(conf.string());
    sources_.reads.node_client.timeouts.connect = std::chrono::seconds(1);
    sources_.reads.node_client.timeouts.total = std::chrono::seconds(2);
    sources_.reads.clock = clock_;
    sources_.reads.miner = [] { return mining::MiningStatus{}; };
    node_.answer("getblockchaininfo",
                 fakes::NodeAnswer::result({{"blocks", 840000}, {"time", kNowSeconds - 125}}));
    node_.answer("getmempoolinfo", fakes::NodeAnswer::result({{"size", 3}, {"bytes", 900}}));
    sources_.limits = llm::StreamLimits{std::chrono::milliseconds(400), std::chrono::milliseconds(400),
                                        std::chrono::milliseconds(400)};
    stream_ = server_.open_stream();
  }

  // Whatever is still speaking is driven to its end before the runtime goes.
  void TearDown() override {
    dozez::testing::eventually([&] {
      if (world_->speech().try_lock().has_value()) return true;
      if (steady_->sleepers() > 0) steady_->advance(std::chrono::seconds(1));
      return false;
    });
    stream_.reset();
    server_.stop();
  }

  llm::MindConfig mind(std::string provider) const {
    return {std::move(provider), model_.base_url(), "sk-test-key", kModel};
  }

  // The owner's line, waiting for a reply as the owner turn leaves it.
  void owner(std::string_view line) {
    ASSERT_TRUE(world::memory_append(*world_, Kind::Conversation, "owner: " + std::string(line), world::await_reply));
  }

  // Runs `task` on the runtime to its end, moving the steady clock on whenever something sleeps
  // on it (the pauses between paced pieces).
  void drive(boost::asio::awaitable<void> task) {
    auto done = boost::asio::co_spawn(rt_.executor(), std::move(task), boost::asio::use_future);
    const auto until = std::chrono::steady_clock::now() + dozez::testing::kGenerousWait;
    while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      if (steady_->sleepers() > 0) steady_->advance(std::chrono::milliseconds(10));
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the turn did not end";
    }
    done.get();
  }
  void turn(const llm::MindConfig& m) { drive(world::mind_turn(m, world_, sources_)); }

  // Every event the browser was sent so far: a mark of its own, published now and waited for,
  // ends what came before it (a mark like an earlier one could be taken for it).
  std::vector<std::string> settled() {
    const world::WorldEvent mark = world::events::ReflectionUpdate{"mark " + std::to_string(++marks_)};
    events_.send(mark);
    EXPECT_TRUE(stream_->wait_until([&](const auto& got) { return !got.empty() && got.back() == mark.to_json(); }));
    auto got = stream_->events();
    std::erase_if(got, [](const std::string& e) { return e.find(R"("veskId":"mark )") != std::string::npos; });
    return got;
  }
  std::vector<nlohmann::json> replies() { return reply_events(settled()); }
  // The tokens of `events` joined.
  static std::string said(const std::vector<nlohmann::json>& events) {
    std::string out;
    for (const auto& e : events)
      if (e["kind"] == "chat.token") out += e["token"].get<std::string>();
    return out;
  }
  static std::vector<std::string> tokens(const std::vector<nlohmann::json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e["kind"] == "chat.token") out.push_back(e["token"].get<std::string>());
    return out;
  }

  // The pieces said, less the empty ones an OpenAI-compatible stream opens with.
  static std::vector<std::string> said_pieces(const std::vector<nlohmann::json>& events) {
    std::vector<std::string> out;
    for (std::string& piece : tokens(events))
      if (!piece.empty()) out.push_back(std::move(piece));
    return out;
  }

  // The opened text and kind of every memory entry.
  std::vector<std::pair<std::string, Kind>> memory() {
    auto state = world_->state().lock();
    std::vector<std::pair<std::string, Kind>> out;
    for (const auto& entry : state->memory.log) {
      auto text = vesk::memory::decrypt_entry(entry, state->keys.lanes);
      out.emplace_back(text ? std::string(text->begin(), text->end()) : "<unopened>", entry.header.kind);
    }
    return out;
  }
  std::pair<std::string, Kind> last_entry() { return memory().back(); }

  std::vector<nlohmann::json> request_bodies() {
    std::vector<nlohmann::json> out;
    for (const auto& r : model_.requests()) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }

  runtime::Runtime rt_{2};
  EventStreamServer server_{rt_.context(), events_};
  std::unique_ptr<BrowserStream> stream_;
  fakes::FakeModelServer model_;
  fakes::FakeNode node_;
  TempDir node_dir_;
  std::shared_ptr<ScriptedTools> tools_ = std::make_shared<ScriptedTools>();
  world::TurnSources sources_;
  int marks_ = 0;
};

}  // namespace dozez::testing
