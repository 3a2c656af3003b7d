#include "chain/chain_window.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace fs = std::filesystem;
namespace cw = dozez::chain_window;

namespace {

void set_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

class ChainWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVars) saved_.emplace_back(name, get_env(name));
    ::unsetenv("VESKS_CHAIN");
    ::unsetenv("VESKS_ELECTRUM");
    static int counter = 0;
    dir_ = fs::temp_directory_path() /
           ("dozez-chain-window-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("VESKS_DATA_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) set_env(name, value);
    fs::remove_all(dir_);
  }

  fs::path file() const { return dir_ / "daemon.json"; }
  void write(const std::string& text) const { std::ofstream(file(), std::ios::binary) << text; }
  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static constexpr const char* kVars[] = {"VESKS_CHAIN", "VESKS_ELECTRUM", "VESKS_DATA_DIR"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
  fs::path dir_;
};

struct ModeCase {
  const char* name;
  std::optional<std::string> env;
  std::optional<std::string> file;
  std::string mode;
  bool env_locked;
  cw::ChainMode selects;
};

TEST_F(ChainWindow, ModeResolution) {
  using enum cw::ChainMode;
  const ModeCase cases[] = {
      {"nothing anywhere", std::nullopt, std::nullopt, "node", false, Node},
      {"environment sim", "sim", std::nullopt, "sim", true, Sim},
      {"environment wins over file", "node", R"({"chainWindow":{"mode":"electrum"}})", "node",
       true, Node},
      {"blank environment counts as unset", "   ", R"({"chainWindow":{"mode":"electrum"}})",
       "electrum", false, Electrum},
      {"empty environment counts as unset", "", std::nullopt, "node", false, Node},
      {"environment kept untrimmed", " electrum ", std::nullopt, " electrum ", true, Sim},
      {"file electrum", std::nullopt, R"({"chainWindow":{"mode":"electrum"}})", "electrum", false,
       Electrum},
      {"file cannot select the simulation", std::nullopt, R"({"chainWindow":{"mode":"sim"}})",
       "node", false, Node},
      {"file mode is case-sensitive", std::nullopt, R"({"chainWindow":{"mode":"Electrum"}})",
       "node", false, Node},
      {"section of the wrong type", std::nullopt, R"({"chainWindow":"electrum"})", "node", false,
       Node},
      {"file not JSON", std::nullopt, R"({"chainWindow":{"mode":"electrum")", "node", false, Node},
      {"root not an object", std::nullopt, "[1,2]", "node", false, Node},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_env("VESKS_CHAIN", c.env);
    fs::remove(file());
    if (c.file) write(*c.file);
    EXPECT_EQ(cw::mode(), c.mode);
    EXPECT_EQ(cw::chain_mode(), c.selects);
    const auto view = cw::get();
    EXPECT_EQ(view.mode, c.mode);
    EXPECT_EQ(view.env_locked, c.env_locked);
  }
}

TEST(ChainMode, OnlyTheExactNamesSelectARealChain) {
  EXPECT_EQ(cw::parse_mode("node"), cw::ChainMode::Node);
  EXPECT_EQ(cw::parse_mode("electrum"), cw::ChainMode::Electrum);
  for (const char* other : {"sim", "", " node", "Node", "electrum ", "ELECTRUM", "anything"}) {
    EXPECT_EQ(cw::parse_mode(other), cw::ChainMode::Sim) << '"' << other << '"';
  }
}

TEST_F(ChainWindow, ElectrumServerResolution) {
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::optional<std::string> file;
    std::string server;
  };
  const Case cases[] = {
      {"default", std::nullopt, std::nullopt, "127.0.0.1:50001"},
      {"environment", "10.0.0.5:50002", std::nullopt, "10.0.0.5:50002"},
      {"environment overrides file", "10.0.0.5:50002",
       R"({"chainWindow":{"electrumServer":"example.org:50001"}})", "10.0.0.5:50002"},
      {"blank environment falls through", "  ",
       R"({"chainWindow":{"electrumServer":"example.org:50001"}})", "example.org:50001"},
      {"file value returned as stored", std::nullopt,
       R"({"chainWindow":{"electrumServer":" example.org:50001 "}})", " example.org:50001 "},
      {"blank file value", std::nullopt, R"({"chainWindow":{"electrumServer":"   "}})",
       "127.0.0.1:50001"},
      {"file value of the wrong type", std::nullopt, R"({"chainWindow":{"electrumServer":50001}})",
       "127.0.0.1:50001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_env("VESKS_ELECTRUM", c.env);
    fs::remove(file());
    if (c.file) write(*c.file);
    EXPECT_EQ(cw::electrum_server(), c.server);
    EXPECT_EQ(cw::get().electrum_server, c.server);
  }
}

