/*
 * Checks the hex codec, hashes, key stretching, authenticated encryption and secp256k1 keys
 * against fixed answers and rules that must hold for fresh random keys. Vector files come back as
 * rows of text columns, which the small helpers turn into bytes and cost numbers before a test
 * feeds them to the code. Argon2id is reached by three routes, libargon2 directly, the libsodium
 * path and the `crypto::argon2id` wrapper, and the tests require the same bytes wherever the
 * routes overlap. Signature tests start from a signature the code made itself or from integers
 * encoded by hand, then alter one thing and expect a refusal.
 */
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <argon2.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "argon2_memory.hpp"
#include "argon2_sodium.hpp"
#include "support/vectors.hpp"
#include "vesk/crypto.hpp"
#include "vesk/hex.hpp"
#include "vesk/keys.hpp"

using namespace vesk;

namespace {
std::string hx(ByteView b) { return hex::encode(b); }
// Dereferences the decoder's result unchecked, so it is only for text known to be valid hex;
// refusals are tested by calling `hex::decode` itself.
Bytes unhex(std::string_view s) { return *hex::decode(s); }
// A hex field of a vector file; "-" stands for no bytes.
Bytes field(const std::string& text) { return text == "-" ? Bytes{} : vesk_test::unhex(text); }
// `std::stoul` throws on text that does not start with a number, which fails the test instead of
// yielding a zero cost.
std::uint32_t number(const std::string& text) {
  return static_cast<std::uint32_t>(std::stoul(text));
}
}  // namespace

TEST(Hex, RoundTripsAndRejectsBadText) {
  // Upper-case digits are read, but output is lower case, so text comparisons elsewhere need
  // lower-case expectations.
  EXPECT_EQ(hex::encode(unhex("00ff10AB")), "00ff10ab");
  EXPECT_FALSE(hex::decode("abc"));
  EXPECT_FALSE(hex::decode("zz"));
  EXPECT_FALSE(hex::decode("0x00"));
  EXPECT_TRUE(hex::decode("")->empty());
  // The text holds three bytes, so a two-byte array is refused rather than filled with a truncated
  // value.
  EXPECT_FALSE(hex::decode_array<2>("001122"));
  EXPECT_TRUE(hex::decode_array<3>("001122"));
}

