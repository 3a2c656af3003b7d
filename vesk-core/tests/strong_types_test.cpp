// Ids and hashes as distinct types, final transactions with their id, secrets that compare in
// constant time, and accessors that refuse temporaries.
#include <gtest/gtest.h>

#include <compare>
#include <concepts>
#include <string>
#include <type_traits>
#include <utility>

#include "support/vectors.hpp"
#include "vesk/bytes.hpp"
#include "vesk/crypto.hpp"
#include "vesk/hex.hpp"
#include "vesk/identity.hpp"
#include "vesk/keys.hpp"
#include "vesk/seed.hpp"
#include "vesk/tx.hpp"

using namespace vesk;
using vesk_test::filled;
using vesk_test::filled_txid;
using vesk_test::read_vectors;
using vesk_test::unhex;

namespace {

using crypto::Hash256;
using identity::ScriptHash;
using identity::VeskId;
using tx::Txid;

// Neither converts to the other, nor compares with it.
template <class A, class B>
constexpr bool kept_apart = !std::is_convertible_v<A, B> && !std::is_convertible_v<B, A> &&
                            !std::equality_comparable_with<A, B> &&
                            !requires(const A& a, const B& b) { a == b; } &&
                            !requires(const A& a, const B& b) { a < b; };

// Txid and ScriptHash are both 32 bytes and both print reversed, so only their types tell them
// apart. These checks run at compile time: a broken rule stops the build.
static_assert(kept_apart<Txid, ScriptHash>);
static_assert(kept_apart<Txid, Hash256>);
static_assert(kept_apart<ScriptHash, Hash256>);
static_assert(kept_apart<VeskId, ByteArray<4>>);
// Raw bytes become an id only when asked by name, and an id gives its bytes only by name.
static_assert(kept_apart<Txid, ByteArray<32>>);
static_assert(kept_apart<Hash256, ByteArray<32>>);
// Together with the line on ByteArray<32> above, this pins an explicit constructor: Txid(bytes)
// compiles, while passing bytes where a Txid is expected does not.
static_assert(std::is_constructible_v<Txid, const ByteArray<32>&>);
// Every kind still reads as bytes where bytes are hashed or written.
static_assert(std::is_convertible_v<const Txid&, ByteView>);
static_assert(std::is_convertible_v<const Hash256&, ByteView>);

// Secrets compare for equality only.
template <class T>
concept ordered = requires(const T& a) { a < a; };
static_assert(std::equality_comparable<SecretArray<32>>);
// Having no operator< also keeps these types from being keys of a std::set or std::map with the
// default comparison.
static_assert(!ordered<SecretArray<32>> && !ordered<SecureBytes> && !ordered<SecureString>);

// Accessors that would point into a temporary are refused on one.
template <class T>
concept views_a_temporary = requires { std::declval<T>().view(); };
// declval of a plain type is an rvalue, so each line asks whether view() can be called on a
// temporary. A view taken there would dangle once the full expression ends.
static_assert(!views_a_temporary<SecretArray<32>>);
static_assert(!views_a_temporary<SecureString>);
static_assert(!views_a_temporary<PublicKey>);
static_assert(!views_a_temporary<SecretKey>);
static_assert(!views_a_temporary<Txid>);
// Here declval gives an lvalue and the same concept must hold, which shows that Txid does have
// view() and is refused above only for being a temporary.
static_assert(views_a_temporary<const Txid&>);
// t has a name and would be an lvalue in the call; std::forward restores the category of T, so
// Xprv&& tests a temporary and const Xprv& a lasting object.
template <class T>
concept gives_private_key = requires(T t) { std::forward<T>(t).private_key(); };
template <class T>
concept gives_chain_code = requires(T t) { std::forward<T>(t).chain_code(); };
template <class T>
concept gives_parent_fingerprint = requires(T t) { std::forward<T>(t).parent_fingerprint(); };
template <class T>
concept gives_entropy = requires(T t) { std::forward<T>(t).entropy(); };
template <class T>
concept gives_text = requires(T t) { std::forward<T>(t).text(); };
using Xprv = seed::ExtendedPrivateKey;
// The positive half of each pair matters too: without it, a renamed accessor would make the
// negative half true for the wrong reason.
static_assert(gives_private_key<const Xprv&> && !gives_private_key<Xprv&&>);
static_assert(gives_chain_code<const Xprv&> && !gives_chain_code<Xprv&&>);
static_assert(gives_parent_fingerprint<const Xprv&> && !gives_parent_fingerprint<Xprv&&>);
static_assert(gives_entropy<const seed::RecoveryPhrase&> && !gives_entropy<seed::RecoveryPhrase&&>);
static_assert(gives_text<const seed::RecoveryPhrase&> && !gives_text<seed::RecoveryPhrase&&>);
// What is safe to copy out of a temporary comes out as a copy.
static_assert(std::is_same_v<decltype(std::declval<Txid>().bytes()), ByteArray<32>>);
static_assert(std::is_same_v<decltype(std::declval<PublicKey>().compressed()), ByteArray<33>>);
// On an lasting object the same call returns a reference to the stored bytes and copies nothing.
static_assert(std::is_same_v<decltype(std::declval<const Txid&>().bytes()), const ByteArray<32>&>);

}  // namespace