TEST_F(ChainWindow, ViewSerialisesInItsOwnKeyOrder) {
  EXPECT_EQ(cw::get().to_json().dump(),
            R"({"mode":"node","electrumServer":"127.0.0.1:50001","envLocked":false})");
  EXPECT_EQ(cw::read_daemon_json(), std::nullopt);
  write(R"({"chainWindow":[1]})");
  EXPECT_EQ(cw::read_daemon_json(), nlohmann::json::parse("[1]"));
}

TEST_F(ChainWindow, SaveTrimsStoresRemovesAndKeepsTheServer) {
  ASSERT_TRUE(cw::save("electrum", "  fulcrum.local:50001  "));
  EXPECT_EQ(read(),
            "{\n  \"chainWindow\": {\n    \"electrumServer\": \"fulcrum.local:50001\",\n"
            "    \"mode\": \"electrum\"\n  }\n}");
  EXPECT_EQ(cw::mode(), "electrum");
  EXPECT_EQ(cw::electrum_server(), "fulcrum.local:50001");

  ASSERT_TRUE(cw::save("node", std::nullopt));
  EXPECT_EQ(cw::electrum_server(), "fulcrum.local:50001") << "no server text keeps it";
  EXPECT_EQ(cw::mode(), "node");

  ASSERT_TRUE(cw::save("electrum", "   "));
  EXPECT_EQ(nlohmann::json::parse(read()), nlohmann::json::parse(R"({"chainWindow":{"mode":"electrum"}})"));
}

TEST_F(ChainWindow, SaveRefusesWithoutTouchingTheFile) {
  auto unknown = cw::save("Electrum", std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown chain mode Electrum — node or electrum");
  EXPECT_FALSE(fs::exists(file()));

  write("[1,2]");
  auto not_object = cw::save("node", "x:1");
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error(), "daemon.json is not an object");
  EXPECT_EQ(read(), "[1,2]");

  const std::string wrong_section = R"({"chainWindow": "node", "owner": {}})";
  write(wrong_section);
  auto bad_section = cw::save("node", std::nullopt);
  ASSERT_FALSE(bad_section);
  EXPECT_EQ(bad_section.error(), "daemon.json chainWindow is not an object");
  EXPECT_EQ(read(), wrong_section);
}

TEST_F(ChainWindow, SaveKeepsEverythingElse) {
  write(R"({"owner":{"username":"night owl"},"mining":{"enabled":true,"intensity":3},
            "chainWindow":{"mode":"node","extra":[1]},"announceBlocks":false})");
  ASSERT_TRUE(cw::save("electrum", "h:1"));
  EXPECT_EQ(read(),
            "{\n  \"announceBlocks\": false,\n  \"chainWindow\": {\n    \"electrumServer\": \"h:1\",\n"
            "    \"extra\": [\n      1\n    ],\n    \"mode\": \"electrum\"\n  },\n"
            "  \"mining\": {\n    \"enabled\": true,\n    \"intensity\": 3\n  },\n"
            "  \"owner\": {\n    \"username\": \"night owl\"\n  }\n}");
}

TEST_F(ChainWindow, SaveReplacesADamagedFile) {
  write(R"({"owner":{"username":"cut sh)");
  ASSERT_TRUE(cw::save("node", std::nullopt));
  EXPECT_EQ(nlohmann::json::parse(read()), nlohmann::json::parse(R"({"chainWindow":{"mode":"node"}})"));
}

TEST_F(ChainWindow, SaveReportsAFailedWrite) {
  // The data directory is a plain file: nothing can be written beneath it.
  const auto blocker = dir_ / "not-a-dir";
  std::ofstream(blocker) << "x";
  auto failed = cw::save(blocker, "node", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text().rfind("cannot write daemon.json: ", 0), 0u) << failed.error();
}

}  // namespace