TEST(Crypto, KnownDigests) {
  EXPECT_EQ(hx(crypto::sha256(as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hx(crypto::sha256d(as_bytes("hello"))),
            "9595c9df90075148eb06860365df33584b75bff782a510c6cd4883a419833d50");
  EXPECT_EQ(hx(crypto::ripemd160(as_bytes("abc"))), "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc");
  // Twenty bytes of 0x0b with "Hi There" is the first HMAC test case of RFC 4231, and the same key
  // serves both hash widths.
  Bytes key(20, 0x0b);
  EXPECT_EQ(hx(crypto::hmac_sha512(key, as_bytes("Hi There"))),
            "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
            "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854");
  EXPECT_EQ(hx(crypto::hmac_sha256(key, as_bytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
}

// One stream object is used for all rounds on purpose: state left behind by `finish` would spoil
// the digest of the next round.
TEST(Crypto, StreamedDigestEqualsTheOneShotOverAnySplitAndStartsOverAfterFinish) {
  std::string message(3000, '\0');
  // The step 7 is odd, so the bytes run through all 256 values before repeating, and a piece
  // dropped or fed out of order changes the digest.
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7 + 1);
  const std::string one_shot = hx(crypto::sha256(as_bytes(message)));
  crypto::Sha256Stream stream;
  // The sizes cover single bytes, exactly one SHA-256 block, pieces that straddle blocks, and the
  // whole message. With 64, 3000 bytes make 46 full blocks and a last piece of 56, which leaves
  // too little room for the padding and length and so forces an extra block.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{64}, std::size_t{1000}, message.size()}) {
    for (std::size_t at = 0; at < message.size(); at += piece) {
      stream.update(as_bytes(std::string_view(message).substr(at, piece)));
    }
    EXPECT_EQ(hx(stream.finish()), one_shot) << "pieces of " << piece;
  }
  // Finishing with no update since the last `finish` must give the SHA-256 of no bytes, which
  // shows that nothing carried over.
  EXPECT_EQ(hx(stream.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Crypto, Pbkdf2MatchesMnemonicSeedVector) {
  std::string phrase =
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "about";
  // BIP-39 takes the phrase as the password and "mnemonic" followed by the passphrase as the salt,
  // here with the passphrase TREZOR, over 2048 rounds to a 64-byte seed.
  auto seed = crypto::pbkdf2_sha512(as_bytes(phrase), as_bytes("mnemonicTREZOR"), 2048, 64);
  EXPECT_EQ(hx(seed),
            "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e53495531f09a6987599d18264c1e1c"
            "92f2cf141630c7a3c4ab7c81b2f001698e7463b04");
}

TEST(Crypto, Argon2idIsDeterministicAndSaltBound) {
  // The costs run passes, memory in KiB, lanes, then output length: one pass over 64 KiB with one
  // lane for 32 bytes.
  auto a = crypto::argon2id(as_bytes("pw"), as_bytes("saltsaltsaltsalt"), 1, 64, 1, 32);
  auto b = crypto::argon2id(as_bytes("pw"), as_bytes("saltsaltsaltsalt"), 1, 64, 1, 32);
  auto c = crypto::argon2id(as_bytes("pw"), as_bytes("saltsaltsaltsalX"), 1, 64, 1, 32);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
  // Costs libargon2 refuses come back absent rather than aborting.
  EXPECT_FALSE(crypto::argon2id(as_bytes("pw"), as_bytes("short"), 1, 64, 1, 32));
}

// Memory the machine cannot give is its shortage, not costs to refuse: thrown as std::bad_alloc,
// through libsodium (one lane, a 16-byte salt) and libargon2 alike. Run in a child process whose
// address space is capped below what the costs need.
TEST(Crypto, Argon2idShortOfMemoryThrowsBadAlloc) {
  // Salt length and lane count steer the call: 16 bytes with one lane suits libsodium, while 22
  // bytes with two lanes leaves only libargon2.
  struct Case {
    const char* what;
    const char* salt;
    std::uint32_t lanes;
  };
  for (const Case c : {Case{"libsodium", "saltsaltsaltsalt", 1}, Case{"libargon2", "a salt of twenty bytes", 2}}) {
    SCOPED_TRACE(c.what);
    // A lowered address-space limit would stay with the test process and starve later tests, so
    // only a child takes it on.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Soft and hard limits are both 512 MiB, half of the 1 GiB that 1 << 20 KiB asks for, so the
      // allocation cannot succeed. The child leaves through `_exit`, which skips the exit handlers
      // and buffered output inherited from the parent.
      const rlimit capped{std::size_t{512} << 20, std::size_t{512} << 20};
      if (::setrlimit(RLIMIT_AS, &capped) != 0) ::_exit(3);
      try {
        (void)crypto::argon2id(as_bytes("pw"), as_bytes(c.salt), 1, 1u << 20, c.lanes, 32);  // 1 GiB
      } catch (const std::bad_alloc&) {
        ::_exit(0);
      } catch (...) {
        ::_exit(2);
      }
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal, as after an abort, has no exit code to read, so that outcome is
    // caught here first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no throw, 2: another exception, 3: no cap";
  }
}

// Published answers pin the variant, the version (0x13) and the order of the costs, which a
// wrapper checked only against itself would get wrong unnoticed.
TEST(Crypto, Argon2idGivesThePublishedAnswers) {
  const auto rows = vesk_test::read_vectors("argon2id_kat.txt");
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& row : rows) {
    // The columns are passes, memory, lanes, password, salt, secret, associated data and the
    // expected tag.
    ASSERT_EQ(row.size(), 8u);
    SCOPED_TRACE("t=" + row[0] + " m=" + row[1] + " p=" + row[2]);
    const std::uint32_t t = number(row[0]), m = number(row[1]), p = number(row[2]);
    // These are not const because `argon2_context` holds pointers to mutable bytes.
    Bytes password = field(row[3]), salt = field(row[4]);
    Bytes secret = field(row[5]), ad = field(row[6]);
    const std::string& tag = row[7];

    // libargon2 itself, which alone takes the secret and associated data of RFC 9106's vector.
    Bytes out(tag.size() / 2);
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = static_cast<std::uint32_t>(out.size());
    ctx.pwd = password.data();
    ctx.pwdlen = static_cast<std::uint32_t>(password.size());
    ctx.salt = salt.data();
    ctx.saltlen = static_cast<std::uint32_t>(salt.size());
    // An absent input goes in as null with length zero, which libargon2 accepts as not given.
    ctx.secret = secret.empty() ? nullptr : secret.data();
    ctx.secretlen = static_cast<std::uint32_t>(secret.size());
    ctx.ad = ad.empty() ? nullptr : ad.data();
    ctx.adlen = static_cast<std::uint32_t>(ad.size());
    ctx.t_cost = t;
    ctx.m_cost = m;
    // The lane count is part of the hash and changes the tag; the thread count only sets how many
    // lanes are worked on at once.
    ctx.lanes = p;
    ctx.threads = p;
    ctx.version = ARGON2_VERSION_13;
    // The default flags leave password and secret unwiped, which the second run below needs as it
    // reads the same buffers.
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    ASSERT_EQ(argon2_ctx(&ctx, Argon2_id), ARGON2_OK);
    EXPECT_EQ(hx(out), tag);

    // Again with the memory the wrapper hands libargon2: mapped and faulted in up front.
    std::fill(out.begin(), out.end(), 0);
    // Only the allocation callbacks differ from the first run. The output was zeroed beforehand,
    // so a matching tag has to come from this run.
    ctx.allocate_cbk = crypto::argon2_memory::allocate;
    ctx.free_cbk = crypto::argon2_memory::release;
    ASSERT_EQ(argon2_ctx(&ctx, Argon2_id), ARGON2_OK);
    EXPECT_EQ(hx(out), tag);

    // The wrapper the keystore stretches with takes neither.
    if (secret.empty() && ad.empty()) {
      auto wrapped = crypto::argon2id(password, salt, t, m, p, out.size());
      ASSERT_TRUE(wrapped);
      EXPECT_EQ(hx(*wrapped), tag);
    }
  }
}

// Keys through libsodium (one lane, 16-byte salt) and through libargon2 (every other cost) are
// the bytes argon2id_hash_raw gives, across the memory and pass counts a keystore may carry.
TEST(Crypto, Argon2idMatchesLibargon2ThroughBothLibraries) {
  const Bytes password = [] {
    auto v = as_bytes("correct horse battery staple");
    return Bytes(v.begin(), v.end());
  }();
  const Bytes salt16(16, 0x5a);
  const Bytes salt8(8, 0x5a);
  // `salt` points at one of the two buffers above, which must outlive the list; `sodium` is the
  // answer expected from `fits`.
  struct Cost {
    std::uint32_t t, m, p;
    const Bytes* salt;
    bool sodium;
  };
  std::vector<Cost> costs;
  // 8 KiB is the least memory Argon2 allows for one lane, and 65536 KiB is 64 MiB.
  for (const std::uint32_t m : {8u, 64u, 1024u, 65536u})
    for (const std::uint32_t t : {1u, 2u, 3u, 4u}) costs.push_back({t, m, 1, &salt16, true});
  costs.push_back({3, 1024, 2, &salt16, false});  // a file with more than one lane
  costs.push_back({1, 4096, 4, &salt16, false});
  costs.push_back({2, 1024, 1, &salt8, false});   // a salt libsodium does not take
  for (const Cost& c : costs) {
    SCOPED_TRACE("t=" + std::to_string(c.t) + " m=" + std::to_string(c.m) + " p=" + std::to_string(c.p) +
                 " salt=" + std::to_string(c.salt->size()));
    Bytes expected(32);
    ASSERT_EQ(argon2id_hash_raw(c.t, c.m, c.p, password.data(), password.size(), c.salt->data(), c.salt->size(),
                                expected.data(), expected.size()),
              ARGON2_OK);
    EXPECT_EQ(crypto::argon2_sodium::fits(password.size(), c.salt->size(), c.t, c.m, c.p, 32), c.sodium);
    if (c.sodium) {
      // The libsodium path is called directly as well, because the wrapper's answer alone would
      // not show which library produced it.
      const auto direct = crypto::argon2_sodium::hash(password, *c.salt, c.t, c.m, c.p, 32);
      ASSERT_TRUE(direct);
      EXPECT_EQ(hx(*direct), hx(expected));
    }
    const auto key = crypto::argon2id(password, *c.salt, c.t, c.m, c.p, 32);
    ASSERT_TRUE(key);
    EXPECT_EQ(hx(*key), hx(expected));
  }
  // Below libsodium's smallest output the call goes to libargon2, which takes it.
  EXPECT_FALSE(crypto::argon2_sodium::fits(password.size(), 16, 1, 64, 1, 8));
  // `hash` has to decline an 8-byte salt by itself and not rely on its caller asking `fits` first.
  EXPECT_FALSE(crypto::argon2_sodium::hash(password, salt8, 1, 64, 1, 32));
}

// The hook's region only goes back to the kernel: what keeps the stretching from lingering is
// libargon2 wiping its blocks before it hands them back, at the huge-page size and below.
TEST(Crypto, Argon2MemoryIsWipedBeforeItIsReleased) {
  // The free callback is a plain function pointer, so its lambda can capture nothing; static
  // variables carry the results out.
  static std::size_t released = 0;
  static std::size_t nonzero = 0;
  for (const std::uint32_t kib : {64u, 4096u}) {
    released = nonzero = 0;
    Bytes out(32), password(8, 1), salt(16, 2);
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = 32;
    ctx.pwd = password.data();
    ctx.pwdlen = 8;
    ctx.salt = salt.data();
    ctx.saltlen = 16;
    ctx.t_cost = 1;
    ctx.m_cost = kib;
    ctx.lanes = 1;
    ctx.threads = 1;
    ctx.version = ARGON2_VERSION_13;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    ctx.allocate_cbk = crypto::argon2_memory::allocate;
    // The bytes have to be counted before `release`, since the region may no longer be readable
    // afterwards.
    ctx.free_cbk = [](std::uint8_t* memory, std::size_t bytes) {
      released = bytes;
      nonzero = static_cast<std::size_t>(
          std::count_if(memory, memory + bytes, [](std::uint8_t b) { return b != 0; }));
      crypto::argon2_memory::release(memory, bytes);
    };
    ASSERT_EQ(argon2_ctx(&ctx, Argon2_id), ARGON2_OK) << kib;
    // This also proves that the callback ran: both counters restart at zero, so without it the
    // check for nonzero bytes would pass unearned. For 64 KiB the expected size is 65536 bytes.
    EXPECT_EQ(released, std::size_t{kib} * 1024) << kib;
    EXPECT_EQ(nonzero, 0u) << kib;
  }
}

TEST(Crypto, Aes256GcmGivesThePublishedAnswers) {
  const auto rows = vesk_test::read_vectors("aes256gcm_kat.txt");
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 5u);
    SCOPED_TRACE(row[2]);
    const Bytes key = field(row[0]), iv = field(row[1]), plaintext = field(row[2]);
    // Sealed output is the ciphertext followed directly by the tag. A "-" column stands for an
    // empty ciphertext and must add nothing in front of the tag.
    const std::string sealed_hex = (row[3] == "-" ? "" : row[3]) + row[4];
    EXPECT_EQ(hx(crypto::aes256gcm_seal(key, iv, plaintext)), sealed_hex);
    auto opened = crypto::aes256gcm_open(key, iv, unhex(sealed_hex));
    ASSERT_TRUE(opened);
    EXPECT_EQ(hx(*opened), hx(plaintext));
  }
}

TEST(Crypto, GcmSealsAndDetectsTampering) {
  auto key = crypto::random_array<32>();
  auto nonce = crypto::random_array<12>();
  Bytes sealed = crypto::aes256gcm_seal(key, nonce, as_bytes("secret memory"));
  ASSERT_EQ(sealed.size(), 13u + crypto::kGcmTagSize);
  auto opened = crypto::aes256gcm_open(key, nonce, sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "secret memory");

  // The first byte belongs to the ciphertext and the last to the tag, so both parts are shown to
  // be covered.
  for (std::size_t i : {std::size_t{0}, sealed.size() - 1}) {
    Bytes bad = sealed;
    bad[i] ^= 1;
    EXPECT_FALSE(crypto::aes256gcm_open(key, nonce, bad)) << "flipped byte " << i;
  }
  auto other = crypto::random_array<32>();
  EXPECT_FALSE(crypto::aes256gcm_open(other, nonce, sealed));
  // Five bytes cannot hold even a tag, so this input must be refused on its length.
  EXPECT_FALSE(crypto::aes256gcm_open(key, nonce, ByteView(sealed.data(), 5)));
  // Empty plaintext still carries a tag.
  Bytes empty = crypto::aes256gcm_seal(key, nonce, {});
  EXPECT_EQ(empty.size(), crypto::kGcmTagSize);
  EXPECT_TRUE(crypto::aes256gcm_open(key, nonce, empty));
}

TEST(Keys, ParseRefusesOutOfRangeScalarsAndBadPoints) {
  // Valid scalars run from 1 to n - 1, with n the group order: zero, a 31-byte input and n itself
  // fail, while n - 1 passes.
  EXPECT_FALSE(SecretKey::parse(Bytes(32, 0)));
  EXPECT_FALSE(SecretKey::parse(Bytes(31, 1)));
  EXPECT_FALSE(SecretKey::parse(
      unhex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141")));  // n
  EXPECT_TRUE(SecretKey::parse(
      unhex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140")));
  Bytes past_field(33, 0xff);  // x beyond the field prime
  past_field[0] = 0x02;
  EXPECT_FALSE(PublicKey::parse(past_field));
  // Starting from a real key keeps the x coordinate valid, so the leading byte is the only reason
  // for the refusal.
  const PublicKey good = SecretKey::generate().public_key();
  Bytes bad_tag(good.view().begin(), good.view().end());
  bad_tag[0] = 0x05;
  EXPECT_FALSE(PublicKey::parse(bad_tag));
  EXPECT_FALSE(PublicKey::parse(Bytes{}));
}

TEST(Keys, UncompressedAndCompressedFormsAreOneKey) {
  auto one = *SecretKey::parse(unhex("0000000000000000000000000000000000000000000000000000000000000001"));
  auto pub = one.public_key();
  EXPECT_EQ(hx(pub.view()), "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
  // Prefix 04 carries x and y in full. Equality with the compressed key shows that the encoding a
  // key was read from does not affect comparison.
  auto unc = PublicKey::parse(unhex(
      "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
      "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8"));
  ASSERT_TRUE(unc);
  EXPECT_EQ(*unc, pub);
}

TEST(Keys, Rfc6979SignatureIsDeterministicLowSAndVerifies) {
  auto one = *SecretKey::parse(unhex("0000000000000000000000000000000000000000000000000000000000000001"));
  auto digest = crypto::sha256(as_bytes("Satoshi Nakamoto"));
  auto compact = one.sign_compact(digest);
  // The compact form is r then s, 32 bytes each, so the second literal is s. It begins 0x24, below
  // half the group order, hence low.
  EXPECT_EQ(hx(compact),
            "934b1ea10a4b3c1757e2b0c017d0b6143ce3c9a7e6a4a49860d7a6ab210ee3d8"
            "2442ce9d2b916064108014783e923ec36b49743e2ffa1c4496f01a512aafd9e5");
  Bytes der = one.sign_der(digest);
  // RFC 6979 derives the nonce from the key and the digest, so signing again must give identical
  // bytes.
  EXPECT_EQ(der, one.sign_der(digest));
  EXPECT_TRUE(is_low_s_der(der));
  EXPECT_TRUE(verify_der(one.public_key(), digest, der));
  EXPECT_TRUE(verify_compact(one.public_key(), digest, compact));

  auto other = crypto::sha256(as_bytes("Satoshi Nakamoto."));
  EXPECT_FALSE(verify_der(one.public_key(), other, der));
  EXPECT_FALSE(verify_der(SecretKey::generate().public_key(), digest, der));
}

TEST(Keys, HighSAndLaxDerAreRefused) {
  auto key = SecretKey::generate();
  auto digest = crypto::sha256(as_bytes("m"));
  auto compact = key.sign_compact(digest);
  // s' = n - s: the same signature in its malleated high-S form.
  const auto n = unhex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  // Only the last 32 bytes are overwritten below; r stays as it was signed.
  ByteArray<64> high = compact;
  int borrow = 0;
  // Byte-wise subtraction from the least significant end. If s ends in 0x42, then 0x41 - 0x42 is
  // -1, so 255 is stored and 1 is borrowed from the next byte. No borrow remains at the end
  // because s is less than n.
  for (int i = 31; i >= 0; --i) {
    int v = n[i] - compact[32 + i] - borrow;
    borrow = v < 0;
    high[32 + i] = static_cast<std::uint8_t>(v + (borrow ? 256 : 0));
  }
  // Plain ECDSA holds for both s and n - s, so this refusal comes from the low-S rule and not from
  // the arithmetic.
  EXPECT_FALSE(verify_compact(key.public_key(), digest, high));

  Bytes der = key.sign_der(digest);
  Bytes padded = der;  // a trailing byte makes the encoding non-strict
  padded.push_back(0);
  EXPECT_FALSE(verify_der(key.public_key(), digest, padded));
  EXPECT_FALSE(verify_der(key.public_key(), digest, Bytes{0x30, 0x00}));
  EXPECT_FALSE(verify_der(key.public_key(), digest, Bytes{}));
  EXPECT_FALSE(is_low_s_der(Bytes{}));
}

TEST(Keys, DerSignaturesAreReadStrictlyWithRAndSInRange) {
  auto key = SecretKey::generate();
  auto digest = crypto::sha256(as_bytes("m"));
  const Bytes der = key.sign_der(digest);
  const auto compact = parse_der_signature(der);
  ASSERT_TRUE(compact);
  EXPECT_EQ(*compact, key.sign_compact(digest));

  // The order n, and DER signatures built around chosen r and s integers.
  const std::string n = "00fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
  const std::string one = "01";
  // Takes r and s as hex and adds tags and lengths without judging them, so malformed integers go
  // through unchanged. For "01" and "01" the body is 020101020101, six bytes, giving
  // 3006020101020101. Lengths take one byte, which holds for bodies under 128 bytes.
  const auto sig = [](const std::string& r, const std::string& s) {
    const auto len = [](const std::string& hex) {
      return vesk::hex::encode(Bytes{static_cast<std::uint8_t>(hex.size() / 2)});
    };
    const std::string body = "02" + len(r) + r + "02" + len(s) + s;
    return unhex("30" + len(body) + body);
  };
  // The builder's plain output has to parse, otherwise the refusals below could stem from the
  // builder and not from the named defect.
  EXPECT_TRUE(parse_der_signature(sig(one, one)));
  struct Case {
    const char* what;
    Bytes der;
  };
  for (const Case& c : {
           Case{"empty", Bytes{}},
           Case{"trailing byte", [&] { Bytes b = der; b.push_back(0); return b; }()},
           Case{"r zero", sig("00", one)},
           Case{"s zero", sig(one, "00")},
           Case{"r equal to n", sig(n, one)},
           Case{"s above n", sig(one, "00" + std::string(64, 'f'))},
           Case{"r padded to 34 bytes", sig("0000" + n.substr(2), one)},
           Case{"needless sign pad", sig("0001", one)},
           Case{"negative r", sig("80", one)},
           Case{"not a sequence", unhex("3106020101020101")},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(parse_der_signature(c.der));
    // Only the trailing-byte case wraps the genuine signature, so there strict reading alone makes
    // verification fail; the other cases rest on the parse check above.
    EXPECT_FALSE(verify_der(key.public_key(), digest, c.der));
  }
}

TEST(Keys, TweakAddMatchesPointAddition) {
  auto k = *SecretKey::parse(unhex("0000000000000000000000000000000000000000000000000000000000000001"));
  // 1 + 1 = 2, so the public key must be twice the generator. The sum comes back as a separate
  // key, and `k` must still be 1 for the last check.
  auto two = k.tweak_add(unhex("0000000000000000000000000000000000000000000000000000000000000001"));
  ASSERT_TRUE(two);
  EXPECT_EQ(hx(two->public_key().compressed()),
            "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5");
  // Adding n - 1 to 1 gives zero, which is no key.
  EXPECT_FALSE(k.tweak_add(unhex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140")));
}
