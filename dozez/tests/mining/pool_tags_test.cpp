// The pool-tag table and naming a block's miner from its coinbase.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <vesk/hex.hpp>

#include "announcer/pool_tags.hpp"

namespace {

using dozez::announcer::coinbase_text;
using dozez::announcer::identify_miner;
using dozez::announcer::POOL_TAGS;

std::string hex_of(std::string_view text) { return vesk::hex::encode(vesk::as_bytes(text)); }

nlohmann::json block_with_coinbase(const std::string& script_hex) {
  return {{"tx", {{{"vin", {{{"coinbase", script_hex}, {"sequence", 4294967295u}}}}}}}};
}

}  // namespace

TEST(PoolTags, TableShape) {
  ASSERT_EQ(POOL_TAGS.size(), 201u);
  std::set<std::string> names;
  int non_ascii = 0;
  for (const auto& row : POOL_TAGS) {
    EXPECT_FALSE(row.tag.empty());
    EXPECT_FALSE(row.name.empty());
    names.insert(row.name);
    if (std::any_of(row.tag.begin(), row.tag.end(), [](char c) { return static_cast<unsigned char>(c) > 127; })) {
      ++non_ascii;
    }
  }
  EXPECT_EQ(names.size(), 151u);
  EXPECT_EQ(non_ascii, 4);
}

TEST(PoolTags, NamedPoolsAppearInTheirOrder) {
  const std::vector<std::string> listed = {
      "BlockFills", "ULTIMUSPOOL", "Terra Pool", "Luxor", "1THash", "Bitfarms", "CanoePool", "175btc",
      "GBMiners", "A-XBT", "ASICMiner", "BitMinter", "BitcoinRussia", "BTCServ", "BTC Guild", "Eligius",
      "OzCoin", "EclipseMC", "MaxBTC", "TripleMining", "CoinLab", "50BTC", "ST Mining Corp", "Bitparking",
      "mmpool", "Polmine", "KnCMiner", "Bitalo", "F2Pool", "HHTT", "MegaBigPower", "Mt Red", "NMCbit",
      "Give Me Coins", "Braiins Pool", "AntPool", "Cointerra", "KanoPool", "Solo CK", "CKPool", "NiceHash",
      "BitClub", "Bitcoin Affiliate Network", "BTCC", "BWPool", "EXX&BW", "Bitsolo", "BitFury", "21 Inc.",
      "digitalBTC", "8baochi", "myBTCcoin Pool", "TBDice", "HASHPOOL", "Nexious", "Bravo Mining", "HotPool",
      "OKExPool", "BCMonster", "1Hash", "Bixin", "TATMAS Pool", "ViaBTC", "ConnectBTC", "BATPOOL", "Waterhole",
      "DCExploration", "DCEX", "BTPOOL", "58COIN", "Bitcoin India", "RigPool", "HAOZHUZHU", "7pool",
      "MiningKings", "HashBX", "DPOOL", "Rawpool", "haominer", "Helix", "Bitcoin-Ukraine", "Poolin",
      "Hummerpool", "Tangpool", "BytePool", "SpiderPool", "NovaBlock", "MiningCity", "Binance Pool",
      "Minerium", "OKKONG", "AAO Pool", "EMCDPool", "Foundry USA", "SBI Crypto", "ArkPool", "MARA Pool",
      "KuCoinPool", "Entrust Charity Pool", "OKMINER", "Titan", "PEGA Pool", "Zulupool", "SECPOOL", "OCEAN",
      "WhitePool", "FutureBit Apollo Solo", "Phoenix", "Neopool", "MaxiPool", "BitFuFuPool", "GDPool",
      "Mining-Dutch", "Public Pool", "Mining Squared", "Innopolis Tech", "BTCLab", "Parasite", "RedRock Pool",
      "Est3lar", "Braiins Solo", "Noderunners", "DMND"};
  std::vector<std::string> first_seen;
  for (const auto& row : POOL_TAGS) {
    if (std::find(first_seen.begin(), first_seen.end(), row.name) == first_seen.end()) first_seen.push_back(row.name);
  }
  std::vector<std::string> listed_in_table_order;
  for (const auto& name : first_seen) {
    if (std::find(listed.begin(), listed.end(), name) != listed.end()) listed_in_table_order.push_back(name);
  }
  EXPECT_EQ(listed_in_table_order, listed);
}

TEST(PoolTags, NoRowIsHiddenByAnEarlierRowOfAnotherPool) {
  // First match wins, so an earlier tag contained in a later tag of another pool would make the
  // later row unreachable. The longer tag must come first.
  for (std::size_t i = 0; i < POOL_TAGS.size(); ++i) {
    for (std::size_t j = i + 1; j < POOL_TAGS.size(); ++j) {
      if (POOL_TAGS[i].name == POOL_TAGS[j].name) continue;
      EXPECT_EQ(POOL_TAGS[j].tag.find(POOL_TAGS[i].tag), std::string::npos)
          << POOL_TAGS[i].tag << " hides " << POOL_TAGS[j].tag;
    }
  }
}

