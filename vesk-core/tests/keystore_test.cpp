/*
 * Tests the passphrase-sealed keystore file and the smaller sealing of single values under a
 * derived key. A file goes from encryption to bytes, back through the parser and then to
 * decryption, and many tests change the bytes between those steps to see which error comes out.
 * Parsing reports a malformed file, costs that cannot be used report a key derivation failure, and
 * whatever fails authentication reports a wrong passphrase. Other tests rebuild the format from
 * the cryptographic primitives, so the file layout is pinned independently of the code that writes
 * it. Most tests share a fixture with one passphrase and one payload and use very low costs to
 * stay fast.
 */
#include <argon2.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "support/vectors.hpp"
#include "vesk/crypto.hpp"
#include "vesk/hex.hpp"
#include "vesk/keystore.hpp"

using namespace vesk;
using keystore::KeystoreError;

namespace vesk::keystore {
// Readable failures: the message rather than the enum's bytes.
void PrintTo(KeystoreError e, std::ostream* os) { *os << error_message(e); }
}  // namespace vesk::keystore

namespace {

Bytes to_bytes(std::string_view s) {
  auto v = as_bytes(s);
  return {v.begin(), v.end()};
}

// Copies the secret into ordinary bytes so that it can be compared with the expected payload.
Bytes plain(const SecureBytes& s) { return {s.begin(), s.end()}; }

// Overwrites four bytes in little-endian order and never grows the buffer, so b must already reach
// at + 4. For example, put_u32(b, 5, 16) leaves 10 00 00 00 at offsets 5 to 8.
void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Cheapest costs Argon2 accepts: the format stores them, so tests need not pay for the defaults.
constexpr keystore::KdfParams kCheap{8, 1, 1};

class KeystoreFileTest : public ::testing::Test {
 protected:
  const Bytes passphrase = to_bytes("correct horse battery staple");
  // The test for a known payload start relies on this text beginning with the seed_phrase key and
  // its opening quote.
  const Bytes payload = to_bytes(R"({"seed_phrase":"abandon art","oracle_key_hex":""})");

  // Each call seals anew with a fresh salt and nonce, so two calls give different bytes. EXPECT is
  // used because a fatal ASSERT cannot stand in a function that returns a value.
  Bytes sealed_bytes() {
    auto file = keystore::encrypt(passphrase, payload, kCheap);
    EXPECT_TRUE(file);
    return keystore::to_file_bytes(*file);
  }

  // Parses and opens `bytes` with the right passphrase.
  std::expected<SecureBytes, KeystoreError> open_bytes(const Bytes& bytes) {
    // Parse errors and decryption errors leave through the same channel, so a table needs just one
    // expected error per row.
    auto file = keystore::from_file_bytes(bytes);
    if (!file) return std::unexpected(file.error());
    return keystore::decrypt(passphrase, *file);
  }
};

}  // namespace

// The wording is pinned in full, so changing a message means changing this test as well.
TEST(KeystoreErrors, MessagesAreExact) {
  EXPECT_EQ(keystore::error_message(KeystoreError::WrongPassphrase),
            "wrong passphrase, or the keystore was tampered with");
  EXPECT_EQ(keystore::error_message(KeystoreError::Malformed),
            "keystore file is malformed or from an unknown version");
  EXPECT_EQ(keystore::error_message(KeystoreError::KeyDerivation), "key derivation failed");
}

// The one test that pays for the real costs (64 MiB, three passes).
TEST_F(KeystoreFileTest, RealCostsRoundTripAndLayout) {
  auto file = keystore::encrypt(passphrase, payload);
  ASSERT_TRUE(file);
  // The order is memory in KiB, passes, lanes.
  EXPECT_EQ(file->kdf, (keystore::KdfParams{65536, 3, 1}));
  const Bytes bytes = keystore::to_file_bytes(*file);

  // The header's 45 bytes are 4 of magic, 1 of version, 12 of costs, 16 of salt and 12 of nonce;
  // the last 16 bytes of the file are the GCM tag.
  ASSERT_EQ(bytes.size(), 45 + payload.size() + 16);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "VKS1");
  EXPECT_EQ(bytes[4], 1);
  // Three little-endian 32-bit numbers: 65536 is 00000100, 3 is 03000000 and 1 is 01000000.
  EXPECT_EQ(hex::encode(ByteView(bytes).subspan(5, 12)), "000001000300000001000000");
  // The salt fills offsets 17 to 32 and the nonce 33 to 44.
  EXPECT_TRUE(std::equal(file->salt.begin(), file->salt.end(), bytes.begin() + 17));
  EXPECT_TRUE(std::equal(file->nonce.begin(), file->nonce.end(), bytes.begin() + 33));

  auto opened = open_bytes(bytes);
  ASSERT_TRUE(opened);
  EXPECT_EQ(plain(*opened), payload);
}

