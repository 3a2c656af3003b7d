// The token and address tools against the fake node, the two fake indexers and the simulated
// chain.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "chain/backend.hpp"
#include "electrum/queries.hpp"
#include "tool_exec/tool_world.hpp"
#include "world/settings_ops.hpp"

namespace dozez::tool_exec::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kSkills = "3f2a9c01d4e5aaaabbbbccccddddeeeeffff00001111222233334444555566667777";
constexpr const char* kSoul = "5011aaaabbbbccccddddeeeeffff000011112222333344445555666677778888999";
const std::string kAsk = " (Tell your owner in your own words.)";

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

json token_tx(json token_datas) {
  json vout = json::array({{{"value", 0.1}}});  // a plain output first
  for (json& t : token_datas) vout.push_back({{"value", 0.00001}, {"tokenData", std::move(t)}});
  return {{"vout", vout}};
}

json nft(std::string category, std::string capability, std::optional<std::string> commitment = std::nullopt) {
  json n = {{"capability", std::move(capability)}};
  if (commitment) n["commitment"] = *commitment;
  return {{"category", std::move(category)}, {"amount", "0"}, {"nft", n}};
}

json fungible(std::string category, json amount) { return {{"category", std::move(category)}, {"amount", amount}}; }

class TokenInfo : public ToolWorldTest {
 protected:
  void SetUp() override {
    ToolWorldTest::SetUp();
    auto s = world->state().lock();
    s->onchain.skills_category = kSkills;
    s->onchain.covenant = world::CovenantTracker{std::string(64, '9'), kSoul, {}, 1000};
  }
  // The one line of a transaction whose only token output is `token`.
  std::string line_of(json token) {
    answer("getrawtransaction", token_tx(json::array({std::move(token)})));
    const std::string text = call("token_info", {{"txid", "abc"}});
    const std::string head = "CashToken(s) in transaction abc…:\n- ";
    const auto end = text.find('\n', head.size());
    if (!text.starts_with(head) || end == std::string::npos) return "unexpected: " + text;
    return text.substr(head.size(), end - head.size());
  }
};

TEST_F(TokenInfo, TheTransactionAndItsLines) {
  answer("getrawtransaction", token_tx(json::array({nft(kSkills, "none", "6272746800"), fungible("aa11", "+25")})));
  EXPECT_EQ(call("token_info", {{"txid", " " + std::string(64, 'a') + "\n"}}),
            "CashToken(s) in transaction aaaaaaaaaaaa…:\n"
            "- category 3f2a9c01d4e5… — an immutable NFT (commitment: 6272746800) — THIS IS MINE: my own skills "
            "category, and this NFT is my 'First Breath' badge, soulbound to me\n"
            "- category aa11… — 25 fungible units\n"
            "(Explain what this token is to your owner. Total supply + off-chain BCMR metadata would need a token "
            "indexer — I'm reading only what's in this transaction.)");
  EXPECT_EQ(node.calls().back().params, json::array({std::string(64, 'a'), true}));

  answer("getrawtransaction", token_tx(json::array()));
  EXPECT_EQ(call("token_info", {{"txid", "abc"}}), "Transaction abc… carries no CashTokens — it's plain BCH.");
  answer("getrawtransaction", json::object());
  EXPECT_EQ(call("token_info", {{"txid", "abc"}}), "Transaction abc… carries no CashTokens — it's plain BCH.");
  fail("getrawtransaction");
  EXPECT_EQ(call("token_info", {{"txid", "abc"}}), "I can't find transaction abc… to read its tokens.");
  EXPECT_EQ(call("token_info", {{"txid", "  "}}), "Give me the transaction id where the token appears.");
  EXPECT_EQ(call("token_info"), "Give me the transaction id where the token appears.");
}

