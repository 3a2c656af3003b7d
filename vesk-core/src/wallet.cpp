// Tidy, send and sweep of plain money at the own P2PKH address.
#include "vesk/wallet.hpp"

#include <optional>

#include "own_p2pkh.hpp"

namespace vesk::wallet {
namespace {

using detail::OwnP2pkh;

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// a + b, or absent when the sum does not fit in 64 bits.
std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

// The send and the sweep: the coins' emptiness is already checked by the caller.
BuildResult build_spend(const std::vector<tx::Coin>& coins,
                        const std::vector<tx::TokenCoin>& token_coins, const SecretKey& key,
                        const std::vector<Payment>& payments, std::uint64_t fee) {
  std::optional<std::uint64_t> total = fee;
  for (const Payment& p : payments) {
    total = checked_add(*total, p.value);
    if (!total) return fail(kAmountOverflow);
  }

  // Real coins never come near 2^64 satoshis, but a sum that wrapped would fake a shortfall or
  // a change value out of nothing, so it is refused instead.
  std::optional<std::uint64_t> available = 0;
  for (const tx::Coin& c : coins) {
    available = checked_add(*available, c.value);
    if (!available) return fail(kAmountOverflow);
  }
  for (const tx::TokenCoin& c : token_coins) {
    available = checked_add(*available, c.value);
    if (!available) return fail(kAmountOverflow);
  }
  if (*available < *total) return fail(kNotEnoughFunds);

  const OwnP2pkh own(key);
  tx::Transaction t;
  t.inputs.reserve(coins.size() + token_coins.size());
  for (const tx::Coin& c : coins) t.inputs.push_back(OwnP2pkh::input(c.outpoint));
  for (const tx::TokenCoin& c : token_coins) t.inputs.push_back(OwnP2pkh::input(c.outpoint));

  t.outputs.reserve(payments.size() + 1);
  for (const Payment& p : payments) t.outputs.push_back({p.value, std::nullopt, p.script_pubkey});
  const std::uint64_t change = *available - *total;
  if (change > kDustLimit) t.outputs.push_back({change, std::nullopt, own.script()});

  // Signing fills in unlocking scripts only, so the shared digests hold for every input.
  const tx::SighashParts parts = tx::sighash_parts(t);
  std::size_t index = 0;
  for (const tx::Coin& c : coins) {
    if (auto r = own.sign(t, index++, c.value, std::nullopt, parts); !r) return std::unexpected(r.error());
  }
  for (const tx::TokenCoin& c : token_coins) {
    if (auto r = own.sign(t, index++, c.value, c.token, parts); !r) return std::unexpected(r.error());
  }
  return tx::FinalTransaction(std::move(t));
}

}  // namespace

BuildResult build_tidy(const tx::Coin& coin, const SecretKey& key, std::uint64_t fee) {
  if (coin.value < fee) return fail(kTidyTooSmall);
  const std::uint64_t value = coin.value - fee;
  if (value <= kDustLimit) return fail("tidy output " + std::to_string(value) + " would be dust");

  const OwnP2pkh own(key);
  tx::Transaction t;
  t.inputs.push_back(OwnP2pkh::input(coin.outpoint));
  t.outputs.push_back({value, std::nullopt, own.script()});
  if (auto r = own.sign(t, 0, coin.value, std::nullopt); !r) return std::unexpected(r.error());
  return tx::FinalTransaction(std::move(t));
}

BuildResult build_send(const std::vector<tx::Coin>& coins, const SecretKey& key,
                       const std::vector<Payment>& payments, std::uint64_t fee) {
  if (coins.empty()) return fail(kNoSpendableCoins);
  return build_spend(coins, {}, key, payments, fee);
}

BuildResult build_sweep(const std::vector<tx::Coin>& coins,
                        const std::vector<tx::TokenCoin>& token_coins, const SecretKey& key,
                        const std::vector<Payment>& payments, std::uint64_t fee) {
  if (coins.empty() && token_coins.empty()) return fail(kNoCoinsToSweep);
  return build_spend(coins, token_coins, key, payments, fee);
}

}  // namespace vesk::wallet