TEST_F(KeystoreFileTest, ReadsBackWhatItWrites) {
  auto file = keystore::encrypt(passphrase, payload, kCheap);
  ASSERT_TRUE(file);
  auto parsed = keystore::from_file_bytes(keystore::to_file_bytes(*file));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, *file);
  auto opened = keystore::decrypt(passphrase, *parsed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(plain(*opened), payload);
}

// A new salt gives a new key even for the same passphrase, and a nonce must not repeat under one
// GCM key, so neither may be fixed or derived from the input.
TEST_F(KeystoreFileTest, EachSealingIsFresh) {
  auto a = keystore::encrypt(passphrase, payload, kCheap);
  auto b = keystore::encrypt(passphrase, payload, kCheap);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->salt, b->salt);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->ciphertext, b->ciphertext);
  EXPECT_TRUE(keystore::decrypt(passphrase, *a));
  EXPECT_TRUE(keystore::decrypt(passphrase, *b));
}

TEST_F(KeystoreFileTest, WrongPassphraseIsRefused) {
  auto file = keystore::encrypt(passphrase, payload, kCheap);
  ASSERT_TRUE(file);
  // One character short, nothing at all, and one letter in the other case: the passphrase is
  // compared neither by prefix nor without regard to case.
  for (std::string_view wrong : {"correct horse battery stapl", "", "Correct horse battery staple"}) {
    auto opened = keystore::decrypt(to_bytes(wrong), *file);
    ASSERT_FALSE(opened) << wrong;
    EXPECT_EQ(opened.error(), KeystoreError::WrongPassphrase);
  }
}

