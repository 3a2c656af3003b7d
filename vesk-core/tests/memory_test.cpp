/*
 * Tests an append-only memory log whose entries are encrypted, linked by hash and signed.
 * Appending picks a lane from the kind of entry, encrypts the text under a fresh key, wraps that
 * key with the lane's key and signs a header that links back to the entry before. The tests then
 * damage, reorder, cut or re-sign entries and check which error verification gives, both with lane
 * keys, which allow the plaintext to be checked, and without them. They also pin the byte layout
 * of headers and encoded entries, the splitting of verification into ranges and the Merkle root
 * over the log. Most of them start from a shared log of three entries, of which the middle one is
 * in the conveyable lane.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "vesk/crypto.hpp"
#include "vesk/hex.hpp"
#include "vesk/keys.hpp"
#include "vesk/memory.hpp"

using namespace vesk;
using namespace vesk::memory;
using V = MemoryError::Variant;

namespace {

Bytes text(std::string_view s) {
  auto v = as_bytes(s);
  return Bytes(v.begin(), v.end());
}

// Repeats one byte 32 times, which gives a valid and repeatable signing key for the small values
// used here.
SecretKey fixed_key(std::uint8_t fill) { return *SecretKey::parse(Bytes(32, fill)); }

// Leaves the sealed key unset, like a holder who was given only the conveyable half.
LaneKeys conveyable_only(const LaneKeys& full) {
  LaneKeys k;
  k.conveyable = full.conveyable;
  return k;
}

// Rewrites an entry's signature so that only the field under test is wrong.
void resign(MemoryEntry& e, const SecretKey& key) {
  // The signed digest is the SHA-256 of the entry hash, which is itself a hash. Call this after
  // the last change to the header, because the entry hash covers it.
  e.signature = key.sign_der(crypto::sha256(entry_hash(e)));
}

// A log holding one entry of every lane, signed by a fixed key.
class MemoryLogTest : public ::testing::Test {
 protected:
  // The order matters to the tests: entries 0 and 2 are sealed and entry 1 is conveyable. A failed
  // ASSERT here keeps the test body from running on an incomplete log.
  void SetUp() override {
    ASSERT_TRUE(append(log, keys, signer, MemoryKind::Conversation, text("owner: hello"), 1000));
    ASSERT_TRUE(append(log, keys, signer, MemoryKind::Knowledge, text("the sky is blue"), 2000));
    ASSERT_TRUE(append(log, keys, signer, MemoryKind::Host, text("host note"), 3000));
  }

  // Checks against the fixture's own signer; a null k means verification without opening any
  // entry.
  std::expected<void, MemoryError> verify(const MemoryLog& l, const LaneKeys* k) const {
    return verify_chain(l, signer.public_key(), k);
  }

  SecretKey signer = fixed_key(0x11);
  LaneKeys keys = lane_keys(as_bytes("vesk secret"));
  MemoryLog log;
};

}  // namespace

TEST(MemoryError, PrintsVariantAndIndex) {
  EXPECT_EQ(to_string(MemoryError::at(V::BadSignature, 4)), "BadSignature { index: 4 }");
  EXPECT_EQ(to_string(MemoryError::at(V::BrokenLink, 0)), "BrokenLink { index: 0 }");
  EXPECT_EQ(to_string(MemoryError::at(V::BadCipherHash, 18446744073709551615ull)),
            "BadCipherHash { index: 18446744073709551615 }");
  EXPECT_EQ(to_string(MemoryError::at(V::BadContentHash, 7)), "BadContentHash { index: 7 }");
  EXPECT_EQ(to_string(V::MissingLaneKey), "MissingLaneKey");
  EXPECT_EQ(to_string(V::CryptoFailure), "CryptoFailure");
  EXPECT_EQ(to_string(V::BadClass), "BadClass");
  EXPECT_EQ(to_string(V::NoSuchBlock), "NoSuchBlock");
  EXPECT_EQ(to_string(V::Corrupt), "Corrupt");
  // Variants that print no index drop the one they are given, so two errors of such a kind compare
  // equal wherever they arose.
  EXPECT_EQ(MemoryError::at(V::Corrupt, 5), MemoryError(V::Corrupt));
  std::ostringstream out;
  out << MemoryError::at(V::BadSignature, 4);
  EXPECT_EQ(out.str(), "BadSignature { index: 4 }");
}

TEST(MemoryKinds, NamesAndLanes) {
  // The position in this list is the kind's stored code, so the order is part of the format.
  const char* names[] = {"conversation", "counterparty", "host", "knowledge",
                         "quest",        "reflection",   "system"};
  for (std::uint8_t code = 0; code < 7; ++code) {
    auto kind = kind_from_code(code);
    ASSERT_TRUE(kind);
    EXPECT_EQ(kind_name(*kind), names[code]);
    // Codes 0 to 2 are sealed and 3 to 6 conveyable.
    EXPECT_EQ(lane_for(*kind), code < 3 ? MemoryLane::Sealed : MemoryLane::Conveyable);
  }
  EXPECT_FALSE(kind_from_code(7));
  EXPECT_EQ(lane_name(MemoryLane::Sealed), "sealed");
  EXPECT_EQ(lane_name(MemoryLane::Conveyable), "conveyable");
}

TEST(LaneKeys, DerivedFromLabelAndSecret) {
  const Bytes secret = text("abc");
  LaneKeys a = lane_keys(secret);
  ASSERT_TRUE(a.sealed);
  // A lane key is the SHA-256 of a label followed directly by the secret. The labels are part of
  // the format: with another label, existing entries would no longer open.
  EXPECT_EQ(a.sealed->bytes, crypto::sha256(as_bytes("qpfp-yolz-zudgiq-b1abc")).bytes());
  EXPECT_EQ(a.conveyable.bytes, crypto::sha256(as_bytes("kebs-bunk-fmdwqqutsc-z9abc")).bytes());
  EXPECT_EQ(derive_lane_key("label", as_bytes("x")).bytes,
            crypto::sha256(as_bytes("labelx")).bytes());

  LaneKeys same = lane_keys(secret);
  EXPECT_EQ(*same.sealed, *a.sealed);
  EXPECT_EQ(same.conveyable, a.conveyable);
  LaneKeys other = lane_keys(as_bytes("abd"));
  EXPECT_NE(*other.sealed, *a.sealed);
  EXPECT_NE(other.conveyable, a.conveyable);

  // Wiping clears both halves, so it comes after the last comparison that needs them.
  zeroize_lane_keys(a);
  EXPECT_FALSE(a.sealed);
  EXPECT_EQ(a.conveyable.bytes, (ByteArray<32>{}));
}

TEST_F(MemoryLogTest, AppendChainsSequencesAndLanes) {
  ASSERT_EQ(log.size(), 3u);
  const MemoryEntry& first = log[0];
  EXPECT_EQ(first.header.version, 1);
  EXPECT_EQ(first.header.sequence, 0u);
  EXPECT_EQ(first.header.time_ms, 1000u);
  // The first entry has no predecessor and links to the all-zero hash.
  EXPECT_EQ(first.header.prev_hash, Hash256{});
  EXPECT_EQ(first.header.lane, MemoryLane::Sealed);
  EXPECT_EQ(log[1].header.sequence, 1u);
  // The link is the hash of the entry before, so a change to any header shows up in the entry that
  // follows.
  EXPECT_EQ(log[1].header.prev_hash, entry_hash(log[0]));
  EXPECT_EQ(log[1].header.lane, MemoryLane::Conveyable);
  EXPECT_EQ(log[2].header.prev_hash, entry_hash(log[1]));

  for (const MemoryEntry& e : log) {
    // A 32-byte entry key and its 16-byte GCM tag.
    EXPECT_EQ(e.wrapped_key.size(), 48u);
    EXPECT_EQ(e.header.cipher_hash, crypto::sha256(e.ciphertext));
    EXPECT_TRUE(is_low_s_der(e.signature));
    EXPECT_TRUE(verify_der(signer.public_key(), crypto::sha256(entry_hash(e)), e.signature));
  }
  // The content hash is taken over the plaintext and the cipher hash over the ciphertext, so the
  // second can be checked without keys and the first only after opening.
  EXPECT_EQ(log[1].header.content_hash, crypto::sha256(as_bytes("the sky is blue")));
  // The 15 bytes of text and a 16-byte tag make 31.
  EXPECT_EQ(log[1].ciphertext.size(), std::string_view("the sky is blue").size() + 16);
}

TEST(MemoryHeader, LayoutIsLittleEndianAt115Bytes) {
  EntryHeader h;
  h.sequence = 0x0102030405060708ull;
  h.time_ms = 0x1122334455667788ull;
  h.kind = MemoryKind::Quest;
  h.lane = MemoryLane::Conveyable;
  h.prev_hash.fill(0xaa);
  h.content_hash.fill(0xbb);
  h.cipher_hash.fill(0xcc);
  auto bytes = encode_header(h);
  // Version at 0, sequence at 1 to 8, time at 9 to 16, kind at 17 and lane at 18. The numbers are
  // written lowest byte first; Quest is 4 and Conveyable is 1.
  EXPECT_EQ(hex::encode(ByteView(bytes).first(19)), "0108070605040302018877665544332211" "0401");
  // The checks sit on the borders of the three hashes, which start at 19, 51 and 83; the last ends
  // at 114.
  EXPECT_EQ(bytes[19], 0xaa);
  EXPECT_EQ(bytes[50], 0xaa);
  EXPECT_EQ(bytes[51], 0xbb);
  EXPECT_EQ(bytes[83], 0xcc);
  EXPECT_EQ(bytes[114], 0xcc);
}

TEST(MemoryAppend, EmptyAndRepeatedPlaintexts) {
  MemoryLog log;
  LaneKeys keys = lane_keys(as_bytes("s"));
  SecretKey signer = fixed_key(0x22);
  auto empty = append(log, keys, signer, MemoryKind::System, {}, 5);
  ASSERT_TRUE(empty);
  // Only the tag remains when there is nothing to encrypt.
  EXPECT_EQ(empty->get().ciphertext.size(), 16u);
  EXPECT_EQ(empty->get().header.content_hash, crypto::sha256({}));
  EXPECT_EQ(decrypt_entry(log[0], keys).value(), Bytes{});

  // The same text, kind and time twice: the content hash depends on the plaintext alone and
  // matches, while entry keys and nonces are new each time and make everything encrypted differ.
  ASSERT_TRUE(append(log, keys, signer, MemoryKind::Quest, text("same"), 6));
  ASSERT_TRUE(append(log, keys, signer, MemoryKind::Quest, text("same"), 6));
  const MemoryEntry& a = log[1];
  const MemoryEntry& b = log[2];
  EXPECT_EQ(a.header.content_hash, b.header.content_hash);
  EXPECT_NE(a.ciphertext, b.ciphertext);
  EXPECT_NE(a.wrapped_key, b.wrapped_key);
  EXPECT_NE(a.body_nonce, b.body_nonce);
  EXPECT_NE(a.key_nonce, b.key_nonce);
  EXPECT_TRUE(verify_chain(log, signer.public_key(), &keys));
}

TEST(MemoryAppend, SealedKindsNeedTheSealedKey) {
  LaneKeys full = lane_keys(as_bytes("s"));
  LaneKeys partial = conveyable_only(full);
  SecretKey signer = fixed_key(0x22);
  MemoryLog log;
  for (auto kind : {MemoryKind::Conversation, MemoryKind::Counterparty, MemoryKind::Host}) {
    auto r = append(log, partial, signer, kind, text("x"), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), MemoryError(V::MissingLaneKey));
    // A refused append must leave the log as it was; otherwise the next entry would get a wrong
    // sequence number or link.
    EXPECT_TRUE(log.empty());
  }
  auto ok = append(log, partial, signer, MemoryKind::Knowledge, text("x"), 1);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->get().header.lane, MemoryLane::Conveyable);
  // The refusals used up no sequence number.
  EXPECT_EQ(ok->get().header.sequence, 0u);
}

TEST_F(MemoryLogTest, EachLaneOpensWithItsOwnKeyOnly) {
  // Lane keys whose sealed half is the conveyable key and the other way round.
  LaneKeys swapped;
  // Both slots hold a real key, just the wrong one, so opening fails in the decryption and not for
  // want of a key.
  swapped.sealed = keys.conveyable;
  swapped.conveyable = *keys.sealed;
  LaneKeys partial = conveyable_only(keys);

  EXPECT_EQ(open_entry(log, 0, keys).value(), text("owner: hello"));
  EXPECT_EQ(open_entry(log, 1, keys).value(), text("the sky is blue"));
  EXPECT_EQ(open_entry(log, 2, keys).value(), text("host note"));
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(open_entry(log, i, swapped).error(), MemoryError(V::CryptoFailure)) << i;
  }
  // A lane key that is absent gives a different error from one that does not fit.
  EXPECT_EQ(open_entry(log, 0, partial).error(), MemoryError(V::MissingLaneKey));
  EXPECT_EQ(open_entry(log, 1, partial).value(), text("the sky is blue"));
  // The index equals the log's size, so it is the first one past the end.
  EXPECT_EQ(open_entry(log, 3, keys).error(), MemoryError(V::NoSuchBlock));
  EXPECT_EQ(open_entry(MemoryLog{}, 0, keys).error(), MemoryError(V::NoSuchBlock));
}

TEST_F(MemoryLogTest, OpeningFollowsTheStoredLaneNotTheKind) {
  // Opening picks the key by the lane byte; the signature (not opening) guards the pairing.
  MemoryEntry e = log[1];
  // The entry is not re-signed, which does not matter here, because decrypt_entry does not look at
  // the signature.
  e.header.lane = MemoryLane::Sealed;
  // The entry key was wrapped with the conveyable key, so the sealed key cannot unwrap it.
  EXPECT_EQ(decrypt_entry(e, keys).error(), MemoryError(V::CryptoFailure));
  EXPECT_EQ(decrypt_entry(e, conveyable_only(keys)).error(), MemoryError(V::MissingLaneKey));
}

TEST_F(MemoryLogTest, WrappedKeyOfWrongLengthIsRefused) {
  MemoryEntry e = log[1];
  // Authentic under the lane key, but 31 bytes long: not something append writes.
  e.wrapped_key = crypto::aes256gcm_seal(keys.conveyable.view(), e.key_nonce, Bytes(31, 7));
  // Unwrapping itself succeeds here; the refusal comes from the length, as an entry key must be 32
  // bytes.
  EXPECT_EQ(decrypt_entry(e, keys).error(), MemoryError(V::CryptoFailure));
  e.wrapped_key.resize(10);  // shorter than a tag
  EXPECT_EQ(decrypt_entry(e, keys).error(), MemoryError(V::CryptoFailure));
}

TEST_F(MemoryLogTest, EncodingRoundTripsEveryField) {
  for (const MemoryEntry& e : log) {
    Bytes enc = encode_entry(e);
    // The fixed 151 bytes are a 115-byte header, two 12-byte nonces and three 4-byte lengths.
    // Ciphertext, wrapped key and signature add their own sizes.
    EXPECT_EQ(enc.size(), 151 + e.ciphertext.size() + e.wrapped_key.size() + e.signature.size());
    auto back = decode_entry(enc);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, e);
    // Encoding the decoded entry again must give the same bytes, so decoding loses nothing.
    EXPECT_EQ(encode_entry(*back), enc);
  }
}

TEST_F(MemoryLogTest, DecodingRefusesMalformedBytes) {
  const Bytes good = encode_entry(log[1]);
  const std::size_t c = log[1].ciphertext.size();
  // Applies the change to a copy, so each case starts from the same intact encoding.
  auto with = [&](auto change) {
    Bytes b = good;
    change(b);
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"empty", {}},
      {"126 bytes", Bytes(good.begin(), good.begin() + 126)},
      {"kind 7", with([](Bytes& b) { b[17] = 7; })},
      {"kind 255", with([](Bytes& b) { b[17] = 255; })},
      {"lane 2", with([](Bytes& b) { b[18] = 2; })},
      {"header and nonce only", Bytes(good.begin(), good.begin() + 127)},
      {"ciphertext length one past the end",
       with([&](Bytes& b) {
         // The ciphertext starts at 131, after the header, the body nonce and its own length
         // field. Claiming everything that is left plus one is the smallest length that must be
         // refused.
         const std::uint32_t len = static_cast<std::uint32_t>(b.size() - 131 + 1);
         for (int i = 0; i < 4; ++i) b[127 + i] = static_cast<std::uint8_t>(len >> (8 * i));
       })},
      {"ciphertext length 0xffffffff", with([](Bytes& b) { std::fill_n(b.begin() + 127, 4, 0xff); })},
      {"key nonce cut", Bytes(good.begin(), good.begin() + 131 + c + 11)},
      {"wrapped key length cut", Bytes(good.begin(), good.begin() + 143 + c + 3)},
      {"signature length past the end", with([&](Bytes& b) { b[147 + c + 48] += 1; })},
      {"signature cut", Bytes(good.begin(), good.end() - 1)},
      {"one extra byte", with([](Bytes& b) { b.push_back(0); })},
  };
  for (const Case& tc : cases) {
    auto r = decode_entry(tc.bytes);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error(), MemoryError(V::Corrupt)) << tc.name;
  }

  // Not the decoder's business: version, lane against kind, wrapped-key length, signature form.
  const Case accepted[] = {
      {"version 2", with([](Bytes& b) { b[0] = 2; })},
      {"lane 0 for a conveyable kind", with([](Bytes& b) { b[18] = 0; })},
  };
  for (const Case& tc : accepted) EXPECT_TRUE(decode_entry(tc.bytes)) << tc.name;

  // A three-byte wrapped key and an empty signature pass through unchanged; refusing them is left
  // to opening and verification.
  MemoryEntry odd = log[1];
  odd.wrapped_key = {1, 2, 3};
  odd.signature = {};
  EXPECT_EQ(decode_entry(encode_entry(odd)).value(), odd);
}

// An entry's own field lengths say where it ends, whatever follows it; a prefix cut anywhere
// before its end says nothing.
TEST_F(MemoryLogTest, AnEncodedEntryTellsItsOwnSize) {
  const Bytes good = encode_entry(log[1]);
  Bytes followed = good;
  // A second entry follows directly, and the reported size must still be that of the first.
  followed.insert(followed.end(), good.begin(), good.end());
  EXPECT_EQ(encoded_size(good), good.size());
  EXPECT_EQ(encoded_size(followed), good.size());
  // Starts at zero bytes and covers each shorter prefix, so an incomplete entry is never given a
  // size.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    EXPECT_EQ(encoded_size(ByteView(good.data(), cut)), std::nullopt) << cut;
  }
}

TEST_F(MemoryLogTest, VerifiesWithAndWithoutKeys) {
  LaneKeys partial = conveyable_only(keys);
  // Without keys, the links, cipher hashes and signatures are checked, but nothing is decrypted.
  EXPECT_TRUE(verify(log, nullptr));
  EXPECT_TRUE(verify(log, &keys));
  // Entries whose lane key is absent are skipped, not refused.
  EXPECT_TRUE(verify(log, &partial));
  EXPECT_TRUE(verify(MemoryLog{}, nullptr));
  EXPECT_TRUE(verify(MemoryLog{}, &keys));

  // Another Vesk's key signs nothing here.
  auto r = verify_chain(log, fixed_key(0x12).public_key(), nullptr);
  EXPECT_EQ(r.error(), MemoryError::at(V::BadSignature, 0));

  // Lane keys of another secret fail at the first entry they open.
  LaneKeys other = lane_keys(as_bytes("other secret"));
  // This error carries no index, so it does not tell which entry failed to open.
  EXPECT_EQ(verify(log, &other).error(), MemoryError(V::CryptoFailure));
}

// Damaging one field of the middle entry's encoding gives one definite error, with and
// without lane keys.
TEST_F(MemoryLogTest, TamperMatrix) {
  const MemoryEntry& target = log[1];
  // Ciphertext and wrapped key vary in length, so offsets behind them are computed from c and w.
  const std::size_t c = target.ciphertext.size();
  const std::size_t w = target.wrapped_key.size();
  const auto ok = std::optional<MemoryError>{};
  const auto err = [](MemoryError e) { return std::optional<MemoryError>(e); };
  const auto at = [&](V v) { return err(MemoryError::at(v, 1)); };
  struct Case {
    const char* field;
    std::size_t offset;
    // The bit to flip in the byte at offset; each case damages a single bit.
    std::uint8_t mask;
    std::optional<MemoryError> without_keys;  // absent: verifies
    std::optional<MemoryError> with_keys;
  };
  // The outcomes show the order of the checks: link, cipher hash, signature, then opening. Damage
  // to prev_hash spoils the signature as well, yet the link is reported. Nonces and the wrapped
  // key are outside the signed hash, so only opening notices them. The index in an error is the
  // entry's stored sequence, not its position, which is why flipping the low sequence bit reports
  // 0.
  const Case cases[] = {
      {"version", 0, 0x01, at(V::BadSignature), at(V::BadSignature)},
      {"sequence", 1, 0x01, err(MemoryError::at(V::BadSignature, 0)),
       err(MemoryError::at(V::BadSignature, 0))},
      {"sequence high byte", 8, 0x80, err(MemoryError::at(V::BadSignature, 1ull | 1ull << 63)),
       err(MemoryError::at(V::BadSignature, 1ull | 1ull << 63))},
      {"time_ms", 9, 0x01, at(V::BadSignature), at(V::BadSignature)},
      {"kind", 17, 0x01, at(V::BadSignature), at(V::BadSignature)},
      {"lane", 18, 0x01, at(V::BadSignature), at(V::BadSignature)},
      {"prev_hash", 19, 0x01, at(V::BrokenLink), at(V::BrokenLink)},
      {"prev_hash last byte", 50, 0x80, at(V::BrokenLink), at(V::BrokenLink)},
      {"content_hash", 51, 0x01, at(V::BadSignature), at(V::BadSignature)},
      {"cipher_hash", 83, 0x01, at(V::BadCipherHash), at(V::BadCipherHash)},
      {"body_nonce", 115, 0x01, ok, err(V::CryptoFailure)},
      {"ciphertext", 131, 0x01, at(V::BadCipherHash), at(V::BadCipherHash)},
      {"ciphertext tag", 131 + c - 1, 0x01, at(V::BadCipherHash), at(V::BadCipherHash)},
      {"key_nonce", 131 + c, 0x01, ok, err(V::CryptoFailure)},
      {"wrapped_key", 147 + c, 0x01, ok, err(V::CryptoFailure)},
      {"wrapped_key tag", 147 + c + w - 1, 0x01, ok, err(V::CryptoFailure)},
      {"signature first byte", 151 + c + w, 0x01, at(V::BadSignature), at(V::BadSignature)},
      {"signature r", 151 + c + w + 10, 0x01, at(V::BadSignature), at(V::BadSignature)},
      {"signature last byte", 151 + c + w + target.signature.size() - 1, 0x01,
       at(V::BadSignature), at(V::BadSignature)},
  };
  for (const Case& tc : cases) {
    Bytes enc = encode_entry(target);
    ASSERT_LT(tc.offset, enc.size()) << tc.field;
    enc[tc.offset] ^= tc.mask;
    // The damaged bytes must still decode, so the masks keep codes valid: kind 3 becomes 2 and
    // lane 1 becomes 0, and the signature has to catch them.
    auto decoded = decode_entry(enc);
    ASSERT_TRUE(decoded) << tc.field;
    MemoryLog damaged = log;
    // A header change here also breaks the link stored in entry 2, but entry 1 comes first and
    // decides the error.
    damaged[1] = *decoded;

    auto without = verify(damaged, nullptr);
    if (tc.without_keys) {
      ASSERT_FALSE(without) << tc.field;
      EXPECT_EQ(without.error(), *tc.without_keys) << tc.field;
    } else {
      EXPECT_TRUE(without) << tc.field << ": " << without.error();
    }
    auto with = verify(damaged, &keys);
    ASSERT_FALSE(with) << tc.field;
    EXPECT_EQ(with.error(), *tc.with_keys) << tc.field;
  }

  // The three length fields cannot change without the entry failing to decode.
  for (std::size_t offset : {127 + std::size_t{0}, 143 + c, 147 + c + w}) {
    // Flips a bit in the low length byte, so a ciphertext length of 31 becomes 30 or 159. Later
    // fields are then read from the wrong place or run past the end.
    for (std::uint8_t mask : {0x01, 0x80}) {
      Bytes enc = encode_entry(target);
      enc[offset] ^= mask;
      EXPECT_EQ(decode_entry(enc).error(), MemoryError(V::Corrupt)) << offset;
    }
  }
}

TEST_F(MemoryLogTest, MissingExtraOrReorderedEntriesBreakTheChain) {
  MemoryLog missing = {log[0], log[2]};
  // Entry 2 now stands at position 1, but the error still names its stored sequence, 2.
  EXPECT_EQ(verify(missing, nullptr).error(), MemoryError::at(V::BrokenLink, 2));

  MemoryLog reordered = {log[0], log[2], log[1]};
  EXPECT_EQ(verify(reordered, &keys).error(), MemoryError::at(V::BrokenLink, 2));

  MemoryLog repeated = log;
  repeated.push_back(log[2]);
  // The copy links to entry 1, while the entry before it is now entry 2 itself.
  EXPECT_EQ(verify(repeated, nullptr).error(), MemoryError::at(V::BrokenLink, 2));

  MemoryLog headless(log.begin() + 1, log.end());
  // The first entry must link to the all-zero hash, so a log that has lost its start fails at
  // once.
  EXPECT_EQ(verify(headless, nullptr).error(), MemoryError::at(V::BrokenLink, 1));

  // Dropping the tail is not detectable by the chain itself; the anchored root covers it.
  MemoryLog truncated(log.begin(), log.begin() + 2);
  EXPECT_TRUE(verify(truncated, &keys));
  EXPECT_NE(merkle_root(truncated), merkle_root(log));
}

TEST_F(MemoryLogTest, ContentIsCheckedOnlyWhereKeysOpen) {
  // Signed by the right key but with a content hash that does not match the plaintext.
  for (std::size_t i : {0u, 1u}) {
    MemoryLog forged = log;
    forged[i].header.content_hash[0] ^= 1;
    resign(forged[i], signer);
    // The changed header gives entry i a new hash, so each later entry must be linked again and
    // re-signed, in order, because its link is part of what the next hash covers.
    for (std::size_t j = i + 1; j < forged.size(); ++j) {
      forged[j].header.prev_hash = entry_hash(forged[j - 1]);
      resign(forged[j], signer);
    }
    const MemoryError bad = MemoryError::at(V::BadContentHash, i);
    // Without keys the plaintext is not seen, and links and signatures are all in order again.
    EXPECT_TRUE(verify(forged, nullptr)) << i;
    EXPECT_EQ(verify(forged, &keys).error(), bad) << i;
    LaneKeys partial = conveyable_only(keys);
    if (i == 0) {
      EXPECT_TRUE(verify(forged, &partial)) << "a sealed entry is skipped without its key";
    } else {
      EXPECT_EQ(verify(forged, &partial).error(), bad);
    }
  }

  // A damaged wrapped key is covered by neither a hash nor the signature: only opening sees it.
  MemoryLog wrapped = log;
  wrapped[0].wrapped_key[3] ^= 1;
  EXPECT_TRUE(verify(wrapped, nullptr));
  LaneKeys partial = conveyable_only(keys);
  // Entry 0 is sealed, so a holder of only the conveyable key never tries to unwrap it.
  EXPECT_TRUE(verify(wrapped, &partial));
  EXPECT_EQ(verify(wrapped, &keys).error(), MemoryError(V::CryptoFailure));
}

// A longer log split into ranges and checked in any order gives verify_chain's answer: the
// failure earliest in the log, the broken link first when both fall on one entry.
TEST(MemoryHalves, AnySplitGivesTheSequentialVerdict) {
  const SecretKey signer = fixed_key(0x21);
  const VerifyingKey verifying(signer.public_key());
  const LaneKeys keys = lane_keys(as_bytes("halves"));
  MemoryLog log;
  // Every third entry is sealed, so the ranges mix both lanes.
  for (std::uint64_t i = 0; i < 24; ++i) {
    const auto kind = i % 3 == 0 ? MemoryKind::Conversation : MemoryKind::Knowledge;
    ASSERT_TRUE(append(log, keys, signer, kind, text("entry " + std::to_string(i)), i));
  }
  using Damage = std::function<void(MemoryLog&)>;
  // The index is captured by value, because the returned function outlives this call.
  const auto cipher = [](std::size_t i) {
    return Damage([i](MemoryLog& l) { l[i].ciphertext[0] ^= 1; });
  };
  const auto signature = [](std::size_t i) {
    return Damage([i](MemoryLog& l) { l[i].signature.back() ^= 1; });
  };
  const auto wrapped = [](std::size_t i) {
    return Damage([i](MemoryLog& l) { l[i].wrapped_key[0] ^= 1; });
  };
  const auto link = [](std::size_t i) {
    return Damage([i](MemoryLog& l) { l[i].header.prev_hash[0] ^= 1; });
  };
  // Gives an entry a false content hash but keeps every signature and link valid, so only opening
  // that entry can reveal it.
  const auto content = [&](std::size_t i) {
    return Damage([i, &signer](MemoryLog& l) {
      l[i].header.content_hash[0] ^= 1;
      resign(l[i], signer);
      for (std::size_t j = i + 1; j < l.size(); ++j) {
        l[j].header.prev_hash = entry_hash(l[j - 1]);
        resign(l[j], signer);
      }
    });
  };
  struct Case {
    const char* what;
    std::vector<Damage> damage;
    MemoryError expected;  // with lane keys
  };
  // Damage is applied in the order listed, which matters where content is involved: it re-signs
  // all later entries and would undo a signature damaged before it.
  const std::vector<Case> cases = {
      {"early", {cipher(1)}, MemoryError::at(V::BadCipherHash, 1)},
      {"late", {signature(22)}, MemoryError::at(V::BadSignature, 22)},
      {"last", {wrapped(23)}, V::CryptoFailure},
      {"two, the earlier found second", {signature(19), cipher(4)},
       MemoryError::at(V::BadCipherHash, 4)},
      {"a content hash before a bad signature", {content(6), signature(7)},
       MemoryError::at(V::BadContentHash, 6)},
      {"a bad entry before a broken link", {wrapped(9), link(15)}, V::CryptoFailure},
      {"a broken link before a bad entry", {link(3), signature(12)},
       MemoryError::at(V::BrokenLink, 3)},
      {"a broken link on a bad entry", {link(11), cipher(11)}, MemoryError::at(V::BrokenLink, 11)},
  };
  for (const Case& c : cases) {
    MemoryLog damaged = log;
    for (const Damage& d : c.damage) d(damaged);
    const auto sequential = verify_chain(damaged, signer.public_key(), &keys);
    ASSERT_FALSE(sequential) << c.what;
    EXPECT_EQ(sequential.error(), c.expected) << c.what;

    const auto broken = first_broken_link(damaged);
    // Entries from the broken link on cannot change the verdict, so the ranges need to cover only
    // what lies before it.
    const std::size_t end = broken ? broken->position : damaged.size();
    for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{24}}) {
      // Last range first, so a later failure is in hand before an earlier one; the last range
      // may reach past the broken link.
      std::optional<LogFailure> earliest;
      // Rounds the end up to a whole number of chunks and walks down to 0. With a broken link at
      // 11 and chunks of 5 it starts from 15 and checks from 10, 5 and 0, the first range running
      // up to 15. With an end of 0 nothing is checked.
      for (std::size_t begin = (end + chunk - 1) / chunk * chunk; begin > 0;) {
        begin -= chunk;
        auto bad = first_bad_entry(damaged, begin, begin + chunk, verifying, &keys);
        // Keeps the failure with the lowest position, whatever order the ranges finish in.
        if (bad && (!earliest || bad->position < earliest->position)) earliest = bad;
      }
      // When both failures sit at the same position the link must win, as it does when the log is
      // read in sequence.
      const auto split = first_failure(broken, earliest);
      ASSERT_FALSE(split) << c.what << ", chunks of " << chunk;
      EXPECT_EQ(split.error(), sequential.error()) << c.what << ", chunks of " << chunk;
    }
  }
  // No failure of either sort means that the log is accepted.
  EXPECT_TRUE(first_failure(std::nullopt, std::nullopt));
  EXPECT_FALSE(first_broken_link(log));
  EXPECT_FALSE(first_bad_entry(log, 0, 1000, verifying, &keys));
  // A range reaching past the end stops at the end; one starting there checks nothing.
  EXPECT_FALSE(first_bad_entry(log, 24, 30, verifying, &keys));
}

TEST_F(MemoryLogTest, HighSTwinIsRefused) {
  // The curve order n; s' = n - s gives the other valid-looking signature.
  const Bytes n = *hex::decode("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  MemoryEntry& e = log[1];
  const Bytes& der = e.signature;
  ASSERT_EQ(der[0], 0x30);
  // DER is laid out as 30, total length, 02, length of r, r, 02, length of s, s, so r starts at 4
  // and s two bytes after r ends.
  const std::size_t r_len = der[3];
  const std::size_t s_at = 4 + r_len + 2;
  Bytes s(der.begin() + static_cast<std::ptrdiff_t>(s_at), der.end());
  while (s.size() > 32) s.erase(s.begin());
  // DER drops leading zeros or adds one, so s is brought to exactly 32 bytes before the
  // subtraction.
  s.insert(s.begin(), 32 - s.size(), 0);
  Bytes high(32);
  int borrow = 0;
  // Subtracts byte by byte from the lowest, at index 31, carrying the borrow upward. If the last
  // byte of s is 0x50, then 0x41 - 0x50 = -15, which stores 241 and borrows 1 from the next byte.
  for (int i = 31; i >= 0; --i) {
    int d = n[i] - s[i] - borrow;
    borrow = d < 0;
    high[i] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
  }
  // High S always has its top bit set, so DER needs a leading zero.
  Bytes s_der = {0x00};
  s_der.insert(s_der.end(), high.begin(), high.end());
  // The total length stays 0 until the rest has been appended.
  Bytes twin = {0x30, 0, 0x02, static_cast<std::uint8_t>(r_len)};
  twin.insert(twin.end(), der.begin() + 4, der.begin() + 4 + static_cast<std::ptrdiff_t>(r_len));
  twin.push_back(0x02);
  twin.push_back(static_cast<std::uint8_t>(s_der.size()));
  twin.insert(twin.end(), s_der.begin(), s_der.end());
  // The length leaves out the first two bytes: with a 32-byte r the whole is 71 bytes and this
  // byte is 69.
  twin[1] = static_cast<std::uint8_t>(twin.size() - 2);
  ASSERT_FALSE(is_low_s_der(twin));

  e.signature = twin;
  // The twin satisfies the same ECDSA equation, so it is refused for its high S alone. The entry
  // hash does not cover the signature, so the link in entry 2 would not reveal the swap.
  EXPECT_EQ(verify(log, nullptr).error(), MemoryError::at(V::BadSignature, 1));
}

TEST_F(MemoryLogTest, MerkleRootsByHand) {
  const Hash256 e0 = entry_hash(log[0]);
  const Hash256 e1 = entry_hash(log[1]);
  const Hash256 e2 = entry_hash(log[2]);
  // The expected node hash, built independently: the SHA-256 of the two child hashes joined, with
  // nothing added.
  auto h = [](const Hash256& a, const Hash256& b) {
    Bytes both(a.begin(), a.end());
    both.insert(both.end(), b.begin(), b.end());
    return crypto::sha256(both);
  };
  EXPECT_EQ(merkle_root(MemoryLog{}), Hash256{});
  EXPECT_EQ(merkle_root_prefix(log, 0), Hash256{});
  // A single entry is its own root and is not hashed again.
  EXPECT_EQ(merkle_root_prefix(log, 1), e0);
  EXPECT_EQ(merkle_root_prefix(log, 2), h(e0, e1));
  // With three entries the last has no partner and is paired with itself.
  EXPECT_EQ(merkle_root(log), h(h(e0, e1), h(e2, e2)));
  EXPECT_EQ(merkle_root_prefix(log, 3), merkle_root(log));
  // A count past the end stands for the whole log.
  EXPECT_EQ(merkle_root_prefix(log, 1000), merkle_root(log));

  ASSERT_TRUE(append(log, keys, signer, MemoryKind::Quest, text("q"), 4000));
  ASSERT_TRUE(append(log, keys, signer, MemoryKind::Reflection, text("r"), 5000));
  const Hash256 e3 = entry_hash(log[3]);
  const Hash256 e4 = entry_hash(log[4]);
  // e4 is repeated at the first level, its pair node at the second.
  const Hash256 p44 = h(e4, e4);
  EXPECT_EQ(merkle_root(log), h(h(h(e0, e1), h(e2, e3)), h(p44, p44)));
  EXPECT_EQ(merkle_pair(e0, e1), h(e0, e1));
  std::vector<Hash256> three = {e0, e1, e2};
  // One level turns n hashes into half as many, rounded up, so three become two.
  EXPECT_EQ(merkle_level(three), (std::vector<Hash256>{h(e0, e1), h(e2, e2)}));

  // Every prefix root equals the root of the log cut to that prefix.
  for (std::size_t n = 0; n <= log.size(); ++n) {
    MemoryLog prefix(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(merkle_root_prefix(log, n), merkle_root(prefix)) << n;
  }
}
