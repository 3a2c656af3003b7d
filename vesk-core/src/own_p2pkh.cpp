/*
 * Builds the P2PKH script of one key and signs transaction inputs that spend outputs locked by it.
 * Signing hashes the input together with the spent output, signs the digest and writes the
 * unlocking script into the transaction.
 */
#include "own_p2pkh.hpp"

#include "vesk/identity.hpp"

namespace vesk::wallet::detail {

// Only a reference to the key is kept, so the key must outlive this object.
OwnP2pkh::OwnP2pkh(const SecretKey& key)
    : key_(key),
      public_key_(key.public_key()),
      script_(tx::p2pkh_script(identity::hash160(public_key_.view()))) {}

std::expected<void, std::string> OwnP2pkh::sign(tx::Transaction& t, std::size_t index,
                                                std::uint64_t value,
                                                const std::optional<tx::TokenData>& token) const {
  return sign(t, index, value, token, tx::sighash_parts(t));
}

std::expected<void, std::string> OwnP2pkh::sign(tx::Transaction& t, std::size_t index,
                                                std::uint64_t value,
                                                const std::optional<tx::TokenData>& token,
                                                const tx::SighashParts& parts) const {
  const tx::SpentOutput spent{script_, value, token};
  // An index out of range throws here, before t.inputs is indexed below.
  const crypto::Hash256 digest = tx::sighash(t, index, spent, parts);
  auto sig = tx::sign_input(key_, digest);
  if (!sig) return std::unexpected(std::move(sig.error()));
  // Written only after signing succeeds. The digest does not cover unlocking scripts, so shared
  // parts stay valid from input to input.
  t.inputs[index].script_sig = tx::p2pkh_unlock(*sig, public_key_);
  return {};
}

}  // namespace vesk::wallet::detail
