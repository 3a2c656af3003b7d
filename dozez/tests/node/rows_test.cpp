#include "node/rows.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "chain/amount.hpp"

namespace dozez::node {
namespace {

TEST(HexBytesTest, BadPairsAreSkipped) {
  struct Case {
    std::string hex;
    std::size_t first;
    std::size_t end;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"00ff10", 0, 3, {0x00, 0xff, 0x10}},
      {"00zz10", 0, 3, {0x00, 0x10}},  // the second pair does not read: one byte fewer, order kept
      {"AbCd", 0, 2, {0xab, 0xcd}},
      {"0011223344", 1, 4, {0x11, 0x22, 0x33}},
      {"abc", 0, 5, {0xab}},  // pairs past the text do not read
      {"+a-1 f", 0, 3, {}},   // signs and spaces are no hex digits
      {"abcd", 2, 1, {}},
      {"\xC3\xA9" "ab", 0, 2, {0xab}},
      {"", 0, std::numeric_limits<std::size_t>::max(), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_bytes(c.hex, c.first, c.end), c.bytes) << c.hex;
}

TEST(OwnTxRowValuesTest, SortedMembersInOrder) {
  const std::vector<OwnTxRow> rows = {{"aa", "Mira \xC2\xB7 genesis", 0}, {"bb", "x", 7200}};
  const auto values = own_tx_row_values(rows);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].dump(), "{\"ageSecs\":0,\"label\":\"Mira \xC2\xB7 genesis\",\"txid\":\"aa\"}");
  EXPECT_EQ(values[1].dump(), R"({"ageSecs":7200,"label":"x","txid":"bb"})");
}

TEST(MempoolRowsTest, NamelessWorldsAreLeftOut) {
  struct FakeWorld {
    std::optional<std::string> name;
  };
  const std::vector<FakeWorld> worlds = {{"Mira"}, {std::nullopt}, {""}, {"Oskar"}};
  const auto rows = mempool_rows(
      worlds, [](const FakeWorld& w) { return w.name; },
      [](const FakeWorld& w) { return w.name && !w.name->empty() ? "the " + *w.name : std::string("Vesk"); });
  const std::vector<std::pair<std::string, std::string>> expected = {{"Mira", "the Mira"}, {"Oskar", "the Oskar"}};
  EXPECT_EQ(rows, expected);
}

TEST(BchToSatsTest, RoundsHalvesAwayAndSaturates) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    double bch;
    std::uint64_t sats;
  };
  const std::vector<Case> cases = {
      {1.23456789, 123456789},   // the product falls a hair below and is rounded, not cut
      {0.000000005, 1},          // a half rounds away from zero
      {0.000000004, 0},
      {0.000015, 1500},
      {0.00001, 1000},
      {21000000.0, 2100000000000000},
      {0.0, 0},
      {-1.0, 0},
      {-0.000000005, 0},
      {184467440737.09551615, max},  // 2^64 satoshis: one past the range
      {92233720368.54775807, 9223372036854775808u},  // 2^63 satoshis, exact in a double
      {1e300, max},
      {std::numeric_limits<double>::infinity(), max},
      {-std::numeric_limits<double>::infinity(), 0},
      {std::nan(""), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(chain::bch_to_sats(c.bch), c.sats) << c.bch;

  EXPECT_EQ(chain::bch_to_sats(nlohmann::json(0.5)), 50000000u);
  EXPECT_EQ(chain::bch_to_sats(nlohmann::json(2)), 200000000u);
  EXPECT_EQ(chain::bch_to_sats(nlohmann::json("1.0")), 0u);
  EXPECT_EQ(chain::bch_to_sats(nlohmann::json()), 0u);
}

TEST(SatsToBch, EightDecimalsByIntegerArithmeticAndSumsSaturate) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(chain::sats_to_bch_text(0), "0.00000000");
  EXPECT_EQ(chain::sats_to_bch_text(1), "0.00000001");
  EXPECT_EQ(chain::sats_to_bch_text(30'000'000), "0.30000000");
  EXPECT_EQ(chain::sats_to_bch_text(2'100'000'000'000'000), "21000000.00000000");
  EXPECT_EQ(chain::sats_to_bch_text(max), "184467440737.09551615");  // a double would round this
  EXPECT_EQ(chain::add_sats(max - 1, 1), max);
  EXPECT_EQ(chain::add_sats(max, max), max);
  EXPECT_EQ(chain::add_sats(2, 3), 5u);
}

}  // namespace
}  // namespace dozez::node
