// The requests to the text-to-speech engine and the health probe, against a scripted peer.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/http_server.hpp"
#include "fakes/run_for.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/health.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "voice/synthesis.hpp"

namespace dozez::voice {
namespace {

using namespace std::chrono_literals;
using fakes::Reply;
using sidecar::SidecarLane;
using testing::ScopedEnv;

// Drives the speech client and the health probe against a local HTTP server scripted by each test.
// Both environment variables name that one server, so the two lanes share its replies. A test sets
// a path's reply with answer, runs the coroutine to its end through run_for, then checks the
// result and often the requests the server recorded. The order of members matters: peer has to
// exist before tts and asr, whose initialisers read its port.
struct SpeechPeer : ::testing::Test {
  runtime::Runtime rt{2};
  fakes::HttpServer peer;
  ScopedEnv tts{"VESKS_VOICE", "127.0.0.1:" + std::to_string(peer.port())};
  ScopedEnv asr{"VESKS_ASR", "127.0.0.1:" + std::to_string(peer.port())};

  // The handler holds its own copy of the reply, because it runs after this call has returned.
  // Tests call this again for the same path and count on the newer reply taking over.
  void answer(const std::string& path, Reply reply) {
    peer.on(path, [reply](const fakes::RecordedRequest&) { return reply; });
  }
  std::expected<vesk::Bytes, std::string> say(std::string voice_path, std::string text) {
    return fakes::run_for(rt, synthesize(std::move(voice_path), std::move(text)));
  }
  // The whole stream, or the failure before it began; a break-off is appended as "<error>".
  std::expected<std::vector<std::string>, std::string> stream(std::string text, std::chrono::milliseconds limit = kStreamLimit) {
    // The lambda is called on the spot and the coroutine reads text and limit through its
    // reference captures. That holds because run_for hands back the finished result before the
    // full expression, and with it the closure, ends.
    return fakes::run_for(rt, [&]() -> boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> {
      auto s = co_await synthesize_stream("/voices/a.wav", text, limit);
      if (!s) co_return std::unexpected(s.error());
      std::vector<std::string> chunks;
      // A read has three outcomes: an error when the stream breaks off, an empty optional at its
      // regular end, or a chunk. The first two leave the loop, and only the error leaves a trace
      // in the list.
      for (;;) {
        auto chunk = co_await s->next();
        if (!chunk) {
          chunks.push_back("<" + chunk.error() + ">");
          break;
        }
        // The outer layer is the expected, already checked above, and the inner one is the
        // optional, so a chunk needs two dereferences.
        if (!*chunk) break;
        chunks.push_back(**chunk);
      }
      co_return chunks;
    }());
  }
};

// A lane counts as ready when the status is a success, the body is an object, status is "ready"
// and model_loaded is the boolean true. The string "true" fails, a 201 passes, and a 500 fails
// even with a perfect body. A closed connection reads as not ready rather than as an error.
TEST_F(SpeechPeer, HealthProbeReadsReadyAndLoaded) {
  struct Case {
    Reply reply;
    bool ready;
  };
  const Case cases[] = {
      {Reply::json(200, R"({"status":"ready","model_loaded":true})"), true},
      {Reply::json(201, R"({"status":"ready","model_loaded":true,"download":null})"), true},
      {Reply::json(200, R"({"status":"ready"})"), false},
      {Reply::json(200, R"({"status":"loading","model_loaded":true})"), false},
      {Reply::json(200, R"({"status":"ready","model_loaded":"true"})"), false},
      {Reply::json(500, R"({"status":"ready","model_loaded":true})"), false},
      {Reply::json(200, R"(not json)"), false},
      {Reply::json(200, R"(["ready"])"), false},
      {Reply::close(), false},
  };
  // Each reply is probed through both lanes, since both variables lead to the same server.
  for (const auto& c : cases) {
    answer("/health", c.reply);
    EXPECT_EQ(fakes::run_for(rt, sidecar::probe_health(SidecarLane::tts)), c.ready) << c.reply.body;
    EXPECT_EQ(fakes::run_for(rt, sidecar::probe_health(SidecarLane::asr)), c.ready) << c.reply.body;
  }
}

// The peer accepts the request and never answers, so the probe's own limit has to end it. The
// lower bound sits 100 ms under three seconds to allow for timer slack, and the upper one leaves
// room for a busy machine.
TEST_F(SpeechPeer, HealthProbeGivesUpAfterThreeSeconds) {
  answer("/health", Reply::hang());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(fakes::run_for(rt, sidecar::probe_health(SidecarLane::tts)));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 4500ms);
}

// The download value is taken from the body even when the status is 503, which is what an engine
// still loading answers here. A body without that key reads as JSON null.
TEST_F(SpeechPeer, DownloadReadingCopiesTheValue) {
  auto reading = [this] { return sidecar::download_of(fakes::run_for(rt, sidecar::status_health(SidecarLane::asr))); };
  answer("/health", Reply::json(503, R"({"status":"loading","download":{"pct":40}})"));
  EXPECT_EQ(reading(), nlohmann::json::parse(R"({"pct":40})"));
  answer("/health", Reply::json(200, R"({"status":"ready"})"));
  EXPECT_EQ(reading(), nullptr);
}

TEST_F(SpeechPeer, SynthesizeSendsTrimmedTextAndAnswersTheAudio) {
  answer("/synthesize", Reply::text(200, "RIFFaudio", "audio/wav"));
  auto audio = say("/voices/a.wav", "  hello there \n");
  ASSERT_TRUE(audio) << audio.error();
  EXPECT_EQ(std::string(audio->begin(), audio->end()), "RIFFaudio");
  const auto sent = peer.requests_to("/synthesize");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // The body is compared as text, so the order of the keys counts too. The outer spaces and the
  // newline are gone while the space between the words stays.
  EXPECT_EQ(sent[0].body, R"({"text":"hello there","voice_path":"/voices/a.wav"})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
}

// The text is checked before the voice: the first call lacks both and is told there is nothing to
// say. Text made of spaces and tabs counts as empty.
TEST_F(SpeechPeer, RefusalsBeforeAnyRequest) {
  EXPECT_EQ(say("", "   "), std::unexpected(std::string(kNothingToSay)));
  EXPECT_EQ(say("", "hi"), std::unexpected(std::string(kNoVoice)));
  EXPECT_EQ(fakes::run_for(rt, synthesize_stream("", " \t")).error(), kNothingToSay);
  EXPECT_EQ(fakes::run_for(rt, synthesize_stream("", "hi")).error(), kNoVoice);
  EXPECT_EQ(fakes::run_for(rt, synthesize_genesis(" ", 1)).error(), kNothingToSay);
  // The refusals above must come before any connection, so the server has recorded nothing.
  EXPECT_EQ(peer.request_count(), 0u);
}

// For the two requests that carry a voice path, a 404 is reported as a missing reference clip, in
// wording that differs between them. The genesis request sends no clip, so its 404 gets the
// general engine error.
TEST_F(SpeechPeer, NotFoundReadsDifferentlyPerRequest) {
  answer("/synthesize", Reply::text(404, "gone"));
  answer("/synthesize_stream", Reply::text(404, "gone"));
  answer("/synthesize_genesis", Reply::text(404, "gone"));
  EXPECT_EQ(say("/v.wav", "hi").error(),
            "My voice's reference clip is missing — I can't speak until it's restored.");
  EXPECT_EQ(stream("hi").error(), "My voice's reference clip is missing.");
  EXPECT_EQ(fakes::run_for(rt, synthesize_genesis("hi", 7)).error(), "My voice engine errored (404 Not Found).");
}

// The cut counts characters, not bytes: "é" takes two bytes in UTF-8, so 200 of them are 400
// bytes. A cut at 200 bytes would leave only 100 and fail the comparison.
TEST_F(SpeechPeer, ErrorBodyIsCutAfterTwoHundredCharacters) {
  std::string body;
  for (int i = 0; i < 500; ++i) body += "é";
  answer("/synthesize", Reply::text(503, body));
  std::string want = "My voice engine errored (503 Service Unavailable): ";
  for (int i = 0; i < 200; ++i) want += "é";
  EXPECT_EQ(say("/v.wav", "hi").error(), want);

  // 599 has no standard reason phrase, so the message carries a placeholder in its place.
  answer("/synthesize", Reply::text(599, "odd"));
  EXPECT_EQ(say("/v.wav", "hi").error(), "My voice engine errored (599 <unknown status code>): odd");
  // The streaming request reports the status alone and leaves the body "broken" out.
  answer("/synthesize_stream", Reply::text(500, "broken"));
  EXPECT_EQ(stream("hi").error(), "My voice engine errored (500 Internal Server Error).");
}

// An empty 200 is an error for a whole clip but a regular stream of no chunks.
TEST_F(SpeechPeer, EmptyAndBrokenBodies) {
  answer("/synthesize", Reply::text(200, ""));
  EXPECT_EQ(say("/v.wav", "hi").error(), "My voice engine returned no audio.");
  answer("/synthesize_stream", Reply::text(200, ""));
  EXPECT_EQ(stream("hi"), std::vector<std::string>{});
  // The head and four bytes arrive before the connection drops, so the failure lies in reading the
  // body and is worded differently from an engine that never answered.
  answer("/synthesize", Reply::streamed({{0ms, "RIFF"}}, Reply::End::drop));
  EXPECT_TRUE(say("/v.wav", "hi").error().starts_with("My voice came back garbled — ")) << say("/v.wav", "hi").error();
}

TEST_F(SpeechPeer, NoPeerIsNoAnswer) {
  testing::LoopbackSocket closed(/*listening=*/false);
  // This overrides the fixture's value until the end of the test, so the requests go to a port
  // where nobody listens.
  ScopedEnv nobody("VESKS_VOICE", "127.0.0.1:" + std::to_string(closed.port()));
  EXPECT_EQ(say("/v.wav", "hi").error(), kNoAnswer);
  EXPECT_EQ(stream("hi").error(), kNoAnswer);
  EXPECT_FALSE(fakes::run_for(rt, sidecar::probe_health(SidecarLane::tts)));
}

// A variable set to an empty string is taken as given and leads to no answer. The default address
// applies only when the variable is unset.
TEST_F(SpeechPeer, EmptyEndpointIsNoAnswer) {
  ScopedEnv empty("VESKS_VOICE", "");
  EXPECT_EQ(endpoint(), "");
  EXPECT_EQ(say("/v.wav", "hi").error(), kNoAnswer);
  EXPECT_EQ(fakes::run_for(rt, synthesize_genesis("hi", 1)).error(), kNoAnswer);
  ScopedEnv unset("VESKS_VOICE", std::nullopt);
  EXPECT_EQ(endpoint(), "127.0.0.1:7070");
}

// The second JSON line is split over two parts, so a chunk need not be a whole line. The test
// therefore joins the chunks before comparing, and asks for at least three of the four parts to
// arrive apart.
TEST_F(SpeechPeer, StreamRelaysChunksInOrder) {
  answer("/synthesize_stream", Reply::streamed({{0ms, "{\"a\":1}\n"}, {30ms, "{\"b\":"}, {30ms, "2}\n"}, {10ms, "{\"c\":3}\n"}}));
  auto chunks = stream(" three words here ");
  ASSERT_TRUE(chunks) << chunks.error();
  std::string joined;
  for (const auto& c : *chunks) joined += c;
  EXPECT_EQ(joined, "{\"a\":1}\n{\"b\":2}\n{\"c\":3}\n");
  EXPECT_GE(chunks->size(), 3u);  // the pauses keep the parts apart
  EXPECT_EQ(peer.requests_to("/synthesize_stream").at(0).body, R"({"text":"three words here","voice_path":"/voices/a.wav"})");
}

// The peer sends one line and then holds the connection, so the stream can end only by its 400 ms
// limit. The reader sees the line first and then the break-off, which the helper records as a
// second entry.
TEST_F(SpeechPeer, StreamIsCutOffAtItsLimit) {
  answer("/synthesize_stream", Reply::streamed({{0ms, "first\n"}}, Reply::End::hang));
  const auto started = std::chrono::steady_clock::now();
  auto chunks = stream("hi", 400ms);
  ASSERT_TRUE(chunks) << chunks.error();
  ASSERT_EQ(chunks->size(), 2u);
  EXPECT_EQ(chunks->at(0), "first\n");
  EXPECT_TRUE(chunks->at(1).starts_with("<")) << chunks->at(1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST_F(SpeechPeer, ReaderThatStopsHoldsTheExchangeAndDroppingEndsIt) {
  // Many parts at once, 200 KiB in all: nothing is read from the engine while the reader pauses,
  // and the rest comes on in order when it reads again, a chunk of at most kStreamChunkBytes at a
  // time.
  std::vector<Reply::Part> parts;
  std::string all;
  for (int i = 0; i < 200; ++i) {
    // A part is 1023 to 1025 bytes, depending on the digits of its number, which adds up to
    // 204,890 bytes. The number in front makes a lost or swapped part show up in the comparison.
    std::string part = std::to_string(i) + ":" + std::string(1020, 'x') + "\n";
    all += part;
    parts.push_back({0ms, std::move(part)});
  }
  answer("/synthesize_stream", Reply::streamed(std::move(parts), Reply::End::hang));
  // A runtime of its own lets the shutdown at the end be timed apart from the fixture's.
  auto own = std::make_unique<runtime::Runtime>(2);
  fakes::run_for(*own, [&]() -> boost::asio::awaitable<void> {
    auto s = co_await synthesize_stream("/v.wav", "hi");
    // ASSERT macros use a plain return, which a coroutine does not allow, so each check is an
    // EXPECT followed by co_return.
    EXPECT_TRUE(s);
    if (!s) co_return;
    auto first = co_await s->next();
    EXPECT_TRUE(first && *first && (*first)->starts_with("0:"));
    if (!first || !*first) co_return;
    std::string got = **first;
    // This blocks the thread instead of suspending the coroutine, so no read is pending for the
    // whole pause.
    std::this_thread::sleep_for(200ms);
    // The loop stops by length, because the peer never closes the stream and one more read would
    // have nothing to return.
    while (got.size() < all.size()) {
      auto next = co_await s->next();
      EXPECT_TRUE(next && *next);
      if (!next || !*next) co_return;
      EXPECT_LE((*next)->size(), kStreamChunkBytes);
      got += **next;
    }
    EXPECT_EQ(got, all);
  }());
  // The stream was dropped while the peer held the connection open: the exchange has stopped, so
  // the runtime shuts down without waiting for its blocking job.
  const auto started = std::chrono::steady_clock::now();
  own.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// The seed is the largest 64-bit unsigned value. Passing it through a double or a signed integer
// would change the digits in the body.
TEST_F(SpeechPeer, GenesisSendsSeedAndText) {
  answer("/synthesize_genesis", Reply::text(200, "RIFFg"));
  auto audio = fakes::run_for(rt, synthesize_genesis(" grow ", 18446744073709551615ull));
  ASSERT_TRUE(audio);
  EXPECT_EQ(peer.requests_to("/synthesize_genesis").at(0).body, R"({"seed":18446744073709551615,"text":"grow"})");
}

}  // namespace
}  // namespace dozez::voice
