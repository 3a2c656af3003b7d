// GET /v1/readiness over fixture bitcoin.conf files, cookies, a fake node, a fake Electrum server
// and stand-in Fulcrum files; and api::conf_flag's line rule.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "api/readiness_route.hpp"
#include "api_fixture.hpp"
#include "fakes/fake_electrum.hpp"
#include "fakes/fake_node.hpp"
#include "fakes/run_for.hpp"
#include "sidecar/lanes.hpp"
#include "sidecar/lifecycle.hpp"
#include "support/loopback.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace dozez::api::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::write_text;

using ::dozez::testing::closed_loopback_port;

// Checks conf_flag's parsing alone, then the readiness report, mostly by running readiness()
// straight on rt_ with sources built here and at the end through HTTP. A test steers the report
// from outside: through environment variables, the bitcoin.conf and .cookie on disk, and the
// scripted answers of the fake node or Electrum server. The fixture's variables describe a
// node-mode machine where the voice and Electrum addresses are dead; a test that needs another
// mode or server shadows one with a local ScopedEnv. Expected sections are mostly compared as
// whole JSON objects, so an added or lost key fails too.
TEST(ConfFlag, TheLineRule) {
  struct Case {
    const char* text;
    bool set;
  };
  // The key must match whole and in its own case, with blanks around key and value ignored, and a
  // value counts as set once anything is left of it. Its meaning is not read, so "server=0" is set
  // and "server=1 # on" is too. Section headers do not limit the search.
  const Case cases[] = {
      {"server=1", true},
      {"server=", false},
      {"server=\nserver=1\n", true},  // an empty value is skipped, the search goes on
      {"  server \t=  1  \r\n", true},
      {"server=0", true},
      {"#server=1", false},
      {"# server=1\n", false},
      {"[main]\nserver=1\n", true},
      {"server=1 # on", true},
      {"Server=1", false},
      {"servers=1", false},
      {"server", false},
      {"rpcport=8332\nserver=1", true},  // a last line without a line feed
      {"server=\r\n", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(conf_flag(c.text, "server"), c.set) << '"' << c.text << '"';
}

// The members build on one another through their default initialisers, so their order of
// declaration matters: outside_ gives node_dir_, that gives conf_, and conf_env_ publishes the
// path.
class Readiness : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    fs::create_directories(sidecar::log_dir(data()));
    // With sh -c, the word after the script becomes $0, so arguments appended to this command
    // would be positional parameters that the sleep ignores.
    const settings::LaneCfg sleeper{{"/bin/sh", "-c", "sleep 30", "sh"}, "", 600};
    lanes_ = std::make_unique<sidecar::SidecarRegistry>(data(), settings::DaemonConfig{sleeper, sleeper},
                                                        runtime::steady_clock());
    // A fixed, value-initialised answer keeps the host's own graphics card out of the registry's
    // figures.
    lanes_->set_gpu_source([] { return vram::GpuStats{}; });
    // The folder is made without a bitcoin.conf in it, so a test that writes none starts from a
    // missing file.
    fs::create_directories(node_dir_);
  }
  ApiOptions api_options() override {
    ApiOptions o = options();
    // lanes_ is dereferenced when the callable runs, not when the options are built, so the
    // options may be made before SetUp has filled it.
    o.lanes = [this]() -> sidecar::SidecarRegistry& { return *lanes_; };
    return o;
  }

  ReadinessSources sources(http_client::ClientOptions node_client = dashboard_node_client_options()) {
    return ReadinessSources{data(), node_client, [this]() -> sidecar::SidecarRegistry& { return *lanes_; }};
  }
  // Sources are built anew for each call, so a test can change a file, a variable or the node and
  // simply ask again.
  nlohmann::json report() { return fakes::run_for(rt_, readiness(sources())); }

  // bitcoin.conf naming the fake node's port, with what the case adds.
  void write_conf(const std::string& extra) {
    // The port goes first so that it stands ahead of any [section] line in what the case adds.
    write_text(conf_, "rpcport=" + std::to_string(node_.port()) + "\n" + extra);
  }
  // progress is the node's fraction from 0 to 1, while the report gives a percentage: 0.5 is
  // expected back as 50.
  void node_at(double progress, std::uint64_t peers) {
    node_.answer("getblockchaininfo", fakes::NodeAnswer::result({{"verificationprogress", progress}}));
    node_.answer("getconnectioncount", fakes::NodeAnswer::result(peers));
  }

  ::dozez::testing::TempDir hub_;
  ::dozez::testing::TempDir outside_;
  fs::path node_dir_ = outside_.path() / "node";
  fs::path conf_ = node_dir_ / "bitcoin.conf";
  fakes::FakeNode node_{"rpcuser", "rpcpass"};
  ScopedEnv data_env_{"VESKS_DATA_DIR", data().string()};
  ScopedEnv hub_env_{"VESKS_HF_HUB", hub_.path().string()};
  // Nothing listens on these two ports, so a voice server that happens to run on the developer's
  // machine cannot colour the report.
  ScopedEnv tts_env_{"VESKS_VOICE", "127.0.0.1:" + std::to_string(closed_loopback_port())};
  ScopedEnv asr_env_{"VESKS_ASR", "127.0.0.1:" + std::to_string(closed_loopback_port())};
  ScopedEnv chain_env_{"VESKS_CHAIN", "node"};
  ScopedEnv conf_env_{"VESKS_NODE_CONF", conf_.string()};
  ScopedEnv electrum_env_{"VESKS_ELECTRUM", fakes::refused_address()};
  // Both Fulcrum paths are named but neither file is written here, so "installed" starts out
  // false.
  ScopedEnv fulcrum_exe_{"VESKS_FULCRUM_EXE", (outside_.path() / "Fulcrum").string()};
  ScopedEnv fulcrum_conf_{"VESKS_FULCRUM_CONF", (outside_.path() / "fulcrum.conf").string()};
  // Declared last, so the registry is destroyed before the variables and folders above it.
  std::unique_ptr<sidecar::SidecarRegistry> lanes_;
};

