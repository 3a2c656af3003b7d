// One job at a time: starts that race each other, and starts while a job runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "fakes/fake_install_platform.hpp"
#include "fakes/http_server.hpp"
#include "ollama/install.hpp"
#include "ollama/pull.hpp"
#include "support.hpp"
#include "support/temp_dir.hpp"

namespace dozez::ollama {
namespace {

using fakes::Millis;
using fakes::Reply;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

class OllamaStartsTest : public testing::OllamaTest {
 protected:
  dozez::testing::TempDir temp;
  fakes::HttpServer vendor;
  std::shared_ptr<fakes::FakeInstallPlatform> platform = std::make_shared<fakes::FakeInstallPlatform>(temp.path());

  Context context() const {
    Context ctx = OllamaTest::context();
    ctx.platform = platform;
    ctx.installer_url = vendor.url("/OllamaSetup.exe");
    return ctx;
  }

  std::size_t requests() const { return ollama.request_count() + vendor.request_count(); }
};

TEST_F(OllamaStartsTest, FiftyRacingStartsBeginExactlyOneJob) {
  // Whichever job wins stays in its first request until the clock moves.
  ollama.set_pull(Reply::hang());
  vendor.on_any([](const fakes::RecordedRequest&) { return Reply::hang(); });

  constexpr int kStarts = 50;
  std::latch ready(kStarts);
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kStarts; ++i) {
    threads.emplace_back([&, i] {
      ready.arrive_and_wait();
      const bool began = i % 2 == 0 ? start_pull(rt.executor(), "model-" + std::to_string(i), context())
                                    : start_install(rt.executor(), context());
      if (began) ++started;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(started.load(), 1);
  EXPECT_TRUE(is_busy(*job));
  ASSERT_TRUE(testing::eventually([&] { return requests() >= 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(requests(), 1u);

  advance_when_asleep(120s);
  EXPECT_EQ(wait_idle().state, OllamaState::error);
  EXPECT_EQ(requests(), 1u);
}

TEST_F(OllamaStartsTest, APullStartedWhileTheInstallerDownloadsChangesNothing) {
  vendor.on_any([](const fakes::RecordedRequest&) {
    return Reply::streamed({{Millis{0}, "MZ"}}, Reply::End::hang, "application/octet-stream");
  });
  ASSERT_TRUE(start_install(rt.executor(), context()));
  ASSERT_TRUE(testing::eventually([&] { return job->got_bytes.load() == 2; }));

  EXPECT_FALSE(start_pull(rt.executor(), "llama3.2:1b", context()));
  EXPECT_FALSE(start_install(rt.executor(), context()));
  EXPECT_EQ(state(), OllamaState::downloading);
  EXPECT_EQ(job->got_bytes.load(), 2u);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ollama.request_count(), 0u);
  EXPECT_EQ(vendor.request_count(), 1u);

  advance_when_asleep(60s);
  EXPECT_EQ(wait_idle().error, "the download stalled — press install to retry");
  // Idle again: the next start goes through.
  EXPECT_TRUE(start_pull(rt.executor(), "llama3.2:1b", context()));
  EXPECT_EQ(wait_idle().state, OllamaState::none);
  EXPECT_EQ(ollama.requests_to("/api/pull").size(), 1u);
}

}  // namespace
}  // namespace dozez::ollama