TEST_F(KeystoreFileTest, EmptyPassphraseAndPayloadWork) {
  auto file = keystore::encrypt({}, {}, kCheap);
  ASSERT_TRUE(file);
  // With no payload, only the header and the tag are left, 61 bytes.
  EXPECT_EQ(keystore::to_file_bytes(*file).size(), 45u + 16u);
  auto opened = keystore::decrypt({}, *file);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

// decrypt takes no costs of its own, so a file sealed with other costs opens only if they travel
// in the header. Each set keeps Argon2's rule of at least 8 KiB per lane.
TEST_F(KeystoreFileTest, OtherValidCostsOpenWithTheStoredCosts) {
  for (keystore::KdfParams kdf : {keystore::KdfParams{8, 1, 1}, keystore::KdfParams{32, 2, 2},
                                  keystore::KdfParams{64, 1, 4}}) {
    auto file = keystore::encrypt(passphrase, payload, kdf);
    ASSERT_TRUE(file);
    auto parsed = keystore::from_file_bytes(keystore::to_file_bytes(*file));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->kdf, kdf);
    auto opened = keystore::decrypt(passphrase, *parsed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(plain(*opened), payload);
  }
}

// Every header field changed in a sealed file, and the error it must give.
TEST_F(KeystoreFileTest, TamperedFieldsGiveTheirErrors) {
  struct Case {
    const char* name;
    // A plain function pointer, which only lambdas without captures convert to, so the changes
    // work with fixed offsets: 0 magic, 4 version, 5 memory, 9 passes, 13 lanes, 17 salt, 33
    // nonce, 45 ciphertext.
    void (*change)(Bytes&);
    KeystoreError want;
  };
  // A changed cost that Argon2 still accepts derives another key, so it looks like a wrong
  // passphrase; one that Argon2 refuses gives KeyDerivation. With 8 KiB of memory, two lanes would
  // need 16, hence the error for p_cost 2.
  const Case cases[] = {
      {"magic", [](Bytes& b) { b[0] = 'W'; }, KeystoreError::Malformed},
      {"magic last byte", [](Bytes& b) { b[3] = '2'; }, KeystoreError::Malformed},
      {"version 2", [](Bytes& b) { b[4] = 2; }, KeystoreError::Malformed},
      {"version 0", [](Bytes& b) { b[4] = 0; }, KeystoreError::Malformed},
      {"truncated to 44 bytes", [](Bytes& b) { b.resize(44); }, KeystoreError::Malformed},
      {"m_cost changed", [](Bytes& b) { put_u32(b, 5, 16); }, KeystoreError::WrongPassphrase},
      {"t_cost changed", [](Bytes& b) { put_u32(b, 9, 2); }, KeystoreError::WrongPassphrase},
      {"p_cost 0", [](Bytes& b) { put_u32(b, 13, 0); }, KeystoreError::KeyDerivation},
      {"m_cost below 8 x p_cost", [](Bytes& b) { put_u32(b, 13, 2); }, KeystoreError::KeyDerivation},
      {"m_cost below 8", [](Bytes& b) { put_u32(b, 5, 7); }, KeystoreError::KeyDerivation},
      {"t_cost 0", [](Bytes& b) { put_u32(b, 9, 0); }, KeystoreError::KeyDerivation},
      {"p_cost 2^24", [](Bytes& b) { put_u32(b, 13, 1u << 24); }, KeystoreError::KeyDerivation},
      {"salt", [](Bytes& b) { b[17] ^= 1; }, KeystoreError::WrongPassphrase},
      {"salt last byte", [](Bytes& b) { b[32] ^= 0x80; }, KeystoreError::WrongPassphrase},
      {"nonce", [](Bytes& b) { b[33] ^= 1; }, KeystoreError::WrongPassphrase},
      {"nonce last byte", [](Bytes& b) { b[44] ^= 1; }, KeystoreError::WrongPassphrase},
      {"ciphertext", [](Bytes& b) { b[45] ^= 1; }, KeystoreError::WrongPassphrase},
      {"tag", [](Bytes& b) { b.back() ^= 1; }, KeystoreError::WrongPassphrase},
      {"byte appended", [](Bytes& b) { b.push_back(0); }, KeystoreError::WrongPassphrase},
      {"tag cut short", [](Bytes& b) { b.resize(45 + 10); }, KeystoreError::WrongPassphrase},
      {"no ciphertext at all", [](Bytes& b) { b.resize(45); }, KeystoreError::WrongPassphrase},
  };
  for (const auto& c : cases) {
    // A fresh file for each case, so that changes do not pile up.
    Bytes bytes = sealed_bytes();
    c.change(bytes);
    auto opened = open_bytes(bytes);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error(), c.want) << c.name;
  }
}

// Costs come from the file: a damaged header must not make us allocate gigabytes or grind for
// minutes. These would all be valid for Argon2 but are refused before any work starts.
TEST_F(KeystoreFileTest, UnaffordableCostsAreRefusedUpFront) {
  // The limits are multiples of the default 65536 KiB, 3 passes and 1 lane, so 48 passes is the
  // most allowed. Work is memory times passes: 1048576 x 4 = 4194304 exceeds 16 x 65536 x 3 =
  // 3145728, although each number is within its own limit.
  const keystore::KdfParams refused[] = {
      {16 * 65536 + 1, 1, 1},  // just past 1 GiB
      {0xFFFFFFFFu, 1, 1},     // 4 TiB
      {8, 49, 1},              // past 16 x the passes
      {8, 0xFFFFFFFFu, 1},
      {16 * 65536, 4, 1},      // each cost allowed, total work past 16 x
      {8 * 17, 1, 17},         // past 16 x the lanes
  };
  for (const auto& kdf : refused) {
    auto file = keystore::encrypt(passphrase, payload, kCheap);
    ASSERT_TRUE(file);
    // The costs are swapped in after sealing because encrypt refuses them itself, as the end of
    // the loop shows.
    file->kdf = kdf;
    const auto start = std::chrono::steady_clock::now();
    auto opened = keystore::decrypt(passphrase, *file);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(opened) << kdf.m_cost << "/" << kdf.t_cost << "/" << kdf.p_cost;
    EXPECT_EQ(opened.error(), KeystoreError::KeyDerivation);
    // The time bound is what shows that the refusal comes before the stretching; the error alone
    // would look the same after a long run.
    EXPECT_LT(took, std::chrono::milliseconds(200));

    // Writing obeys the same limits as reading, so encrypt cannot produce a file that decrypt
    // would turn away for its costs.
    auto written = keystore::encrypt(passphrase, payload, kdf);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), KeystoreError::KeyDerivation);
  }
}

