// The miner's block work, byte for byte: coinbase and tag, Merkle root, header, midstate,
// compact target, template transactions and the submitted block.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include <vesk/crypto.hpp>
#include <vesk/hex.hpp>
#include <vesk/tx.hpp>

#include "gpu/sha256_compress.hpp"
#include "mining/block.hpp"

namespace {

using dozez::mining::Hash32;
using dozez::mining::TemplateTx;

// Hashes are written for display with their bytes reversed. This turns such a hex string into the
// order used inside headers and Merkle nodes, and display() below turns it back.
Hash32 internal(std::string_view display_hex) {
  auto h = vesk::hex::decode_array<32>(display_hex);
  EXPECT_TRUE(h.has_value()) << display_hex;
  std::reverse(h->begin(), h->end());
  return *h;
}

// The hash is taken by value, so reversing it leaves the caller's copy alone.
std::string display(Hash32 h) {
  std::reverse(h.begin(), h.end());
  return vesk::hex::encode(h);
}

// The argument must be valid hex, because the decoded optional is dereferenced without a check.
vesk::Bytes bytes(std::string_view hex) { return *vesk::hex::decode(hex); }

// The genesis block's coinbase transaction and block.
constexpr std::string_view kGenesisCoinbase =
    "01000000010000000000000000000000000000000000000000000000000000000000000000ffffffff4d04ffff00"
    "1d0104455468652054696d65732030332f4a616e2f32303039204368616e63656c6c6f72206f6e206272696e6b20"
    "6f66207365636f6e64206261696c6f757420666f722062616e6b73ffffffff0100f2052a01000000434104678afd"
    "b0fe5548271967f1a67130b7105cd6a828e03909a67962e0ea1f61deb649f6bc3f4cef38c4f35504e51ec112de5c"
    "384df7ba0b8d578a4c702b6bf11d5fac00000000";
// Both constants are in display order; they go through internal() before being placed in a header.
constexpr std::string_view kGenesisMerkle = "4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b";
constexpr std::string_view kGenesisHash = "000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f";

vesk::Bytes script_of(const vesk::Bytes& coinbase) {
  auto tx = vesk::tx::parse(coinbase);
  EXPECT_TRUE(tx.has_value());
  return tx->inputs.at(0).script_sig;
}

}  // namespace