TEST(TaggedBytes, HexReadsInEachKindsDisplayOrder) {
  ByteArray<32> counting{};
  // Bytes 0 to 31 read differently from each end; a value filled with one byte could not show the
  // order.
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  const std::string forward = hex::encode(counting);
  ByteArray<32> reversed = counting;
  std::reverse(reversed.begin(), reversed.end());
  const std::string backward = hex::encode(reversed);

  // Hash256 prints the first byte first, "000102" up to "1f". Txid and ScriptHash print the last
  // byte first, "1f1e" down to "00".
  EXPECT_EQ(Hash256(counting).hex(), forward);
  EXPECT_EQ(Txid(counting).hex(), backward);
  EXPECT_EQ(ScriptHash(counting).hex(), backward);
  EXPECT_EQ(VeskId(ByteArray<4>{0x0f, 0x71, 0x5b, 0xaf}).hex(), "0f715baf");

  // from_hex reads in the same order as hex() writes, so the backward text gives back the counting
  // bytes.
  EXPECT_EQ(Txid::from_hex(backward), Txid(counting));
  EXPECT_EQ(Hash256::from_hex(forward), Hash256(counting));
  EXPECT_EQ(ScriptHash::from_hex(backward)->bytes(), counting);
  EXPECT_EQ(VeskId::from_hex("0F715BAF"), VeskId::from_hex("0f715baf"));
  // A default id is 32 zero bytes, not indeterminate memory.
  EXPECT_EQ(Txid(), Txid(ByteArray<32>{}));
}

TEST(TaggedBytes, FromHexRefusesAnythingButExactDigits) {
  const std::string id(64, 'a');
  // The lengths are 63, 65, 66 and 62 digits, then 64 characters with a bad last one, 64 with a
  // leading space, and none at all. Odd and even lengths are both covered.
  for (const std::string& bad : {id.substr(1), id + "a", id + "aa", id.substr(2),
                                 id.substr(1) + "g", " " + id.substr(1), std::string()}) {
    EXPECT_FALSE(Txid::from_hex(bad)) << bad;
  }
  // White space is the caller's to trim; txid_from_hex does so for text typed by a person.
  EXPECT_FALSE(Txid::from_hex(" " + id));
  EXPECT_EQ(tx::txid_from_hex(" " + id + "\n"), Txid::from_hex(id));
  EXPECT_FALSE(VeskId::from_hex("0f715ba"));
  EXPECT_FALSE(VeskId::from_hex("0f715bafe0"));
}

TEST(FinalTransaction, CarriesTheIdAndBytesOfItsModel) {
  tx::Transaction t;
  t.inputs.push_back({{filled_txid(0x11), 3}, unhex("0102"), tx::kDefaultSequence});
  t.outputs.push_back({546, std::nullopt, unhex("51")});
  const tx::FinalTransaction final_tx(t);
  EXPECT_EQ(final_tx.id(), tx::txid(t));
  // txid accepts a final transaction as well as a model, and both must agree with the stored id.
  EXPECT_EQ(tx::txid(final_tx), tx::txid(t));
  EXPECT_EQ(tx::serialize(final_tx), tx::serialize(t));
  EXPECT_EQ(final_tx.wire(), tx::serialize(t));
  EXPECT_EQ(final_tx.model(), t);
  // The fields can be read directly on the final transaction, without going through model().
  EXPECT_EQ(final_tx.inputs, t.inputs);
  EXPECT_EQ(final_tx.outputs, t.outputs);
  EXPECT_EQ(final_tx.version, t.version);
  EXPECT_EQ(final_tx.lock_time, t.lock_time);
  // Where the model is asked for, the final transaction hands it over.
  const tx::Transaction& model = final_tx;
  // Equal addresses show that the reference binds to the held model; comparing values would also
  // pass for a copy.
  EXPECT_EQ(&model, &final_tx.model());
}

