// Transaction model, wire format, parser, ids and hexadecimal helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/vectors.hpp"
#include "vesk/hex.hpp"
#include "vesk/text.hpp"
#include "vesk/tx.hpp"

using namespace vesk;
using vesk_test::filled_txid;
using vesk_test::read_vectors;
using vesk_test::unhex;

namespace {

// Hashes the raw bytes with double SHA-256 and reverses the digest, because ids are shown in the
// opposite byte order to the hash output. It works on the bytes rather than on a parsed
// transaction, so it gives an expected id that does not depend on tx::txid or on what the parser
// keeps.
std::string display_id(ByteView raw) {
  auto h = crypto::sha256d(raw);
  std::reverse(h.begin(), h.end());
  return hex::encode(h);
}

// Only the length of the commitment matters to the tests, so it is filled with one repeated byte.
// A length of 0 leaves it empty, which the wire format writes without any length byte.
tx::TokenData nft(std::uint8_t category_byte, tx::NftCapability cap, std::size_t commitment_len) {
  tx::TokenData t;
  t.category = filled_txid(category_byte);
  t.capability = cap;
  t.commitment.assign(commitment_len, 0x5a);
  return t;
}

// A transaction with the shapes the builders produce: P2PKH and P2SH32 outputs, NFTs with
// empty, badge-sized and state-sized commitments, an OP_RETURN.
tx::Transaction sample_transaction() {
  tx::Transaction t;
  // One input has an unlocking script and the other has none, so both a filled and a zero-length
  // script field pass through the round trip and the truncation test.
  t.inputs.push_back({{filled_txid(0x11), 0}, unhex("0102"), tx::kDefaultSequence});
  t.inputs.push_back({{filled_txid(0x22), 7}, {}, 0xFFFFFFFF});
  t.outputs.push_back({1000, nft(0xc1, tx::NftCapability::Mutable, 59),
                       unhex("aa20" + std::string(64, '3') + "87")});
  t.outputs.push_back({800, nft(0xc2, tx::NftCapability::None, 36),
                       unhex("76a914" + std::string(40, '4') + "88ac")});
  t.outputs.push_back({800, nft(0xc3, tx::NftCapability::Minting, 0),
                       unhex("76a914" + std::string(40, '5') + "88ac")});
  // The script is 6a (OP_RETURN), 05 (push five bytes) and the five bytes of "hello". Its value is
  // 0 and it has no token, so it also covers the lowest amount.
  t.outputs.push_back({0, std::nullopt, unhex("6a0568656c6c6f")});
  t.outputs.push_back({123456789, std::nullopt, unhex("76a914" + std::string(40, '6') + "88ac")});
  return t;
}

}  // namespace

TEST(TxCompactSize, WritesMinimalFormsAndReadsThemBack) {
  // The values sit on both sides of each change of width: 252 is the last that fits in one byte,
  // 253 the first that needs fd and two little-endian bytes, 0x10000 the first with fe and four,
  // 0x100000000 the first with ff and eight.
  struct Case {
    std::uint64_t value;
    const char* wire;
  } cases[] = {
      {0, "00"},
      {252, "fc"},
      {253, "fdfd00"},
      {0xFFFF, "fdffff"},
      {0x10000, "fe00000100"},
      {0xFFFFFFFF, "feffffffff"},
      {0x100000000, "ff0000000001000000"},
      {0xFFFFFFFFFFFFFFFF, "ffffffffffffffffff"},
  };
  for (const auto& c : cases) {
    Bytes out{0x99};  // appends, keeping what is there
    tx::write_compact_size(out, c.value);
    EXPECT_EQ(hex::encode(out), std::string("99") + c.wire) << c.value;
    // Reading starts after the 0x99 marker, and the final position must equal the buffer size, so
    // the reader has to advance by exactly the width that was written.
    std::size_t pos = 1;
    auto back = tx::read_compact_size(out, pos);
    ASSERT_TRUE(back) << c.wire;
    EXPECT_EQ(*back, c.value);
    EXPECT_EQ(pos, out.size());
  }
}

