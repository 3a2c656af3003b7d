#include "ollama/status.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "fakes/run_for.hpp"
#include "ollama/models.hpp"
#include "support.hpp"
#include "support/loopback.hpp"

namespace dozez::ollama {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::OllamaTest;
using Steady = std::chrono::steady_clock;

class OllamaStatusTest : public OllamaTest {};

TEST_F(OllamaStatusTest, NothingListeningReadsAsNotRunningWithAnIdleJob) {
  Context ctx = context();
  ctx.address = "http://127.0.0.1:" + std::to_string(dozez::testing::closed_loopback_port());
  const auto started = Steady::now();
  const OllamaStatus status = fakes::run_for(rt, ollama::status(ctx));
  EXPECT_LT(Steady::now() - started, kListLimit);
  EXPECT_FALSE(status.running);
  EXPECT_THAT(status.models, IsEmpty());
  EXPECT_EQ(status.state, OllamaState::none);
  EXPECT_EQ(status.got_bytes, 0u);
  EXPECT_EQ(status.total_bytes, 0u);
  EXPECT_EQ(status.detail, "");
  EXPECT_EQ(status.error, std::nullopt);
}

TEST_F(OllamaStatusTest, AServingOllamaListsItsNamedModelsSorted) {
  ollama.set_tags_body(R"({"models":[{"name":"qwen2.5:7b"},{"digest":"abc"},{"name":"llama3.2:1b"}]})");
  set_state(*job, OllamaState::pulling);
  set_detail(*job, "pulling 8eeb52dfb3bb");
  job->total_bytes = 100;
  job->got_bytes = 40;
  const OllamaStatus status = fakes::run_for(rt, ollama::status(context()));
  EXPECT_TRUE(status.running);
  EXPECT_THAT(status.models, ElementsAre("llama3.2:1b", "qwen2.5:7b"));
  EXPECT_EQ(status.state, OllamaState::pulling);
  EXPECT_EQ(status.detail, "pulling 8eeb52dfb3bb");
  EXPECT_EQ(status.got_bytes, 40u);
  EXPECT_EQ(status.total_bytes, 100u);
  ASSERT_EQ(ollama.requests_to("/api/tags").size(), 1u);
  EXPECT_EQ(ollama.requests_to("/api/tags")[0].method, "GET");
}

TEST_F(OllamaStatusTest, AnyStatusWithAModelsArrayCountsAsRunningAndOtherAnswersDoNot) {
  ollama.http().on("/api/tags", [](const fakes::RecordedRequest&) {
    return fakes::Reply::json(503, R"({"models":[{"name":"a"}]})");
  });
  EXPECT_THAT(list_models(ollama.address()), ::testing::Optional(ElementsAre("a")));
  ollama.http().on("/api/tags", [](const fakes::RecordedRequest&) { return fakes::Reply::text(200, "Ollama is running"); });
  EXPECT_EQ(list_models(ollama.address()), std::nullopt);
}

TEST_F(OllamaStatusTest, AnOllamaThatNeverAnswersIsGivenUpAfterTheListLimit) {
  ollama.http().on("/api/tags", [](const fakes::RecordedRequest&) { return fakes::Reply::hang(); });
  const auto started = Steady::now();
  EXPECT_EQ(list_models(ollama.address()), std::nullopt);
  const auto took = Steady::now() - started;
  EXPECT_GE(took, kListLimit - std::chrono::milliseconds(50));
  EXPECT_LT(took, kListLimit + std::chrono::seconds(2));
}

}  // namespace
}  // namespace dozez::ollama
