/*
 * Checks the steps that turn a node's listing of coins into values a transaction can use. JSON
 * rows become coins with amounts in satoshis, coins become binary outpoints, and values are added
 * up. The tests call the functions directly on literal data, with no back end and no order between
 * them.
 */
#include "chain/coins.hpp"

#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace dozez::chain {
namespace {

using Json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The two ends differ, 00 and ff, so a reversed byte order shows in a single byte.
const std::string kTxid = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(ListunspentRowsTest, AmountsBecomeSatoshis) {
  struct Case {
    Json amount;
    std::uint64_t sats;
  };
  // 0.000000005 coins are half a satoshi and round up to 1. 1e12 coins would be 1e20 satoshis,
  // more than 64 bits hold, and stop at the maximum.
  for (const Case& c : {Case{1.23456789, 123456789}, Case{0.000000005, 1}, Case{0.000000004, 0}, Case{-0.5, 0},
                        Case{2, 200000000}, Case{21000000, 2100000000000000}, Case{1e12, std::numeric_limits<std::uint64_t>::max()}}) {
    const Json rows = Json::array({{{"txid", kTxid}, {"vout", 0}, {"amount", c.amount}}});
    const auto coins = listunspent_rows(rows);
    ASSERT_EQ(coins.size(), 1u) << c.amount;
    EXPECT_EQ(coins[0].value, c.sats) << c.amount;
  }
}

TEST(ListunspentRowsTest, RowsThatAreNotPlainCoinsAreLeftOut) {
  const Json rows = Json::parse(R"([
    {"txid": "aa", "vout": 0, "amount": 0.1},
    {"txid": "bb", "vout": 1, "amount": 0.2, "tokenData": null},
    {"txid": "cc", "vout": 2, "amount": 0.3, "tokenData": {"category": "00"}},
    {"txid": 5, "vout": 3, "amount": 0.4},
    {"txid": "dd", "vout": -1, "amount": 0.5},
    {"txid": "ee", "vout": 1.5, "amount": 0.6},
    {"txid": "ff", "vout": 4, "amount": "0.7"},
    {"txid": "gg", "vout": 5},
    "not a row",
    {"txid": "hh", "vout": 4294967302, "amount": 1}
  ])");
  EXPECT_THAT(listunspent_rows(rows),
              ElementsAre(Utxo{"aa", 0, 10000000}, Utxo{"hh", 6, 100000000}));  // vout keeps its low 32 bits
  EXPECT_THAT(listunspent_rows(Json::object()), IsEmpty());
}

TEST(OutpointListTest, CoinsBecomeOutpointsInOrder) {
  // The shortened id is valid hex but has only 62 digits, 31 bytes, so it is dropped like the text
  // that is not hex.
  const std::vector<Utxo> coins{{kTxid, 3, 1000}, {"not hex", 0, 5}, {kTxid.substr(2), 0, 6}, {kTxid, 0, 2000}};
  const auto out = outpoint_list(coins);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].value, 1000u);
  EXPECT_EQ(out[0].outpoint.vout, 3u);
  // The displayed id is the reverse of the internal order.
  EXPECT_EQ(out[0].outpoint.txid[0], 0xff);
  EXPECT_EQ(out[0].outpoint.txid[31], 0x00);
  EXPECT_EQ(out[1].value, 2000u);
  EXPECT_EQ(out[1].outpoint.vout, 0u);
}

TEST(TotalValueTest, SumsAndSaturates) {
  EXPECT_EQ(total_value({}), 0u);
  EXPECT_EQ(total_value({{kTxid, 0, 1}, {kTxid, 1, 2}}), 3u);
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // max - 1 + 2 would wrap to 0; the sum must stay at the maximum, also when the third coin
  // follows.
  EXPECT_EQ(total_value({{kTxid, 0, max - 1}, {kTxid, 1, 2}, {kTxid, 2, 5}}), max);
}

}  // namespace
}  // namespace dozez::chain