TEST(TxCompactSize, ReadsNonMinimalFormsAndRefusesTruncatedOnes) {
  std::size_t pos = 0;
  // fd0100 spells 1 in three bytes where one would do. The reader returns the value and moves past
  // all three bytes.
  EXPECT_EQ(tx::read_compact_size(unhex("fd0100"), pos), 1u);
  EXPECT_EQ(pos, 3u);
  // The empty string lacks even the first byte. The others stop short of the width their first
  // byte announces: fd01 has one of two bytes, fe010000 three of four, and the last seven of
  // eight.
  for (const char* truncated : {"", "fd", "fd01", "fe010000", "ff01000000000000"}) {
    Bytes b = unhex(truncated);
    std::size_t at = 0;
    EXPECT_FALSE(tx::read_compact_size(b, at)) << truncated;
    EXPECT_EQ(at, 0u) << "offset must not move on failure";
  }
  // Reading past the end is refused rather than read out of bounds.
  Bytes one{0x05};
  // The offset equals the buffer size here, so there is not even a first byte to read.
  std::size_t past = 1;
  EXPECT_FALSE(tx::read_compact_size(one, past));
}

TEST(TxMainnet, RealTransactionsRoundTripWithTheirIds) {
  auto rows = read_vectors("mainnet_tx.txt");
  ASSERT_GE(rows.size(), 5u);
  // Each row holds the display id and then the raw hex. Serializing must give back the same bytes
  // before the id can match, since the id is a hash over them.
  for (const auto& row : rows) {
    const std::string& id = row.at(0);
    const Bytes raw = unhex(row.at(1));
    auto parsed = tx::parse(raw);
    ASSERT_TRUE(parsed) << id;
    EXPECT_EQ(tx::serialize(*parsed), raw) << id;
    EXPECT_EQ(tx::txid(*parsed).hex(), id);
    // Rows in this file must have no token outputs. One carrying a fungible amount could not
    // survive the byte comparison above, because the model drops amounts.
    for (const auto& out : parsed->outputs) EXPECT_FALSE(out.token) << id;
  }
}

TEST(TxMainnet, FieldsOfAKnownTransaction) {
  // 874306bd…: version 1, two inputs with sequence FFFFFFFE, four outputs, lock time 543408.
  auto rows = read_vectors("mainnet_tx.txt");
  auto it = std::find_if(rows.begin(), rows.end(),
                         [](const auto& r) { return r[0].starts_with("874306bd"); });
  // Must stop the test when the row is absent, since the iterator is dereferenced on the next
  // line.
  ASSERT_NE(it, rows.end());
  auto t = tx::parse(unhex((*it)[1]));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->version, 1u);
  EXPECT_EQ(t->lock_time, 543408u);
  ASSERT_EQ(t->inputs.size(), 2u);
  EXPECT_EQ(t->inputs[0].sequence, 0xFFFFFFFEu);
  // The right-hand side is an optional, so the comparison also fails if the hex is refused. The id
  // is given in display order and converted to internal order before comparing.
  EXPECT_EQ(
      t->inputs[1].prevout,
      tx::outpoint_from_hex("323a1e35ae0b356316093d20f2d9fbc995d19314b5c0148b78dc8d9c0dab9d35", 3));
  ASSERT_EQ(t->outputs.size(), 4u);
  EXPECT_EQ(t->outputs[0].value, 0u);
  EXPECT_EQ(t->outputs[0].script_pubkey[0], 0x6a);
  EXPECT_EQ(t->outputs[3].value, 171165u);
  EXPECT_EQ(hex::encode(t->outputs[3].script_pubkey),
            "76a914d4548261e1be0de7e50b7511597799ec4af2b17388ac");
}

