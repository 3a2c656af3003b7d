#pragma once
// The API with Vesks loaded: Worlds opened from their folders (state.json written by the test)
// on manual wall and steady clocks, their tasks on the API's runtime, their tool calls scripted,
// their mind on the fake model server, and the browser reading GET /v1/events of the same server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/api_fixture.hpp"
#include "fakes/manual_clock.hpp"
#include "fakes/model_server.hpp"
#include "runtime/wall_clock.hpp"
#include "support/event_stream.hpp"
#include "support/generous_wait.hpp"
#include "support/scoped_env.hpp"
#include "vesk/keys.hpp"
#include "vesk/memory.hpp"
#include "world/mind_world.hpp"
#include "world/open.hpp"
#include "world/support.hpp"

namespace dozez::api::test {

// A Vesk with a name and a sealed origin, reflected long ago enough that no reflection starts.
inline constexpr std::string_view kNamedState =
    R"({"name":"Pip","origin":"a spark that likes rain","ceremony_done":true,"chain_synced":true,)"
    R"("wallet_sats":0,"reflected_at_blocks":1000000})";
// A newborn: no name yet.
inline constexpr std::string_view kUnnamedState = R"({"ceremony_done":true,"chain_synced":true,"wallet_sats":0})";

class VeskApiTest : public ApiTest {
 protected:
  void SetUp() override {
    // The mind's chain reads find a node that refuses at once.
    const auto conf = root_.path() / "bitcoin.conf";
    testing::write_text(conf, "rpcport=1\nrpcuser=u\nrpcpassword=p\n");
    node_conf_.emplace("VESKS_NODE_CONF", conf.string());
    ApiTest::SetUp();
  }
  void TearDown() override {
    for (auto& w : opened_) {
      const bool in_map = state_->find_world(w->vesk_id()) == w;
      settle(w, in_map ? 2 : 1);
    }
    stream_.reset();
    ApiTest::TearDown();
    model_.stop();
  }

  std::string id_at(std::uint32_t index) const { return testing::id_at(testing::kPhrase, index); }

  // Opens the Vesk of account `index` from its folder, writing `state_json` first unless empty,
  // and loads it.
  world::WorldPtr open_vesk(std::uint32_t index, std::string_view state_json = kNamedState) {
    const auto home = vesk_folder(id_at(index));
    std::filesystem::create_directories(home);
    if (!state_json.empty()) testing::write_text(home / "state.json", std::string(state_json));
    auto world = world::open(data(), home, vesk::SecureString(testing::kPhrase), oracle_, index,
                             world::WorldContext{state_->events(), rt_.executor(), wall_, steady_, tools_});
    if (!world) throw std::runtime_error(world.error().message());
    state_->insert_world(*world);
    opened_.push_back(*world);
    return *world;
  }

  // Takes the World out of the map and lets its tasks end.
  void unload(world::WorldPtr& world) {
    state_->remove_world(world->vesk_id());
    std::erase(opened_, world);
    settle(world, 1);
  }

  // Lets every task of `world` run to its end, moving the steady clock on while one sleeps.
  // `holders` are the handles kept outside its tasks: by default the test's one, this fixture's
  // and the map's.
  void settle(const world::WorldPtr& world, long holders = -1) {
    const long expected = holders >= 0 ? holders : (state_->find_world(world->vesk_id()) == world ? 3 : 2);
    const auto until = std::chrono::steady_clock::now() + dozez::testing::kGenerousWait;
    while (world.use_count() > expected && std::chrono::steady_clock::now() < until) {
      if (steady_->sleepers() > 0) steady_->advance(std::chrono::milliseconds(50));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_LE(world.use_count(), expected) << "a task of the World did not end";
  }

  void give_mind(const world::WorldPtr& world, std::string provider, std::string model = "model-1") {
    world->state().lock()->settings.mind = llm::MindConfig{std::move(provider), model_.base_url(), "sk-test-key", model};
  }

  void open_stream() {
    stream_ = std::make_unique<testing::BrowserStream>(port_);
    ASSERT_TRUE(stream_->open());
  }
  // The events the browser was sent since the last call, parsed.
  std::vector<nlohmann::json> new_events() {
    std::vector<nlohmann::json> out;
    const auto all = testing::settled(*stream_, state_->events());
    for (std::size_t i = seen_; i < all.size(); ++i) {
      auto j = nlohmann::json::parse(all[i]);
      if (j.value("kind", "") == "reflection.update") continue;  // marks of earlier reads
      out.push_back(std::move(j));
    }
    seen_ = all.size() + 1;
    return out;
  }
  static std::vector<nlohmann::json> of_kinds(const std::vector<nlohmann::json>& events,
                                              const std::vector<std::string>& kinds) {
    std::vector<nlohmann::json> out;
    for (const auto& e : events)
      if (std::ranges::find(kinds, e.value("kind", "")) != kinds.end()) out.push_back(e);
    return out;
  }
  static std::string tokens_joined(const std::vector<nlohmann::json>& events) {
    std::string out;
    for (const auto& e : events)
      if (e["kind"] == "chat.token") out += e["token"].get<std::string>();
    return out;
  }

  // Every memory entry's text, in order.
  static std::vector<std::string> memory_texts(const world::WorldPtr& world) {
    auto state = world->state().lock();
    std::vector<std::string> out;
    for (const auto& entry : state->memory.log) {
      auto text = vesk::memory::decrypt_entry(entry, state->keys.lanes);
      out.emplace_back(text ? std::string(text->begin(), text->end()) : "<unopened>");
    }
    return out;
  }

  Reply chat(const std::string& id, const std::string& text) {
    return post_json("/v1/vesks/" + id + "/chat", nlohmann::json{{"text", text}}.dump());
  }
  nlohmann::json history(const std::string& id) {
    const Reply r = get("/v1/vesks/" + id + "/chat/history");
    EXPECT_EQ(r.status, 200);
    return nlohmann::json::parse(r.body);
  }
  Reply post(const std::string& path) { return connect().request("POST", path); }

  vesk::SecretKey oracle_ = vesk::SecretKey::generate();
  std::shared_ptr<runtime::ManualWallClock> wall_ = std::make_shared<runtime::ManualWallClock>(1'700'000'000'000);
  std::shared_ptr<fakes::ManualClock> steady_ = std::make_shared<fakes::ManualClock>();
  std::shared_ptr<testing::ScriptedTools> tools_ = std::make_shared<testing::ScriptedTools>();
  fakes::FakeModelServer model_;
  std::optional<testing::ScopedEnv> node_conf_;
  std::unique_ptr<testing::BrowserStream> stream_;
  std::vector<world::WorldPtr> opened_;
  std::size_t seen_ = 0;
};

}  // namespace dozez::api::test
