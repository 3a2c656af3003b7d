#include "platform/ports.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/process.hpp"
#include "platform/registry.hpp"
#include "support/leftover_processes.hpp"
#include "support/loopback.hpp"

using dozez::testing::LoopbackSocket;

TEST(PortOwner, FindsTheListeningProcessAndNothingElse) {
  LoopbackSocket listener(true);
  EXPECT_EQ(dozez::platform::tcp_port_owner(listener.port()), ::getpid());

  LoopbackSocket bound_only(false);
  EXPECT_EQ(dozez::platform::tcp_port_owner(bound_only.port()), std::nullopt)
      << "a socket that does not listen owns no listening port";

  const auto freed = listener.port();
  listener.close();
  EXPECT_EQ(dozez::platform::tcp_port_owner(freed), std::nullopt);
}

TEST(PortOwner, FindsAChildHoldingTheListeningSocket) {
  dozez::testing::TestChildren children;
  LoopbackSocket listener(true);
  // The child receives the listening socket as its standard output and keeps it open.
  int copy = ::fcntl(listener.fd(), F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(copy, 0);
  dozez::platform::SpawnOptions options;
  options.program = "sleep";
  options.args = {"30"};
  options.out = dozez::platform::Stdio::to(dozez::platform::FileHandle(copy));
  auto child = dozez::platform::spawn(std::move(options));
  ASSERT_TRUE(child) << child.error();

  // Both hold it: the lowest id answers.
  const auto port = listener.port();
  EXPECT_EQ(dozez::platform::tcp_port_owner(port), std::min(::getpid(), child->pid()));
  listener.close();
  EXPECT_EQ(dozez::platform::tcp_port_owner(port), child->pid());
  ASSERT_TRUE(child->kill());
  child->wait();
  EXPECT_EQ(dozez::platform::tcp_port_owner(port), std::nullopt);
}

TEST(Registry, IsAbsentOnThisSystem) {
  EXPECT_FALSE(dozez::platform::registry_present());
  EXPECT_EQ(dozez::platform::registry_value("HKCU\\Software\\BitcoinCashNode\\BitcoinCashNode-Qt",
                                            "strDataDir"),
            std::nullopt);
}
