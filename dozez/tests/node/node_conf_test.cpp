#include "chain/node_conf.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "temp_dir.hpp"

namespace dozez::chain {
namespace {

using dozez::testing::ScopedEnv;
using dozez::testing::TempDir;
using ::testing::Optional;

TEST(ConfValueTest, FirstMatchingTrimmedKeyWins) {
  struct Case {
    std::string text;
    std::string key;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {"rpcport=8432\n", "rpcport", "8432"},
      {"  rpcport  =  18443  \n", "rpcport", "18443"},
      {"rpcport=\n", "rpcport", ""},
      {"rpcport=1\nrpcport=2\n", "rpcport", "1"},
      {"#rpcport=1\n", "rpcport", std::nullopt},
      {"[main]\nrpcport=5\n", "rpcport", "5"},
      {"rpcpassword=a=b==\r\nrpcport=3", "rpcpassword", "a=b=="},
      {"RPCPORT=1\n", "rpcport", std::nullopt},
      {"rpcport\n", "rpcport", std::nullopt},
      {"rpcportx=1\n", "rpcport", std::nullopt},
      {"server=1\nrpcuser = alice", "rpcuser", "alice"},
      // Unicode white space counts too (no-break space, ideographic space, em space).
      {"\xC2\xA0rpcport\xE3\x80\x80= 7\xE2\x80\x83\n", "rpcport", "7"},
      {"", "rpcport", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(conf_value(c.text, c.key), c.value) << c.text;
}

class NodeDatadirTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::map<std::string, std::string> env;
  std::optional<std::string> registry_output;
  std::vector<std::vector<std::string>> commands_run;

  NodeDirSources sources() {
    NodeDirSources s;
    s.env = [this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    s.run_capture = [this](const std::vector<std::string>& command) {
      commands_run.push_back(command);
      return registry_output;
    };
    return s;
  }

  std::string registry_line(const std::string& folder) {
    return "\r\nHKEY_CURRENT_USER\\Software\\BitcoinCashNode\\BitcoinCashNode-Qt\r\n    strDataDir    REG_SZ    " +
           folder + "   \r\n\r\n";
  }
};

TEST_F(NodeDatadirTest, EnvironmentOverrideIsTakenAsItIs) {
  env = {{"VESKS_NODE_CONF", "/nowhere/missing.conf"}, {"APPDATA", "/appdata"}, {"HOME", "/home/u"}};
  EXPECT_EQ(node_datadir(sources()), "/nowhere/missing.conf");
  EXPECT_TRUE(commands_run.empty());  // nothing else is tried

  env["VESKS_NODE_CONF"] = "";
  EXPECT_EQ(node_datadir(sources()), "");

  env["VESKS_NODE_CONF"] = "/bad/\xFF.conf";  // not Unicode: counts as unset
  EXPECT_EQ(node_datadir(sources()), "/appdata/Bitcoin Cash Node/bitcoin.conf");
}

TEST_F(NodeDatadirTest, RegistryThenAppdataThenHomeThenWorkingDirectory) {
  const std::string folder = (dir.path() / "Node Data").string();
  dir.write("Node Data/bitcoin.conf", "rpcport=1\n");
  env = {{"APPDATA", "/appdata"}, {"HOME", "/home/u"}};

  registry_output = registry_line(folder);
  EXPECT_EQ(node_datadir(sources()), folder + "/bitcoin.conf");
  ASSERT_EQ(commands_run.size(), 1u);
  EXPECT_EQ(commands_run[0], (std::vector<std::string>{"reg", "query", R"(HKCU\Software\BitcoinCashNode\BitcoinCashNode-Qt)",
                                                       "/v", "strDataDir"}));

  registry_output = registry_line((dir.path() / "empty folder").string());  // no bitcoin.conf there
  EXPECT_EQ(node_datadir(sources()), "/appdata/Bitcoin Cash Node/bitcoin.conf");

  registry_output.reset();  // reg missing or failing
  EXPECT_EQ(node_datadir(sources()), "/appdata/Bitcoin Cash Node/bitcoin.conf");

  env.erase("APPDATA");
  EXPECT_EQ(node_datadir(sources()), "/home/u/.bitcoin/bitcoin.conf");

  env.clear();
  EXPECT_EQ(node_datadir(sources()), "bitcoin.conf");
}

TEST_F(NodeDatadirTest, RegistryOutputRules) {
  const std::string folder = (dir.path() / "a b").string();
  dir.write("a b/bitcoin.conf", "");
  struct Case {
    std::string name;
    std::string output;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"usual", registry_line(folder), folder + "/bitcoin.conf"},
      {"second REG_SZ ends the value", "strDataDir REG_SZ " + folder + " REG_SZ trailing\n", folder + "/bitcoin.conf"},
      {"no REG_SZ: later lines are not examined",
       "strDataDir nothing here\nstrDataDir REG_SZ " + folder + "\n", std::nullopt},
      {"empty value", "strDataDir    REG_SZ    \n", std::nullopt},
      {"other lines are passed over", "x REG_SZ /elsewhere\n  strDataDirX REG_SZ " + folder + "\n",
       folder + "/bitcoin.conf"},
      {"invalid bytes are replaced", "\xFF\nstrDataDir REG_SZ " + folder + "\n", folder + "/bitcoin.conf"},
      {"no such line", "ERROR: The system was unable to find the specified registry key or value.\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(registry_conf_path(c.output), c.path) << c.name;
}

TEST(SystemNodeDirSourcesTest, CommandsRunAndOnlyASuccessfulOutputCounts) {
  const auto run = system_node_dir_sources().run_capture;
  ASSERT_TRUE(run);
  EXPECT_EQ(run({"sh", "-c", "printf 'strDataDir REG_SZ x'"}), std::optional<std::string>("strDataDir REG_SZ x"));
  EXPECT_EQ(run({"sh", "-c", "echo partial; exit 1"}), std::nullopt);
  EXPECT_EQ(run({"/nonexistent/reg", "query"}), std::nullopt);
  EXPECT_EQ(run({}), std::nullopt);
}

TEST(SystemNodeDirSourcesTest, TheRegistryStepReachesTheRegCommand) {
  TempDir dir;
  const std::string folder = (dir.path() / "Node Data").string();
  dir.write("Node Data/bitcoin.conf", "rpcport=1\n");
  // A stand-in for the Windows reg command that answers only the node GUI's value.
  const auto reg = dir.write("bin/reg",
                             "#!/bin/sh\n"
                             "[ \"$1|$2|$3|$4\" = 'query|HKCU\\Software\\BitcoinCashNode\\BitcoinCashNode-Qt|/v|strDataDir' ]"
                             " || exit 1\n"
                             "printf '\\r\\nHKEY_CURRENT_USER\\\\Software\\r\\n    strDataDir    REG_SZ    %s\\r\\n' \"$REG_FOLDER\"\n");
  std::filesystem::permissions(reg, std::filesystem::perms::owner_all);
  const std::string path = (dir.path() / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  ScopedEnv path_env("PATH", path);
  ScopedEnv folder_env("REG_FOLDER", folder);
  ScopedEnv conf_env("VESKS_NODE_CONF", std::nullopt);
  ScopedEnv appdata_env("APPDATA", "/appdata");

  EXPECT_EQ(node_datadir(), folder + "/bitcoin.conf");

  std::filesystem::remove(dir.path() / "Node Data" / "bitcoin.conf");
  EXPECT_EQ(node_datadir(), "/appdata/Bitcoin Cash Node/bitcoin.conf");
}

class NodeConfigTest : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(NodeConfigTest, ReadFailuresNameThePath) {
  const std::string missing = (dir.path() / "missing.conf").string();
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {missing, "cannot read " + missing + ": No such file or directory"},
      {"", "cannot read : No such file or directory"},
      {dir.path().string(), "cannot read " + dir.path().string() + ": Is a directory"},
      {dir.write("latin1.conf", "rpcuser=j\xF6rg\n"),
       "cannot read " + (dir.path() / "latin1.conf").string() + ": stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto config = node_config(c.path);
    ASSERT_FALSE(config) << c.path;
    EXPECT_EQ(config.error(), c.error);
  }
}

TEST_F(NodeConfigTest, PortAndCredentials) {
  struct Case {
    std::string text;
    std::string url;
    std::optional<std::pair<std::string, std::string>> user_pass;  // otherwise cookie auth
  };
  const std::vector<Case> cases = {
      {"rpcuser=alice\nrpcpassword=s3cret\nrpcport=18443\n", "http://127.0.0.1:18443", {{"alice", "s3cret"}}},
      {"server=1\n", "http://127.0.0.1:8332", std::nullopt},
      {" rpcport = 9000 \nrpcport=9001\n", "http://127.0.0.1:9000", std::nullopt},
      {"rpcport=\n", "http://127.0.0.1:", std::nullopt},
      {"rpcuser=alice\n", "http://127.0.0.1:8332", std::nullopt},  // the user alone is not used
      {"rpcpassword=pw\n", "http://127.0.0.1:8332", std::nullopt},
      {"rpcuser=\nrpcpassword=\n", "http://127.0.0.1:8332", {{"", ""}}},
  };
  for (const auto& c : cases) {
    const std::string path = dir.write("node/bitcoin.conf", c.text);
    auto config = node_config(path);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->url, c.url) << c.text;
    if (c.user_pass) {
      const auto* up = std::get_if<UserPass>(&config->credentials);
      ASSERT_NE(up, nullptr) << c.text;
      EXPECT_EQ(up->user, c.user_pass->first);
      EXPECT_EQ(up->password.view(), c.user_pass->second);
    } else {
      const auto* cookie = std::get_if<Cookie>(&config->credentials);
      ASSERT_NE(cookie, nullptr) << c.text;
      EXPECT_EQ(cookie->path, (dir.path() / "node" / ".cookie").string());
    }
  }
}

TEST_F(NodeConfigTest, BareFileNameLooksForTheCookieInTheWorkingDirectory) {
  dir.write("bitcoin.conf", "rpcport=1\n");
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto config = node_config("bitcoin.conf");
  std::filesystem::current_path(old);
  ASSERT_TRUE(config) << config.error();
  ASSERT_TRUE(std::holds_alternative<Cookie>(config->credentials));
  EXPECT_EQ(std::get<Cookie>(config->credentials).path, ".cookie");
}

TEST_F(NodeConfigTest, NodeCallsAreBoundedInTime) {
  const auto options = node_client_options();
  EXPECT_GT(options.timeouts.connect.count(), 0);
  EXPECT_LE(options.timeouts.connect, std::chrono::seconds(10));
  EXPECT_GE(options.timeouts.total, std::chrono::seconds(60));
}

TEST(RpcCredentialsTest, CookieRules) {
  TempDir dir;
  struct Case {
    std::string content;
    std::optional<std::pair<std::string, std::string>> user_pass;
  };
  const std::vector<Case> cases = {
      {"__cookie__:abc123", {{"__cookie__", "abc123"}}},
      {"__cookie__:pa:ss:word\n", {{"__cookie__", "pa:ss:word"}}},
      {"  u:p \r\n", {{"u", "p"}}},
      {":", {{"", ""}}},
      {"no colon here\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string path = dir.write(".cookie", c.content);
    auto creds = rpc_credentials(Cookie{path});
    if (c.user_pass) {
      ASSERT_TRUE(creds) << c.content << ": " << creds.error();
      EXPECT_EQ(creds->user, c.user_pass->first);
      EXPECT_EQ(creds->password.view(), c.user_pass->second);
    } else {
      ASSERT_FALSE(creds) << c.content;
      EXPECT_EQ(creds.error(), "the node's .cookie file is malformed");
    }
  }

  const std::string missing = (dir.path() / "gone" / ".cookie").string();
  auto none = rpc_credentials(Cookie{missing});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no RPC credentials in bitcoin.conf and no cookie at " + missing +
                              " \xE2\x80\x94 is the node running?");

  auto given = rpc_credentials(UserPass{"alice", "pw"});
  ASSERT_TRUE(given);
  EXPECT_EQ(given->user, "alice");
  EXPECT_EQ(given->password.view(), "pw");
}

}  // namespace
}  // namespace dozez::chain
