/*
 * Checks recovery phrases, path parsing, BIP-32 derivation and account keys against vector tables
 * and against values worked out here. read_table splits a pipe-separated file into rows, and the
 * vector tests pin the row count first, so a missing or shortened table cannot pass as an empty
 * loop. Derived keys are compared as whole extended-key strings, which xprv lays out and
 * base58check encodes. The tests share no changing state, only helpers and the constant
 * kZeroPhrase, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "vesk/crypto.hpp"
#include "vesk/hex.hpp"
#include "vesk/seed.hpp"

using namespace vesk;

namespace {

// A file that cannot be opened records a failure but still returns an empty table, so callers
// assert the row count before using the rows.
std::vector<std::vector<std::string>> read_table(const std::string& name) {
  std::ifstream in(std::string(VESK_TEST_DATA) + "/" + name);
  EXPECT_TRUE(in) << name;
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::stringstream s(line);
    std::string field;
    while (std::getline(s, field, '|')) fields.push_back(field);
    // getline yields nothing after a final separator, so "a|b|" gives only a and b in the loop;
    // this adds the empty third field.
    if (line.back() == '|') fields.emplace_back();
    rows.push_back(fields);
  }
  return rows;
}

// The decoded value is dereferenced unchecked, so the text must decode to exactly 32 bytes.
SecretArray<32> entropy_of(std::string_view hex_text) {
  return SecretArray<32>(*hex::decode_array<32>(hex_text));
}

// Base58Check, only to compare with the published extended-key strings.
std::string base58check(Bytes data) {
  static constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  const auto check = crypto::sha256d(data);
  // The checksum was taken before data grows, because it covers the payload alone; its first 4
  // bytes follow the payload.
  data.insert(data.end(), check.begin(), check.begin() + 4);
  std::string out;
  Bytes number = data;
  // Long division of a big-endian number by 58, one digit a pass, least significant first. Bytes
  // 01 00 (256) become 00 04 with remainder 24 ('R'), then 0 with remainder 4 ('5'), which
  // reversed reads "5R".
  while (std::any_of(number.begin(), number.end(), [](auto b) { return b != 0; })) {
    unsigned remainder = 0;
    for (auto& byte : number) {
      unsigned value = remainder * 256 + byte;
      // The remainder is at most 57, so value is at most 57 * 256 + 255 = 14847 and the quotient
      // at most 255, which fits the byte.
      byte = static_cast<std::uint8_t>(value / 58);
      remainder = value % 58;
    }
    out.push_back(kAlphabet[remainder]);
  }
  // Leading zero bytes do not change the number, so each is written as a '1'. They go in last
  // because the digits are still reversed, and are counted in data because number has been divided
  // down to zero.
  for (auto b : data) {
    if (b != 0) break;
    out.push_back('1');
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::string xprv(const seed::ExtendedPrivateKey& k) {
  // The BIP-32 layout starts with the four version bytes of a mainnet private key, then the depth
  // in one byte.
  Bytes raw = {0x04, 0x88, 0xad, 0xe4, k.depth()};
  raw.insert(raw.end(), k.parent_fingerprint().begin(), k.parent_fingerprint().end());
  // Big-endian: child number 0x8000002C is written 80 00 00 2c.
  for (int shift = 24; shift >= 0; shift -= 8) {
    raw.push_back(static_cast<std::uint8_t>(k.child_number() >> shift));
  }
  raw.insert(raw.end(), k.chain_code().bytes.begin(), k.chain_code().bytes.end());
  // The key field is 33 bytes wide, as for a compressed public key, so a zero byte stands before
  // the 32-byte private key.
  raw.push_back(0);
  raw.insert(raw.end(), k.private_key().view().begin(), k.private_key().view().end());
  return base58check(raw);
}

// "abandon" 23 times, then "art". The tests below edit it by substring, relying on "art" occurring
// once and the first "abandon" being the first word.
const std::string kZeroPhrase =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "abandon art";

}  // namespace

TEST(WordList, IsTheStandardEnglishList) {
  const auto words = seed::english_words();
  // 2048 is 2^11, so a word stands for 11 bits.
  ASSERT_EQ(words.size(), 2048u);
  EXPECT_TRUE(std::is_sorted(words.begin(), words.end()));
  // In a sorted list equal words would be neighbours, so this is enough to show that all the words
  // differ.
  EXPECT_EQ(std::adjacent_find(words.begin(), words.end()), words.end());
  // The published english.txt is the words, each followed by a line feed.
  std::string file;
  for (auto w : words) {
    file.append(w);
    file.push_back('\n');
  }
  EXPECT_EQ(hex::encode(crypto::sha256(as_bytes(file))),
            "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
}

// The columns are the entropy in hex, the phrase and the seed in hex. Each row is run from entropy
// to phrase and then from phrase back to entropy and on to the seed.
TEST(Bip39, PublishedVectorsFor256BitEntropy) {
  const auto rows = read_table("bip39_english_256.txt");
  ASSERT_EQ(rows.size(), 8u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row[0]);
    const auto made = seed::phrase_from_entropy(entropy_of(row[0]));
    EXPECT_EQ(made.text(), row[1]);

    const auto parsed = seed::parse_phrase(row[1]);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(hex::encode(parsed->entropy().view()), row[0]);
    EXPECT_EQ(parsed->text(), row[1]);
    // The expected seeds hold only for this passphrase, which goes into the seed but not into the
    // phrase.
    EXPECT_EQ(hex::encode(seed::to_seed(*parsed, "TREZOR").bytes), row[2]);
  }
}

TEST(Bip39, PassphraseChangesTheSeed) {
  const auto phrase = seed::parse_phrase(kZeroPhrase);
  ASSERT_TRUE(phrase);
  EXPECT_NE(seed::to_seed(*phrase, ""), seed::to_seed(*phrase, "TREZOR"));
  // Equal inputs must give equal seeds; otherwise the difference above could come from chance and
  // not from the passphrase.
  EXPECT_EQ(seed::to_seed(*phrase, ""), seed::to_seed(*phrase, ""));
}

TEST(Bip39, GeneratedPhraseRoundTrips) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const auto phrase = seed::generate_phrase();
    const std::string text(phrase.text());
    // 24 words joined by single spaces have 23 spaces.
    EXPECT_EQ(std::count(text.begin(), text.end(), ' '), 23);
    const auto again = seed::parse_phrase(text);
    ASSERT_TRUE(again) << i;
    EXPECT_EQ(again->entropy(), phrase.entropy());
    EXPECT_EQ(again->text(), text);
    EXPECT_EQ(seed::clone_phrase(phrase), text);
    seen.insert(text);
  }
  // Twenty draws of 256 random bits do not repeat in practice, so a smaller set means that entropy
  // was reused.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(Bip39, OnlyTheChecksummedLastWordsAreAccepted) {
  // The last word holds 3 bits of entropy and the 8-bit checksum: of the 2048 words that can end
  // a phrase, exactly one per 3-bit value (8 in all) carries the right checksum.
  const std::string prefix = kZeroPhrase.substr(0, kZeroPhrase.rfind(' ') + 1);
  std::vector<std::string_view> valid;
  for (auto w : seed::english_words()) {
    // prefix keeps the space after the 23rd word, so adding one word makes a full phrase.
    auto parsed = seed::parse_phrase(prefix + std::string(w));
    if (parsed) {
      valid.push_back(w);
    } else {
      EXPECT_EQ(parsed.error(), "invalid recovery phrase");
    }
  }
  EXPECT_EQ(valid.size(), 8u);
  // The count alone would also pass with eight wrong words, so one known ending is looked up as
  // well.
  EXPECT_NE(std::find(valid.begin(), valid.end(), "art"), valid.end());
}

TEST(Bip39, ParsingTrimsOnlyTheEnds) {
  const auto canonical = seed::parse_phrase(kZeroPhrase);
  ASSERT_TRUE(canonical);
  const std::vector<std::string> accepted = {
      "  " + kZeroPhrase + "  ",
      kZeroPhrase + "\n",
      "\t" + kZeroPhrase + "\r\n",
      "\xc2\xa0" + kZeroPhrase + "\xe3\x80\x80",  // no-break space, ideographic space
  };
  for (const auto& text : accepted) {
    const auto parsed = seed::parse_phrase(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, *canonical);
    // The parsed phrase holds the trimmed text, not the text as it was typed.
    EXPECT_EQ(parsed->text(), kZeroPhrase);
  }
}

// Whichever rule the text breaks, the error must be the same; the first string of each pair only
// labels a failure.
TEST(Bip39, RefusesAnythingElse) {
  auto replace_first = [](std::string s, std::string_view from, std::string_view to) {
    // from must occur in s, since replace throws std::out_of_range when find returns npos. s is a
    // copy, so kZeroPhrase stays as it is.
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::string words23 = kZeroPhrase.substr(kZeroPhrase.find(' ') + 1);
  // The 12-word and 18-word phrases test the word count apart from the checksum. The NUL case
  // passes the length 5 explicitly; without it the string would end before the NUL and the text
  // would be the accepted phrase.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"empty", ""},
      {"only white space", " \n\t "},
      {"two spaces", replace_first(kZeroPhrase, " ", "  ")},
      {"tab between words", replace_first(kZeroPhrase, " ", "\t")},
      {"line break between words", replace_first(kZeroPhrase, " ", "\n")},
      {"no-break space between words", replace_first(kZeroPhrase, " ", "\xc2\xa0")},
      {"capitalised word", replace_first(kZeroPhrase, "abandon", "Abandon")},
      {"upper-case phrase", replace_first(kZeroPhrase, "art", "ART")},
      {"23 words", words23},
      {"25 words", "abandon " + kZeroPhrase},
      {"unknown word", replace_first(kZeroPhrase, "abandon", "abandoned")},
      {"word prefix", replace_first(kZeroPhrase, "abandon", "aban")},
      {"wrong checksum", replace_first(kZeroPhrase, "art", "zoo")},
      {"valid 12-word phrase",
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "about"},
      {"valid 18-word phrase",
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandon abandon abandon abandon abandon abandon agent"},
      {"embedded NUL", replace_first(kZeroPhrase, " art", std::string(" art\0", 5))},
      {"invalid UTF-8 at the end", kZeroPhrase + "\xc2"},
  };
  for (const auto& [name, text] : refused) {
    const auto parsed = seed::parse_phrase(text);
    ASSERT_FALSE(parsed) << name;
    EXPECT_EQ(parsed.error(), "invalid recovery phrase") << name;
  }
}

TEST(Bip32, PublishedVectors) {
  const auto rows = read_table("bip32_vectors.txt");
  ASSERT_EQ(rows.size(), 14u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row[1]);
    // The columns are the seed in hex, the path and the expected extended private key.
    const auto master = seed::ExtendedPrivateKey::from_seed(*hex::decode(row[0]));
    ASSERT_TRUE(master);
    const auto path = seed::parse_path(row[1]);
    ASSERT_TRUE(path);
    const auto key = seed::derive_path(*master, *path);
    ASSERT_TRUE(key) << key.error();
    // One string comparison covers the depth, parent fingerprint, child number, chain code and key
    // together.
    EXPECT_EQ(xprv(*key), row[2]);
  }
}

TEST(Bip32, PathParsing) {
  using V = std::vector<std::uint32_t>;
  // "m" names the master key itself, so an empty path is a success and differs from a failed
  // parse.
  EXPECT_EQ(seed::parse_path("m"), V{});
  // Hardening sets the top bit: 44 is 0x2C, so 44' is 0x8000002C, and 145 is 0x91, so 145' is
  // 0x80000091.
  EXPECT_EQ(seed::parse_path("m/44'/145'/0'/0/0"),
            (V{0x8000002Cu, 0x80000091u, 0x80000000u, 0, 0}));
  // h and H harden just as the apostrophe does. 2147483647 is the largest index, and hardened it
  // fills all 32 bits.
  EXPECT_EQ(seed::parse_path("m/0h/1H/2147483647'"), (V{0x80000000u, 0x80000001u, 0xFFFFFFFFu}));
  EXPECT_EQ(seed::parse_path("m/2147483647"), V{0x7FFFFFFFu});
  // 2147483648 is 2^31, which would run into the hardened bit, and 4294967296 is 2^32, which would
  // wrap to 0 in 32 bits.
  for (const char* bad : {"", "M", "m/", "/0", "m//0", "m/0/", "m/2147483648", "m/2147483648'",
                          "m/4294967296", "m/0''", "m/'", "m/-1", "m/+1", "m/0x1", "m/1 ", " m/1",
                          "m/1a", "n/1", "m0"}) {
    EXPECT_FALSE(seed::parse_path(bad)) << bad;
  }
  std::string deep = "m";
  for (int i = 0; i < 255; ++i) deep += "/0";
  EXPECT_TRUE(seed::parse_path(deep));
  // The depth is a single byte in an extended key, so a 256th step is refused while parsing.
  EXPECT_FALSE(seed::parse_path(deep + "/0"));
}

TEST(Bip32, DepthStopsAt255) {
  const auto master = seed::ExtendedPrivateKey::from_seed(Bytes(32, 7));
  ASSERT_TRUE(master);
  // The path is built as a vector, without parse_path, so that derivation's own limit is what gets
  // tested.
  const std::vector<std::uint32_t> path(255, 0);
  const auto deepest = seed::derive_path(*master, path);
  ASSERT_TRUE(deepest);
  EXPECT_EQ(deepest->depth(), 255);
  EXPECT_FALSE(deepest->derive_child(0));
}

TEST(DeriveKey, AgreesWithAnIndependentDerivation) {
  const auto rows = read_table("bch_account_keys.txt");
  ASSERT_EQ(rows.size(), 10u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row[2]);
    // The columns are the phrase, the passphrase, the account number, the private key and the
    // compressed public key.
    const auto phrase = seed::parse_phrase(row[0]);
    ASSERT_TRUE(phrase);
    const auto account = static_cast<std::uint32_t>(std::stoul(row[2]));
    const auto key = seed::derive_key(*phrase, account, row[1]);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(hex::encode(key->private_key().view()), row[3]);
    EXPECT_EQ(hex::encode(key->public_key().compressed()), row[4]);
    // The key lies five steps below the master, and its last step is index 0.
    EXPECT_EQ(key->depth(), 5);
    EXPECT_EQ(key->child_number(), 0u);
  }
}

TEST(DeriveKey, AccountsAreDistinctAndStable) {
  const auto phrase = seed::generate_phrase();
  const auto a0 = seed::derive_key(phrase, 0, "");
  const auto a0_again = seed::derive_key(phrase, 0, "");
  const auto a1 = seed::derive_key(phrase, 1, "");
  const auto owner = seed::derive_key(phrase, 2000000, "");
  // All four results are checked before any is dereferenced.
  ASSERT_TRUE(a0 && a0_again && a1 && owner);
  EXPECT_EQ(a0->private_key(), a0_again->private_key());
  EXPECT_NE(a0->private_key(), a1->private_key());
  EXPECT_NE(a0->private_key(), owner->private_key());
  // Same account, another BIP-39 passphrase: another key.
  const auto other = seed::derive_key(phrase, 0, "x");
  ASSERT_TRUE(other);
  EXPECT_NE(a0->private_key(), other->private_key());
}

TEST(DeriveKey, AccountsThatCannotBeHardenedAreABadPath) {
  const auto phrase = seed::parse_phrase(kZeroPhrase);
  ASSERT_TRUE(phrase);
  // The smallest and the largest account whose top bit is already set, so neither can be hardened
  // by setting it.
  for (std::uint32_t account : {0x80000000u, 0xFFFFFFFFu}) {
    const auto key = seed::derive_key(*phrase, account, "");
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), "bad derivation path");
  }
}
