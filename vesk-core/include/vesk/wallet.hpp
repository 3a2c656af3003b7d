#pragma once
// The three ordinary spends of a Vesk's plain money: a tidy (one coin back to the own address as
// output 0), a send (payments with change) and a sweep (every coin, tokens included, at once).
// The caller chooses the coins and the fee; the builders are pure and sign deterministically.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/bytes.hpp"
#include "vesk/fee.hpp"
#include "vesk/keys.hpp"
#include "vesk/tx.hpp"

namespace vesk::wallet {

inline constexpr std::string_view kTidyTooSmall = "utxo too small to cover the tidy fee";
inline constexpr std::string_view kNoSpendableCoins = "no spendable coins";
inline constexpr std::string_view kNoCoinsToSweep = "no coins to sweep";
inline constexpr std::string_view kAmountOverflow = "amount overflow";
inline constexpr std::string_view kNotEnoughFunds = "not enough funds to cover the amount plus fee";

// One output the caller asks for; it carries no token.
struct Payment {
  std::uint64_t value = 0;  // satoshis
  Bytes script_pubkey;
  bool operator==(const Payment&) const = default;
};

using BuildResult = std::expected<tx::FinalTransaction, std::string>;

// One input (the coin) and one output of coin value − fee to the own P2PKH script.
BuildResult build_tidy(const tx::Coin& coin, const SecretKey& key, std::uint64_t fee);

// Spends every coin, in order; outputs are the payments in order, then change to the own
// script when it is above the dust limit (a smaller remainder goes to the fee).
BuildResult build_send(const std::vector<tx::Coin>& coins, const SecretKey& key,
                       const std::vector<Payment>& payments, std::uint64_t fee);

// As a send, spending the plain coins and then the token coins. No output carries a token, so
// the swept tokens are destroyed.
BuildResult build_sweep(const std::vector<tx::Coin>& coins,
                        const std::vector<tx::TokenCoin>& token_coins, const SecretKey& key,
                        const std::vector<Payment>& payments, std::uint64_t fee);

}  // namespace vesk::wallet
