#include "fulcrum/fulcrum.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "fakes/fake_node.hpp"
#include "fakes/run_for.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace fulcrum = dozez::fulcrum;
using namespace std::chrono_literals;
using dozez::testing::LoopbackSocket;
using dozez::testing::read_text;
using dozez::testing::ScopedEnv;

namespace {

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

using dozez::testing::eventually;

// An installed stand-in Fulcrum: the fake server as Fulcrum.exe, its admin tool beside it,
// and a configuration naming admin port 8000.
class FulcrumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = root_ / "Fulcrum";
    data_ = root_ / "data";
    fs::create_directories(install_);
    fs::create_directories(data_);
    const fs::path fakes = fs::path(DOZEZ_TEST_DATA) / "fulcrum";
    install(fakes / "fake_fulcrum.sh", install_ / "Fulcrum.exe");
    install(fakes / "fake_fulcrum_admin.sh", install_ / "FulcrumAdmin.exe");
    std::ofstream(install_ / "fulcrum.conf")
        << "datadir = /tmp/nowhere\n# admin = 9999\nadmin = 127.0.0.1:8000 # local only\n";
    paths_ = {install_ / "Fulcrum.exe", install_ / "fulcrum.conf"};

    context_.managed = &managed_;
    context_.admin = &admin_;
    context_.electrum_server = [this] { return electrum_.address(); };
    context_.sleep = [this](std::chrono::steady_clock::duration pause)
        -> boost::asio::awaitable<void> {
      sleeps_.push_back(pause);
      co_return;
    };
  }
  void TearDown() override {
    if (managed_.child) {
      managed_.child->kill();
      managed_.child->wait();
    }
  }

  static void install(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to);
    fs::permissions(to, fs::perms::owner_all);
  }

  void run_task() { dozez::fakes::run_for(rt_, fulcrum::autostart_task(paths_, data_, context_)); }

  dozez::runtime::Runtime rt_{2};
  dozez::testing::TempDir root_;
  fs::path install_, data_;
  fulcrum::FulcrumPaths paths_;
  fulcrum::ManagedFulcrum managed_;
  fulcrum::AdminRecord admin_;
  fulcrum::TaskContext context_;
  LoopbackSocket electrum_{false};  // nothing serves there
  std::vector<std::chrono::steady_clock::duration> sleeps_;
};

TEST_F(FulcrumTest, LeavesAServerThatAlreadyAnswersAlone) {
  LoopbackSocket serving(true);
  context_.electrum_server = [&] { return serving.address(); };
  int node_checks = 0;
  context_.node_ready = [&] { ++node_checks; return true; };

  testing::internal::CaptureStdout();
  run_task();
  const auto out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(out, "dozez: Fulcrum already serving on " + serving.address() +
                     " — using it (not managed)\n");
  EXPECT_EQ(node_checks, 0);
  EXPECT_FALSE(managed_.child);
  EXPECT_EQ(admin_.get(), nullptr);
  EXPECT_FALSE(fs::exists(install_ / "fulcrum.pid"));
}

TEST_F(FulcrumTest, GivesUpWhenTheNodeNeverComesUp) {
  int node_checks = 0;
  context_.node_ready = [&] { ++node_checks; return false; };

  testing::internal::CaptureStderr();
  run_task();
  const auto err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(err, "dozez: node never came up — not launching Fulcrum\n");
  EXPECT_EQ(node_checks, 61) << "sixty checks and a final one";
  EXPECT_EQ(sleeps_, std::vector<std::chrono::steady_clock::duration>(60, 2s));
  EXPECT_FALSE(managed_.child);
  EXPECT_FALSE(fs::exists(data_ / "logs" / "fulcrum.log"));
}