// The rows pin down that ok is rpcAuth and server together, while txindex is merely reported.
// Readiness follows the node rather than the file's flags: the row with both credentials but no
// server line has ok false and is still ready, because the node answers and is far enough along.
TEST_F(Readiness, NodeModeOverConfigurationFilesCookiesAndTheNodesFigures) {
  struct Case {
    const char* name;
    std::optional<std::string> conf;  // nothing: no file
    bool cookie;
    std::optional<std::pair<double, std::uint64_t>> node;  // nothing: the node errs
    nlohmann::json conf_flags;  // ok, rpcAuth, server, txindex
    double sync;
    int peers;
    bool reachable, ready;
  };
  // The limit for ready lies above 99.89 and no higher than 99.9: 0.999 gives 99.9 and is ready,
  // 0.9989 gives 99.89 and is not. 0.9999 is shown as 100 rather than 99.99, and 300 peers as 255.
  // Without usable credentials sync and peers stay 0, although the node would have answered 1.0
  // and 8.
  const Case cases[] = {
      {"missing file, no cookie", std::nullopt, false, std::pair{1.0, 8ul},
       {{"ok", false}, {"rpcAuth", false}, {"server", false}, {"txindex", false}}, 0, 0, false, false},
      {"server with a cookie, no rpcuser", "server=1\n", true, std::pair{0.5, 3ul},
       {{"ok", true}, {"rpcAuth", true}, {"server", true}, {"txindex", false}}, 50, 3, true, false},
      {"rpcuser without rpcpassword", "server=1\nrpcuser=rpcuser\n", false, std::pair{1.0, 8ul},
       {{"ok", false}, {"rpcAuth", false}, {"server", true}, {"txindex", false}}, 0, 0, false, false},
      {"both credentials, txindex under a section", "rpcuser=rpcuser\nrpcpassword=rpcpass\n[main]\ntxindex=1\n",
       false, std::pair{0.999, 8ul},
       {{"ok", false}, {"rpcAuth", true}, {"server", false}, {"txindex", true}}, 99.9, 8, true, true},
      {"99.89 %", "server = 1 \nrpcuser=rpcuser\nrpcpassword=rpcpass\n", false, std::pair{0.9989, 8ul},
       {{"ok", true}, {"rpcAuth", true}, {"server", true}, {"txindex", false}}, 99.89, 8, true, false},
      {"0.9999 counts as 100 %, peers capped", "server=0\n#txindex=1\nrpcuser=rpcuser\nrpcpassword=rpcpass\n",
       false, std::pair{0.9999, 300ul},
       {{"ok", true}, {"rpcAuth", true}, {"server", true}, {"txindex", false}}, 100, 255, true, true},
      {"a node that errs", "server=\nrpcuser=rpcuser\nrpcpassword=rpcpass\n", false, std::nullopt,
       {{"ok", false}, {"rpcAuth", true}, {"server", false}, {"txindex", false}}, 0, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leftovers of the row before must go, or its cookie would serve as credentials for the next
    // one. fs::remove just returns false when the file is not there.
    fs::remove(conf_);
    fs::remove(node_dir_ / ".cookie");
    if (c.conf) write_conf(*c.conf);
    if (c.cookie) {
      // The node now takes the cookie's pair alone, so being reachable proves that the cookie was
      // read. The other branch has to set the usual pair back, since the node keeps its
      // credentials from row to row.
      write_text(node_dir_ / ".cookie", "__cookie__:c00k1e");
      node_.set_credentials("__cookie__", "c00k1e");
    } else {
      node_.set_credentials("rpcuser", "rpcpass");
    }
    if (c.node) {
      node_at(c.node->first, c.node->second);
    } else {
      // Both answers are replaced, because those of the previous row would otherwise stay in
      // force. -28 is Bitcoin Core's code for a node still warming up.
      node_.answer("getblockchaininfo", fakes::NodeAnswer::error(-28, "Loading block index..."));
      node_.answer("getconnectioncount", fakes::NodeAnswer::error(-28, "Loading block index..."));
    }
    const nlohmann::json r = report();
    nlohmann::json conf = c.conf_flags;
    conf["path"] = conf_.string();
    // Comparing the whole object also shows that these rows carry no "error" key, not even for the
    // node that errs.
    const nlohmann::json chain = {{"conf", conf},          {"mode", "node"},
                                  {"peers", c.peers},      {"reachable", c.reachable},
                                  {"syncPercent", c.sync}};
    EXPECT_EQ(r["chain"], chain);
    EXPECT_EQ(r["ready"], c.ready);
  }
}

// A node that refuses the credentials in the file answers, but not the daemon: unreachable, and
// the report says why, so that the owner mends the credentials rather than waits for the node.
TEST_F(Readiness, CredentialsTheNodeRefusesAreNamedInTheChainReport) {
  write_conf("server=1\nrpcuser=rpcuser\nrpcpassword=not-the-nodes\n");
  // The node stands ready with full sync and 8 peers, so the wrong password alone accounts for the
  // result.
  node_at(1.0, 8);
  const nlohmann::json r = report();
  EXPECT_EQ(r["chain"]["reachable"], false);
  EXPECT_EQ(r["ready"], false);
  EXPECT_EQ(r["chain"]["error"], "wrong RPC credentials: the node answered HTTP 401 — check rpcuser and rpcpassword "
                                 "in its bitcoin.conf, or its .cookie");
  EXPECT_GE(node_.unauthorised(), 1u);

  write_conf("server=1\nrpcuser=rpcuser\nrpcpassword=rpcpass\n");
  EXPECT_FALSE(report()["chain"].contains("error")) << "only while the node refuses them";
}

// The mode is matched exactly: a capital letter or a trailing blank makes it another mode, which
// gets neither a node nor an Electrum check and is reported as ready.
TEST_F(Readiness, OtherChainModesAreReadyAsTheyAre) {
  for (const char* mode : {"sim", "Node", "electrum "}) {
    ScopedEnv chain("VESKS_CHAIN", mode);
    const nlohmann::json r = report();
    EXPECT_EQ(r["chain"], (nlohmann::json{{"mode", mode}})) << mode;
    EXPECT_EQ(r["ready"], true) << mode;
  }
}

TEST_F(Readiness, ElectrumModeAsksTheConfiguredServer) {
  ScopedEnv chain("VESKS_CHAIN", "electrum");
  {
    const nlohmann::json r = report();
    EXPECT_EQ(r["chain"], (nlohmann::json{{"mode", "electrum"}, {"reachable", false}, {"server", std::string(std::getenv("VESKS_ELECTRUM"))}}));
    EXPECT_EQ(r["ready"], false);
    EXPECT_EQ(r["fulcrum"]["serving"], false);
  }
  fakes::FakeElectrum electrum;
  // A block header is 80 bytes, hence 160 hex digits.
  electrum.answer("blockchain.headers.subscribe", {{"height", 840'000}, {"hex", std::string(160, '0')}});
  ScopedEnv server("VESKS_ELECTRUM", electrum.address());
  const nlohmann::json r = report();
  EXPECT_EQ(r["chain"], (nlohmann::json{{"mode", "electrum"}, {"reachable", true}, {"server", electrum.address()}}));
  EXPECT_EQ(r["ready"], true);
  // The same address is the Fulcrum endpoint, and it accepts.
  EXPECT_EQ(r["fulcrum"], (nlohmann::json{{"endpoint", electrum.address()}, {"installed", false}, {"serving", true}}));
}

// In sim mode the chain section holds nothing but its mode, which leaves the timing below to the
// Fulcrum probe. "installed" takes both the program and its configuration.
TEST_F(Readiness, TheFulcrumReport) {
  ScopedEnv chain("VESKS_CHAIN", "sim");
  write_text(outside_.path() / "Fulcrum", "#!/bin/sh\n");
  EXPECT_EQ(report()["fulcrum"]["installed"], false);  // no configuration
  write_text(outside_.path() / "fulcrum.conf", "admin = 8001\n");
  EXPECT_EQ(report()["fulcrum"]["installed"], true);

  {
    // Nothing configured anywhere: a Fulcrum on this machine.
    ScopedEnv server("VESKS_ELECTRUM", std::nullopt);
    EXPECT_EQ(report()["fulcrum"]["endpoint"], "127.0.0.1:50001");
  }

  // Unlike the refused address of the fixture, this one leaves a connection pending, so the probe
  // has to run into its own limit. The lower bound shows that it did wait, the upper one that it
  // gave up.
  fakes::FullListener late;
  ScopedEnv server("VESKS_ELECTRUM", late.address());
  const auto start = std::chrono::steady_clock::now();
  const nlohmann::json r = report();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r["fulcrum"], (nlohmann::json{{"endpoint", late.address()}, {"installed", true}, {"serving", false}}));
  EXPECT_GE(took, 850ms);
  EXPECT_LT(took, 2s);
}

TEST_F(Readiness, ASilentNodeIsUnreachableWithinTheNodeClientsLimit) {
  write_conf("server=1\nrpcuser=rpcuser\nrpcpassword=rpcpass\n");
  node_.hang_all();
  http_client::ClientOptions quick = dashboard_node_client_options();
  // Just the total is shortened, to keep the test quick. Two calls of 1 s in a row make 2 s, which
  // leaves 1.5 s of slack under the bound below.
  quick.timeouts.total = 1s;
  const auto start = std::chrono::steady_clock::now();
  const nlohmann::json r = fakes::run_for(rt_, readiness(sources(quick)));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r["chain"]["reachable"], false);
  EXPECT_EQ(r["ready"], false);
  EXPECT_LT(took, 3500ms);  // the two node calls, each cut at the limit
  // The daemon's own route builds the request's node client with the dashboard's options.
  EXPECT_EQ(dashboard_node_client_options().timeouts.total, std::chrono::milliseconds(kDashboardNodeCallLimit));
}

TEST_F(Readiness, TheRouteAnswers200WithTheEnginesStatusAndVersionWhateverTheVault) {
  ScopedEnv chain("VESKS_CHAIN", "sim");
  const Reply reply = get("/v1/readiness");
  ASSERT_EQ(reply.status, 200);
  // Parsing sorts the keys, so their order can be checked on the raw body alone, as the last line
  // does.
  const nlohmann::json r = nlohmann::json::parse(reply.body);
  EXPECT_EQ(r["engines"], nlohmann::json::parse(get("/v1/engines").body));
  // Spelled out here, so a change of version has to change this line as well.
  EXPECT_EQ(r["version"], "2.0.0-beta.11");
  EXPECT_EQ(r["ready"], true);
  // Keys in ascending order at every level.
  EXPECT_EQ(reply.body.find("{\"chain\":{\"mode\":\"sim\"},\"engines\":{\"asr\":"), 0u);
}

}  // namespace
}  // namespace dozez::api::test
