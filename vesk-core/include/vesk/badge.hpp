#pragma once
// Skill badges: immutable CashTokens NFTs minted from the Vesk's skills registry, a minting NFT
// the Vesk holds at its own P2PKH address. The commitment, the registry's creation and one mint.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vesk/bytes.hpp"
#include "vesk/crypto.hpp"
#include "vesk/fee.hpp"
#include "vesk/keys.hpp"
#include "vesk/tx.hpp"

namespace vesk::badge {

// Satoshis in every token output made here.
inline constexpr std::uint64_t kTokenOutputValue = 800;

inline constexpr std::string_view kGenesisNotVoutZero =
    "skills genesis must spend a vout-0 outpoint (category = its txid)";
inline constexpr std::string_view kOutputsExceedInputs = "outputs exceed inputs";

inline constexpr std::size_t kSkillCodeSize = 4;
inline constexpr std::size_t kCommitmentSize = 36;

// The output holding the skills registry: a Minting NFT of `category` with an empty commitment,
// locked by the own P2PKH script.
struct SkillsRegistryCoin {
  tx::Txid category;
  std::uint64_t value = 0;
  tx::Outpoint outpoint;
  bool operator==(const SkillsRegistryCoin&) const = default;
};

using BuildResult = std::expected<tx::FinalTransaction, std::string>;

// The 4-byte ASCII skill code followed by the 32-byte value.
ByteArray<kCommitmentSize> commitment(const ByteArray<kSkillCodeSize>& skill_code,
                                      const ByteArray<32>& value) noexcept;

// Creates the registry from a coin at output index 0; the category is that coin's txid.
// Outputs: (0) 800 satoshis with the Minting NFT, (1) the change, always present.
BuildResult build_registry_genesis(const tx::Coin& coin, const SecretKey& key,
                                   std::uint64_t change);

// Mints one immutable badge with `commitment` to `recipient`'s P2PKH script. Outputs: (0) the
// registry passed on with its value, (1) the 800-satoshi badge, (2) the change, always present.
BuildResult build_mint(const SkillsRegistryCoin& registry, const SecretKey& key,
                       ByteView commitment, const crypto::Hash160& recipient,
                       const tx::Coin& funding, std::uint64_t change);

}  // namespace vesk::badge