TEST_F(TokenInfo, EachKindAndNote) {
  const std::string upper_skills = upper(kSkills);
  struct Case {
    json token;
    std::string line;
  };
  const std::vector<Case> cases = {
      {json{{"amount", "5"}}, "category ?… — 5 fungible units"},
      {nft("bb22", "none", ""), "category bb22… — an immutable NFT (commitment: empty)"},
      {nft("bb22", "none"), "category bb22… — an immutable NFT (commitment: empty)"},
      {nft("bb22", "minting", "00"), "category bb22… — an NFT with MINTING authority (it can mint more of this category)"},
      {nft("bb22", "mutable"), "category bb22… — a MUTABLE NFT (its commitment can be rewritten)"},
      {nft("bb22", "odd"), "category bb22… — a token"},
      {fungible("cc", "0"), "category cc… — a token"},
      {fungible("cc", "+25"), "category cc… — 25 fungible units"},
      {fungible("cc", 7), "category cc… — 7 fungible units"},
      {fungible("cc", "12abc"), "category cc… — a token"},
      {fungible("cc", "18446744073709551616"), "category cc… — a token"},
      {fungible("cc", "18446744073709551615"), "category cc… — 18446744073709551615 fungible units"},
      {fungible("cc", -4), "category cc… — a token"},
      // An NFT that also carries fungible units is told by its NFT.
      {json{{"category", "dd"}, {"amount", "900"}, {"nft", {{"capability", "mutable"}}}},
       "category dd… — a MUTABLE NFT (its commitment can be rewritten)"},
      // The own categories, whatever the case of their letters.
      {nft(upper_skills, "none", "6368726eff00"),
       "category 3F2A9C01D4E5… — an immutable NFT (commitment: 6368726eff00) — THIS IS MINE: my own skills "
       "category, and this NFT is my 'Chronicler' badge, soulbound to me"},
      {nft(kSkills, "none", "6173"
                            "6e64"),
       "category 3f2a9c01d4e5… — an immutable NFT (commitment: 6173"
       "6e64) — THIS IS MINE: my own skills category, and this NFT is my 'Ascendant' badge, soulbound to me"},
      {nft(kSkills, "none", "636872"),
       "category 3f2a9c01d4e5… — an immutable NFT (commitment: 636872) — THIS IS MINE: my own skills category (my "
       "badge registry)"},
      {nft(kSkills, "minting"),
       "category 3f2a9c01d4e5… — an NFT with MINTING authority (it can mint more of this category) — THIS IS MINE: "
       "my own skills category (my badge registry)"},
      {nft(kSoul, "mutable"),
       "category 5011aaaabbbb… — a MUTABLE NFT (its commitment can be rewritten) — THIS IS MY SOUL'S category: my "
       "own State NFT / identity"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(line_of(cases[i].token), cases[i].line) << "case " << i;

  // A category that is both its skills and its soul's takes the skills note.
  world->state().lock()->onchain.covenant->category = kSkills;
  EXPECT_THAT(line_of(nft(kSkills, "mutable")), HasSubstr("THIS IS MINE: my own skills category (my badge registry)"));
}

// A World whose chain is an Electrum server: addresses that are not its own go to an indexer.
world::WorldPtr electrum_world(std::string server, std::string address) {
  world::WorldState state(vesk::SecretKey::generate(), vesk::SecretKey::generate());
  state.vesk.id = "v2";
  state.wallet.address = std::move(address);
  return std::make_shared<world::World>("v2", 0, std::filesystem::path(), chain::make_electrum(std::move(server)),
                                        world::WorldContext{world::EventSender(world::kEventCapacity), {}},
                                        std::move(state));
}

class AddressTools : public ToolWorldTest {
 protected:
  void SetUp() override {
    ToolWorldTest::SetUp();
    world = electrum_world(own.address(), own_address);
    for (fakes::FakeElectrum* server : {&own, &fallback}) {
      server->answer("blockchain.scripthash.get_balance", {{"confirmed", 150000}, {"unconfirmed", 2000}});
      server->answer("blockchain.scripthash.listunspent", json::array({json::object(), json::object()}));
    }
  }
  void fallback_on(std::string server) {
    world::set_electrum_fallback(*world, true, "unused");
    world->state().lock()->settings.electrum_fallback_server = std::move(server);
  }
  // The error a server that refuses connections gives.
  std::string refusal(const std::string& server, const std::string& address) {
    auto found = run(electrum::get_balance(server, address, options.electrum));
    return found ? "(connected)" : found.error();
  }
};

TEST_F(AddressTools, CheckAddressOfAnOutsideAddressThroughEachIndexer) {
  const std::string outside = new_address();
  const std::string own_text = outside + ": 0.00150000 BCH (150000 sats) across 2 unspent outputs, via my node's "
                                         "Fulcrum indexer. Plus +0.00002000 BCH unconfirmed (in the mempool)." +
                               kAsk;
  EXPECT_EQ(call("check_address", {{"address", "  " + outside + " "}}), own_text);
  EXPECT_EQ(fallback.connections(), 0u);

  own.answer("blockchain.scripthash.get_balance", {{"confirmed", 100000000}, {"unconfirmed", -1000}});
  own.answer("blockchain.scripthash.listunspent", json::array({json::object()}));
  EXPECT_EQ(call("check_address", {{"address", outside}}),
            outside + ": 1.00000000 BCH (100000000 sats) across 1 unspent output, via my node's Fulcrum indexer. "
                      "Plus -0.00001000 BCH unconfirmed (in the mempool)." + kAsk);

  own.answer("blockchain.scripthash.get_balance", {{"confirmed", 0}, {"unconfirmed", 0}});
  own.answer("blockchain.scripthash.listunspent", json::array());
  EXPECT_EQ(call("check_address", {{"address", outside}}),
            outside + ": 0.00000000 BCH (0 sats) across 0 unspent outputs, via my node's Fulcrum indexer." + kAsk);

  // The own indexer is down: the fallback only when the owner turned it on.
  own_indexer = fakes::refused_address();
  const std::string off =
      "I can't look up an outside address right now — my Fulcrum indexer isn't reachable, and the public-server "
      "fallback is off. (I can always check my own balance; to check other addresses without Fulcrum, turn on the "
      "public fallback in Settings — note that sends the lookup to a third party.)";
  EXPECT_EQ(call("check_address", {{"address", outside}}), off);
  fallback_on("");
  EXPECT_EQ(call("check_address", {{"address", outside}}), off);
  EXPECT_EQ(fallback.connections(), 0u);

  fallback_on(fallback.address());
  EXPECT_EQ(call("check_address", {{"address", outside}}),
            outside + ": 0.00150000 BCH (150000 sats) across 2 unspent outputs, via a public indexer (left my machine "
                      "— you enabled that). Plus +0.00002000 BCH unconfirmed (in the mempool)." + kAsk);

  const std::string gone = fakes::refused_address();
  fallback_on(gone);
  EXPECT_EQ(call("check_address", {{"address", outside}}),
            "I couldn't reach my own Fulcrum or the public fallback — " + refusal(gone, outside));

  // Turned off again, the fallback is not asked even though it is set.
  fallback_on(fallback.address());
  world::set_electrum_fallback(*world, false, fallback.address());
  const std::size_t before = fallback.connections();
  EXPECT_EQ(call("check_address", {{"address", outside}}), off);
  EXPECT_EQ(fallback.connections(), before);
}

TEST_F(AddressTools, CheckAddressRefusalsAndTheOwnAddress) {
  EXPECT_EQ(call("check_address", {{"address", " \n"}}), "I need an address to check.");
  EXPECT_EQ(call("check_address", json::array({"x"})), "I need an address to check.");
  EXPECT_EQ(call("check_address", {{"address", "bitcoincash:qnotanaddress"}}), "That isn't a valid Bitcoin Cash address.");
  EXPECT_EQ(own.connections(), 0u);

  // The own address goes through the back end, here the Electrum server of the World's chain.
  own.answer("blockchain.scripthash.listunspent",
             json::array({{{"tx_hash", std::string(64, '1')}, {"tx_pos", 0}, {"value", 70000}, {"height", 5}}}));
  EXPECT_EQ(call("check_address", {{"address", " " + own_address + "\t"}}),
            own_address + " — that's my own address: 0.00070000 BCH (70000 sats) across 1 unspent output, straight "
                          "from my node." + kAsk);
}

TEST_F(AddressTools, TheOwnAddressWhoseBackEndCannotListSaysSoInsteadOfAnEmptyWallet) {
  const std::string gone = fakes::refused_address();
  world = electrum_world(gone, own_address);
  const std::string said = call("check_address", {{"address", own_address}});
  const auto listed = run(chain::list_coins_checked(*world->chain(), own_address));
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(said, "I couldn't list the coins of " + own_address + " right now — " + listed.error());
}

TEST_F(AddressTools, OnTheSimulatedChainEveryAddressIsReadFromTheSim) {
  world = testing::stand_in_world("v1", world::EventSender(world::kEventCapacity));
  world->state().lock()->wallet.address = own_address;
  chain::fund_if_simulated(*world->chain(), own_address, 150000);
  chain::fund_if_simulated(*world->chain(), "not-an-address", 1);
  chain::fund_if_simulated(*world->chain(), "not-an-address", 2);
  EXPECT_EQ(call("check_address", {{"address", own_address}}),
            own_address + " — that's my own address: 0.00150000 BCH (150000 sats) across 1 unspent output, straight "
                          "from my node." + kAsk);
  EXPECT_EQ(call("check_address", {{"address", "not-an-address"}}),
            "not-an-address: 0.00000003 BCH (3 sats) across 2 unspent outputs, from the sim." + kAsk);
  EXPECT_EQ(call("check_address", {{"address", "other"}}),
            "other: 0.00000000 BCH (0 sats) across 0 unspent outputs, from the sim." + kAsk);
  EXPECT_EQ(own.connections(), 0u);
}

json history(std::size_t n) {
  json rows = json::array();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string digits = std::to_string(i);
    rows.push_back({{"tx_hash", std::string(64 - digits.size(), 'a') + digits},
                    {"height", i % 3 == 0 ? json(0) : json(1000 + i)}});
  }
  return rows;
}

TEST_F(AddressTools, AddressHistoryListsTheEightLastOfAll) {
  const std::string outside = new_address();
  const std::string addr = outside.substr(0, 16) + "…";
  ASSERT_EQ(addr, "bitcoincash:" + outside.substr(12, 4) + "…");
  own.answer("blockchain.scripthash.get_history", history(30));
  // Entries 29 down to 22: heights 0 (unconfirmed) for multiples of 3.
  EXPECT_EQ(call("address_history", {{"address", outside}}),
            "Address " + addr + " has 30 transactions in its history via my node's Fulcrum indexer. Most recent:\n"
            "- aaaaaaaaaaaa… (block 1029)\n- aaaaaaaaaaaa… (block 1028)\n- aaaaaaaaaaaa… (unconfirmed)\n"
            "- aaaaaaaaaaaa… (block 1026)\n- aaaaaaaaaaaa… (block 1025)\n- aaaaaaaaaaaa… (unconfirmed)\n"
            "- aaaaaaaaaaaa… (block 1023)\n- aaaaaaaaaaaa… (block 1022)\n"
            "(Summarize it for your owner; you can run explain_tx on any of these for detail.)");

  own.answer("blockchain.scripthash.get_history", json::array({{{"tx_hash", "1234567890abcdef"}, {"height", -1}}}));
  EXPECT_EQ(call("address_history", {{"address", outside}}),
            "Address " + addr + " has 1 transaction in its history via my node's Fulcrum indexer. Most recent:\n"
            "- 1234567890ab… (unconfirmed)\n"
            "(Summarize it for your owner; you can run explain_tx on any of these for detail.)");

  // The own address is no exception: its history is an indexer's too.
  own.answer("blockchain.scripthash.get_history", json::array());
  EXPECT_EQ(call("address_history", {{"address", own_address}}),
            "Address " + own_address.substr(0, 16) + "… has no transaction history — it's never been used on-chain (via "
            "my node's Fulcrum indexer). (Tell your owner.)");
}

TEST_F(AddressTools, AddressHistoryRefusalsAndTheFallback) {
  const std::string outside = new_address();
  EXPECT_EQ(call("address_history"), "I need an address to look up.");
  EXPECT_EQ(call("address_history", {{"address", "nope"}}), "That isn't a valid Bitcoin Cash address.");

  own_indexer = fakes::refused_address();
  const std::string off =
      "That address isn't my own, so reading its history needs an indexer — and my Fulcrum isn't reachable right "
      "now. Running Fulcrum on your node makes any address's history instant and fully private (highly "
      "recommended); or you can enable the public-indexer fallback in settings.";
  EXPECT_EQ(call("address_history", {{"address", outside}}), off);
  fallback_on("");
  EXPECT_EQ(call("address_history", {{"address", outside}}), off);

  fallback_on(fallback.address());
  fallback.answer("blockchain.scripthash.get_history", json::array());
  EXPECT_EQ(call("address_history", {{"address", outside}}),
            "Address " + outside.substr(0, 16) + "… has no transaction history — it's never been used on-chain (via a "
            "public indexer (it left my machine — you enabled that)). (Tell your owner.)");

  const std::string gone = fakes::refused_address();
  fallback_on(gone);
  EXPECT_EQ(call("address_history", {{"address", outside}}),
            "I couldn't reach my own Fulcrum or the public fallback — " + refusal(gone, outside) + ".");
}

}  // namespace
}  // namespace dozez::tool_exec::test
