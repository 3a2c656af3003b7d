#pragma once
// Spending from the signing key's own P2PKH address: the shared step of the wallet and badge
// builders. Internal to the core library.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "vesk/bytes.hpp"
#include "vesk/keys.hpp"
#include "vesk/tx.hpp"

namespace vesk::wallet::detail {

class OwnP2pkh {
 public:
  explicit OwnP2pkh(const SecretKey& key);

  // 76 a9 14 <HASH160 of the compressed public key> 88 ac
  const Bytes& script() const& noexcept { return script_; }
  const Bytes& script() const&& = delete;

  // An input with an empty unlocking script and sequence 0xFFFFFFFE.
  static tx::TxInput input(const tx::Outpoint& prevout) {
    return tx::TxInput{prevout, {}, tx::kDefaultSequence};
  }

  // Signs input `index` as a spend of an own-script output of `value` carrying `token`, and sets
  // its unlocking script. The error is the text of tx::sign_input.
  std::expected<void, std::string> sign(tx::Transaction& t, std::size_t index,
                                        std::uint64_t value,
                                        const std::optional<tx::TokenData>& token) const;
  // The same with the transaction's shared digests taken once by the caller.
  std::expected<void, std::string> sign(tx::Transaction& t, std::size_t index,
                                        std::uint64_t value,
                                        const std::optional<tx::TokenData>& token,
                                        const tx::SighashParts& parts) const;

 private:
  const SecretKey& key_;
  PublicKey public_key_;
  Bytes script_;
};

}  // namespace vesk::wallet::detail
