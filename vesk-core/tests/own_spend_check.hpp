#pragma once
// Checks shared by the wallet and badge tests: a fixed key whose address is widely published,
// and the verification of a signed P2PKH input against what it spends.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "support/vectors.hpp"
#include "vesk/hex.hpp"
#include "vesk/keys.hpp"
#include "vesk/tx.hpp"

namespace own_spend {

// Private key 1: public key G, HASH160 751e76e8…3bd6.
inline vesk::SecretKey key_one() {
  vesk::ByteArray<32> k{};
  k[31] = 1;
  return *vesk::SecretKey::parse(k);
}
inline constexpr std::string_view kKeyOnePub =
    "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
inline constexpr std::string_view kKeyOneScript =
    "76a914751e76e8199196d454941c45d1b3a323f1433bd688ac";

using vesk_test::filled;
using vesk_test::filled_txid;
using vesk_test::unhex;

// Input `index` unlocks with <DER signature + 0x41> <key one's compressed key>, and the
// signature verifies against the digest of an own-script output of `value` carrying `token`.
inline ::testing::AssertionResult signed_by_key_one(const vesk::tx::Transaction& t,
                                                    std::size_t index, std::uint64_t value,
                                                    std::optional<vesk::tx::TokenData> token) {
  using ::testing::AssertionFailure;
  const vesk::Bytes& s = t.inputs.at(index).script_sig;
  if (s.empty() || s[0] < 9 || s[0] > 73 || s.size() != 1u + s[0] + 1 + 33 || s[1 + s[0]] != 33) {
    return AssertionFailure() << "input " << index << " unlock is not <sig> <33-byte key>: "
                              << vesk::hex::encode(s);
  }
  const vesk::Bytes sig(s.begin() + 1, s.begin() + 1 + s[0]);
  const vesk::Bytes pub(s.begin() + 2 + s[0], s.end());
  if (vesk::hex::encode(pub) != kKeyOnePub) return AssertionFailure() << "wrong public key";
  if (sig.back() != 0x41) return AssertionFailure() << "hash type is not 0x41";
  const vesk::tx::SpentOutput spent{unhex(kKeyOneScript), value, std::move(token)};
  const vesk::Bytes der(sig.begin(), sig.end() - 1);
  if (!vesk::verify_der(*vesk::PublicKey::parse(pub), vesk::tx::sighash(t, index, spent), der)) {
    return AssertionFailure() << "input " << index << " signature does not verify";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace own_spend
