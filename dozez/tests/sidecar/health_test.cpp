// A speech engine's health body as the daemon reads it: readiness, and the download it reports
// for the engines status.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "json/read.hpp"
#include "json/write.hpp"
#include "sidecar/health.hpp"

namespace dozez::sidecar {
namespace {

std::string nested(int levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); }

TEST(HealthBody, ReadyOnlyWhenStatusAndModelSaySo) {
  const struct {
    const char* body;
    bool ready;
  } cases[] = {
      {R"({"status":"ready","model_loaded":true})", true},
      {R"({"model_loaded":true,"status":"ready","download":null})", true},
      {R"({"status":"loading","model_loaded":false})", false},
      {R"({"status":"ready","model_loaded":1})", false},
      {R"({"status":"ready"})", false},
      {R"(["ready",true])", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(health_says_ready(c.body), c.ready) << c.body;
}

TEST(HealthBody, DownloadIsCopiedWhenTheEnginesStatusCanCarryIt) {
  const int deepest = json::kMaxDepth - 1;  // array levels under the body's object the reader takes
  const struct {
    std::string body;
    nlohmann::json download;
  } cases[] = {
      {R"({"status":"loading","download":{"got":5,"total":10,"file":"m.bin"}})",
       {{"file", "m.bin"}, {"got", 5}, {"total", 10}}},
      {R"({"download":"42%"})", "42%"},
      {R"({"download":null})", nullptr},
      {R"({"status":"ready"})", nullptr},
      {R"(["download"])", nullptr},
      {R"({"download":)", nullptr},
      // Two levels deeper in the status than in the body: what fits there is kept, whole.
      {R"({"download":)" + nested(deepest - 1) + "}", *json::parse_generic(nested(deepest - 1))},
      {R"({"download":)" + nested(deepest) + "}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    if (c.body.size() > 1000) {
      ASSERT_TRUE(json::parse_generic(c.body));  // the reader takes the deep ones
    }
    const nlohmann::json download = health_download(c.body);
    EXPECT_EQ(download, c.download);
    nlohmann::json status = nlohmann::json::object();
    status["tts"]["download"] = download;
    EXPECT_NO_THROW((void)json::write_compact(status));
  }
}

}  // namespace
}  // namespace dozez::sidecar
