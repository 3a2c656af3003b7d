// The daemon run short of file descriptors (its limit lowered from outside, as `prlimit --nofile`
// does): it answers what it can, waits with what it cannot, and goes on serving once descriptors
// are back. It binds 127.0.0.1:8787, so it skips when another program holds the port.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "daemon_process.hpp"
#include "http_server/test_support.hpp"
#include "support/descriptor_limit.hpp"
#include "support/temp_dir.hpp"

namespace dozez::startup::test::descriptors {
namespace {

using namespace std::chrono_literals;
using http::test::Client;

TEST(DaemonShortOfDescriptors, KeepsServingAndAnswersOnceDescriptorsAreBack) {
  if (!PortHolder::take(kPort)) GTEST_SKIP() << "127.0.0.1:8787 is held by another program";
  dozez::testing::TempDir tmp;
  DaemonProcess daemon({"PATH=/usr/bin:/bin", "HOME=" + tmp.path().string(), "VESKS_CHAIN=sim",
                        "VESKS_FULCRUM_AUTOSTART=0", "VESKS_DATA_DIR=" + (tmp / "data").string()},
                       tmp.path());
  if (!daemon.until_banner() && daemon.err().find("cannot bind") != std::string::npos)
    GTEST_SKIP() << "127.0.0.1:8787 was taken by another program during the test";
  dozez::testing::DescriptorLimit limit(daemon.pid());

  // One descriptor free, as a limit set to what the daemon holds leaves when one number below it
  // is unused: each connection in turn takes it, and each goes to the next I/O thread.
  ASSERT_TRUE(limit.leave_free(1));
  for (int i = 0; i < 4; ++i) {
    Client c(kPort);
    const int status = c.request("GET", "/v1/system/status").status;
    EXPECT_TRUE(status == 200 || status == 503) << "request " << i << ": " << status << "\n" << daemon.err();
  }

  // None free: the next connection waits, unserved, and the daemon with it.
  ASSERT_TRUE(limit.leave_free(0));
  Client waiting(kPort);
  waiting.send(waiting.build("GET", "/v1/system/status"));
  EXPECT_EQ(daemon.wait_exit(1500ms), std::nullopt) << "the daemon ended with no descriptor free:\n" << daemon.err();

  limit.restore();
  EXPECT_EQ(waiting.read().status, 200) << daemon.err();
  Client after(kPort);
  EXPECT_EQ(after.request("GET", "/v1/system/status").status, 200);
  EXPECT_EQ(daemon.err().find("server error"), std::string::npos) << daemon.err();
}

}  // namespace
}  // namespace dozez::startup::test::descriptors
