#include "ollama/job.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "json/write.hpp"
#include "ollama/install.hpp"
#include "ollama/models.hpp"
#include "ollama/status.hpp"
#include "runtime/fatal.hpp"

namespace dozez::ollama {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

TEST(OllamaJob, StatesAreLowerCaseWordsAndBusyMeansARunningStep) {
  const struct {
    OllamaState state;
    const char* word;
    bool busy;
  } cases[] = {
      {OllamaState::none, "none", false},         {OllamaState::downloading, "downloading", true},
      {OllamaState::installing, "installing", true}, {OllamaState::starting, "starting", true},
      {OllamaState::pulling, "pulling", true},    {OllamaState::warming, "warming", true},
      {OllamaState::error, "error", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(state_word(c.state), c.word);
    EXPECT_EQ(busy_state(c.state), c.busy) << c.word;
  }
}

TEST(OllamaJob, DetailSurvivesOnlyWhilePullingAndErrorIsReplacedByEveryChange) {
  OllamaJob job;
  set_state(job, OllamaState::pulling);
  set_detail(job, "pulling manifest");
  set_state(job, OllamaState::pulling);
  EXPECT_EQ(job_fields(job).detail, "pulling manifest");

  set_state(job, OllamaState::error, "Ollama: no such model");
  JobFields fields = job_fields(job);
  EXPECT_EQ(fields.detail, "");
  EXPECT_EQ(fields.error, "Ollama: no such model");
  EXPECT_FALSE(is_busy(job));

  set_state(job, OllamaState::warming);
  fields = job_fields(job);
  EXPECT_EQ(fields.state, OllamaState::warming);
  EXPECT_EQ(fields.error, std::nullopt);
  EXPECT_TRUE(is_busy(job));
}

TEST(OllamaJob, BeginRefusesWhileBusyAndOtherwiseResetsTheCounters) {
  OllamaJob job;
  job.got_bytes = 7;
  job.total_bytes = 9;
  set_state(job, OllamaState::error, "earlier failure");
  ASSERT_TRUE(begin_job(job, OllamaState::pulling));
  EXPECT_EQ(job.got_bytes.load(), 0u);
  EXPECT_EQ(job.total_bytes.load(), 0u);
  EXPECT_EQ(job_fields(job).error, std::nullopt);

  job.got_bytes = 5;
  set_detail(job, "downloading");
  EXPECT_FALSE(begin_job(job, OllamaState::downloading));
  const JobFields fields = job_fields(job);
  EXPECT_EQ(fields.state, OllamaState::pulling);
  EXPECT_EQ(fields.detail, "downloading");
  EXPECT_EQ(job.got_bytes.load(), 5u);
}

TEST(OllamaJob, APoisonedLockIsFatalExceptForTheDetailWhichSkips) {
  OllamaJob job;
  try {
    auto held = job.fields.lock();
    held->detail = "half";
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(job.fields.poisoned());
  EXPECT_NO_THROW(set_detail(job, "later"));
  try {
    set_state(job, OllamaState::none);
    ADD_FAILURE() << "set_state went through a poisoned lock";
  } catch (const runtime::FatalError& e) {
    EXPECT_THAT(e.what(), HasSubstr("ollama job lock"));
  }
  EXPECT_THROW(is_busy(job), runtime::FatalError);
  EXPECT_THROW(begin_job(job, OllamaState::pulling), runtime::FatalError);
  EXPECT_THROW(job_fields(job), runtime::FatalError);
}

TEST(OllamaJob, TheDaemonHasOneJobAndTheDefaultContextUsesIt) {
  EXPECT_EQ(process_job(), process_job());
  EXPECT_EQ(Context{}.job, process_job());
  EXPECT_EQ(Context{}.address, "http://127.0.0.1:11434");
}

TEST(OllamaStatusJson, SevenKeysInOrderWithNullForNoError) {
  OllamaStatus idle;
  EXPECT_EQ(json::write_compact(ollama_status_json(idle)),
            R"({"running":false,"models":[],"state":"none","gotBytes":0,"totalBytes":0,"detail":"","error":null})");

  OllamaStatus failed;
  failed.running = true;
  failed.models = {"llama3.2:1b", "qwen2.5:7b"};
  failed.state = OllamaState::error;
  failed.got_bytes = 18446744073709551615u;
  failed.total_bytes = 4096;
  failed.error = "Ollama: pull model manifest: file does not exist";
  EXPECT_EQ(json::write_compact(ollama_status_json(failed)),
            R"({"running":true,"models":["llama3.2:1b","qwen2.5:7b"],"state":"error",)"
            R"("gotBytes":18446744073709551615,"totalBytes":4096,"detail":"",)"
            R"("error":"Ollama: pull model manifest: file does not exist"})");
}

TEST(OllamaTags, NamesAreTheTextNamesInByteOrder) {
  EXPECT_THAT(*tags_names(R"({"models":[{"name":"qwen"},{"model":"x"},{"name":7},"odd",{"name":"Llama"},)"
                          R"({"name":"llama"}],"extra":1})"),
              ElementsAre("Llama", "llama", "qwen"));
  EXPECT_THAT(*tags_names(R"({"models":[]})"), ElementsAre());
  for (const char* unreadable : {"", "not json", "[]", R"({"models":{}})", R"({"model":[]})", R"({"models":null})"}) {
    EXPECT_EQ(tags_names(unreadable), std::nullopt) << unreadable;
  }
}

TEST(OllamaPs, ModelsAreReadStrictly) {
  const auto ps = read_ps(R"({"models":[{"name":"llama3.2:1b","size_vram":2147483648,"size":3},)"
                          R"({"name":"qwen","size_vram":0}]})");
  ASSERT_TRUE(ps) << ps.error().message;
  ASSERT_EQ(ps->models.size(), 2u);
  EXPECT_EQ(ps->models[0].name, "llama3.2:1b");
  EXPECT_EQ(ps->models[0].size_vram, 2147483648u);
  EXPECT_EQ(ps->models[1].size_vram, 0u);
  EXPECT_TRUE(read_ps(R"({"models":[]})"));
  const auto unsized = read_ps(R"({"models":[{"name":"a"}]})");
  ASSERT_TRUE(unsized);
  EXPECT_EQ(unsized->models.at(0).size_vram, 0u);

  const struct {
    const char* body;
    const char* field;
  } unreadable[] = {
      {R"({"models":[{"name":"a","size_vram":null}]})", "size_vram"},
      {R"({"models":[{"name":"a","size_vram":-1}]})", "size_vram"},
      {R"({"models":[{"name":"a","size_vram":1.5}]})", "size_vram"},
      {R"({"models":[{"size_vram":1}]})", "name"},
      {R"({"models":[{"name":1,"size_vram":1}]})", "name"},
      {R"({"models":null})", "models"},
      {R"({})", "models"},
  };
  for (const auto& c : unreadable) {
    const auto ps = read_ps(c.body);
    ASSERT_FALSE(ps) << c.body;
    EXPECT_THAT(ps.error().key, EndsWith(c.field)) << c.body;
  }
}

TEST(InstallerExitCode, DecimalUnlessTheTopBitIsSet) {
  EXPECT_EQ(exit_code_text(1), "1");
  EXPECT_EQ(exit_code_text(0x7fffffff), "2147483647");
  EXPECT_EQ(exit_code_text(0xC0000005), "0xc0000005");
  EXPECT_EQ(exit_code_text(0x80000000), "0x80000000");
}

}  // namespace
}  // namespace dozez::ollama
