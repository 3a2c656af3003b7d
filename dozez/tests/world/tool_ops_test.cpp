// What the agent tools take from the World: signed statements and their verification in the
// order of its checks, the wallet view's UTC day on the manual wall clock, the held payment and
// the small reads.
#include "world/tool_ops.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "golden_texts.hpp"
#include "memory_world.hpp"
#include "vesk/crypto.hpp"
#include "vesk/hex.hpp"
#include "vesk/keys.hpp"

namespace dozez {
namespace {

namespace golden = dozez::testing::golden;
using golden::fill;
using world::WorldState;

class ToolOpsTest : public dozez::testing::MemoryWorldTest {
 protected:
  template <class F>
  void edit(F&& f) {
    // The guard from lock() is a temporary that lives until the end of this statement, so `f`
    // works on the state while it is locked.
    f(*world_->state().lock());
  }
  std::string public_key_hex() {
    // A compressed key is 33 bytes, hence 66 hex digits.
    return vesk::hex::encode(world_->state().lock()->keys.agent_key.public_key().compressed());
  }
};

// The signature and public key printed in a signing answer.
struct Printed {
  std::string signature;
  std::string public_key;
};
// Reads the two fields back out of the answer text, so the tests use what a reader of the answer
// would copy.
Printed printed(const std::string& answer) {
  const auto field = [&](std::string_view label) {
    // The newline at the front of each label ties it to the start of a line, so the same words in
    // the middle of a line do not match.
    const std::size_t at = answer.find(label);
    // An answer without the label, such as a refusal, gives an empty field.
    if (at == std::string::npos) return std::string();
    const std::size_t from = at + label.size();
    // If the field is on the last line, find gives npos and substr stops at the end of the text.
    return answer.substr(from, answer.find('\n', from) - from);
  };
  return {field("\nsignature: "), field("\npubkey: ")};
}

// A DER signature of r and s, each a 32-byte big-endian integer.
vesk::Bytes der(vesk::ByteView r, vesk::ByteView s) {
  // Encodes one DER INTEGER: the tag 0x02, a length byte, then the value in its shortest form.
  const auto integer = [](vesk::ByteView value) {
    // Leading zeros are dropped but the last byte is kept, so the value zero becomes 02 01 00 and
    // not an empty integer.
    std::size_t skip = 0;
    while (skip + 1 < value.size() && value[skip] == 0) ++skip;
    vesk::Bytes out{0x02, 0};
    // DER integers are signed, so a value whose top bit is set needs a zero byte in front to stay
    // positive. The group order, which begins with ff, therefore takes 33 bytes.
    if (value[skip] & 0x80) out.push_back(0);
    out.insert(out.end(), value.begin() + static_cast<std::ptrdiff_t>(skip), value.end());
    // The length is filled in last, when the possible zero byte has been counted; the two bytes
    // taken off are the tag and the length itself.
    out[1] = static_cast<std::uint8_t>(out.size() - 2);
    return out;
  };
  vesk::Bytes body = integer(r);
  const vesk::Bytes second = integer(s);
  body.insert(body.end(), second.begin(), second.end());
  vesk::Bytes out(2 + body.size());
  out[0] = 0x30;
  // One length byte is enough: two integers of at most 2 + 33 bytes make 70, below the 128 where
  // DER's long form starts.
  out[1] = static_cast<std::uint8_t>(body.size());
  std::ranges::copy(body, out.begin() + 2);
  return out;
}

// The same signature with s replaced by n - s.
std::string high_s_twin(const std::string& signature_hex) {
  // The compact form holds r in its first 32 bytes and s in the last 32, both big-endian.
  const auto compact = vesk::parse_der_signature(*vesk::hex::decode(signature_hex));
  const auto n =
      *vesk::hex::decode("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  vesk::ByteArray<32> high{};
  int borrow = 0;
  // Subtracts byte by byte from the least significant end. Where s has the larger byte, 256 is
  // added and one is borrowed from the next: 0x41 - 0x42 gives 0xff with a borrow.
  for (int i = 31; i >= 0; --i) {
    int v = n[static_cast<std::size_t>(i)] - (*compact)[32 + static_cast<std::size_t>(i)] - borrow;
    borrow = v < 0;
    high[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v + (borrow ? 256 : 0));
  }
  // r stays as it is. With n - s in place of s the pair still satisfies the ECDSA equation, so
  // only a low-S rule can turn it down.
  return vesk::hex::encode(der({compact->data(), 32}, {high.data(), 32}));
}

std::string upper(std::string text) {
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// ---- signing and verifying ----

TEST_F(ToolOpsTest, ASignedStatementVerifiesWithThePrintedSignatureAndKey) {
  const std::string statement = "I, Ember, hold block 900000 dear.";
  const std::string answer = world::sign_statement(*world_, statement);
  const Printed p = printed(answer);
  // The template is filled with the fields taken from the answer itself, so this proves the
  // layout; the checks that follow prove the values.
  EXPECT_EQ(answer, fill(golden::kSignedTemplate, {{"{statement}", statement},
                                                   {"{signature hex}", p.signature},
                                                   {"{public key hex}", p.public_key}}));
  EXPECT_EQ(p.public_key, public_key_hex());
  ASSERT_EQ(p.public_key.size(), 66u);
  // Deterministic, low S, DER over SHA-256 of the bytes.
  const auto signature = vesk::hex::decode(p.signature);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(vesk::is_low_s_der(*signature));
  // Checked against the key and hash primitives directly, so that signing is proved without
  // relying on verify_statement.
  EXPECT_TRUE(vesk::verify_der(*vesk::PublicKey::parse(*vesk::hex::decode(p.public_key)),
                               vesk::crypto::sha256(vesk::as_bytes(statement)), *signature));
  // Signing the same statement again must give the same text, which rules out a random nonce.
  EXPECT_EQ(world::sign_statement(*world_, statement), answer);

  EXPECT_EQ(world::verify_statement(statement, p.signature, p.public_key),
            fill(golden::kVerifiedTemplate,
                 {{"{statement}", statement}, {"{key prefix}", p.public_key.substr(0, 16)}}));
}

TEST_F(ToolOpsTest, VerificationAnswersTheFirstCheckThatFails) {
  const std::string statement = "the sky is blue";
  const Printed p = printed(world::sign_statement(*world_, statement));
  const Printed other = printed(world::sign_statement(*world_, "the sky is green"));
  const std::string verified =
      fill(golden::kVerifiedTemplate,
           {{"{statement}", statement}, {"{key prefix}", p.public_key.substr(0, 16)}});
  // 05 is not a prefix of any SEC1 point, so this is good hex of the right length that does not
  // parse as a key.
  const std::string bad_key = "05" + p.public_key.substr(2);
  // Two hex digits are one byte: the text still decodes, but the DER length now promises more than
  // is there.
  const std::string bad_sig = p.signature.substr(0, p.signature.size() - 2);
  // r equal to zero, and s at the group order: well-formed DER out of range.
  const vesk::ByteArray<32> zero{};
  vesk::ByteArray<32> one{};
  one[31] = 1;
  const auto order = *vesk::hex::decode_array<32>(
      "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  // Both r and s must lie between 1 and n - 1. Each of these two signatures breaks one bound and
  // keeps the other number at 1, so the range alone is at fault.
  const std::string zero_r = vesk::hex::encode(der(zero, one));
  const std::string s_at_order = vesk::hex::encode(der(one, order));
  struct Case {
    const char* what;
    std::string signature;
    std::string key;
    std::string answer;
  };
  // The rows fix the order of the checks: hex of both inputs, then the key, then the signature's
  // form and range, then the verification itself. Rows with two faults expect the answer of the
  // earlier check. White space is skipped in decoding, but the key prefix is the first 16
  // characters as given, so two spaces leave room for 14 digits. An empty signature is valid hex
  // of no bytes and so fails as a signature. The high-S twin is well formed and ends as not
  // verified.
  const std::vector<Case> cases = {
      {"as printed", p.signature, p.public_key, verified},
      {"upper-case hex", upper(p.signature), upper(p.public_key),
       fill(golden::kVerifiedTemplate,
            {{"{statement}", statement}, {"{key prefix}", upper(p.public_key).substr(0, 16)}})},
      {"white space around both", " \n" + p.signature + "\t", "  " + p.public_key + " ",
       fill(golden::kVerifiedTemplate,
            {{"{statement}", statement}, {"{key prefix}", "  " + p.public_key.substr(0, 14)}})},
      {"odd-length signature", p.signature + "0", p.public_key, std::string(golden::kBadHex)},
      {"odd-length key", p.signature, p.public_key.substr(1), std::string(golden::kBadHex)},
      {"a letter beyond f", "zz" + p.signature.substr(2), p.public_key,
       std::string(golden::kBadHex)},
      {"bad hex before a bad key", "0", bad_key, std::string(golden::kBadHex)},
      {"malformed key", p.signature, bad_key, std::string(golden::kBadKey)},
      {"malformed key before a malformed signature", bad_sig, bad_key,
       std::string(golden::kBadKey)},
      {"a 32-byte key", p.signature, p.public_key.substr(2), std::string(golden::kBadKey)},
      {"truncated signature", bad_sig, p.public_key, std::string(golden::kBadSignature)},
      {"empty signature", "", p.public_key, std::string(golden::kBadSignature)},
      {"r zero", zero_r, p.public_key, std::string(golden::kBadSignature)},
      {"s at the order", s_at_order, p.public_key, std::string(golden::kBadSignature)},
      {"another statement's signature", other.signature, p.public_key,
       std::string(golden::kNotVerified)},
      {"the high-S twin", high_s_twin(p.signature), p.public_key,
       std::string(golden::kNotVerified)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(world::verify_statement(statement, c.signature, c.key), c.answer);
  }
  // The twin is the same signature: only its S is high.
  EXPECT_NE(high_s_twin(p.signature), p.signature);
  // Taking n - s twice returns to s, and the same hex comes back, which also checks the
  // subtraction and the DER encoding of the helpers.
  EXPECT_EQ(high_s_twin(high_s_twin(p.signature)), p.signature);
}

TEST_F(ToolOpsTest, StatementsAreSignedExactlyAsGivenAndBlankOnesNotAtAll) {
  const std::string padded = "  I keep my spaces  ";
  const std::string answer = world::sign_statement(*world_, padded);
  EXPECT_NE(answer.find("statement: \"  I keep my spaces  \"\n"), std::string::npos);
  const Printed p = printed(answer);
  EXPECT_EQ(world::verify_statement(padded, p.signature, p.public_key),
            fill(golden::kVerifiedTemplate,
                 {{"{statement}", padded}, {"{key prefix}", p.public_key.substr(0, 16)}}));
  // The spaces belong to the signed bytes, so the trimmed statement does not match the signature.
  EXPECT_EQ(world::verify_statement("I keep my spaces", p.signature, p.public_key),
            golden::kNotVerified);

  // Blank includes Unicode white space: the last text is a no-break space and an em space.
  for (const std::string blank : {"", "   ", "\n\t ", "\u00a0\u2003"}) {
    EXPECT_EQ(world::sign_statement(*world_, blank), golden::kNothingToSign);
  }
  poison();
  EXPECT_EQ(world::sign_statement(*world_, "anything"), golden::kCouldNotSign);
  // The blank check comes before the state is needed, so a poisoned lock does not change this
  // answer.
  EXPECT_EQ(world::sign_statement(*world_, " "), golden::kNothingToSign);
}

// ---- the wallet view and the held payment ----

TEST_F(ToolOpsTest, WalletViewCountsTodayByTheUtcDay) {
  constexpr std::int64_t kMidnight = 1'796'947'200;  // 2026-12-11 00:00 UTC
  // 1,796,947,200 / 86,400 is day 20798, which begins at kMidnight; kToday is the day before it,
  // 20797.
  constexpr std::uint64_t kToday = kMidnight / 86'400 - 1;
  edit([](WorldState& s) {
    s.wallet.address = "bitcoincash:qpayer";
    s.settings.spend_mode = world::SpendMode::Cap;
    s.settings.spend_per_tx_cap = 10'000;
    s.settings.spend_daily_cap = 50'000;
    s.wallet.spend_day = kToday;
    s.wallet.spent_today = 7'000;
  });
  // One second before midnight still divides down to day 20797, the stored spend_day, so the 7,000
  // already spent count.
  clock_->set_unix_seconds(kMidnight - 1);
  auto view = world::tool_wallet_view(*world_);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->address, "bitcoincash:qpayer");
  EXPECT_EQ(view->mode, world::SpendMode::Cap);
  EXPECT_EQ(view->per_tx_cap, 10'000u);
  EXPECT_EQ(view->daily_cap, 50'000u);
  EXPECT_EQ(view->key, world_->state().lock()->keys.agent_key);
  EXPECT_EQ(view->today, kToday);
  EXPECT_EQ(view->spent_today, 7'000u);

  // Two seconds later the day is 20798. The stored total belongs to another day, so the view shows
  // zero spent.
  clock_->set_unix_seconds(kMidnight + 1);
  view = world::tool_wallet_view(*world_);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->today, kToday + 1);
  EXPECT_EQ(view->spent_today, 0u);
  // The stored total is only read, never reset.
  EXPECT_EQ(world_->state().lock()->wallet.spent_today, 7'000u);

  // Before 1970 the clock reads day 0.
  clock_->set_unix_ms(-86'400'000);
  view = world::tool_wallet_view(*world_);
  ASSERT_TRUE(view);
  // The clock stands one whole day before the epoch; the day is held at 0 and does not wrap round
  // to a huge unsigned number.
  EXPECT_EQ(view->today, 0u);
  EXPECT_EQ(view->spent_today, 0u);
}

TEST_F(ToolOpsTest, HoldingAPaymentGivesBackTheOneItDisplaced) {
  const world::PendingSend first{{1, 2, 3}, std::string(64, 'a'), "bitcoincash:qone", 5'000, 220};
  const world::PendingSend second{{4, 5}, std::string(64, 'b'), "bitcoincash:qtwo", 9'000, 230};
  // The result has two layers: Locked tells whether the state could be reached, and the optional
  // inside it holds the displaced payment, empty when none was held.
  EXPECT_EQ(world::hold_send(*world_, first),
            world::Locked<std::optional<world::PendingSend>>(std::nullopt));
  EXPECT_EQ(world::hold_send(*world_, second),
            world::Locked<std::optional<world::PendingSend>>(first));
  // There is one slot: the newer payment takes it, and the older one lives on only in the value
  // handed back.
  EXPECT_EQ(world_->state().lock()->wallet.pending_send, second);
}

// ---- arguments and the small reads ----

TEST(ToolArgStr, OnlyAStringValueIsText) {
  const auto input = nlohmann::json::parse(
      R"({"query":"bch price","n":5,"none":null,"obj":{"a":"b"},"list":["x"],"empty":""})");
  EXPECT_EQ(world::tool_arg_str(input, "query"), "bch price");
  // A value of another type, an absent key and an empty string all give the same empty text, so a
  // caller cannot tell them apart.
  for (const char* key : {"n", "none", "obj", "list", "empty", "absent"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(world::tool_arg_str(input, key), "");
  }
  // Input that is not an object gives empty text as well, even when the key's own word appears in
  // it.
  EXPECT_EQ(world::tool_arg_str(nlohmann::json::array({"query"}), "query"), "");
  EXPECT_EQ(world::tool_arg_str(nlohmann::json("query"), "query"), "");
}

TEST_F(ToolOpsTest, SmallReadsCopyTheStateAndGiveNothingWhenPoisoned) {
  edit([](WorldState& s) {
    s.wallet.address = "bitcoincash:qself";
    s.onchain.skills_category = std::string(64, '5');
  });
  EXPECT_FALSE(world::is_anchored(*world_));
  // Without a covenant the second category is empty, while the skills category is already
  // reported.
  EXPECT_EQ(world::token_categories(*world_),
            (world::TokenCategories{std::string(64, '5'), std::nullopt}));
  set_covenant(commitment_with({}));
  edit([](WorldState& s) { s.vesk.anchored = true; });
  EXPECT_TRUE(world::is_anchored(*world_));
  // The second category arrives with the covenant; the first is unchanged by it.
  EXPECT_EQ(world::token_categories(*world_),
            (world::TokenCategories{std::string(64, '5'), std::string(64, 'd')}));
  const auto send = world::tool_send_view(*world_);
  ASSERT_TRUE(send);
  EXPECT_EQ(send->address, "bitcoincash:qself");
  EXPECT_EQ(send->key, world_->state().lock()->keys.agent_key);
  EXPECT_EQ(world::tool_address(*world_), "bitcoincash:qself");

  poison();
  // This read answers a plain bool, so a poisoned state looks the same as one that is not
  // anchored. The reads below give an empty result instead.
  EXPECT_FALSE(world::is_anchored(*world_));
  EXPECT_FALSE(world::token_categories(*world_));
  EXPECT_FALSE(world::tool_send_view(*world_));
  EXPECT_FALSE(world::tool_wallet_view(*world_));
  EXPECT_FALSE(world::tool_address(*world_));
  // A poisoned lock is reported in the outer layer and so stays distinct from a hold that
  // displaced nothing.
  EXPECT_EQ(world::hold_send(*world_, world::PendingSend{}),
            (world::Locked<std::optional<world::PendingSend>>(std::unexpected(world::Poisoned{}))));
}

}  // namespace
}  // namespace dozez
