// The birth ceremony over HTTP with the browser's event stream open: the default Vesk's stage and
// seed words, each step on the stream, the birth's end on the World's manual steady clock, and
// the answers without a Vesk, with a poisoned one and with the wrong method.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api_fixture.hpp"
#include "fakes/manual_clock.hpp"
#include "store/vesk_state.hpp"
#include "support/event_stream.hpp"
#include "support/generous_wait.hpp"
#include "support/poison.hpp"
#include "support/stand_in_world.hpp"
#include "vesk/memory.hpp"
#include "world/birth.hpp"
#include "world/view_ops.hpp"

namespace dozez::api::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

std::vector<vesk::SecureString> words_of(const std::string& phrase) {
  std::vector<vesk::SecureString> words;
  std::istringstream in(phrase);
  for (std::string word; in >> word;) words.emplace_back(word);
  return words;
}

std::string ceremony_json(const std::string& step, const std::string& words = "null") {
  return R"({"step":")" + step + R"(","seedWords":)" + words + "}";
}
// The phrase's words as the JSON array both the route and the event write.
std::string words_json(const std::string& phrase) {
  Json out = Json::array();
  for (const auto& word : words_of(phrase)) out.push_back(std::string(word.view()));
  return out.dump();
}
std::string step_event(const std::string& step) { return R"({"kind":"ceremony.step","step":")" + step + R"("})"; }

class CeremonyRoutes : public ApiTest {
 protected:
  void TearDown() override {
    stream_.reset();
    // Retired, every task of the Worlds (the birth, the greeting, the birth watcher) ends once
    // the clock has passed its next wait.
    for (const auto& w : loaded_) {
      w->retired().store(true);
      state_->remove_world(w->vesk_id());
    }
    const auto until = std::chrono::steady_clock::now() + dozez::testing::kGenerousWait;
    auto idle = [&] {
      for (const auto& w : loaded_)
        if (w.use_count() > 1) return false;
      return steady_->sleepers() == 0;
    };
    while (!idle() && std::chrono::steady_clock::now() < until) {
      if (steady_->sleepers() > 0) steady_->advance(1s);
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(idle()) << "a task of a World did not end";
    ApiTest::TearDown();
  }

  // A Vesk opened with `phrase`, in its folder under the data directory, sleeping on the test's
  // clock and spawning on the runtime.
  world::WorldPtr load(const std::string& id, const std::string& phrase = testing::kOtherPhrase) {
    std::filesystem::create_directories(vesk_folder(id));
    auto w = testing::stand_in_world(
        id, world::WorldContext{state_->events(), rt_.executor(), runtime::system_wall_clock(), steady_},
        vesk_folder(id));
    {
      auto s = w->state().lock();
      s->keys.seed_words = words_of(phrase);
      s->keys.lanes = vesk::memory::lane_keys(vesk::as_bytes("lanes of the ceremony test"));
    }
    state_->insert_world(w);
    loaded_.push_back(w);
    return w;
  }

  testing::BrowserStream& stream() {
    if (!stream_) {
      stream_ = std::make_unique<testing::BrowserStream>(port_);
      EXPECT_TRUE(stream_->open());
    }
    return *stream_;
  }
  // The ceremony steps the stream was sent since the last call, in order.
  std::vector<std::string> steps() {
    std::vector<std::string> out;
    for (auto& e : testing::settled(stream(), state_->events()))
      if (e.starts_with(R"({"kind":"ceremony.step")")) out.push_back(std::move(e));
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(steps_taken_));
    steps_taken_ += out.size();
    return out;
  }
  bool step_arrives(const std::string& event) {
    return stream().wait_until([&](const auto& got) { return std::ranges::find(got, event) != got.end(); });
  }

  Reply advance() { return connect().request("POST", "/v1/ceremony/advance"); }

  std::shared_ptr<fakes::ManualClock> steady_ = std::make_shared<fakes::ManualClock>();
  std::vector<world::WorldPtr> loaded_;
  std::unique_ptr<testing::BrowserStream> stream_;
  std::size_t steps_taken_ = 0;
};

TEST_F(CeremonyRoutes, WithoutAVeskBothRoutesAreLockedAndBare) {
  stream();
  for (const Reply& r : {get("/v1/ceremony"), advance()}) {
    EXPECT_EQ(r.status, 423);
    EXPECT_EQ(r.body, "");
  }
  EXPECT_TRUE(steps().empty());
}

