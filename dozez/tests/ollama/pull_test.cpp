#include "ollama/pull.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fakes/model_server.hpp"
#include "support.hpp"
#include "support/loopback.hpp"

namespace dozez::ollama {
namespace {

using fakes::FakeOllama;
using fakes::Reply;
using testing::Outcome;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr const char* kModel = "llama3.2:1b";

class OllamaPullTest : public testing::OllamaTest {
 protected:
  // Pulls kModel, running `during` while it goes; `ctx` defaults to the fixture's.
  Outcome pull(const std::function<void()>& during = {}, std::optional<Context> ctx = std::nullopt) {
    return run_job([&] { return start_pull(rt.executor(), kModel, ctx.value_or(context())); }, during);
  }

  void expect_failed(const Outcome& outcome, const std::string& error) {
    OllamaTest::expect_failed(outcome, "ollama pull failed — ", error);
    EXPECT_THAT(ollama.requests_to("/api/generate"), IsEmpty()) << "a failed pull is not warmed";
  }
};

TEST_F(OllamaPullTest, ProgressFollowsTheLargestPartAndTheModelIsWarmedWithExactBodies) {
  ollama.set_pull(FakeOllama::pull_stream({
      R"({"status":"pulling manifest"})",
      R"({"status":"pulling 74701a8c35f6","digest":"sha256:74701a8c35f6","total":100,"completed":40})",
      R"({"status":"pulling 966de95ca8a6","digest":"sha256:966de95ca8a6","total":50,"completed":50})",
      R"({"status":"verifying sha256 digest"})",
      R"({"status":"success"})",
  }));
  const Outcome outcome = pull();
  EXPECT_EQ(outcome.end.state, OllamaState::none);
  EXPECT_EQ(outcome.end.error, std::nullopt);
  EXPECT_EQ(outcome.end.detail, "");
  EXPECT_EQ(job->total_bytes.load(), 100u);
  EXPECT_EQ(job->got_bytes.load(), 40u) << "the smaller part's completed is ignored";
  EXPECT_EQ(outcome.out, "dozez: Ollama pulled llama3.2:1b — warming it\ndozez: llama3.2:1b is warm\n");
  EXPECT_EQ(outcome.err, "");

  const auto pulls = ollama.requests_to("/api/pull");
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(pulls[0].method, "POST");
  EXPECT_EQ(pulls[0].body, R"({"name":"llama3.2:1b"})");
  EXPECT_EQ(pulls[0].header("Content-Type"), "application/json");
  const auto warms = ollama.requests_to("/api/generate");
  ASSERT_EQ(warms.size(), 1u);
  EXPECT_EQ(warms[0].method, "POST");
  EXPECT_EQ(warms[0].body, R"({"keep_alive":"30m","model":"llama3.2:1b"})");
}

TEST_F(OllamaPullTest, LinesCutAnywhereAreEachHandledOnceAndSilenceStallsThePull) {
  const std::vector<std::string> lines = {
      R"({"status":"pulling manifest"})",
      R"({"status":"pulling 8eeb52dfb3bb","total":1000,"completed":250})",
      R"({"status":"pulling 8eeb52dfb3bb","total":1000,"completed":600})",
      R"({"status":"téléchargement ✓ 8eeb"})",
  };
  std::string body;
  for (const auto& line : lines) body += line + "\n";
  // One byte per chunk: every line, and the multi-byte characters, are cut.
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < body.size(); ++i) cuts.push_back(i);
  ollama.set_pull(FakeOllama::pull_stream(lines, cuts, Reply::End::hang));