TEST(TxTokens, ReadsARealTokenTransactionAndDropsFungibleAmounts) {
  auto rows = read_vectors("token_tx.txt");
  ASSERT_EQ(rows.size(), 1u);
  const Bytes raw = unhex(rows[0][1]);
  // The id is taken from the raw bytes, not from tx::txid, because serializing the parsed form
  // leaves out the fungible amounts and so hashes different bytes.
  EXPECT_EQ(display_id(raw), rows[0][0]);
  auto t = tx::parse(raw);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->inputs.size(), 4u);
  ASSERT_EQ(t->outputs.size(), 5u);
  const auto cat_a =
      tx::txid_from_hex("f35a1d9889fd05d8880954ff1b3525acd97f2b20fa4247b9444a197fdfe9a806");
  const auto cat_b =
      tx::txid_from_hex("d7ef16e26e8b95dbe7f89ed7809b68b293b39eb907e052c317a9d7f1fcf4a98c");

  // NFT with commitment 03, no amount.
  ASSERT_TRUE(t->outputs[0].token);
  EXPECT_EQ(t->outputs[0].token->category, cat_a);
  EXPECT_EQ(t->outputs[0].token->capability, tx::NftCapability::None);
  EXPECT_EQ(hex::encode(t->outputs[0].token->commitment), "03");
  EXPECT_EQ(hex::encode(t->outputs[0].script_pubkey),
            "a914768bdbe93350a5809269deb06fb62a0f931ff5d187");
  // NFT with commitment 00 and a fungible amount, which is dropped.
  ASSERT_TRUE(t->outputs[1].token);
  EXPECT_EQ(hex::encode(t->outputs[1].token->commitment), "00");
  EXPECT_EQ(hex::encode(t->outputs[1].script_pubkey),
            "a9143d028e942455c9447dfd526d87d035c117aea8ab87");
  // Fungible-only outputs are read as an immutable NFT with an empty commitment.
  for (int i : {2, 3}) {
    ASSERT_TRUE(t->outputs[i].token);
    EXPECT_EQ(t->outputs[i].token->category, cat_b);
    EXPECT_EQ(t->outputs[i].token->capability, tx::NftCapability::None);
    EXPECT_TRUE(t->outputs[i].token->commitment.empty());
  }
  EXPECT_EQ(t->outputs[3].value, 1000u);
  EXPECT_FALSE(t->outputs[4].token);
  EXPECT_EQ(t->outputs[4].value, 3862659u);

  // Dropping the amounts changes the bytes and the id, but the result is stable from then on.
  const Bytes again = tx::serialize(*t);
  EXPECT_NE(again, raw);
  EXPECT_NE(tx::txid(*t).hex(), rows[0][0]);
  // One pass through the parser removes everything the model cannot hold, so a second pass must
  // return an equal transaction.
  EXPECT_EQ(tx::parse(again), t);
}

TEST(TxWire, ParseOfSerializeGivesTheSameTransaction) {
  const tx::Transaction t = sample_transaction();
  const Bytes raw = tx::serialize(t);
  EXPECT_EQ(tx::serialize(sample_transaction()), raw) << "same transaction, same bytes";
  auto back = tx::parse(raw);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  EXPECT_EQ(tx::txid(*back), tx::txid(t));
  // Checks tx::txid against the hash of the serialized bytes, computed separately by display_id.
  EXPECT_EQ(tx::txid(t).hex(), display_id(raw));

  tx::Transaction empty;
  auto empty_back = tx::parse(tx::serialize(empty));
  ASSERT_TRUE(empty_back) << "zero inputs and zero outputs parse";
  EXPECT_EQ(*empty_back, empty);
  // Ten bytes: version 2 as 02000000, one zero byte for each of the two counts, and a lock time of
  // four zero bytes. This also fixes the defaults of a new Transaction.
  EXPECT_EQ(hex::encode(tx::serialize(empty)), "02000000000000000000");
}