TEST_F(KeystoreFileTest, ShortestHeaderParsesAndFailsToOpen) {
  // One byte short of a header is malformed.
  EXPECT_EQ(keystore::from_file_bytes(Bytes(44, 0)).error(), KeystoreError::Malformed);
  EXPECT_EQ(keystore::from_file_bytes({}).error(), KeystoreError::Malformed);
  Bytes header = sealed_bytes();
  // Exactly the header is left, without ciphertext or tag. That parses, and the failure comes only
  // when it is opened.
  header.resize(45);
  auto file = keystore::from_file_bytes(header);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->ciphertext.empty());
  EXPECT_EQ(keystore::decrypt(passphrase, *file).error(), KeystoreError::WrongPassphrase);
}

// A file cut short or altered after sealing refuses the right passphrase as it does a wrong one;
// only the payload's known start tells the two apart, and only where the cut left it.
TEST_F(KeystoreFileTest, ARightPassphraseFitsAFileChangedSinceItWasSealed) {
  // This start is 16 bytes long, so the shortest cut that still shows it whole is 45 + 16 = 61
  // bytes.
  const Bytes known = to_bytes(R"({"seed_phrase":")");
  const Bytes whole = sealed_bytes();
  // Calls the variant that is told how the payload begins. Its error carries, beside the usual
  // code, whether the passphrase decrypts that beginning correctly.
  const auto open = [&](const Bytes& bytes, const Bytes& with) {
    auto file = keystore::from_file_bytes(bytes);
    EXPECT_TRUE(file);
    return keystore::decrypt_knowing_start(with, *file, known);
  };
  auto opened = open(whole, passphrase);
  ASSERT_TRUE(opened);
  EXPECT_EQ(plain(*opened), payload);

  // Runs from a bare header up to one byte short of the whole file, so the tag is damaged or
  // missing at every size.
  for (std::size_t size = keystore::kHeaderSize; size < whole.size(); ++size) {
    const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
    auto right = open(cut, passphrase);
    ASSERT_FALSE(right) << size;
    EXPECT_EQ(right.error().error, KeystoreError::WrongPassphrase) << size;
    // The start is there to read once the cut leaves it whole.
    EXPECT_EQ(right.error().passphrase_fits, size >= keystore::kHeaderSize + known.size()) << size;
    // A wrong passphrase must not be reported as fitting, however much of the file is left.
    auto wrong = open(cut, to_bytes("correct horse battery stapl"));
    ASSERT_FALSE(wrong) << size;
    EXPECT_FALSE(wrong.error().passphrase_fits) << size;
  }

  Bytes tag_changed = whole;
  tag_changed.back() ^= 1;
  // GCM encrypts in counter mode, so the first bytes decrypt the same whatever happened to the tag
  // or the end of the file.
  EXPECT_TRUE(open(tag_changed, passphrase).error().passphrase_fits);
  Bytes appended = whole;
  appended.push_back(0);
  EXPECT_TRUE(open(appended, passphrase).error().passphrase_fits);
  // A change inside the start hides the passphrase's fit.
  Bytes start_changed = whole;
  start_changed[keystore::kHeaderSize] ^= 1;
  EXPECT_FALSE(open(start_changed, passphrase).error().passphrase_fits);
  Bytes salt_changed = whole;
  // Another salt derives another key, under which the start no longer decrypts to the known text.
  salt_changed[17] ^= 1;
  EXPECT_FALSE(open(salt_changed, passphrase).error().passphrase_fits);

  Bytes bad_costs = whole;
  // Zero lanes means that no key is derived, so nothing can be said about the passphrase.
  put_u32(bad_costs, 13, 0);
  auto refused = open(bad_costs, passphrase);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error, KeystoreError::KeyDerivation);
  EXPECT_FALSE(refused.error().passphrase_fits);
}

