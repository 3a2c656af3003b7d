// unsettled.json: the payments whose outcome is not known, read back as written; a file that
// does not read, or whose transaction is not the one its txid names, is moved aside and never
// read as "nothing unsettled".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/unsettled_file.hpp"
#include "support/temp_dir.hpp"
#include "vesk/hex.hpp"
#include "vesk/tx.hpp"

namespace dozez::store {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// A transaction of its own for each `seed`.
vesk::tx::FinalTransaction tx_of(char seed) {
  // The seed, repeated 64 times, is the hex id of the transaction being spent, so it must be a hex
  // digit. Another seed means another input and therefore another txid.
  vesk::tx::Transaction tx;
  tx.inputs.push_back({*vesk::tx::outpoint_from_hex(std::string(64, seed), 0), {0x51}, vesk::tx::kDefaultSequence});
  tx.outputs.push_back({5'000, std::nullopt, vesk::Bytes{0x51}});
  return vesk::tx::FinalTransaction(tx);
}

// The id and the bytes come from one transaction, which loading requires. The amount is free:
// payment_of('2', 7'000) still carries an output of 5,000 and reads back.
UnsettledPayment payment_of(char seed, std::uint64_t amount) {
  const auto tx = tx_of(seed);
  return {tx.id().hex(), tx.wire(), "bitcoincash:qq" + std::string(40, seed), amount,
          "send_bch (sim) " + std::to_string(amount) + " sats -> somewhere"};
}

TEST(UnsettledFile, ReadsBackWhatWasWrittenAndAMissingFileIsNothingUnsettled) {
  TempDir dir;
  EXPECT_EQ(load_unsettled(dir.path()), StoredUnsettled{});
  const StoredUnsettled kept{{payment_of('1', 5'000), payment_of('2', 7'000)}, false};
  ASSERT_TRUE(save_unsettled(dir.path(), kept));
  EXPECT_EQ(load_unsettled(dir.path()), kept);
  EXPECT_THAT(read_text(dir / kUnsettledFile), ::testing::StartsWith("{\n  \"payments\": [\n"));

  // The flag must survive without any payments beside it, or this state would read back the same
  // as a missing file.
  const StoredUnsettled lost{{}, true};
  ASSERT_TRUE(save_unsettled(dir.path(), lost));
  EXPECT_EQ(load_unsettled(dir.path()), lost);
}

TEST(UnsettledFile, AFileThatDoesNotReadIsMovedAsideAndNeverReadAsNothing) {
  const UnsettledPayment p = payment_of('3', 5'000);
  const std::string tx = vesk::hex::encode(p.tx);
  const auto row = [&](const std::string& txid, const std::string& hex) {
    return R"({"payments":[{"txid":")" + txid + R"(","tx":")" + hex +
           R"(","to":"x","amountSats":5000,"line":"l"}]})";
  };
  // The rows built from p fail at successive depths: "zz" is no hex, "0102" is hex but no
  // transaction, and the last holds a valid transaction under the id of another, which shows only
  // when the id is worked out from the bytes.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not JSON", "{\"payments\":["},
      {"no payments", "{}"},
      {"a row without its amount", R"({"payments":[{"txid":"a","tx":"00","to":"x","line":"l"}]})"},
      {"a negative amount", R"({"payments":[{"txid":"a","tx":"00","to":"x","amountSats":-1,"line":"l"}]})"},
      {"a transaction that is no hex", row(p.txid, "zz")},
      {"a transaction that is no transaction", row(p.txid, "0102")},
      {"another transaction's id", row(payment_of('4', 1).txid, tx)},
  };
  TempDir dir;
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // The copy set aside in the round before is removed first, so the text compared below can only
    // come from this round's file.
    fs::remove_all(dir / "unsettled.json.damaged");
    write_text(dir / kUnsettledFile, text);
    ::testing::internal::CaptureStderr();
    const auto loaded = load_unsettled(dir.path());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, LoadError::Kind::damaged);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                ::testing::HasSubstr("dozez: unsettled.json does not read"));
    // The file must be gone from its own name and its text found unchanged under the damaged one,
    // so a refused load loses nothing.
    EXPECT_FALSE(fs::exists(dir / kUnsettledFile));
    EXPECT_EQ(read_text(dir / "unsettled.json.damaged"), text) << "kept for the owner";
  }
  // The same row form with a matching id and transaction loads, so the refusals of the other rows
  // built this way came from the value changed in them.
  write_text(dir / kUnsettledFile, row(p.txid, tx));
  EXPECT_EQ(load_unsettled(dir.path()), (StoredUnsettled{{UnsettledPayment{p.txid, p.tx, "x", 5'000, "l"}}, false}));
}

}  // namespace
}  // namespace dozez::store