TEST(FinalTransaction, CopiesAndMovesReadTheirOwnFields) {
  tx::Transaction t;
  t.outputs.push_back({1, std::nullopt, unhex("51")});
  // The optional lets the source be destroyed while its copy and the moved object live on.
  std::optional<tx::FinalTransaction> original(std::in_place, t);
  const tx::FinalTransaction copy = *original;
  tx::FinalTransaction moved = std::move(*original);
  original.reset();  // the fields of the copies must not point into it
  EXPECT_EQ(copy.outputs.size(), 1u);
  // Each object's field must be the one inside its own model. A field still bound to the source
  // would have another address, and reading it after the reset would be undefined.
  EXPECT_EQ(&copy.outputs, &copy.model().outputs);
  EXPECT_EQ(&moved.outputs, &moved.model().outputs);
  EXPECT_EQ(moved, copy);

  tx::Transaction other;
  other.lock_time = 7;
  // Assignment has to replace the model, the fields and the id together: the lock time becomes 7,
  // the old output goes, and the id is that of other.
  moved = tx::FinalTransaction(other);
  EXPECT_EQ(moved.lock_time, 7u);
  EXPECT_TRUE(moved.outputs.empty());
  EXPECT_EQ(moved.id(), tx::txid(other));
  EXPECT_NE(moved, copy);
}

TEST(FinalTransaction, FromWireKeepsTheIdOfTheBytesItWasGiven) {
  // The token transaction's fungible amounts are dropped by the model, so its id can only come
  // from the bytes on the wire.
  const auto rows = read_vectors("token_tx.txt");
  ASSERT_EQ(rows.size(), 1u);
  const Bytes raw = unhex(rows[0][1]);
  const auto final_tx = tx::FinalTransaction::from_wire(raw);
  ASSERT_TRUE(final_tx);
  // Column 0 is the id in display order and column 1 the raw transaction.
  EXPECT_EQ(final_tx->id().hex(), rows[0][0]);
  EXPECT_EQ(final_tx->wire(), raw);
  EXPECT_EQ(final_tx->model(), tx::parse(raw));
  // Serializing the model gives other bytes and so another id, which proves that id() is not
  // worked out from the model.
  EXPECT_NE(tx::txid(final_tx->model()), final_tx->id());

  for (const auto& row : read_vectors("mainnet_tx.txt")) {
    const auto plain = tx::FinalTransaction::from_wire(unhex(row.at(1)));
    ASSERT_TRUE(plain) << row[0];
    EXPECT_EQ(plain->id().hex(), row[0]);
    EXPECT_EQ(tx::txid(plain->model()), plain->id()) << "nothing dropped, same id";
  }
  // With its last byte missing the transaction must be refused, not returned in part.
  EXPECT_FALSE(tx::FinalTransaction::from_wire(ByteView(raw).first(raw.size() - 1)));
}

TEST(Secrets, CompareByValue) {
  EXPECT_TRUE(equal_in_constant_time(Bytes{}, Bytes{}));
  EXPECT_TRUE(equal_in_constant_time(Bytes{1, 2}, Bytes{1, 2}));
  EXPECT_FALSE(equal_in_constant_time(Bytes{1, 2}, Bytes{1, 3}));
  // The shared bytes match and the extra one is zero, so this fails only if the lengths are
  // compared.
  EXPECT_FALSE(equal_in_constant_time(Bytes{1, 2}, Bytes{1, 2, 0}));

  SecretArray<32> a(filled(7));
  SecretArray<32> b(filled(7));
  EXPECT_EQ(a, b);
  // Flips one bit in the last byte, which a comparison that skipped the end would miss.
  b.bytes[31] ^= 1;
  EXPECT_NE(a, b);

  const SecureBytes x{1, 2, 3};
  EXPECT_EQ(x, (SecureBytes{1, 2, 3}));
  EXPECT_NE(x, (SecureBytes{1, 2, 4}));
  EXPECT_NE(x, (SecureBytes{1, 2}));

  const SecureString s("hunter2");
  EXPECT_EQ(s, SecureString("hunter2"));
  EXPECT_EQ(s, "hunter2");
  EXPECT_EQ(s, std::string_view("hunter2"));
  // The comparison must also work with the plain text on the left.
  EXPECT_EQ("hunter2", s);
  EXPECT_NE(s, "hunter3");
  // A proper prefix is not equal.
  EXPECT_NE(s, "hunter");
  EXPECT_NE(s, SecureString());

  const auto one = SecretKey::parse(filled(1));
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, *SecretKey::parse(filled(1)));
  EXPECT_NE(*one, *SecretKey::parse(filled(2)));
}