// The file is Argon2id (version 0x13) over the passphrase and salt, then AES-256-GCM with empty
// associated data: build one by hand from the primitives and open it, and the other way round.
TEST_F(KeystoreFileTest, FormatIsArgon2idThenAesGcm) {
  const auto salt = crypto::random_array<16>();
  const auto nonce = crypto::random_array<12>();
  // The argument order here is passes, memory, lanes, whereas the file and KdfParams put memory
  // first: 2 passes over 16 KiB.
  auto key = crypto::argon2id(passphrase, salt, 2, 16, 1, 32);
  ASSERT_TRUE(key);
  Bytes bytes = to_bytes("VKS1");
  bytes.push_back(1);
  // Makes zeroed room for the three costs at offsets 5 to 16; put_u32 only overwrites, so this
  // must come before it.
  bytes.resize(17);
  put_u32(bytes, 5, 16);
  put_u32(bytes, 9, 2);
  put_u32(bytes, 13, 1);
  bytes.insert(bytes.end(), salt.begin(), salt.end());
  bytes.insert(bytes.end(), nonce.begin(), nonce.end());
  // The sealed result already ends with the tag, so it is appended as it is.
  const Bytes ct = crypto::aes256gcm_seal(*key, nonce, payload);
  bytes.insert(bytes.end(), ct.begin(), ct.end());
  auto opened = open_bytes(bytes);
  ASSERT_TRUE(opened);
  EXPECT_EQ(plain(*opened), payload);

  // The other direction: the keystore seals, and the primitives open it with the salt and nonce it
  // stored.
  auto file = keystore::encrypt(passphrase, payload, {16, 2, 1});
  ASSERT_TRUE(file);
  auto by_hand_key = crypto::argon2id(passphrase, file->salt, 2, 16, 1, 32);
  ASSERT_TRUE(by_hand_key);
  auto by_hand = crypto::aes256gcm_open(*by_hand_key, file->nonce, file->ciphertext);
  ASSERT_TRUE(by_hand);
  EXPECT_EQ(plain(*by_hand), payload);
}

// Stretching takes its memory through libargon2's allocation hook. A keystore sealed and
// opened that way is the one the plain argon2id_hash_raw call gives, byte for byte: at the costs
// of new files, with several lanes, and with memory that is no whole number of huge pages.
TEST_F(KeystoreFileTest, StretchesAsThePlainLibargon2Call) {
  for (const keystore::KdfParams kdf :
       {keystore::kDefaultKdf, keystore::KdfParams{3000, 1, 1}, keystore::KdfParams{4096, 2, 4},
        kCheap}) {
    SCOPED_TRACE("m=" + std::to_string(kdf.m_cost) + " t=" + std::to_string(kdf.t_cost) +
                 " p=" + std::to_string(kdf.p_cost));
    auto file = keystore::encrypt(passphrase, payload, kdf);
    ASSERT_TRUE(file);
    Bytes key(keystore::kKeySize);
    // libargon2 also takes passes before memory; swapping the two would derive a different key.
    ASSERT_EQ(argon2id_hash_raw(kdf.t_cost, kdf.m_cost, kdf.p_cost, passphrase.data(),
                                passphrase.size(), file->salt.data(), file->salt.size(),
                                key.data(), key.size()),
              ARGON2_OK);
    // Sealing is deterministic for a given key, nonce and payload, so equal ciphertext means that
    // the keystore derived the same key.
    EXPECT_EQ(crypto::aes256gcm_seal(key, file->nonce, payload), file->ciphertext);
    auto opened = keystore::decrypt(passphrase, *file);
    ASSERT_TRUE(opened);
    EXPECT_EQ(plain(*opened), payload);
    // Compares the key itself as well, through the wrapper that the other tests use.
    auto stretched = crypto::argon2id(passphrase, file->salt, kdf.t_cost, kdf.m_cost, kdf.p_cost,
                                      keystore::kKeySize);
    ASSERT_TRUE(stretched);
    EXPECT_EQ(plain(*stretched), key);
  }
}