TEST_F(CeremonyRoutes, AFreshVeskShowsItsWordsOnlyAtSeedAndIsBornTwoPointFourSecondsAfterTheSecondStep) {
  auto w = load("newborn");
  stream();
  Reply r = get("/v1/ceremony");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, ceremony_json("intro"));

  r = advance();
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "");
  const std::string at_seed = get("/v1/ceremony").body;
  EXPECT_EQ(at_seed, ceremony_json("seed", words_json(testing::kOtherPhrase)));
  const auto seen = steps();
  ASSERT_EQ(seen.size(), 1u);
  // The browser is shown the same words on the stream as by the route.
  EXPECT_EQ(Json::parse(seen[0])["seedWords"], Json::parse(at_seed)["seedWords"]);
  EXPECT_EQ(seen[0], R"({"kind":"ceremony.step","step":"seed","seedWords":)" + words_json(testing::kOtherPhrase) + "}");

  EXPECT_EQ(advance().status, 202);
  EXPECT_EQ(get("/v1/ceremony").body, ceremony_json("birth"));
  EXPECT_EQ(steps(), std::vector<std::string>{step_event("birth")});

  ASSERT_TRUE(steady_->wait_for_sleepers(1));  // the birth
  steady_->advance(world::kBirthDuration - 1ms);
  EXPECT_EQ(get("/v1/ceremony").body, ceremony_json("birth"));
  steady_->advance(1ms);
  ASSERT_TRUE(step_arrives(step_event("done")));
  EXPECT_EQ(get("/v1/ceremony").body, ceremony_json("done"));
  EXPECT_TRUE(store::load_state(w->home()).ceremony_done);
  EXPECT_EQ(steps(), std::vector<std::string>{step_event("done")});

  // Over: the step is accepted and nothing happens.
  r = advance();
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(steps().empty());
  EXPECT_EQ(get("/v1/ceremony").body, ceremony_json("done"));
}

TEST_F(CeremonyRoutes, BothRoutesActOnTheFirstVeskInRegistryOrderNotTheSelectedOne) {
  save_rows({{"first-row", 0, false}, {"second-row", 1, false}});
  auto second = load("second-row", testing::kTestPhrase);
  auto first = load("first-row", testing::kOtherPhrase);
  state_->set_active("second-row");

  EXPECT_EQ(advance().status, 202);
  EXPECT_EQ(get("/v1/ceremony").body, ceremony_json("seed", words_json(testing::kOtherPhrase)));
  EXPECT_EQ(world::ceremony_view(*first)->step, "seed");
  EXPECT_EQ(world::ceremony_view(*second)->step, "intro");
}

TEST_F(CeremonyRoutes, APoisonedVeskCannotBeShownAndTakesNoStep) {
  auto w = load("poisoned");
  stream();
  testing::poison(w->state());
  Reply r = get("/v1/ceremony");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  r = advance();
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(steps().empty());
  EXPECT_EQ(steady_->sleepers(), 0u) << "no birth started";
}

TEST_F(CeremonyRoutes, MethodsAndBodies) {
  load("newborn");
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* allow;
  };
  for (const Case& c : {Case{"POST", "/v1/ceremony", 405, "GET, HEAD"}, Case{"PUT", "/v1/ceremony", 405, "GET, HEAD"},
                        Case{"GET", "/v1/ceremony/advance", 405, "POST"},
                        Case{"DELETE", "/v1/ceremony/advance", 405, "POST"}, Case{"HEAD", "/v1/ceremony", 200, ""}}) {
    const Reply r = connect().request(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.header("allow"), c.allow) << c.method << " " << c.path;
    EXPECT_EQ(r.body, "") << c.method << " " << c.path;
  }
  EXPECT_EQ(get("/v1/ceremony").body, ceremony_json("intro")) << "a wrong method takes no step";

  // The advance reads no body: one that is no JSON, of any type, is no refusal.
  const Reply r = post_json("/v1/ceremony/advance", "not json {", "text/plain");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(get("/v1/ceremony").body, ceremony_json("seed", words_json(testing::kOtherPhrase)));
}

}  // namespace
}  // namespace dozez::api::test
