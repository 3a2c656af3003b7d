// The executor's dispatch and argument reading, and the tools whose answers are the World's own:
// sign, verify and recall.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "fakes/fake_web.hpp"
#include "support/scoped_env.hpp"
#include "tool_exec/tool_world.hpp"
#include "tools/registry.hpp"
#include "world/conversation.hpp"
#include "world/memory_log.hpp"
#include "world/tool_ops.hpp"

namespace dozez::tool_exec::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class Dispatch : public ToolWorldTest {
 protected:
  void SetUp() override {
    ToolWorldTest::SetUp();
    answer("getbestblockhash", "tip-hash");
    answer("getblockhash", "hash-at-height");
    answer("getblock", {{"height", 7}});
  }
  // The parameters of the last call of `method`.
  json last_params(const std::string& method) {
    json params;
    for (const auto& c : node.calls())
      if (c.method == method) params = c.params;
    return params;
  }
};

TEST_F(Dispatch, NamesAreExactAndEveryRegistryNameRuns) {
  for (const tools::ToolSpec& spec : tools::REGISTRY) {
    const std::string name(spec.name);
    EXPECT_NE(call(name), world::unknown_tool_text(name)) << name;
  }
  const std::vector<std::string> unknown = {"Recall", "recall ", " recall", "RECALL", "node-status", "", "sign\n",
                                            "web_search2", "tools.recall"};
  for (const std::string& name : unknown) {
    EXPECT_EQ(call(name, {{"query", "x"}}), "I don't have a tool called '" + name + "'.") << name;
  }
}

TEST_F(Dispatch, AnInputThatIsNoObjectLeavesEveryStringArgumentEmpty) {
  struct Case {
    const char* name;
    const char* asks;
  };
  const std::vector<Case> cases = {
      {"recall", "I need something to search my memory for."},
      {"sign", "There's nothing to sign."},
      {"check_address", "I need an address to check."},
      {"address_history", "I need an address to look up."},
      {"tx_status", "Give me a transaction id to check."},
      {"token_info", "Give me the transaction id where the token appears."},
      {"explain_tx", "Give me a transaction id to decode."},
      {"verify", "That public key is malformed."},  // two empty hex texts decode to nothing
  };
  for (const json& input : {json::array({"abc"}), json("abc"), json(nullptr), json(5)}) {
    for (const Case& c : cases) EXPECT_EQ(call(c.name, input), c.asks) << c.name << " " << input.dump();
    // who_mined without a height reads the tip.
    call("who_mined", input);
    EXPECT_EQ(node.calls().back().method, "getblock");
    EXPECT_EQ(node.calls().back().params, json::array({"tip-hash", 2}));
  }
}

TEST_F(Dispatch, HeightIsANonNegativeJsonIntegerOrTheTip) {
  struct Case {
    json input;
    std::optional<json> height;  // none: the tip
  };
  const std::vector<Case> cases = {
      {json{{"height", "840000"}}, std::nullopt},
      {json{{"height", -1}}, std::nullopt},
      {json{{"height", 1.5}}, std::nullopt},
      {json::parse(R"({"height":18446744073709551616})"), std::nullopt},
      {json{{"height", nullptr}}, std::nullopt},
      {json{{"height", 0}}, json(0)},
      {json{{"height", 840000}, {"ignored", "x"}}, json(840000)},
      {json{{"height", 18446744073709551615ull}}, json(18446744073709551615ull)},
  };
  for (const Case& c : cases) {
    const std::size_t before = node.calls().size();
    call("who_mined", c.input);
    const auto calls = node.calls();
    ASSERT_EQ(calls.size(), before + 2) << c.input.dump();
    if (c.height) {
      EXPECT_EQ(calls[before].method, "getblockhash") << c.input.dump();
      EXPECT_EQ(calls[before].params, json::array({*c.height})) << c.input.dump();
      EXPECT_EQ(calls[before + 1].params, json::array({"hash-at-height", 2}));
    } else {
      EXPECT_EQ(calls[before].method, "getbestblockhash") << c.input.dump();
      EXPECT_EQ(calls[before].params, json::array());
    }
  }
}

TEST_F(Dispatch, NoLevelIsTestedHere) {
  // A Vesk at level 1 is not offered `sign` (level 2), yet a call of it runs.
  ASSERT_EQ(world->state().lock()->vesk.level, 1);
  const std::string said = call("sign", {{"statement", "hello"}});
  EXPECT_THAT(said, StartsWith("Signed — "));
}

