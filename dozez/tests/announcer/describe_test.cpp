// The block description as text: golden lines for the figures, the subsidy of each era, the
// mined-here banner and the own-transaction lines.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "announcer/announcer.hpp"

namespace dozez::announcer {
namespace {

using Json = nlohmann::json;

// Every coinbase that block() builds carries this script, so the golden texts can expect "mined by
// NiceHash" without naming a miner in each case.
constexpr const char* kNiceHashScript = "03a0bb0d2f4e696365486173684d696e696e672f";  // "/NiceHashMining/"
const std::string kVeskAddress = "bitcoincash:qpm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a";

// With no addresses given, the "addresses" key is left out altogether. A list holding one empty
// string still creates the key, which is how the banner test gets a coinbase with an empty
// address.
Json output(Json value, std::vector<std::string> addresses = {}) {
  Json out{{"value", std::move(value)}, {"scriptPubKey", {{"type", "pubkeyhash"}}}};
  if (!addresses.empty()) out["scriptPubKey"]["addresses"] = addresses;
  return out;
}

// The coinbase always comes first and more_txs follow in the order given. Those may be objects or
// bare id strings, since they are copied in unchanged.
Json block(std::uint64_t height, std::uint64_t size, Json outputs, Json more_txs = Json::array()) {
  Json coinbase{{"txid", "cb"}, {"vin", {{{"coinbase", kNiceHashScript}}}}, {"vout", std::move(outputs)}};
  Json txs = Json::array({coinbase});
  for (auto& tx : more_txs) txs.push_back(tx);
  return Json{{"height", height}, {"size", size}, {"time", 1700000000}, {"tx", std::move(txs)}};
}

// Each line ends in a newline, the last included, so a description without its final newline fails
// the comparison.
std::string lines(const std::vector<std::string>& each) {
  std::string out;
  for (const auto& line : each) out += line + "\n";
  return out;
}

// The fee figure is the sum of the coinbase outputs less the subsidy of the block's height, and
// never below zero. For block 850001 that is 3 + 0.12512345 - 3.125 = 0.00012345; for block 850000
// the outputs reach only 3.0, so the text shows zero.
TEST(DescribeBlock, GoldenTexts) {
  struct Case {
    const char* what;
    Json block;
    // No value leaves the minutes line out, while 0 still prints it.
    std::optional<std::uint64_t> minutes;
    std::string text;
  };
  // The sizes include exact ties at one decimal, which go to the even digit: 256 bytes are 0.25 KB
  // and print as 0.2, 768 bytes are 0.75 KB and print as 0.8. A missing height counts as 0 and so
  // gets the 50 BCH subsidy, and a size that is text counts as 0.
  const Case cases[] = {
      {"outputs below the subsidy: no fees", block(850000, 256, {output(2.5), output(0.5)}), std::nullopt,
       lines({"block 850000, mined by NiceHash", "transactions: 1", "size: 0.2 KB",
              "fees: 0.00000000 BCH (miner reward 3.125 BCH + fees)"})},
      {"a whole-number value and minutes", block(850001, 1048576, {output(3), output(0.12512345)}), 7,
       lines({"block 850001, mined by NiceHash", "transactions: 1", "size: 1024.0 KB",
              "fees: 0.00012345 BCH (miner reward 3.125 BCH + fees)", "minutes since previous block: 7"})},
      {"the era of 6.25", block(700000, 1536, {output(6.25), output(0.01)}), 0,
       lines({"block 700000, mined by NiceHash", "transactions: 1", "size: 1.5 KB",
              "fees: 0.01000000 BCH (miner reward 6.25 BCH + fees)", "minutes since previous block: 0"})},
      {"the first era", block(1, 285, {output(50)}), std::nullopt,
       lines({"block 1, mined by NiceHash", "transactions: 1", "size: 0.3 KB",
              "fees: 0.00000000 BCH (miner reward 50 BCH + fees)"})},
      // Summed as floats these give ...356; each in satoshis first, ...357.
      {"satoshis added, not floats", block(840000, 0, {output(3.125), output(14022695.84227632), output(19648159.07940725)}),
       std::nullopt,
       lines({"block 840000, mined by NiceHash", "transactions: 1", "size: 0.0 KB",
              "fees: 33670854.92168357 BCH (miner reward 3.125 BCH + fees)"})},
      {"no transactions, no height, values that are no numbers",
       Json{{"size", "big"}, {"tx", Json::array()}}, std::nullopt,
       lines({"block 0, mined by an unidentified miner (no coinbase tag)", "transactions: 0", "size: 0.0 KB",
              "fees: 0.00000000 BCH (miner reward 50 BCH + fees)"})},
      {"odd values add nothing", block(850002, 768, {output("3.2"), output(nullptr), output(3.125), output(0.5)}),
       std::nullopt,
       lines({"block 850002, mined by NiceHash", "transactions: 1", "size: 0.8 KB",
              "fees: 0.50000000 BCH (miner reward 3.125 BCH + fees)"})},
  };
  // No own addresses and no own transactions are passed, so neither the banner nor a confirmation
  // line can appear in these texts.
  for (const Case& c : cases) {
    EXPECT_EQ(describe_block(c.block, c.minutes, {}, {}), c.text) << c.what;
  }
}

// Prefix and letter case are ignored on both sides, after which the whole address must be equal.
// The two tail cases would pass a suffix match in one direction or the other, and the prefix-only
// case would make two empty strings equal; none of them may count as mined here.
TEST(DescribeBlock, TheBannerOnlyForAnAddressEqualToAVesksOnceNormalised) {
  const std::string bare = kVeskAddress.substr(kVeskAddress.find(':') + 1);
  std::string upper = bare;
  // std::toupper is undefined for negative values other than EOF, and char may be signed, hence
  // the cast to unsigned char first.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* what;
    std::string coinbase_address;
    std::vector<std::string> own;
    bool mined;
  };
  const Case cases[] = {
      {"the same text", kVeskAddress, {kVeskAddress}, true},
      {"without its prefix, in upper case", upper, {kVeskAddress}, true},
      {"stored without its prefix", kVeskAddress, {bare}, true},
      {"a stranger's", "bitcoincash:qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq", {kVeskAddress}, false},
      {"an empty coinbase address", "", {kVeskAddress}, false},
      {"a Vesk without an address yet", kVeskAddress, {""}, false},
      {"only the prefix", "bitcoincash:", {"bitcoincash:"}, false},
      {"the tail of a Vesk's", bare.substr(10), {kVeskAddress}, false},
      {"a Vesk's the tail of it", "xx" + bare, {kVeskAddress}, false},
  };
  for (const Case& c : cases) {
    // The output pays exactly the subsidy of this height, so only the address differs between
    // cases.
    const Json b = block(850000, 256, {output(3.125, {c.coinbase_address})});
    const std::string text = describe_block(b, std::nullopt, c.own, {});
    EXPECT_EQ(mined_here(b, c.own), c.mined) << c.what;
    EXPECT_EQ(text.find(kMinedHereLine) != std::string::npos, c.mined) << c.what;
  }
}

// The own rows are listed t1, t2, t3 but the block holds t2 before t1, and the expected lines
// follow the block. t2 is matched through its "txid" and t1 as a bare string; t9 has no own row
// and the t3 entry has only a "hash", so neither yields a line. The count of 5 is the coinbase
// plus these four.
TEST(DescribeBlock, BannerAndOwnTransactionsFollowInBlockOrder) {
  const Json b = block(850000, 256, {output(3.2, {kVeskAddress})},
                       Json::array({Json{{"txid", "t2"}}, "t9", "t1", Json{{"hash", "t3"}}}));
  const std::vector<node::OwnTxRow> own{{"t1", "checkpoint", 5}, {"t2", "Pip · send · 500 sats", 9},
                                        {"t3", "never seen by id", 1}};
  const std::string text = describe_block(b, 12, std::vector<std::string>{kVeskAddress}, own);
  EXPECT_EQ(text, lines({"block 850000, mined by NiceHash", "transactions: 5", "size: 0.2 KB",
                         "fees: 0.07500000 BCH (miner reward 3.125 BCH + fees)", "minutes since previous block: 12",
                         std::string(kMinedHereLine),
                         "THIS BLOCK CONFIRMED ONE OF YOUR OWN TRANSACTIONS: Pip · send · 500 sats — sealed into "
                         "the chain now, no longer just a mempool promise",
                         "THIS BLOCK CONFIRMED ONE OF YOUR OWN TRANSACTIONS: checkpoint — sealed into the chain "
                         "now, no longer just a mempool promise"}));
}

// The subsidy halves every 210,000 blocks: 1,049,999 is still in the fifth era (four halvings,
// 312,500,000) and 1,050,000 starts the sixth.
TEST(DescribeBlock, SubsidyAndPause) {
  EXPECT_EQ(subsidy_sats(0), 5'000'000'000u);
  EXPECT_EQ(subsidy_sats(209'999), 5'000'000'000u);
  EXPECT_EQ(subsidy_sats(210'000), 2'500'000'000u);
  EXPECT_EQ(subsidy_sats(1'049'999), 312'500'000u);
  EXPECT_EQ(subsidy_sats(1'050'000), 156'250'000u);
  // After 33 halvings 5,000,000,000 is smaller than 2^33, so nothing is left.
  EXPECT_EQ(subsidy_sats(210'000ull * 33), 0u);
  // This height means far more than 64 halvings. Shifting a 64-bit value that far is undefined in
  // C++, so zero has to come from a bound on the shift.
  EXPECT_EQ(subsidy_sats(~0ull), 0u);
  // The pause grows with the reply's length from 3 seconds for an empty one and stops at 45, so
  // 600 and 100,000 characters wait equally long.
  EXPECT_EQ(pause_after(0), std::chrono::seconds(3));
  EXPECT_EQ(pause_after(120), std::chrono::seconds(13));
  EXPECT_EQ(pause_after(600), std::chrono::seconds(45));
  EXPECT_EQ(pause_after(100000), std::chrono::seconds(45));
}

}  // namespace
}  // namespace dozez::announcer
