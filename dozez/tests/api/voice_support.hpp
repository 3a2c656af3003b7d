/*
 * Gives the voice tests a fixture in which neither the lane nor the engine is real. SetUp puts a
 * scripted runner in place of the lane's and two handlers on a local HTTP server, whose port the
 * environment variable names. A test sets the answers with warm_up, genesis_reply and
 * speech_reply, sends requests through the helpers, then reads what was asked and recorded. The
 * test's thread, the server and the runner share the scripted state, so mutex_ guards it.
 */
#pragma once
// The voice routes against a scripted text-to-speech sidecar on 127.0.0.1: the lane's warm-up
// answers scripted per test (on the World's manual clock), the sidecar's replies scripted per
// path and its requests recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/vesk_api.hpp"
#include "fakes/http_server.hpp"
#include "sidecar/warm_up.hpp"
#include "support/scoped_env.hpp"
#include "world/voice_ops.hpp"

namespace dozez::api::test {

// FNV-1a over 64 bits, from the published offset basis and prime.
inline std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 14695981039346656037ull;
  // Read as unsigned char: a negative char would be widened with its sign and flip the upper bits
  // of the hash as well.
  for (unsigned char c : bytes) {
    h ^= c;
    // Unsigned arithmetic wraps modulo 2^64, which the algorithm relies on. Mixing in the byte
    // before multiplying is what makes this FNV-1a.
    h *= 1099511628211ull;
  }
  return h;
}

// A WAV-like clip of `size` bytes whose contents tell clips apart.
inline std::string clip_of(std::size_t size, char fill = 'w') { return "RIFF" + std::string(size - 4, fill); }

class VoiceApiTest : public VeskApiTest {
 protected:
  void SetUp() override {
    VeskApiTest::SetUp();
    // The handler reads the reply anew for each request, so one set in the middle of a test
    // applies from the next request on.
    engine_.on("/synthesize_genesis", [this](const fakes::RecordedRequest& r) { return scripted(r, genesis_reply_); });
    engine_.on("/synthesize", [this](const fakes::RecordedRequest& r) { return scripted(r, speech_reply_); });
    sidecar::install_lane_runner([this](sidecar::SidecarLane lane) -> boost::asio::awaitable<sidecar::RunAnswer> {
      // The lock is never held across a suspension, since this coroutine has no co_await.
      std::lock_guard lock(mutex_);
      ++asked_;
      lanes_asked_.push_back(lane);
      // The last answer is never removed. With {refused, ready} the first call gets the refusal
      // and every later one gets ready.
      if (answers_.size() > 1) {
        auto next = answers_.front();
        answers_.erase(answers_.begin());
        co_return next;
      }
      co_return answers_.front();
    });
  }
  void TearDown() override {
    // The runner holds `this`, so it has to go before the fixture does.
    sidecar::install_lane_runner(nullptr);
    VeskApiTest::TearDown();
  }

  // The reply comes in by reference and is copied under the lock, so a setter on another thread
  // cannot change it halfway.
  fakes::Reply scripted(const fakes::RecordedRequest&, const fakes::Reply& reply) {
    std::lock_guard lock(mutex_);
    return reply;
  }
  void genesis_reply(fakes::Reply r) {
    std::lock_guard lock(mutex_);
    genesis_reply_ = std::move(r);
  }
  void speech_reply(fakes::Reply r) {
    std::lock_guard lock(mutex_);
    speech_reply_ = std::move(r);
  }
  // The warm-up's answers in turn; the last one repeats.
  void warm_up(std::vector<sidecar::RunAnswer> answers) {
    // The list must not be empty, because the runner takes its front without checking.
    std::lock_guard lock(mutex_);
    answers_ = std::move(answers);
  }
  int asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

  std::string base(const world::WorldPtr& w) const { return "/v1/vesks/" + w->vesk_id(); }
  Reply send(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& content_type = "application/json") {
    // A PUT keeps its content type even with an empty body; other requests without a body are sent
    // without one.
    if (body.empty() && method != "PUT") return connect().request(method, path);
    return connect().request(method, path, {{"Content-Type", content_type}}, body);
  }
  Reply audition(const world::WorldPtr& w, std::uint32_t index) {
    return send("POST", base(w) + "/voice/audition", nlohmann::json{{"index", index}}.dump());
  }
  Reply keep(const world::WorldPtr& w, const nlohmann::json& body) {
    return send("POST", base(w) + "/voice/audition/keep", body.dump());
  }
  Reply clip(const world::WorldPtr& w, const std::string& bytes, const std::string& query = "") {
    return send("POST", base(w) + "/voice/clip" + query, bytes, "audio/wav");
  }
  nlohmann::json voices(const world::WorldPtr& w) {
    const Reply r = get(base(w) + "/voices");
    EXPECT_EQ(r.status, 200);
    return nlohmann::json::parse(r.body);
  }
  nlohmann::json voice_status(const world::WorldPtr& w) {
    const Reply r = get(base(w) + "/voice");
    EXPECT_EQ(r.status, 200);
    return nlohmann::json::parse(r.body);
  }
  std::filesystem::path voices_dir(const world::WorldPtr& w) const { return w->home() / "voices"; }

  // Sends a request from another thread, moving the World's clock on by one warm-up pause
  // whenever the route sleeps, until it is answered. `paused` counts the moves.
  Reply driven(std::function<Reply()> request, int* paused = nullptr) {
    auto answer = std::async(std::launch::async, std::move(request));
    int moves = 0;
    while (answer.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      // Nobody is asleep, so the route is working or about to answer, and moving the clock would
      // do nothing for it.
      if (steady_->sleepers() == 0) continue;
      const int before = asked();
      steady_->advance(sidecar::kWarmPoll);
      ++moves;
      // Waits until the lane has been asked again or the answer is there. Without this, a sleeper
      // not yet awake could be counted twice and the clock moved two pauses for one.
      while (asked() == before && answer.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      }
    }
    if (paused) *paused = moves;
    return answer.get();
  }

  std::vector<fakes::RecordedRequest> genesis_requests() { return engine_.requests_to("/synthesize_genesis"); }
  std::vector<fakes::RecordedRequest> speech_requests() { return engine_.requests_to("/synthesize"); }

  fakes::HttpServer engine_;
  // Declared after engine_, since members are initialised in that order and this one needs the
  // server's port.
  testing::ScopedEnv endpoint_{"VESKS_VOICE", "127.0.0.1:" + std::to_string(engine_.port())};
  std::mutex mutex_;
  fakes::Reply genesis_reply_ = fakes::Reply::text(200, clip_of(2000, 'g'), "audio/wav");
  fakes::Reply speech_reply_ = fakes::Reply::text(200, clip_of(1500, 's'), "audio/wav");
  std::vector<sidecar::RunAnswer> answers_{sidecar::RunAnswer::ready()};
  std::vector<sidecar::SidecarLane> lanes_asked_;
  int asked_ = 0;
};

}  // namespace dozez::api::test