// The label and the secret are joined with no separator or length between them, so ("a", "bc") and
// ("ab", "c") give the same key. Labels must be chosen with that in mind.
TEST(KeystoreDeriveKey, IsSha256OfTheConcatenation) {
  const std::string abc_digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(hex::encode(keystore::derive_key(as_bytes("a"), as_bytes("bc")).bytes), abc_digest);
  EXPECT_EQ(hex::encode(keystore::derive_key(as_bytes("ab"), as_bytes("c")).bytes), abc_digest);
  EXPECT_EQ(hex::encode(keystore::derive_key({}, as_bytes("abc")).bytes), abc_digest);
  EXPECT_EQ(hex::encode(keystore::derive_key(as_bytes("abc"), {}).bytes), abc_digest);
  EXPECT_NE(keystore::derive_key(as_bytes("ab"), as_bytes("d")),
            keystore::derive_key(as_bytes("a"), as_bytes("bc")));
}

// A sealed value is the nonce, then the ciphertext and its tag: the published GCM answers open.
TEST(KeystoreSeal, OpensThePublishedGcmAnswers) {
  const auto rows = vesk_test::read_vectors("aes256gcm_kat.txt");
  // Without this check, an empty vector file would let the loop pass without testing anything.
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    // The columns are key, nonce, plaintext, ciphertext and tag, with "-" for an empty plaintext
    // or ciphertext.
    ASSERT_EQ(row.size(), 5u);
    keystore::Key key;
    const Bytes key_bytes = vesk_test::unhex(row[0]);
    ASSERT_EQ(key_bytes.size(), key.size());
    std::copy(key_bytes.begin(), key_bytes.end(), key.bytes.begin());
    // Joins nonce, ciphertext and tag into the layout that open expects.
    const Bytes sealed =
        vesk_test::unhex(row[1] + (row[3] == "-" ? "" : row[3]) + row[4]);
    auto opened = keystore::open(key, sealed);
    ASSERT_TRUE(opened) << row[2];
    EXPECT_EQ(hex::encode(*opened), row[2] == "-" ? "" : row[2]);
  }
}

TEST(KeystoreSeal, RoundTripsAndRefusesWhatDoesNotAuthenticate) {
  const auto key = keystore::derive_key(as_bytes("label"), as_bytes("secret"));
  const auto other = keystore::derive_key(as_bytes("label"), as_bytes("secreT"));
  const Bytes pt = to_bytes("sk-api-key-123");

  const Bytes sealed = keystore::seal(key, pt);
  // The extra 28 bytes are the 12-byte nonce and the 16-byte tag, so these 14 bytes seal to 42.
  EXPECT_EQ(sealed.size(), pt.size() + 28);
  EXPECT_NE(keystore::seal(key, pt), sealed);  // fresh nonce each time
  auto opened = keystore::open(key, sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(plain(*opened), pt);

  const Bytes empty_sealed = keystore::seal(key, {});
  EXPECT_EQ(empty_sealed.size(), 28u);
  auto empty_opened = keystore::open(key, empty_sealed);
  ASSERT_TRUE(empty_opened);
  EXPECT_TRUE(empty_opened->empty());

  // Fewer than 12 bytes cannot hold a nonce and are malformed; from 12 on the input is well formed
  // and fails authentication instead.
  EXPECT_EQ(keystore::open(key, {}).error(), KeystoreError::Malformed);
  EXPECT_EQ(keystore::open(key, Bytes(11, 0)).error(), KeystoreError::Malformed);
  EXPECT_EQ(keystore::open(key, Bytes(12, 0)).error(), KeystoreError::WrongPassphrase);
  // The nonce and 15 more bytes, one short of a tag.
  EXPECT_EQ(keystore::open(key, Bytes(sealed.begin(), sealed.begin() + 27)).error(),
            KeystoreError::WrongPassphrase);
  EXPECT_EQ(keystore::open(other, sealed).error(), KeystoreError::WrongPassphrase);
  // One bit in the nonce, in the first ciphertext byte and in the last tag byte.
  for (std::size_t at : {std::size_t{0}, std::size_t{12}, sealed.size() - 1}) {
    Bytes tampered = sealed;
    tampered[at] ^= 1;
    EXPECT_EQ(keystore::open(key, tampered).error(), KeystoreError::WrongPassphrase) << at;
  }
}