TEST_F(FulcrumTest, WaitsForTheNodeThenLaunchesOnceRecordsTheAdminPortAndStopEndsIt) {
  dozez::fakes::FakeNode node;
  node.answer("getblockcount", dozez::fakes::NodeAnswer::result(812345));
  const fs::path conf = root_ / "bitcoin.conf";
  std::ofstream(conf) << "rpcport=" << node.port() << "\nrpcuser=rpcuser\nrpcpassword=rpcpass\n";
  ScopedEnv node_conf("VESKS_NODE_CONF", conf.string());
  fs::create_directories(data_ / "logs");
  std::ofstream(data_ / "logs" / "fulcrum.log") << "earlier run\n";

  testing::internal::CaptureStdout();
  run_task();
  const auto out = testing::internal::GetCapturedStdout();

  ASSERT_TRUE(managed_.child);
  const int pid = managed_.child->pid();
  EXPECT_EQ(out, "dozez: spawned Fulcrum (pid " + std::to_string(pid) + ") from " +
                     paths_.exe.string() + "\n");
  EXPECT_EQ(node.methods(), (std::vector<std::string>{"getblockcount", "getblockcount"}));
  EXPECT_TRUE(sleeps_.empty());
  ASSERT_NE(admin_.get(), nullptr);
  EXPECT_EQ(admin_.get()->admin_exe, install_ / "FulcrumAdmin.exe");
  EXPECT_EQ(admin_.get()->admin_port, 8000);

  ASSERT_TRUE(eventually([&] { return fs::exists(install_ / "fulcrum.pid"); }));
  EXPECT_TRUE(dozez::platform::process_exists(pid));

  // The orderly shutdown's way: the admin tool stops it, then the process ends by itself.
  EXPECT_TRUE(fulcrum::stop(admin_.get()->admin_exe, admin_.get()->admin_port));
  auto ended = managed_.child->wait_for(dozez::testing::kGenerousWait);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
  EXPECT_EQ(read_text(install_ / "admin.args"), "-p 8000 stop\n");

  const auto log = read_text(data_ / "logs" / "fulcrum.log");
  EXPECT_EQ(log.rfind("earlier run\n", 0), 0u) << log;
  EXPECT_EQ(count(log, "fake fulcrum started: pid " + std::to_string(pid) + " conf " +
                           paths_.conf.string() + " args 1\n"),
            1u)
      << log;
  EXPECT_EQ(count(log, "fake fulcrum started"), 1u) << "launched once, never again";
  EXPECT_NE(log.find("fake fulcrum stderr line\n"), std::string::npos);
  EXPECT_EQ(log.find("standard input was not empty"), std::string::npos);
  EXPECT_NE(log.find("fake fulcrum stopped\n"), std::string::npos);
}

TEST_F(FulcrumTest, ReportsALaunchThatFails) {
  std::vector<bool> answers{false, false, true, true};
  std::size_t checks = 0;
  context_.node_ready = [&] { return answers.at(checks++); };
  std::ofstream(data_ / "logs") << "a file where the log folder belongs";

  testing::internal::CaptureStderr();
  run_task();
  const auto err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(checks, 4u);
  EXPECT_EQ(sleeps_.size(), 2u);
  EXPECT_EQ(err, "dozez: could not launch Fulcrum — cannot open fulcrum log: Not a directory\n");
  EXPECT_FALSE(managed_.child);
  EXPECT_EQ(admin_.get(), nullptr);
}

TEST_F(FulcrumTest, LaunchErrors) {
  auto missing = fulcrum::launch({root_ / "gone" / "Fulcrum.exe", paths_.conf}, data_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "could not launch Fulcrum (" + (root_ / "gone" / "Fulcrum.exe").string() +
                                 "): No such file or directory");
  EXPECT_TRUE(fs::exists(data_ / "logs" / "fulcrum.log")) << "the log is opened first";

  const fs::path blocked = root_ / "blocked";
  std::ofstream(blocked) << "x";
  auto no_log = fulcrum::launch(paths_, blocked);
  ASSERT_FALSE(no_log);
  EXPECT_EQ(no_log.error(), "cannot open fulcrum log: Not a directory");
}

TEST(FulcrumAdmin, PortFromTheConfiguration) {
  struct Case {
    const char* conf;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"admin = 127.0.0.1:8000\n", 8000},
      {"admin = 8000 # the admin port\n", 8000},
      {"admin=abc\n", 8001},
      {"# admin = 9000\nadmin = 9001\n", 9001},
      {"tcp = 0.0.0.0:50001\n", 8001},
      {"", 8001},
      {"admin = [::1]:8002\r\nadmin = 8003\n", 8002},
      {"  admin==  +8004  \n", 8004},
      {"admin = 65536\n", 8001},
      {"admin =\n", 8001},
      {"admin = 80 00\n", 8001},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fulcrum::admin_port_from_conf(c.conf), c.port) << c.conf;
  }
}

