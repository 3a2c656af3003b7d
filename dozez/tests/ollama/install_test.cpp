#include "ollama/install.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_install_platform.hpp"
#include "fakes/http_server.hpp"
#include "fakes/model_server.hpp"
#include "platform/installer.hpp"
#include "support.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace dozez::ollama {
namespace {

using fakes::Millis;
using fakes::Reply;
using testing::Outcome;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class OllamaInstallTest : public testing::OllamaTest {
 protected:
  dozez::testing::TempDir temp;
  fakes::HttpServer vendor;  // the installer download
  std::shared_ptr<fakes::FakeInstallPlatform> platform = std::make_shared<fakes::FakeInstallPlatform>(temp.path());
  const std::string installer_bytes = std::string(5000, 'M') + "Z";

  std::mutex seen_mutex;
  std::vector<std::string> seen;  // the job's state at each outside call

  void SetUp() override {
    serve_installer(Reply::text(200, installer_bytes, "application/octet-stream"));
    platform->on_call = [this](std::string_view) { note_state(); };
  }

  void note_state() {
    const std::string word(state_word(state()));
    std::lock_guard lock(seen_mutex);
    seen.push_back(word);
  }

  void serve_installer(Reply reply) {
    vendor.on("/download/OllamaSetup.exe", [this, reply](const fakes::RecordedRequest&) {
      note_state();
      return reply;
    });
  }

  Context context() const {
    Context ctx = OllamaTest::context();
    ctx.platform = platform;
    ctx.installer_url = vendor.url("/download/OllamaSetup.exe");
    return ctx;
  }

  fs::path installer_path() const { return temp / "OllamaSetup.exe"; }

  // Installs, running `during` while it goes; once Ollama is awaited the clock moves a second
  // at a time whenever the job sleeps.
  Outcome install(const std::function<void()>& during = {}) {
    return run_job([&] { return start_install(rt.executor(), context()); }, during, [&] {
      if (state() == OllamaState::starting && clock->sleepers() == 1) clock->advance(1s);
    });
  }

  void expect_failed(const Outcome& outcome, const std::string& error) {
    OllamaTest::expect_failed(outcome, "ollama install failed — ", error);
    EXPECT_EQ(outcome.out, "");
  }
};

TEST_F(OllamaInstallTest, DownloadsInstallsStartsAndWaitsUntilOllamaServes) {
  const struct {
    const char* name;
    Reply reply;
    std::uint64_t total;
  } downloads[] = {
      {"declared length", Reply::text(200, installer_bytes, "application/octet-stream"), installer_bytes.size()},
      {"no declared length",
       Reply::streamed(fakes::split_every(installer_bytes, 1000, Millis{1}), Reply::End::finish,
                       "application/octet-stream"),
       0},
  };
  for (const auto& download : downloads) {
    SCOPED_TRACE(download.name);
    serve_installer(download.reply);
    ollama.http().clear_requests();
    // Not up after the installer, nor at the first two polls; the third finds it.
    ollama.refuse_tags(3);
    seen.clear();

    const Outcome outcome = install();
    EXPECT_EQ(outcome.end.state, OllamaState::none);
    EXPECT_EQ(outcome.end.error, std::nullopt);
    EXPECT_EQ(outcome.out, "dozez: Ollama installed and running\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_THAT(seen, ElementsAre("downloading", "installing", "starting"));
    EXPECT_EQ(job->got_bytes.load(), installer_bytes.size());
    EXPECT_EQ(job->total_bytes.load(), download.total);

    const auto runs = platform->runs();
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.back().program, installer_path());
    EXPECT_THAT(runs.back().args, ElementsAre("/VERYSILENT", "/NORESTART", "/SP-"));
    EXPECT_EQ(runs.back().contents, installer_bytes);
    EXPECT_FALSE(fs::exists(installer_path())) << "the installer is deleted once it ran";
    EXPECT_EQ(platform->starts().back(), fs::path("/home/owner/AppData/Local") / "Programs" / "Ollama" / "ollama app.exe");
    // The check after the installer, three polls, the final check.
    EXPECT_EQ(ollama.requests_to("/api/tags").size(), 5u);
  }
}

TEST_F(OllamaInstallTest, AnOllamaAlreadyServingIsNeitherStartedNorAwaited) {
  const Outcome outcome = install();
  EXPECT_EQ(outcome.end.state, OllamaState::none);
  EXPECT_THAT(platform->starts(), IsEmpty());
  EXPECT_EQ(ollama.requests_to("/api/tags").size(), 2u);
  EXPECT_EQ(clock->now(), fakes::ManualClock().now()) << "no wait";
}

TEST_F(OllamaInstallTest, AnInstallerThatFailsIsReportedWithItsExitCodeAndLeftInPlace) {
  const struct {
    std::uint32_t code;
    const char* text;
  } cases[] = {{1, "1"}, {0xC0000005, "0xc0000005"}};
  for (const auto& c : cases) {
    platform->installer_exit = c.code;
    expect_failed(install(), std::string("the Ollama installer exited with exit code: ") + c.text);
    EXPECT_TRUE(fs::exists(installer_path()));
  }
  EXPECT_THAT(platform->starts(), IsEmpty());
  EXPECT_THAT(ollama.requests_to("/api/tags"), IsEmpty());
}

TEST_F(OllamaInstallTest, AnOllamaThatNeverComesUpEndsAfterSixtyPolls) {
  ollama.refuse_tags(1000);
  expect_failed(install(),
                "Ollama installed but its server didn't come up — try launching Ollama from the Start Menu");
  EXPECT_EQ(ollama.requests_to("/api/tags").size(), 62u);
}

TEST_F(OllamaInstallTest, ADownloadSilentForSixtySecondsStalls) {
  serve_installer(Reply::streamed({{Millis{0}, "MZ"}}, Reply::End::hang, "application/octet-stream"));
  const Outcome outcome = install([&] {
    ASSERT_TRUE(testing::eventually([&] { return job->got_bytes.load() == 2; }));
    clock->advance(59s);
    advance_when_asleep(1s);
  });
  expect_failed(outcome, "the download stalled — press install to retry");
  EXPECT_THAT(platform->runs(), IsEmpty());
}

TEST_F(OllamaInstallTest, EachStepFailsWithItsOwnText) {
  ollama.refuse_tags(1000);
  platform->local_app_data_value.reset();
  expect_failed(install(), "no LOCALAPPDATA");

  platform->local_app_data_value = "/home/owner/AppData/Local";
  platform->start_result = std::unexpected("The system cannot find the file specified.");
  expect_failed(install(), "installed, but cannot start Ollama: The system cannot find the file specified.");

  platform->installer_exit = std::unexpected("Access is denied.");
  expect_failed(install(), "cannot run the installer: Access is denied.");

  serve_installer(Reply::text(404, "gone"));
  expect_failed(install(), "ollama.com answered 404 Not Found");

  serve_installer(Reply::streamed({{Millis{0}, "MZ"}}, Reply::End::drop, "application/octet-stream"));
  Outcome outcome = install();
  EXPECT_EQ(outcome.end.state, OllamaState::error);
  EXPECT_THAT(*outcome.end.error, StartsWith("download broke: "));
  EXPECT_THAT(*outcome.end.error, EndsWith(" — press install to retry"));

  fs::remove(installer_path());  // what the broken download left
  fs::create_directory(installer_path());  // in the way of the file
  serve_installer(Reply::text(200, installer_bytes, "application/octet-stream"));
  outcome = install();
  EXPECT_THAT(*outcome.end.error, StartsWith("cannot write the installer: "));
  fs::remove(installer_path());

  platform = std::make_shared<fakes::FakeInstallPlatform>(fs::path());  // no temporary folder
  outcome = install();
  EXPECT_THAT(*outcome.end.error, StartsWith("cannot write the installer: "));
  EXPECT_FALSE(fs::exists(fs::path("OllamaSetup.exe"))) << "nothing lands in the working folder";

  vendor.stop();
  outcome = install();
  EXPECT_THAT(*outcome.end.error, StartsWith("cannot reach ollama.com: "));
  EXPECT_THAT(outcome.err, StartsWith("dozez: ollama install failed — cannot reach ollama.com: "));
}

TEST_F(OllamaInstallTest, OnThisMachineTheInstallEndsAtOnceWithoutDownloading) {
  Context ctx = context();
  ctx.platform = machine_platform();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(start_install(rt.executor(), ctx));
  const std::string err = ::testing::internal::GetCapturedStderr();
  const JobFields fields = job_fields(*job);
  const std::string error = "cannot run the installer: " + *platform::installer_unavailable();
  EXPECT_EQ(fields.state, OllamaState::error);
  EXPECT_EQ(fields.error, error);
  EXPECT_EQ(err, "dozez: ollama install failed — " + error + "\n");
  EXPECT_EQ(vendor.request_count(), 0u);
}


// The installer is run once fetched and no digest of it is published: its redirects may lead to
// https only, so a hop to plain http is refused before a byte of it lands.
TEST_F(OllamaInstallTest, ARedirectAwayFromHttpsIsRefused) {
  vendor.on("/download/OllamaSetup.exe", [&](const fakes::RecordedRequest&) {
    Reply r = Reply::text(302, "moved");
    r.headers.push_back({"Location", vendor.url("/elsewhere/OllamaSetup.exe")});
    return r;
  });
  vendor.on("/elsewhere/OllamaSetup.exe",
            [&](const fakes::RecordedRequest&) { return Reply::text(200, installer_bytes, "application/octet-stream"); });
  const Outcome outcome = install();
  EXPECT_EQ(outcome.end.state, OllamaState::error);
  EXPECT_THAT(*outcome.end.error, StartsWith("cannot reach ollama.com: "));
  EXPECT_TRUE(vendor.requests_to("/elsewhere/OllamaSetup.exe").empty());
  EXPECT_TRUE(platform->runs().empty());
}

}  // namespace
}  // namespace dozez::ollama
