#pragma once
// Spendable outputs as the back ends report them, and the figures of a back end's sync.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <vesk/tx.hpp>

namespace dozez::chain {

// One plain spendable output. Token-carrying outputs are never listed, so none carries tokens.
struct Utxo {
  std::string txid;  // display order, lowercase hex, exactly as the source gave it
  std::uint32_t vout = 0;
  std::uint64_t value = 0;  // satoshis
  bool operator==(const Utxo&) const = default;
};

struct SyncStatus {
  double progress = 0.0;  // percent, 0 to 100
  std::uint8_t peers = 0;
  // Why a node gave no figures when it refused the credentials (rpc_call's words), else empty.
  std::string refused{};
  bool operator==(const SyncStatus&) const = default;
};

// The coins in the elements of a node's `listunspent` answer, in order. Rows with `tokenData`
// (whatever its value), and rows without a string `txid`, a non-negative integer `vout` and a
// numeric `amount` (BCH), are left out.
std::vector<Utxo> listunspent_rows(const nlohmann::json& elements);

// The coins as outpoints for the transaction builders, in order; a coin whose txid is not 64
// hex characters is left out.
std::vector<vesk::tx::Coin> outpoint_list(const std::vector<Utxo>& coins);

// The sum of the values (saturating, so a corrupt answer cannot wrap round to a small figure).
std::uint64_t total_value(const std::vector<Utxo>& coins);

}  // namespace dozez::chain