TEST(TxWire, OutputLengthCoversPrefixAndScript) {
  // The prefix takes 1 (0xEF) + 32 (category) + 1 (bit field) + 1 (commitment length) + 59 = 94
  // bytes, and the script adds one more. The value 546 is 0x0222, written low byte first as 2202.
  tx::TxOutput out{546, nft(0xab, tx::NftCapability::Mutable, 59), unhex("51")};
  Bytes wire;
  tx::write_output(wire, out);
  // 8 value bytes, then 94 + 1 = 95 = 0x5f.
  EXPECT_EQ(hex::encode(ByteView(wire).first(9)), "22020000000000005f");
  EXPECT_EQ(wire.size(), 8u + 1 + 95);
  // Index 9 follows the eight value bytes and the single length byte, so the token prefix starts
  // there. The bit field comes 33 bytes later, after 0xEF and the category.
  EXPECT_EQ(wire[9], 0xEF);
  EXPECT_EQ(wire[9 + 33], 0x61);  // NFT + commitment + mutable
  EXPECT_EQ(wire.back(), 0x51);
}

TEST(TxTokenPrefix, SizesAndCompactLengths) {
  // 34 is 1 + 32 + 1: with an empty commitment neither its length nor its bytes are written. With
  // 36 bytes the length byte is added too, giving 34 + 1 + 36 = 71.
  EXPECT_EQ(tx::token_prefix(nft(0x01, tx::NftCapability::None, 0)).size(), 34u);
  EXPECT_EQ(tx::token_prefix(nft(0x01, tx::NftCapability::Mutable, 59)).size(), 94u);
  EXPECT_EQ(tx::token_prefix(nft(0x01, tx::NftCapability::None, 36)).size(), 71u);
  // 253 is the smallest length that needs the three-byte compact form, so the commitment starts at
  // index 37 instead of 35.
  const Bytes big = tx::token_prefix(nft(0x01, tx::NftCapability::Minting, 253));
  EXPECT_EQ(big[33], 0x62);
  EXPECT_EQ(hex::encode(ByteView(big).subspan(34, 3)), "fdfd00");
  EXPECT_EQ(big.size(), 34u + 3 + 253);
  tx::Transaction t;
  t.outputs.push_back({1, nft(0x01, tx::NftCapability::Minting, 253), unhex("51")});
  EXPECT_EQ(tx::parse(tx::serialize(t)), t);
}

TEST(TxTokenPrefix, PublishedValidVectors) {
  auto rows = read_vectors("token_prefix_valid.txt");
  ASSERT_GE(rows.size(), 60u);
  const Bytes locking = unhex("76a914" + std::string(40, 'e') + "88ac");
  // The columns are prefix, category in display order, capability, commitment and fungible amount.
  // A "-" stands for no capability or an empty commitment.
  for (const auto& row : rows) {
    const Bytes prefix = unhex(row[0]);
    const std::string& capability = row[2];
    const Bytes commitment = row[3] == "-" ? Bytes{} : unhex(row[3]);
    const bool has_amount = row[4] != "0";

    tx::Transaction t;
    Bytes field = prefix;
    field.insert(field.end(), locking.begin(), locking.end());
    // Builds the smallest transaction around the field: version 2, no inputs, one output of value
    // 10. The compact size written next must cover the prefix and the locking script together,
    // because the wire has no separate length for the prefix.
    Bytes raw = unhex(
        "0200000000"
        "01"
        "0a00000000000000");
    tx::write_compact_size(raw, field.size());
    raw.insert(raw.end(), field.begin(), field.end());
    raw.insert(raw.end(), {0, 0, 0, 0});

    auto parsed = tx::parse(raw);
    ASSERT_TRUE(parsed) << row[0];
    const auto& out = parsed->outputs.at(0);
    ASSERT_TRUE(out.token) << row[0];
    // Equality shows that the parser stepped over the whole prefix, including any amount, since a
    // wrong width would shift the start of the script.
    EXPECT_EQ(out.script_pubkey, locking) << row[0];
    EXPECT_EQ(out.token->category, tx::txid_from_hex(row[1])) << row[0];
    EXPECT_EQ(out.token->commitment, commitment) << row[0];
    // A "-" falls through to None, matching how the parser reads a fungible-only output.
    const auto want = capability == "mutable"   ? tx::NftCapability::Mutable
                      : capability == "minting" ? tx::NftCapability::Minting
                                                : tx::NftCapability::None;
    EXPECT_EQ(out.token->capability, want) << row[0];
    // Without a fungible amount the writer reproduces the published prefix exactly.
    if (capability != "-" && !has_amount) {
      // Rows without a capability are left out because the parsed token has become a None NFT, so
      // the writer can no longer tell that the source had none.
      EXPECT_EQ(tx::token_prefix(*out.token), prefix) << row[0];
    }
  }
}

