#pragma once
// A newborn Vesk for the tests of its naming, its origin and its owner's lines: opened from a
// fixture folder whose state.json holds no name, on manual wall and steady clocks, with the
// browser's event stream at hand and a fake model for its mind.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/manual_clock.hpp"
#include "fakes/model_server.hpp"
#include "runtime/wall_clock.hpp"
#include "support/event_stream.hpp"
#include "support/poison.hpp"
#include "support/scripted_acts.hpp"
#include "vesk/keys.hpp"
#include "vesk/memory.hpp"
#include "world/open.hpp"
#include "world/support.hpp"

namespace dozez::world {

class CeremonyWorldTest : public testing::DataDirTest {
 protected:
  static constexpr std::string_view kEarlierMark = "end of what came before";

  void SetUp() override {
    DataDirTest::SetUp();
    std::filesystem::create_directories(home());
    testing::write_text(home() / "state.json", R"({"ceremony_done":true,"chain_synced":true,"wallet_sats":0})");
    world_ = open_world();
    stream_ = server_.open_stream();
  }
  void TearDown() override {
    settle();
    stream_.reset();
    server_.stop();
    model_.stop();
  }

  std::filesystem::path home() const { return vesk_folder(testing::id_at(testing::kPhrase, 0)); }

  // Opens (or opens again) the Vesk from its folder.
  WorldPtr open_world() {
    auto world = open(data(), home(), vesk::SecureString(testing::kPhrase), oracle_, 0,
                      WorldContext{events_, rt_.executor(), wall_, steady_, no_tools_executor(), acts_});
    if (!world) throw std::runtime_error(world.error().message());
    return *world;
  }

  // Waits, in real time and bounded, until `done` holds.
  template <class F>
  static bool eventually(F done, std::chrono::milliseconds limit = dozez::testing::kGenerousWait) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  }

  // Lets every task of the World run to its end, pacing its lines out on the manual clock: each
  // task holds the World until it ends. `parked` references held by tasks parked on purpose
  // (world_.use_count() - 1 once they wait) stay.
  void settle(long parked = 0) {
    EXPECT_TRUE(eventually([&] {
      if (steady_->sleepers() > 0) steady_->advance(std::chrono::seconds(1));
      return world_.use_count() == 1 + parked;
    })) << "a task of the World did not end";
  }

  // Every memory entry's text, in order.
  std::vector<std::string> memory_texts() {
    auto state = world_->state().lock();
    std::vector<std::string> out;
    for (const auto& entry : state->memory.log) {
      auto text = vesk::memory::decrypt_entry(entry, state->keys.lanes);
      out.emplace_back(text ? std::string(text->begin(), text->end()) : "<unopened>");
    }
    return out;
  }
  // What the Vesk said (its "self: " entries, without the prefix), in order.
  std::vector<std::string> said() {
    std::vector<std::string> out;
    for (const std::string& t : memory_texts())
      if (t.starts_with("self: ")) out.push_back(t.substr(6));
    return out;
  }

  // Every event the browser was sent so far (without the marks that ended earlier reads); `kind` keeps only those of that kind.
  std::vector<std::string> events(std::string_view kind = "") {
    std::vector<std::string> out;
    for (std::string& e : testing::settled(*stream_, events_)) {
      if (e.find(kEarlierMark) != std::string::npos) continue;
      if (kind.empty() || e.starts_with(R"({"kind":")" + std::string(kind) + "\"")) out.push_back(std::move(e));
    }
    return out;
  }

  // A mind on the fake model, in the OpenAI-compatible form.
  llm::MindConfig mind() const { return {"openai", model_.base_url(), "", "m"}; }
  void give_mind() { world_->state().lock()->settings.mind = mind(); }
  // The fake model answers every call with `text` as one streamed piece.
  void model_says(const std::string& text) {
    const std::vector<std::string> pieces = {text};
    model_.answer(fakes::stream_reply(fakes::WireForm::openai, pieces, fakes::Millis{0}));
  }
  // The system text of the n-th request the model received.
  std::string system_of(std::size_t n) const {
    const auto body = nlohmann::json::parse(model_.requests().at(n).body);
    return body.at("messages").at(0).at("content").get<std::string>();
  }
  nlohmann::json turns_of(std::size_t n) const {
    return nlohmann::json::parse(model_.requests().at(n).body).at("messages");
  }

  // A field of state.json as stored now; null when it is absent.
  nlohmann::json stored(const std::string& key) const {
    return nlohmann::json::parse(testing::read_text(home() / "state.json")).value(key, nlohmann::json());
  }

  // Every later operation finds the state lock poisoned.
  void poison() { testing::poison(world_->state()); }

  vesk::SecretKey oracle_ = vesk::SecretKey::generate();
  EventSender events_{kEventCapacity};
  std::shared_ptr<runtime::ManualWallClock> wall_ = std::make_shared<runtime::ManualWallClock>(1'700'000'000'000);
  std::shared_ptr<fakes::ManualClock> steady_ = std::make_shared<fakes::ManualClock>();
  fakes::FakeModelServer model_;
  // The World's genesis mint: counted, and scripted by the test.
  std::shared_ptr<testing::ScriptedActRunner> acts_ = std::make_shared<testing::ScriptedActRunner>();
  testing::EventStreamServer server_{rt_.context(), events_};
  std::unique_ptr<testing::BrowserStream> stream_;
  WorldPtr world_;
};

}  // namespace dozez::world