TEST_F(FulcrumTest, AdminRecordIsSetOnceAndOnlyWithTheTool) {
  fulcrum::AdminRecord record;
  fs::remove(install_ / "FulcrumAdmin.exe");
  fulcrum::record_admin(paths_, record);
  EXPECT_EQ(record.get(), nullptr) << "no admin tool beside the executable";

  install(fs::path(DOZEZ_TEST_DATA) / "fulcrum" / "fake_fulcrum_admin.sh",
          install_ / "FulcrumAdmin.exe");
  fs::remove(paths_.conf);
  fulcrum::record_admin(paths_, record);
  ASSERT_NE(record.get(), nullptr);
  EXPECT_EQ(record.get()->admin_port, 8001) << "unreadable configuration";

  std::ofstream(paths_.conf) << "admin = 8123\n";
  fulcrum::record_admin(paths_, record);
  EXPECT_EQ(record.get()->admin_port, 8001) << "the first record stays";
}

TEST_F(FulcrumTest, StopAnswersWhetherTheAdminToolSucceeded) {
  const auto admin = install_ / "FulcrumAdmin.exe";
  EXPECT_FALSE(fulcrum::stop(admin, 8000)) << "no server: the tool exits 1";
  EXPECT_EQ(read_text(install_ / "admin.args"), "-p 8000 stop\n");
  EXPECT_FALSE(fulcrum::stop(install_ / "NoSuchAdmin.exe", 8000));
}

TEST_F(FulcrumTest, PathsNeedBothFiles) {
  {
    ScopedEnv exe("VESKS_FULCRUM_EXE", paths_.exe.string());
    ScopedEnv conf("VESKS_FULCRUM_CONF", paths_.conf.string());
    auto found = fulcrum::paths();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->exe, paths_.exe);
    EXPECT_EQ(found->conf, paths_.conf);
  }
  {
    ScopedEnv exe("VESKS_FULCRUM_EXE", paths_.exe.string());
    ScopedEnv conf("VESKS_FULCRUM_CONF", (install_ / "missing.conf").string());
    EXPECT_FALSE(fulcrum::paths());
  }
  {
    ScopedEnv exe("VESKS_FULCRUM_EXE", std::nullopt);
    ScopedEnv conf("VESKS_FULCRUM_CONF", paths_.conf.string());
    EXPECT_FALSE(fulcrum::paths()) << "the default install path does not exist here";
  }
}

TEST(FulcrumAutostart, OnlyTheExactLowercaseWordsSwitchItOff) {
  struct Case {
    std::optional<std::string> value;
    bool disabled;
  };
  const Case cases[] = {{"0", true},    {"no", true},     {"off", true},  {"false", true},
                        {"FALSE", false}, {"0 ", false},  {" off", false}, {"", false},
                        {"1", false},   {std::nullopt, false}};
  for (const auto& c : cases) {
    ScopedEnv var("VESKS_FULCRUM_AUTOSTART", c.value);
    EXPECT_EQ(fulcrum::autostart_disabled(), c.disabled) << c.value.value_or("(unset)");
  }
}

// The process-wide records: one test, since they outlive it.
TEST_F(FulcrumTest, AutostartCreatesTheSlotOnlyWhenItGoesAhead) {
  LoopbackSocket serving(true);
  ScopedEnv electrum("VESKS_ELECTRUM", serving.address());
  {
    ScopedEnv exe("VESKS_FULCRUM_EXE", (install_ / "absent.exe").string());
    ScopedEnv conf("VESKS_FULCRUM_CONF", paths_.conf.string());
    fulcrum::autostart(rt_.executor(), data_);
    EXPECT_EQ(fulcrum::managed_fulcrum(), nullptr) << "not installed";
  }
  ScopedEnv exe("VESKS_FULCRUM_EXE", paths_.exe.string());
  ScopedEnv conf("VESKS_FULCRUM_CONF", paths_.conf.string());
  {
    ScopedEnv off("VESKS_FULCRUM_AUTOSTART", "off");
    fulcrum::autostart(rt_.executor(), data_);
    EXPECT_EQ(fulcrum::managed_fulcrum(), nullptr) << "switched off";
  }
  fulcrum::autostart(rt_.executor(), data_);
  ASSERT_NE(fulcrum::managed_fulcrum(), nullptr);
  // The task's probe reaches the server; past that point it only prints and ends, so it is
  // done with everything this test owns.
  ASSERT_TRUE(serving.accepted_a_client());
  // The task finds the server answering and leaves the slot empty.
  auto probe = [] () -> boost::asio::awaitable<bool> {
    auto hold = co_await fulcrum::managed_fulcrum()->mutex.lock();
    co_return fulcrum::managed_fulcrum()->child.has_value();
  };
  EXPECT_FALSE(dozez::fakes::run_for(rt_, probe()));
  EXPECT_EQ(fulcrum::admin_info(), nullptr);
}

}  // namespace
