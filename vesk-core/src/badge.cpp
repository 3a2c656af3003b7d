// The skills registry's creation and the mint of one skill badge.
#include "vesk/badge.hpp"

#include <algorithm>

#include "own_p2pkh.hpp"

namespace vesk::badge {
namespace {

using wallet::detail::OwnP2pkh;

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// The fee a funding value leaves after one token output and the change, or the error text. Only
// capped: unlike the covenant's band, a fee of 0 passes.
// Written as subtractions so that a huge change cannot wrap into a passing check.
std::expected<std::uint64_t, std::string> fee_of(std::uint64_t funding, std::uint64_t change) {
  if (funding < kTokenOutputValue || funding - kTokenOutputValue < change) {
    return fail(kOutputsExceedInputs);
  }
  const std::uint64_t fee = funding - kTokenOutputValue - change;
  if (fee > kMaxFee) {
    return fail("fee " + std::to_string(fee) + " exceeds sane maximum " + std::to_string(kMaxFee));
  }
  return fee;
}

tx::TokenData minting_nft(const tx::Txid& category) {
  return tx::TokenData{category, tx::NftCapability::Minting, {}};
}

}  // namespace

ByteArray<kCommitmentSize> commitment(const ByteArray<kSkillCodeSize>& skill_code,
                                      const ByteArray<32>& value) noexcept {
  ByteArray<kCommitmentSize> out{};
  const auto rest = std::copy(skill_code.begin(), skill_code.end(), out.begin());
  std::copy(value.begin(), value.end(), rest);
  return out;
}

BuildResult build_registry_genesis(const tx::Coin& coin, const SecretKey& key,
                                   std::uint64_t change) {
  // CashTokens takes a new category only from the txid of an output-0 outpoint.
  if (coin.outpoint.vout != 0) return fail(kGenesisNotVoutZero);
  if (auto fee = fee_of(coin.value, change); !fee) return std::unexpected(fee.error());

  const OwnP2pkh own(key);
  tx::Transaction t;
  t.inputs.push_back(OwnP2pkh::input(coin.outpoint));
  t.outputs.push_back({kTokenOutputValue, minting_nft(coin.outpoint.txid), own.script()});
  t.outputs.push_back({change, std::nullopt, own.script()});
  if (auto r = own.sign(t, 0, coin.value, std::nullopt); !r) return std::unexpected(r.error());
  return tx::FinalTransaction(std::move(t));
}

BuildResult build_mint(const SkillsRegistryCoin& registry, const SecretKey& key,
                       ByteView commitment, const crypto::Hash160& recipient,
                       const tx::Coin& funding, std::uint64_t change) {
  // The registry's value passes through, so only the funding coin pays.
  if (auto fee = fee_of(funding.value, change); !fee) return std::unexpected(fee.error());

  const OwnP2pkh own(key);
  const tx::TokenData registry_token = minting_nft(registry.category);
  tx::Transaction t;
  t.inputs.push_back(OwnP2pkh::input(registry.outpoint));
  t.inputs.push_back(OwnP2pkh::input(funding.outpoint));
  t.outputs.push_back({registry.value, registry_token, own.script()});
  t.outputs.push_back(
      {kTokenOutputValue,
       tx::TokenData{registry.category, tx::NftCapability::None,
                     Bytes(commitment.begin(), commitment.end())},
       tx::p2pkh_script(recipient)});
  t.outputs.push_back({change, std::nullopt, own.script()});
  if (auto r = own.sign(t, 0, registry.value, registry_token); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = own.sign(t, 1, funding.value, std::nullopt); !r) return std::unexpected(r.error());
  return tx::FinalTransaction(std::move(t));
}

}  // namespace vesk::badge