// The height is a length byte followed by the fewest little-endian bytes, with an extra 00 when
// the top bit would be set, since script numbers use that bit as a sign. So 127 is 017f, but 128
// is 028000. 900,000 is 0x0dbba0 and is pushed as 03a0bb0d. Small heights keep the length byte as
// well: 16 is 0110, not a one-byte opcode.
TEST(CoinbaseScript, HeightPushes) {
  struct Case {
    std::uint64_t height;
    std::string_view push;
  };
  const Case cases[] = {
      {0, "00"},       {1, "0101"},       {16, "0110"},     {17, "0111"},       {127, "017f"},
      {128, "028000"}, {255, "02ff00"},   {256, "020001"},  {32'767, "02ff7f"}, {32'768, "03008000"},
      {900'000, "03a0bb0d"}, {8'388'608, "0400008000"},
  };
  for (const Case& c : cases) {
    // The extranonce is a fixed push of eight little-endian bytes; this value is chosen so that it
    // reads 01 to 08 in the hex.
    const auto script = dozez::mining::coinbase_script(c.height, 0x0807060504030201, "");
    EXPECT_EQ(vesk::hex::encode(script), std::string(c.push) + "080102030405060708") << c.height;
  }
}

TEST(CoinbaseScript, TagFollowsTheExtranonceAsPlainBytes) {
  const std::string tag = "/Vesks/Ada 1a2b3c4d/";
  const auto script = dozez::mining::coinbase_script(900'000, 3, tag);
  // Four bytes of height push, nine of extranonce push, then the tag with no length byte of its
  // own.
  EXPECT_EQ(script.size(), 4 + 9 + tag.size());
  EXPECT_EQ(vesk::hex::encode(script), "03a0bb0d" "080300000000000000" + vesk::hex::encode(vesk::as_bytes(tag)));
}

TEST(MinerTag, ReadsAsTheVesksNameAndId) {
  EXPECT_EQ(dozez::mining::miner_tag("Ada", "1a2b3c4d"), "/Vesks/Ada 1a2b3c4d/");
  EXPECT_EQ(dozez::mining::miner_tag("Vesk", "00ff00ff"), "/Vesks/Vesk 00ff00ff/");
}

// The 30 bytes are 4 for the height push, 9 for the extranonce push, 7 for "/Vesks/", 1 for the
// space, 8 for the id and 1 for the closing slash. That leaves 70 of the 100 allowed. When a name
// is too long only the name is shortened, so the id stays readable.
TEST(MinerTag, ALongNameIsCutSoTheScriptStaysWithinTheLimit) {
  // 30 bytes of script around the name at three-byte heights: 70 bytes of name fit exactly.
  const std::string fits(70, 'n');
  EXPECT_EQ(dozez::mining::miner_tag(fits, "1a2b3c4d"), "/Vesks/" + fits + " 1a2b3c4d/");
  EXPECT_EQ(dozez::mining::coinbase_script(900'000, 0, dozez::mining::miner_tag(fits, "1a2b3c4d")).size(), 100u);

  const std::string too_long(71, 'n');
  EXPECT_EQ(dozez::mining::miner_tag(too_long, "1a2b3c4d"), "/Vesks/" + fits + " 1a2b3c4d/");

  // Two-byte characters: the cut never splits one, and the id and closing slash stay.
  std::string accents;
  for (int i = 0; i < 60; ++i) accents += "\xc3\xa9";  // é
  const std::string tag = dozez::mining::miner_tag(accents, "1a2b3c4d");
  // 60 characters take 120 bytes; 70 bytes hold exactly 35 of them, so nothing is lost to rounding
  // here.
  EXPECT_EQ(tag, "/Vesks/" + accents.substr(0, 70) + " 1a2b3c4d/");
  // Four-byte characters: 70 is not a multiple of 4, so 68 bytes of name remain.
  std::string emoji;
  for (int i = 0; i < 30; ++i) emoji += "\xf0\x9f\x90\x9f";
  EXPECT_EQ(dozez::mining::miner_tag(emoji, "1a2b3c4d"), "/Vesks/" + emoji.substr(0, 68) + " 1a2b3c4d/");
  // The tag is at its full 88 bytes less one for the space already counted, 87 in all. The last
  // height, 0x7fffff, is the largest that still fits a four-byte push, giving 4 + 9 + 87 = 100.
  for (std::uint64_t height : {0ull, 128ull, 900'000ull, 8'388'607ull}) {
    EXPECT_LE(dozez::mining::coinbase_script(height, ~0ull, tag).size(), 100u) << height;
  }
}

// Here the tag is passed in directly, so coinbase_script has to do the cutting itself. With a
// seven-byte height push and nine bytes of extranonce, 84 bytes remain. The prefix takes 7, and 77
// bytes hold 25 whole three-byte characters, so 82 bytes of tag are kept and the script is 98
// long.
TEST(CoinbaseScript, AnyTagIsCutToTheLimitAtACharacterBoundary) {
  // Heights far beyond today's need longer pushes; the script still never passes 100 bytes.
  std::string tag = "/Vesks/";
  for (int i = 0; i < 40; ++i) tag += "\xe2\x82\xac";  // €, three bytes
  const auto script = dozez::mining::coinbase_script(std::uint64_t{1} << 40, 0, tag);
  EXPECT_LE(script.size(), 100u);
  const std::size_t kept = script.size() - 7 - 9;  // height push 06 + 6 bytes, extranonce 9
  // Taking off the seven-byte "/Vesks/" leaves only three-byte characters, so any remainder means
  // the cut fell inside one.
  EXPECT_EQ((kept - 7) % 3, 0u) << "a character was split";
  EXPECT_EQ(std::string(script.begin() + 16, script.end()), tag.substr(0, kept));
}

// The expected hex follows the transaction layout: version, one input with an all-zero previous
// hash and index ffffffff, the script with its length, the sequence, one output and the lock time.
// The script length 21 is 33 bytes, 4 + 9 + 20. The reward 312,500,000 is 0x12a05f20, written as
// eight little-endian bytes, and 19 is the 25-byte output script.
TEST(BuildCoinbase, WireFormatFieldByField) {
  const vesk::Bytes reward = bytes("76a914000102030405060708090a0b0c0d0e0f1011121388ac");
  const auto cb = dozez::mining::build_coinbase(900'000, 312'500'000, 5, reward, "/Vesks/Ada 1a2b3c4d/");
  const std::string script_hex = vesk::hex::encode(dozez::mining::coinbase_script(900'000, 5, "/Vesks/Ada 1a2b3c4d/"));
  EXPECT_EQ(vesk::hex::encode(cb),
            "01000000" "01" + std::string(64, '0') + "ffffffff" "21" + script_hex + "ffffffff" "01"
            "205fa01200000000" "19" "76a914000102030405060708090a0b0c0d0e0f1011121388ac" "00000000");

  // The transaction module reads it back as a one-in, one-out transaction.
  auto tx = vesk::tx::parse(cb);
  ASSERT_TRUE(tx.has_value());
  EXPECT_EQ(tx->version, 1u);
  ASSERT_EQ(tx->inputs.size(), 1u);
  EXPECT_EQ(tx->inputs[0].prevout.vout, 0xFFFFFFFFu);
  EXPECT_EQ(tx->inputs[0].sequence, 0xFFFFFFFFu);
  ASSERT_EQ(tx->outputs.size(), 1u);
  EXPECT_EQ(tx->outputs[0].value, 312'500'000u);
  EXPECT_EQ(tx->outputs[0].script_pubkey, reward);
  EXPECT_EQ(tx->lock_time, 0u);
  // Writing the parsed transaction again must give the same bytes, which shows that parsing lost
  // nothing.
  EXPECT_EQ(vesk::tx::serialize(*tx), cb);
  EXPECT_EQ(script_of(cb).size(), 4u + 9u + 20u);
}

// A single leaf is returned as it is, without another round of hashing. The result is also the
// genesis block's Merkle root, so the double hash and the byte order are checked against known
// data.
TEST(MerkleRoot, CoinbaseAloneIsItsOwnId) {
  const auto cb = bytes(kGenesisCoinbase);
  const Hash32 id = vesk::crypto::sha256d(cb).bytes();
  EXPECT_EQ(display(id), kGenesisMerkle);
  EXPECT_EQ(dozez::mining::merkle_root(id, {}), id);
}

// Four leaves make two even levels, so no hash is repeated. The data fields stay empty because the
// tree is built from the stored hashes alone.
TEST(MerkleRoot, Block100000) {
  const Hash32 coinbase = internal("8c14f0db3df150123e6f3dbbf30f8b955a8249b62ac1d1ff16284aefa3d06d87");
  std::vector<TemplateTx> txs = {
      {{}, internal("fff2525b8931402dd09222c50775608f75787bd2b87e56995a7bdd30f79702c4")},
      {{}, internal("6359f0868171b1d194cbee1af2f16ea598ae8fad666d9b012c8ed2b79a236ec4")},
      {{}, internal("e9a66845e05d5abc0ad04ec80f774a7e585c6e8db975962d069a522137b80c1d")},
  };
  EXPECT_EQ(display(dozez::mining::merkle_root(coinbase, txs)),
            "f3e94742aca4b5ef85488dc37c06c3282295ffec960994b2c0d5ac2a25a95766");
}

// With three leaves, c is paired with itself and that node is joined with the node of a and b. Two
// leaves need one pairing and no repeat. The fixed seed gives the same hashes on each run.
TEST(MerkleRoot, AnOddLevelRepeatsItsLastHash) {
  std::mt19937 rng(1);
  auto random_hash = [&] {
    Hash32 h;
    for (auto& b : h) b = static_cast<std::uint8_t>(rng());
    return h;
  };
  const Hash32 a = random_hash(), b = random_hash(), c = random_hash();
  // Computes the parent on its own, as the double SHA-256 of the two children in left-right order,
  // so the expected root does not come from merkle_root itself.
  auto pair = [](const Hash32& x, const Hash32& y) {
    vesk::Bytes both(x.begin(), x.end());
    both.insert(both.end(), y.begin(), y.end());
    return vesk::crypto::sha256d(both).bytes();
  };
  EXPECT_EQ(dozez::mining::merkle_root(a, {{{}, b}, {{}, c}}), pair(pair(a, b), pair(c, c)));
  EXPECT_EQ(dozez::mining::merkle_root(a, {{{}, b}}), pair(a, b));
}

// The top byte is a size in bytes and the low 23 bits are the digits, shifted left by size minus
// three bytes. Size 3 leaves 0x123456 in place and size 2 drops its lowest byte. At size 0x21 the
// shift is 30 bytes, so 12 falls off the top and 3456 remains; at 0x23 nothing remains. Targets
// are compared most significant byte first.
TEST(BitsToTarget, CompactForms) {
  struct Case {
    std::uint32_t bits;
    std::string_view target;
  };
  const Case cases[] = {
      {0x1d00ffff, "00000000ffff0000000000000000000000000000000000000000000000000000"},
      {0x207fffff, "7fffff0000000000000000000000000000000000000000000000000000000000"},
      {0x1d80ffff, "00000000ffff0000000000000000000000000000000000000000000000000000"},  // sign bit ignored
      {0x03123456, "0000000000000000000000000000000000000000000000000000000000123456"},
      {0x02123456, "0000000000000000000000000000000000000000000000000000000000001234"},
      {0x01123456, "0000000000000000000000000000000000000000000000000000000000000012"},
      {0x00ffffff, "0000000000000000000000000000000000000000000000000000000000000000"},
      {0x21123456, "3456000000000000000000000000000000000000000000000000000000000000"},
      {0x23123456, "0000000000000000000000000000000000000000000000000000000000000000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vesk::hex::encode(dozez::mining::bits_to_target(c.bits)), c.target) << std::hex << c.bits;
  }
}

// One to eight hex digits in either case are accepted, with no prefix, sign or spaces; the
// nine-digit entry would not fit 32 bits. The previous hash must be exactly 32 valid bytes and
// comes back in internal order, so its first byte, 6f, is the last pair of the displayed text.
TEST(TemplateFields, BitsAndPreviousHash) {
  EXPECT_EQ(dozez::mining::parse_bits("1d00ffff"), 0x1d00ffffu);
  EXPECT_EQ(dozez::mining::parse_bits("207FFFFF"), 0x207fffffu);
  EXPECT_EQ(dozez::mining::parse_bits("01"), 1u);
  for (std::string_view bad : {"", "0x1d00ffff", " 1d00ffff", "1d00ffff ", "1d00fffg", "11d00ffff", "-1"}) {
    EXPECT_FALSE(dozez::mining::parse_bits(bad).has_value()) << bad;
  }
  const auto prev = dozez::mining::parse_prev_hash(kGenesisHash);
  ASSERT_TRUE(prev.has_value());
  EXPECT_EQ(display(*prev), kGenesisHash);
  EXPECT_EQ((*prev)[0], 0x6f);
  EXPECT_FALSE(dozez::mining::parse_prev_hash(kGenesisHash.substr(2)).has_value());  // 31 bytes
  EXPECT_FALSE(dozez::mining::parse_prev_hash("zz" + std::string(kGenesisHash.substr(2))).has_value());
}

// The 80 bytes are version, previous hash, Merkle root, time, bits and nonce, with the numbers
// little-endian. Known genesis values let the block hash check the whole layout at once.
TEST(Header, GenesisBytesWordsAndHash) {
  const Hash32 merkle = internal(kGenesisMerkle);
  const auto header = dozez::mining::header_bytes(1, Hash32{}, merkle, 1231006505, 0x1d00ffff, 2083236893);
  EXPECT_EQ(vesk::hex::encode(header),
            "0100000000000000000000000000000000000000000000000000000000000000000000003ba3edfd7a7b12b27ac72c3e"
            "67768f617fc81bc3888a51323a9fb8aa4b1e5e4a29ab5f49ffff001d1dac2b7c");
  EXPECT_EQ(dozez::mining::block_hash_hex(header), kGenesisHash);

  // The words are the same bytes read big-endian, as SHA-256 reads them, so version 1 appears as
  // 0x01000000. Word 9 starts at byte 36, where the Merkle root begins. The tail is what lies past
  // the first 64 bytes, apart from the nonce: the root's last four bytes, the time and the bits.
  const auto words = dozez::mining::header_words(1, Hash32{}, merkle, 1231006505, 0x1d00ffff);
  EXPECT_EQ(words[0], 0x01000000u);
  EXPECT_EQ(words[9], 0x3ba3edfdu);
  EXPECT_EQ(dozez::mining::header_tail(words), (std::array<std::uint32_t, 3>{0x4b1e5e4a, 0x29ab5f49, 0xffff001d}));
}

// -2 is 0xfffffffe, stored lowest byte first.
TEST(Header, NegativeVersionIsTwosComplement) {
  const auto header = dozez::mining::header_bytes(-2, Hash32{}, Hash32{}, 0, 0, 0);
  EXPECT_EQ(vesk::hex::encode(vesk::ByteView(header).first(4)), "feffffff");
}

// The first 64 header bytes do not contain the nonce, so their compressed state can be reused
// while the nonce changes. Each round finishes the hash from that state and compares it with an
// ordinary SHA-256 of the full header. It is a single hash, not the double one used for block ids.
TEST(Midstate, ContinuesToTheSameDigestAsSha256OfTheWholeHeader) {
  std::mt19937 rng(2);
  for (int round = 0; round < 200; ++round) {
    Hash32 prev, merkle;
    for (auto& b : prev) b = static_cast<std::uint8_t>(rng());
    for (auto& b : merkle) b = static_cast<std::uint8_t>(rng());
    const auto version = static_cast<std::int32_t>(rng());
    const std::uint32_t time = rng(), bits = rng(), nonce = rng();
    const auto words = dozez::mining::header_words(version, prev, merkle, time, bits);
    auto state = dozez::mining::midstate(words);
    const auto tail = dozez::mining::header_tail(words);
    // Swaps the nonce's bytes, because the header stores it little-endian and the compression
    // reads big-endian words. For example, 0x7c2bac1d becomes 0x1dac2b7c.
    const std::uint32_t nonce_word = (nonce >> 24) | ((nonce >> 8) & 0xff00) | ((nonce << 8) & 0xff0000) | (nonce << 24);
    // This is the second 64-byte block: three tail words, the nonce, then SHA-256's padding. The
    // padding is a single set bit, zeros, and the message length in bits, 80 × 8 = 640.
    dozez::gpu::sha256_compress(state, {tail[0], tail[1], tail[2], nonce_word, 0x80000000, 0, 0, 0, 0, 0, 0, 0, 0,
                                        0, 0, 640});
    vesk::Bytes ours;
    for (auto w : state) {
      // Writes each state word highest byte first, the order in which a SHA-256 digest is laid
      // out.
      for (int i = 3; i >= 0; --i) ours.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    }
    const auto header = dozez::mining::header_bytes(version, prev, merkle, time, bits, nonce);
    ASSERT_EQ(vesk::hex::encode(ours), vesk::hex::encode(vesk::crypto::sha256(header))) << round;
  }
}

// Header, transaction count and coinbase follow one another in lowercase hex. With no template
// transactions the count is 01 and the root is the coinbase's own id.
TEST(SerializeBlock, GenesisBlockByteForByte) {
  const auto cb = bytes(kGenesisCoinbase);
  const Hash32 merkle = dozez::mining::merkle_root(vesk::crypto::sha256d(cb).bytes(), {});
  const std::string block = dozez::mining::serialize_block(1, Hash32{}, merkle, 1231006505, 0x1d00ffff, 2083236893, cb, {});
  EXPECT_EQ(block,
            "0100000000000000000000000000000000000000000000000000000000000000000000003ba3edfd7a7b12b27ac72c3e"
            "67768f617fc81bc3888a51323a9fb8aa4b1e5e4a29ab5f49ffff001d1dac2b7c" "01" +
                std::string(kGenesisCoinbase));
}

// Counts above 252 need the longer form: fd, then two little-endian bytes, and 301 is 0x012d. The
// hex offsets follow from the sizes: 160 digits of header, 6 of count and 6 of coinbase, so the
// other transactions start at 172.
TEST(SerializeBlock, TemplateTransactionsFollowTheCoinbaseInOrder) {
  const vesk::Bytes cb = {0xc0, 0xff, 0xee};
  std::vector<TemplateTx> txs;
  // One-byte bodies that count upward make a swapped or missing entry visible; after 255 the cast
  // starts again at 0.
  for (int i = 0; i < 300; ++i) txs.push_back({{static_cast<std::uint8_t>(i)}, Hash32{}});
  const std::string block = dozez::mining::serialize_block(4, Hash32{}, Hash32{}, 7, 0x207fffff, 9, cb, txs);
  // 301 transactions: CompactSize fd 2d 01.
  EXPECT_EQ(block.substr(160, 6), "fd2d01");
  EXPECT_EQ(block.substr(166, 6), "c0ffee");
  std::string tail;
  for (int i = 0; i < 300; ++i) tail += vesk::hex::encode(vesk::Bytes{static_cast<std::uint8_t>(i)});
  EXPECT_EQ(block.substr(172), tail);
}

// An entry needs hex text in "data" and a 32-byte id. The id comes from "txid", and "hash" is used
// when "txid" is absent, but a "txid" of the wrong type drops the entry even if "hash" is valid.
// Empty data is still accepted, so the first, second and last entries remain.
TEST(TemplateTxs, KeepsDecodableEntriesInOrder) {
  const std::string id_a(64, 'a');
  // The leading 00 makes the id read differently from each end, so a missing byte reversal would
  // show.
  const std::string id_b = "00" + std::string(62, 'b');
  const auto txs = dozez::mining::template_txs(nlohmann::json::parse(R"([
    {"data": "0100", "txid": ")" + id_a + R"(", "hash": "ignored"},
    {"data": "0200", "hash": ")" + id_b + R"("},
    {"data": "0300", "txid": ")" + id_a.substr(2) + R"("},
    {"data": "zz", "txid": ")" + id_a + R"("},
    {"txid": ")" + id_a + R"("},
    {"data": 5, "txid": ")" + id_a + R"("},
    {"data": "0400", "txid": 7, "hash": ")" + id_b + R"("},
    "not an object",
    {"data": "", "txid": ")" + id_b + R"("}
  ])"));
  ASSERT_EQ(txs.size(), 3u);
  EXPECT_EQ(txs[0].data, bytes("0100"));
  EXPECT_EQ(display(txs[0].hash), id_a);
  EXPECT_EQ(txs[1].data, bytes("0200"));
  EXPECT_EQ(display(txs[1].hash), id_b);
  EXPECT_EQ(txs[1].hash[31], 0x00);  // internal order: the display's first byte comes last
  EXPECT_TRUE(txs[2].data.empty());
  // A value that is not an array, null included, counts as an empty list and raises no error.
  EXPECT_TRUE(dozez::mining::template_txs(nlohmann::json::object()).empty());
  EXPECT_TRUE(dozez::mining::template_txs(nlohmann::json()).empty());
}

TEST(TemplateTxs, ALeftOutTransactionIsInNeitherTheTreeNorTheBlock) {
  const std::string good(64, 'c');
  const auto txs = dozez::mining::template_txs(nlohmann::json::parse(
      R"([{"data":"aa","txid":")" + good + R"("},{"data":"bb","txid":")" + good.substr(2) + R"("}])"));
  ASSERT_EQ(txs.size(), 1u);
  const Hash32 cb{};
  // The expected root is built from the coinbase hash and the one good id, so the short id must
  // have left no trace in the tree.
  EXPECT_EQ(dozez::mining::merkle_root(cb, txs), dozez::mining::merkle_root(cb, {{{}, internal(good)}}));
  const std::string block = dozez::mining::serialize_block(1, cb, cb, 0, 0, 0, vesk::Bytes{0x01}, txs);
  // After the 160 header digits come the count 02, the one-byte coinbase 01 and the kept
  // transaction aa. The count and the root must describe the same list, or the header would not
  // match the block's contents.
  EXPECT_EQ(block.substr(160), "02" "01" "aa");
}
