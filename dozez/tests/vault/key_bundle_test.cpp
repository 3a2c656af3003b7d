/*
 * Pins down how a KeyBundle becomes JSON text and is read back, and how hex text becomes bytes and
 * back. Written bundles are compared with their exact text, while deserialize is also given looser
 * forms than the writer produces: reordered keys, an extra field, a bare array. Refusals come back
 * as text, which has to name the problem without repeating the phrase.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/phrase.hpp"
#include "vault/key_bundle.hpp"
#include "vesk/hex.hpp"

using dozez::testing::kTestPhrase;
using dozez::vault::KeyBundle;

namespace {

// The oracle key's hex, as the vault reads and writes it: straight into wiping memory.
std::optional<vesk::SecureBytes> decode_hex(std::string_view text) { return vesk::hex::decode<vesk::SecureBytes>(text); }
vesk::SecureString encode_hex(vesk::ByteView bytes) { return vesk::hex::encode<vesk::SecureString>(bytes); }

std::expected<KeyBundle, std::string> read(std::string_view text) {
  return KeyBundle::deserialize(vesk::as_bytes(text));
}

}  // namespace

TEST(KeyBundle, WritesCompactJsonWithItsTwoKeysInOrder) {
  const KeyBundle bundle{"P", ""};
  auto text = bundle.serialize();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->view(), R"({"seed_phrase":"P","oracle_key_hex":""})");

  // Escaping follows the JSON rules and reads back to the same bundle.
  const KeyBundle odd{"quote \" back \\ tab \t é", "00ff"};
  auto odd_text = odd.serialize();
  ASSERT_TRUE(odd_text);
  // In the raw string \t is a backslash and a letter, so the tab must come out as an escape, while
  // é stays plain UTF-8.
  EXPECT_EQ(odd_text->view(),
            R"({"seed_phrase":"quote \" back \\ tab \t é","oracle_key_hex":"00ff"})");
  auto back = KeyBundle::deserialize(vesk::as_bytes(odd_text->view()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, odd);
}

TEST(KeyBundle, WriterRefusesTextThatIsNotUtf8) {
  const KeyBundle bad{vesk::SecureString("\xff\xfe"), ""};
  EXPECT_FALSE(bad.serialize());
}

TEST(KeyBundle, ReadsEveryAcceptedForm) {
  const KeyBundle expected{vesk::SecureString(kTestPhrase), "ab"};
  // The second form nests an object in an unknown field, so the reader must skip a whole value;
  // the third names no keys and goes by position, phrase first.
  const std::vector<std::string> forms = {
      R"({"seed_phrase":")" + kTestPhrase + R"(","oracle_key_hex":"ab"})",
      " {\n \"oracle_key_hex\" : \"ab\" ,\t\"extra\": [1, {\"x\": null}], \"seed_phrase\":\"" +
          kTestPhrase + "\" } \n",
      R"([")" + kTestPhrase + R"(", "ab"])",
  };
  for (const auto& form : forms) {
    auto got = read(form);
    ASSERT_TRUE(got) << form << ": " << got.error();
    EXPECT_EQ(*got, expected) << form;
  }
}

TEST(KeyBundle, RefusesMalformedPayloadsWithoutQuotingThem) {
  struct Case {
    std::string text;
    std::string expect_in_error;
  };
  // Each phrase given here contains the word secret, which lets the loop search the error for a
  // leak. The repeated seed_phrase is refused although both values are equal.
  const std::vector<Case> cases = {
      {R"({"seed_phrase":"secret words"})", "missing field `oracle_key_hex`"},
      {R"({"oracle_key_hex":""})", "missing field `seed_phrase`"},
      {R"({"seed_phrase":"secret words","seed_phrase":"secret words","oracle_key_hex":""})",
       "duplicate field `seed_phrase`"},
      {R"(["secret words"])", "expected struct KeyBundle with 2 elements"},
      {R"(["secret words","",""])", "struct KeyBundle has 2 fields"},
      {R"({"seed_phrase":"secret words","oracle_key_hex":""}x)", "line 1"},
      {R"({"seed_phrase":"secret words","oracle_key_hex":""} {})", "line 1"},
      {R"({"seed_phrase":7,"oracle_key_hex":""})", "expected a string"},
      {R"(["secret words",null])", "expected a string"},
      {R"("secret words")", "expected struct KeyBundle"},
      {"", "line 1"},
  };
  for (const auto& c : cases) {
    auto got = read(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_NE(got.error().find(c.expect_in_error), std::string::npos)
        << c.text << " → " << got.error();
    EXPECT_EQ(got.error().find("secret"), std::string::npos) << got.error();
  }
}

TEST(DecodeHex, TakesPairsOfDigitsInEitherCaseOrNothing) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::uint8_t>> bytes;
  };
  // "aa a" has an even length of four, so it is the space that is refused. Empty text is valid and
  // gives zero bytes, which is not the same as nullopt.
  const std::vector<Case> cases = {
      {"0aFf", std::vector<std::uint8_t>{0x0a, 0xff}},
      {"", std::vector<std::uint8_t>{}},
      {"00112233445566778899AaBbCcDdEeFf",
       std::vector<std::uint8_t>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa,
                                 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
      {"abc", std::nullopt},
      {"zz", std::nullopt},
      {"0g", std::nullopt},
      {"aa a", std::nullopt},
      {"+1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = decode_hex(c.text);
    ASSERT_EQ(got.has_value(), c.bytes.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(std::vector<std::uint8_t>(got->begin(), got->end()), *c.bytes) << c.text;
    }
  }
  // A dropped leading zero would show in 0x00, and a sign-extended byte in 0x80.
  const std::vector<std::uint8_t> raw{0x00, 0x7f, 0x80, 0xff};
  EXPECT_EQ(encode_hex(raw), "007f80ff");
}