TEST(PoolTags, BuiltOnceWhenManyThreadsAskTogether) {
  std::vector<const dozez::announcer::Entry*> seen(8);
  std::vector<std::jthread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = dozez::announcer::pool_tags().data(); });
  }
  threads.clear();
  for (const auto* p : seen) EXPECT_EQ(p, seen.front());
}

TEST(PoolTags, ATextThatDoesNotParseGivesAnEmptyTable) {
  EXPECT_TRUE(dozez::announcer::parse_pool_tags("not json").empty());
  EXPECT_TRUE(dozez::announcer::parse_pool_tags(R"({"tag":"a","name":"b"})").empty());
  EXPECT_TRUE(dozez::announcer::parse_pool_tags(R"([{"tag":"a","name":"b"},{"tag":"c"}])").empty());
  EXPECT_TRUE(dozez::announcer::parse_pool_tags(R"([{"tag":"a","name":5}])").empty());
  EXPECT_EQ(dozez::announcer::parse_pool_tags(R"([{"tag":"a","name":"b","link":"x"}])").size(), 1u);
}

TEST(CoinbaseText, PrintableRuns) {
  struct Case {
    std::string hex;
    std::string text;
  };
  const Case cases[] = {
      {"0341424344", "ABCD"},
      {"03414243", ""},                                       // a run of three is dropped
      {"41424344" "00" "45464748", "ABCD EFGH"},              // runs joined with one space
      {"41424344" "0001ff" "454647" "7f" "48494a4b", "ABCD HIJK"},
      {"2020414220", "  AB "},                                // blanks are printable
      {"414243447", "ABCD"},                                  // the last odd digit is ignored
      {"4142zz4344", "ABCD"},                                 // a bad pair gives no byte
      {"6162636465666768", "abcdefgh"},                       // lowercase and uppercase hex
      {"4A4B4C4D", "JKLM"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(coinbase_text(c.hex), c.text) << c.hex;
}

TEST(IdentifyMiner, KnownPools) {
  EXPECT_EQ(identify_miner(block_with_coinbase("03a0bb0d" + hex_of("/ViaBTC/TATMAS Pool/") + "00")), "TATMAS Pool");
  EXPECT_EQ(identify_miner(block_with_coinbase("03a0bb0d" + hex_of("/ViaBTC/Mined by someone/"))), "ViaBTC");
  EXPECT_EQ(identify_miner(block_with_coinbase("03a0bb0d" + hex_of("Mined by AntPool bj") + "ff")), "AntPool");
  EXPECT_EQ(identify_miner(block_with_coinbase(hex_of("xx/Est3lar/xx"))), "Est3lar");
  EXPECT_EQ(identify_miner(block_with_coinbase(hex_of("EST3LAR"))), "Est3lar");
  // A tag that spans two runs matches across the joining space.
  EXPECT_EQ(identify_miner(block_with_coinbase(hex_of("Foundry") + "01" + hex_of("USA Pool"))), "Foundry USA");
  // The older scriptSig form, used only when "coinbase" is absent.
  const nlohmann::json old_form = {{"tx", {{{"vin", {{{"scriptSig", {{"hex", hex_of("/slush/")}}}}}}}}}};
  EXPECT_EQ(identify_miner(old_form), "Braiins Pool");
}

TEST(IdentifyMiner, MatchingIsCaseSensitive) {
  EXPECT_EQ(identify_miner(block_with_coinbase(hex_of("/viabtc/"))), "an unidentified miner tagged \"/viabtc/\"");
}

TEST(IdentifyMiner, Unidentified) {
  EXPECT_EQ(identify_miner(block_with_coinbase(hex_of("  hello world  "))),
            "an unidentified miner tagged \"hello world\"");
  EXPECT_EQ(identify_miner(block_with_coinbase("03a0bb0d")), "an unidentified miner (no coinbase tag)");
  EXPECT_EQ(identify_miner(block_with_coinbase(hex_of("    "))), "an unidentified miner (no coinbase tag)");
  EXPECT_EQ(identify_miner(nlohmann::json::object()), "an unidentified miner (no coinbase tag)");
  EXPECT_EQ(identify_miner({{"tx", nlohmann::json::array()}}), "an unidentified miner (no coinbase tag)");
  EXPECT_EQ(identify_miner({{"tx", "nope"}}), "an unidentified miner (no coinbase tag)");
  EXPECT_EQ(identify_miner({{"tx", {"txid-only"}}}), "an unidentified miner (no coinbase tag)");
  EXPECT_EQ(identify_miner(nlohmann::json::array()), "an unidentified miner (no coinbase tag)");
  // "coinbase" present but not a string: the scriptSig form is not consulted.
  const nlohmann::json odd = {{"tx", {{{"vin", {{{"coinbase", 5}, {"scriptSig", {{"hex", hex_of("/slush/")}}}}}}}}}};
  EXPECT_EQ(identify_miner(odd), "an unidentified miner (no coinbase tag)");
}