// The statement, signature and key of a `sign` answer.
struct Signed {
  std::string statement, signature, pubkey;
};
Signed parse_signed(const std::string& said) {
  const auto field = [&](const std::string& key) {
    const auto at = said.find("\n" + key + ": ");
    if (at == std::string::npos) return std::string();
    const auto start = at + key.size() + 3;
    const auto end = said.find('\n', start);
    return said.substr(start, end == std::string::npos ? std::string::npos : end - start);
  };
  return {field("statement"), field("signature"), field("pubkey")};
}

TEST_F(Dispatch, SignThenVerifyThroughTheExecutor) {
  const std::string statement = "I, Pip, was here at block 912345.";
  const std::string said = call("sign", {{"statement", statement}});
  const Signed s = parse_signed(said);
  EXPECT_EQ(said, "Signed — this statement is now cryptographically bound to my identity. Anyone can verify it came "
                  "from me:\n\nstatement: \"" + statement + "\"\nsignature: " + s.signature +
                      "\npubkey: " + s.pubkey);
  ASSERT_EQ(s.pubkey.size(), 66u);
  EXPECT_EQ(said, world::sign_statement(*world, statement));  // deterministic: the World's own answer

  const json good = {{"statement", statement}, {"signature", s.signature}, {"pubkey", s.pubkey}};
  EXPECT_EQ(call("verify", good), "✓ Verified. \"" + statement + "\" was genuinely signed by the key " +
                                      s.pubkey.substr(0, 16) + "… — you can trust it.");

  json changed = good;
  changed["statement"] = "I, Pip, was here at block 912346.";
  EXPECT_EQ(call("verify", changed),
            "✗ Not verified — that signature does not match the statement and key. Do not trust the claim.");

  json upper = good;
  std::string sig = s.signature;
  for (char& c : sig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper["signature"] = sig;
  EXPECT_THAT(call("verify", upper), StartsWith("✓ Verified."));

  json prefixed = good;
  prefixed["signature"] = "0x" + s.signature;
  EXPECT_EQ(call("verify", prefixed), "The signature or public key isn't valid hex.");
  EXPECT_EQ(call("sign", {{"statement", " \u3000 "}}), "There's nothing to sign.");
}

TEST_F(Dispatch, RecallFindsTheOwnersLine) {
  using Kind = vesk::memory::MemoryKind;
  world::memory_append(*world, Kind::Conversation, "owner: bch is up today");
  world::memory_append(*world, Kind::Conversation, "self: Good to hear.");
  world::memory_append(*world, Kind::Knowledge, "owner: bch in knowledge is not a turn");
  EXPECT_EQ(call("recall", {{"query", "BCH"}}), "From my memory, on \"BCH\":\n\n[my owner] bch is up today");
  EXPECT_EQ(call("recall", {{"query", " BCH "}}), "I searched my memory and found nothing about \" BCH \".");
  EXPECT_EQ(call("recall", {{"query", "good"}}), "From my memory, on \"good\":\n\n[me] Good to hear.");
  EXPECT_EQ(call("recall", {{"query", 5}}), "I need something to search my memory for.");
}

// The web tools are the web module's answers, run off the I/O threads against the fake web.
class WebTools : public ToolWorldTest {
 protected:
  void SetUp() override {
    ToolWorldTest::SetUp();
    options.web = web.services();
    executor = make_executor(options);
  }
  fakes::FakeWeb web;
  testing::ScopedEnv no_key{"VESKS_SEARCH_KEY", std::nullopt};
};

TEST_F(WebTools, SearchReadAndPriceAreTheWebModulesAnswers) {
  web.ddg(fakes::Reply::text(200, fakes::FakeWeb::ddg_page({{fakes::FakeWeb::ddg_link("https://bitcoincash.org/"),
                                                              "Bitcoin <b>Cash</b>", "Peer-to-peer cash."}}),
                             "text/html"));
  EXPECT_EQ(call("web_search", {{"query", " bitcoin cash\n"}}), web::search("bitcoin cash", options.web));
  EXPECT_THAT(call("web_search", {{"query", "bitcoin cash"}}), StartsWith("Web results for \"bitcoin cash\":"));
  EXPECT_EQ(call("web_search", json::array()), "I need something to search for.");

  web.page("/p", fakes::Reply::text(200, "<h1>Hello</h1><p>there</p>", "text/html"));
  EXPECT_EQ(call("read_url", {{"url", "  " + web.url("/p") + " "}}), web::read_url(web.url("/p"), options.web));
  EXPECT_THAT(call("read_url", {{"url", web.url("/p")}}), HasSubstr("Hello"));

  web.price(fakes::Reply::json(200, R"({"bitcoin-cash":{"usd":456.78,"usd_24h_change":-1.5}})"));
  EXPECT_EQ(call("bch_price", {{"ignored", true}}), web::bch_price(options.web));
  EXPECT_THAT(call("bch_price"), HasSubstr("456.78"));
}

}  // namespace
}  // namespace dozez::tool_exec::test