  const Outcome outcome = pull([&] {
    ASSERT_TRUE(testing::eventually([&] { return job_fields(*job).detail == "téléchargement ✓ 8eeb"; }));
    EXPECT_EQ(state(), OllamaState::pulling);
    EXPECT_EQ(job->total_bytes.load(), 1000u);
    EXPECT_EQ(job->got_bytes.load(), 600u);
    clock->advance(119s);
    advance_when_asleep(1s);
  });
  expect_failed(outcome, "the pull stalled — press download to retry");
  EXPECT_EQ(job->got_bytes.load(), 600u) << "the counters keep their last values";
}

TEST_F(OllamaPullTest, UnreadableLinesAreSkippedAndAnUnendedTailIsDropped) {
  ollama.set_pull(FakeOllama::pull_stream({"", "not json", R"("a string")", R"({"total":-5,"completed":1})",
                                           R"({"total":10,"completed":5.5})", R"({"total":10,"completed":4})",
                                           R"({"status":7,"total":10})"},
                                          {}, Reply::End::finish, R"({"total":20,"completed":20})"));
  const Outcome outcome = pull();
  EXPECT_EQ(outcome.end.state, OllamaState::none);
  EXPECT_EQ(job->total_bytes.load(), 10u);
  EXPECT_EQ(job->got_bytes.load(), 4u);
}

TEST_F(OllamaPullTest, AStreamWithoutLinesStillWarmsAndEndsInNone) {
  const Outcome outcome = pull();
  EXPECT_EQ(outcome.end.state, OllamaState::none);
  EXPECT_EQ(ollama.requests_to("/api/generate").size(), 1u);
  EXPECT_EQ(outcome.out, "dozez: Ollama pulled llama3.2:1b — warming it\ndozez: llama3.2:1b is warm\n");
}

TEST_F(OllamaPullTest, AnErrorLineFailsThePullWithOllamasText) {
  ollama.set_pull(FakeOllama::pull_stream({
      R"({"status":"pulling manifest"})",
      R"({"error":"pull model manifest: file does not exist"})",
      R"({"status":"never read"})",
  }));
  const Outcome outcome = pull();
  expect_failed(outcome, "Ollama: pull model manifest: file does not exist");
  EXPECT_EQ(outcome.out, "");
}

TEST_F(OllamaPullTest, AWarmThatFailsOrNeverAnswersStillEndsInNone) {
  const std::string slow = "dozez: llama3.2:1b pulled but pre-warm didn't answer — first use will be slow\n";
  ollama.set_warm(FakeOllama::Warm::fail);
  Outcome outcome = pull();
  EXPECT_EQ(outcome.end.state, OllamaState::none);
  EXPECT_EQ(outcome.end.error, std::nullopt);
  EXPECT_EQ(outcome.out, "dozez: Ollama pulled llama3.2:1b — warming it\n");
  EXPECT_EQ(outcome.err, slow);

  ollama.set_warm(FakeOllama::Warm::never);
  outcome = pull([&] {
    ASSERT_TRUE(testing::eventually([&] { return ollama.requests_to("/api/generate").size() == 2; }));
    EXPECT_EQ(state(), OllamaState::warming);
    clock->advance(299s);
    advance_when_asleep(1s);
  });
  EXPECT_EQ(outcome.end.state, OllamaState::none);
  EXPECT_EQ(outcome.err, slow);
}

TEST_F(OllamaPullTest, FailuresOfTheRequestAndTheStreamEndInError) {
  ollama.set_pull(Reply::text(404, R"({"error":"model not found"})"));
  expect_failed(pull(), "Ollama answered 404 Not Found");

  ollama.set_pull(FakeOllama::pull_stream({R"({"status":"pulling manifest"})"}, {}, Reply::End::drop));
  Outcome outcome = pull();
  EXPECT_EQ(outcome.end.state, OllamaState::error);
  EXPECT_THAT(*outcome.end.error, StartsWith("pull broke: "));
  EXPECT_THAT(*outcome.end.error, EndsWith(" — press download to retry"));

  // Silence counts from the request on, so an Ollama that never answers cannot hold the job.
  ollama.set_pull(Reply::hang());
  expect_failed(pull([&] { advance_when_asleep(120s); }), "the pull stalled — press download to retry");

  Context nowhere = context();
  nowhere.address = "http://127.0.0.1:" + std::to_string(dozez::testing::closed_loopback_port());
  outcome = pull({}, nowhere);
  EXPECT_EQ(outcome.end.state, OllamaState::error);
  EXPECT_THAT(*outcome.end.error, StartsWith("cannot reach Ollama: "));
  EXPECT_THAT(outcome.err, StartsWith("dozez: ollama pull failed — cannot reach Ollama: "));
}

}  // namespace
}  // namespace dozez::ollama
