// GET and PUT /v1/chain-window and GET /v1/blockclock over a real connection.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/vesk_api.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "world/memory_log.hpp"

namespace dozez::api::test {
namespace {

using Json = nlohmann::json;
using testing::ScopedEnv;

// Pairs each HTTP answer with the daemon.json left in the data directory, so a test can tell what
// the route reports from what it keeps. The two differ when a default or an environment override
// is shown.
class ChainWindowRoutes : public ApiTest {
 protected:
  Reply put(const std::string& body) {
    return connect().request("PUT", "/v1/chain-window", {{"Content-Type", "application/json"}}, body);
  }
  // Returns nullopt for a missing file, which keeps "nothing was written" distinct from a file
  // that is there but empty.
  std::optional<std::string> stored() {
    const auto file = data() / "daemon.json";
    if (!std::filesystem::exists(file)) return std::nullopt;
    return testing::read_text(file);
  }
  // No environment override unless a test sets one.
  ScopedEnv chain_env_{"VESKS_CHAIN", std::nullopt};
  // Built before a test's body and destroyed after it, so an override set inside a test nests
  // within these two.
  ScopedEnv electrum_env_{"VESKS_ELECTRUM", std::nullopt};
};

TEST_F(ChainWindowRoutes, PutTable) {
  struct Case {
    const char* before;  // daemon.json before, nullptr: none
    const char* body;
    const char* answer;  // the compact answer
    const char* after;   // daemon.json after, pretty
  };
  // Answers and files are compared byte for byte, so key order and indentation count: the answer
  // puts mode first, the file sorts electrumServer before it. The default address appears only in
  // answers; in the second and last rows the file ends up with the mode alone.
  const Case cases[] = {
      // "node" without a server keeps the stored one; nothing stored shows the default.
      {R"({"chainWindow":{"mode":"electrum","electrumServer":"e.example:50001"}})", R"({"mode":"node"})",
       R"({"mode":"node","electrumServer":"e.example:50001","envLocked":false})",
       "{\n  \"chainWindow\": {\n    \"electrumServer\": \"e.example:50001\",\n    \"mode\": \"node\"\n  }\n}"},
      {nullptr, R"({"mode":"node","electrumServer":null})",
       R"({"mode":"node","electrumServer":"127.0.0.1:50001","envLocked":false})",
       "{\n  \"chainWindow\": {\n    \"mode\": \"node\"\n  }\n}"},
      // The server is trimmed; blanks remove it; other sections stay.
      {R"({"owner":{"username":"o"}})", R"({"mode":"electrum","electrumServer":"  h.example:1 \t"})",
       R"({"mode":"electrum","electrumServer":"h.example:1","envLocked":false})",
       "{\n  \"chainWindow\": {\n    \"electrumServer\": \"h.example:1\",\n    \"mode\": \"electrum\"\n  },\n"
       "  \"owner\": {\n    \"username\": \"o\"\n  }\n}"},
      {R"({"chainWindow":{"mode":"electrum","electrumServer":"h.example:1"}})",
       R"({"mode":"electrum","electrumServer":"   "})",
       R"({"mode":"electrum","electrumServer":"127.0.0.1:50001","envLocked":false})",
       "{\n  \"chainWindow\": {\n    \"mode\": \"electrum\"\n  }\n}"},
  };
  for (const Case& c : cases) {
    // Without this the second row, which has no file of its own, would inherit e.example:50001
    // from the first and not show the default.
    std::filesystem::remove(data() / "daemon.json");
    if (c.before) testing::write_text(data() / "daemon.json", c.before);
    const Reply r = put(c.body);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, c.answer) << c.body;
    EXPECT_EQ(stored(), c.after) << c.body;
    // A later GET must repeat the PUT's answer exactly.
    EXPECT_EQ(get("/v1/chain-window").body, c.answer) << c.body;
  }
}

TEST_F(ChainWindowRoutes, UnknownModesAreRefusedAndNothingIsWritten) {
  // Modes match exactly: unlike the server address, case counts and a leading blank is not
  // trimmed.
  for (const char* mode : {"Node", " node", "sim"}) {
    const Reply r = put(Json{{"mode", mode}}.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, std::string("unknown chain mode ") + mode + " — node or electrum");
    EXPECT_FALSE(stored()) << mode;
  }
  // A section of the wrong type refuses even a valid mode.
  testing::write_text(data() / "daemon.json", R"({"chainWindow":"x"})");
  const Reply r = put(R"({"mode":"node"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "daemon.json chainWindow is not an object");
  // daemon.json still holds the bad section here, so 422 instead of 400 shows that the body is
  // refused first.
  EXPECT_EQ(put(R"({"electrumServer":"x"})").status, 422);  // no mode: refused by the body reader
}

TEST_F(ChainWindowRoutes, TheEnvironmentLocksTheAnswerButTheFileStillChanges) {
  ScopedEnv chain("VESKS_CHAIN", "electrum");
  ScopedEnv electrum("VESKS_ELECTRUM", "env.example:50002");
  const Reply r = put(R"({"mode":"node","electrumServer":"stored.example:1"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"mode":"electrum","electrumServer":"env.example:50002","envLocked":true})");
  // The file takes the request's values although the answer above showed the environment's.
  EXPECT_NE(stored()->find("\"mode\": \"node\""), std::string::npos);
  EXPECT_NE(stored()->find("stored.example:1"), std::string::npos);

  // A blank value counts as unset, and the change takes effect on the next request. VESKS_ELECTRUM
  // is still set, so it does not lock the answer by itself; the mode falls back to the stored
  // node.
  ScopedEnv blank("VESKS_CHAIN", "  ");
  EXPECT_EQ(Json::parse(get("/v1/chain-window").body)["envLocked"], false);
  EXPECT_EQ(Json::parse(get("/v1/chain-window").body)["mode"], "node");
}

class BlockclockRoute : public VeskApiTest {};

TEST_F(BlockclockRoute, LockedWithoutAVeskThenAliveWithSortedKeys) {
  Reply r = get("/v1/blockclock");
  EXPECT_EQ(r.status, 200);
  // Having no Vesk is a state to report, not an error, and the other keys are left out.
  EXPECT_EQ(r.body, R"({"state":"locked"})");

  auto unnamed = open_vesk(0, kUnnamedState);
  r = get("/v1/blockclock");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"height":0,"name":null,"operatingSats":0,"reserveSats":0,"state":"alive"})");

  auto named = open_vesk(1);
  {
    // The block releases the state lock before the appends and the request below use the same
    // World.
    auto s = named->state().lock();
    s->wallet.operating_sats = 1234;
    s->wallet.reserve_sats = 5000;
  }
  // Two appended entries give the height of 2 expected below.
  world::memory_append(*named, vesk::memory::MemoryKind::System, "one");
  world::memory_append(*named, vesk::memory::MemoryKind::System, "two");
  // With two Vesks open, the answer carries the selected one's name and sums, not the unnamed
  // one's null and zeros.
  state_->set_active(named->vesk_id());
  EXPECT_EQ(get("/v1/blockclock").body,
            R"({"height":2,"name":"Pip","operatingSats":1234,"reserveSats":5000,"state":"alive"})");
}

}  // namespace
}  // namespace dozez::api::test