TEST(TxTokenPrefix, PublishedInvalidVectorsAgainstTheLenientReader) {
  // The reader checks lengths and the capability only; what the CashTokens rules refuse beyond
  // that (no token bits, reserved bit, capability without NFT, non-minimal or zero lengths and
  // amounts, amounts over the maximum) is read, and the node is left to judge the transaction.
  auto rows = read_vectors("token_prefix_invalid.txt");
  ASSERT_GE(rows.size(), 50u);
  for (const auto& row : rows) {
    // The field holds the prefix alone with no locking script after it, so an accepted row must
    // leave an empty script.
    const Bytes field = unhex(row[0]);
    Bytes raw = unhex(
        "0200000000"
        "01"
        "0a00000000000000");
    tx::write_compact_size(raw, field.size());
    raw.insert(raw.end(), field.begin(), field.end());
    raw.insert(raw.end(), {0, 0, 0, 0});
    auto parsed = tx::parse(raw);
    if (row[1] == "reject") {
      EXPECT_FALSE(parsed) << row[0];
      continue;
    }
    // Stops on any other word in this column, so a misspelt row cannot pass as accepted.
    ASSERT_EQ(row[1], "accept");
    ASSERT_TRUE(parsed) << row[0];
    const auto& out = parsed->outputs.at(0);
    ASSERT_TRUE(out.token) << row[0];
    EXPECT_TRUE(out.script_pubkey.empty()) << row[0];
    const auto want = row[2] == "mutable"   ? tx::NftCapability::Mutable
                      : row[2] == "minting" ? tx::NftCapability::Minting
                                            : tx::NftCapability::None;
    EXPECT_EQ(out.token->capability, want) << row[0];
    EXPECT_EQ(out.token->commitment, row[3] == "-" ? Bytes{} : unhex(row[3])) << row[0];
  }
}

TEST(TxParse, EveryTruncationAndAnyTrailingByteFail) {
  const Bytes raw = tx::serialize(sample_transaction());
  ASSERT_TRUE(tx::parse(raw));
  // Covers each proper prefix from zero bytes to one byte short, so the cuts fall inside counts,
  // scripts, token prefixes and the lock time.
  for (std::size_t n = 0; n < raw.size(); ++n) {
    EXPECT_FALSE(tx::parse(ByteView(raw).first(n))) << "truncated to " << n;
  }
  Bytes longer = raw;
  longer.push_back(0);
  EXPECT_FALSE(tx::parse(longer));
}

TEST(TxParse, OutputScriptFieldEdgeCases) {
  // Wraps a field as the only output of a transaction with a matching length, so a refusal comes
  // from the content of the field and not from the framing.
  auto with_field = [](const Bytes& field) {
    Bytes raw = unhex(
        "0200000000"
        "01"
        "0a00000000000000");
    tx::write_compact_size(raw, field.size());
    raw.insert(raw.end(), field.begin(), field.end());
    raw.insert(raw.end(), {0, 0, 0, 0});
    return tx::parse(raw);
  };
  // Empty field: empty locking script, no token.
  auto empty = with_field({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->outputs[0].script_pubkey.empty());
  EXPECT_FALSE(empty->outputs[0].token);
  // 0xEF with only 33 bytes.
  EXPECT_FALSE(with_field(unhex("ef" + std::string(64, 'b'))));
  // Capability 3 or more.
  EXPECT_FALSE(with_field(unhex("ef" + std::string(64, 'b') + "23")));
  // 0x6f sets the NFT and commitment bits with capability 15. The one-byte commitment cc is
  // complete, so only the capability can cause the refusal.
  EXPECT_FALSE(with_field(unhex("ef" + std::string(64, 'b') + "6f01cc")));
  // A commitment running past the field, even when the bytes after the field would cover it.
  Bytes raw = unhex(
      "0200000000"
      "02"
      "0a00000000000000"
      "23"
      "ef" +
      std::string(64, 'b') +
      "6002"
      "0b00000000000000"
      "0151"
      "00000000");
  // The field is 0x23 = 35 bytes: 0xEF, 32 category bytes, 0x60 and the commitment length 02.
  // Nothing is left for the two bytes, and a reader bounded only by the whole buffer would take
  // 0b00 from the next output's value.
  EXPECT_FALSE(tx::parse(raw));
  // A token-less script that begins with 0xEF is read back as a token prefix.
  tx::Transaction t;
  // With 0x20 after the 32 bytes, the script has the exact shape of an NFT prefix without
  // commitment, leaving 51 as the script. The result therefore differs from t, so a script
  // starting like this does not round-trip.
  t.outputs.push_back({1, std::nullopt, unhex("ef" + std::string(64, '1') + "20" + "51")});
  auto back = tx::parse(tx::serialize(t));
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->outputs[0].token);
  EXPECT_EQ(hex::encode(back->outputs[0].script_pubkey), "51");
}

TEST(TxParse, HugeDeclaredCountsFailWithoutReservingMemory) {
  // Counts far beyond what the bytes could hold: the parser must refuse them before it sets
  // memory aside (an unchecked reserve would throw or take gigabytes).
  const std::string cases[] = {
      "02000000"
      "ffffffffffffffffff"
      "00000000",  // 2^64-1 inputs
      "02000000"
      "feffffffff"
      "0000000000000000",  // 4 billion inputs
      "02000000"
      "fe00000001" +
          std::string(200, '0'),  // 16 million inputs in 100 bytes
      "02000000"
      "00"
      "ffffffffffffffff7f"
      "00000000",  // 2^63-1 outputs
      "02000000"
      "00"
      "feffffffff"
      "00000000"
      "00000000",  // 4 billion outputs
  };
  for (const auto& hex : cases) {
    std::optional<tx::Transaction> parsed;
    // Parsing must report failure through the empty optional. An exception from an oversized
    // allocation would fail here.
    EXPECT_NO_THROW(parsed = tx::parse(unhex(hex))) << hex;
    EXPECT_FALSE(parsed) << hex;
  }
  // A count that exactly fits is still read.
  tx::Transaction t;
  // 300 needs the three-byte count fd2c01. Inputs with an empty script take 41 bytes (32 + 4 + 1 +
  // 4), the least an input can take, so a bound on the count that assumed larger inputs would
  // refuse this valid transaction.
  for (std::uint32_t i = 0; i < 300; ++i) t.inputs.push_back({{filled_txid(1), i}, {}, 0});
  EXPECT_EQ(tx::parse(tx::serialize(t)), t);
}

TEST(Hex, ConversionsAndRefusals) {
  EXPECT_EQ(hex::encode(Bytes{0x00, 0xff}), "00ff");
  EXPECT_EQ(hex::encode(Bytes{}), "");
  EXPECT_EQ(hex::decode("00fF"), (Bytes{0x00, 0xff}));
  // Empty input is a successful decode to zero bytes, distinct from the empty optional that marks
  // a refusal.
  EXPECT_EQ(hex::decode(""), Bytes{});
  EXPECT_FALSE(hex::decode(" 00ff"));  // white space is no digit
  // Hex from outside has its Unicode white space trimmed first.
  const auto trimmed = [](std::string_view s) { return hex::decode(text::trim_white_space(s)); };
  EXPECT_EQ(trimmed("00FF\n"), (Bytes{0x00, 0xff}));
  EXPECT_EQ(trimmed(" \t00fF\r\n"), (Bytes{0x00, 0xff}));
  EXPECT_EQ(trimmed("\u3000\u00a000ff\u2029"), (Bytes{0x00, 0xff}));  // Unicode spaces
  EXPECT_EQ(trimmed("  "), Bytes{});
  // Trimming touches only the ends, so the inner space in "00 ff" is still refused. The list also
  // has odd digit counts, a 0x prefix, signs, and bytes that are not valid UTF-8. Two é characters
  // make four bytes, so an even length alone is not enough.
  for (const char* bad : {"abc", "0", "zz", "0x00", "+1", "-1", "00 ff", "\u00e9\u00e9", "0\u00e9",
                          "\xff\xfe", "00\xc2"}) {
    EXPECT_FALSE(trimmed(bad)) << bad;
  }
  // decode_array demands exactly the requested number of bytes: one byte too few or too many is
  // refused, neither padded nor cut.
  EXPECT_EQ(hex::decode_array<2>("00ff"), (ByteArray<2>{0x00, 0xff}));
  EXPECT_FALSE(hex::decode_array<2>("00"));
  EXPECT_FALSE(hex::decode_array<2>("00ff00"));
  EXPECT_FALSE(hex::decode_array<2>("00fg"));
  // Secrets go straight into wiping containers.
  const SecureString shown = hex::encode<SecureString>(Bytes{0xab, 0x01});
  EXPECT_EQ(shown.view(), "ab01");
  const auto secret = hex::decode<SecureBytes>("AB01");
  ASSERT_TRUE(secret);
  // Copied into plain Bytes so that the contents can be compared with an ordinary literal.
  EXPECT_EQ(Bytes(secret->begin(), secret->end()), (Bytes{0xab, 0x01}));
}

TEST(TxHex, TransactionIdsAndOutpoints) {
  const std::string id = "2b37bdb3b63dd0bca720437754a36671431a950e684b64c44ea910ea9d5297c7";
  auto internal = tx::txid_from_hex(id);
  ASSERT_TRUE(internal);
  // The first internal byte is the last pair of the displayed id, c7, and the last internal byte
  // is the first pair, 2b. hex() reverses again to return the displayed form.
  EXPECT_EQ((*internal)[0], 0xc7);
  EXPECT_EQ((*internal)[31], 0x2b);
  ByteArray<32> shown = internal->bytes();
  std::reverse(shown.begin(), shown.end());
  EXPECT_EQ(hex::encode(shown), id);
  EXPECT_EQ(internal->hex(), id);
  // Surrounding white space is trimmed before decoding, so an id pasted with a line break gives
  // the same value.
  EXPECT_EQ(tx::txid_from_hex(" " + id + "\n"), internal);

  // The refusals are 31 bytes, 33 bytes, and the right length with one character that is not a hex
  // digit.
  EXPECT_FALSE(tx::txid_from_hex(id.substr(0, 62)));
  EXPECT_FALSE(tx::txid_from_hex(id + "00"));
  EXPECT_FALSE(tx::txid_from_hex(id.substr(0, 63) + "g"));

  auto op = tx::outpoint_from_hex(id, 7);
  ASSERT_TRUE(op);
  EXPECT_EQ(op->txid, *internal);
  EXPECT_EQ(op->vout, 7u);
  // An id that cannot be decoded makes the whole outpoint empty, whatever the output index.
  EXPECT_FALSE(tx::outpoint_from_hex("xyz", 0));
}
