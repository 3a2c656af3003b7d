#pragma once
// Address queries over the Electrum client. Each opens its own connection and drops it at the
// end: nothing is kept between operations.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "electrum/client.hpp"

namespace dozez::electrum {

struct ElectrumBalance {
  std::uint64_t confirmed = 0;   // satoshis
  std::int64_t unconfirmed = 0;  // satoshis, may be negative
  std::uint64_t utxos = 0;       // rows of listunspent, token rows included
  bool operator==(const ElectrumBalance&) const = default;
};

struct ElectrumHistoryEntry {
  std::string tx_hash;  // as the server sent it (display order)
  std::int64_t height = 0;  // the server's figure: 0 or negative while unconfirmed
  bool operator==(const ElectrumHistoryEntry&) const = default;
};

// A plain, token-free unspent output.
struct ElectrumUnspent {
  std::string tx_hash;
  std::uint64_t value = 0;  // satoshis
  std::uint32_t tx_pos = 0;
  bool operator==(const ElectrumUnspent&) const = default;
};

inline constexpr const char* kInvalidAddress =
    "That doesn't look like a valid Bitcoin Cash address.";

// "blockchain.scripthash.get_balance" and "blockchain.scripthash.listunspent" on one connection.
boost::asio::awaitable<Result<ElectrumBalance>> get_balance(std::string server, std::string address,
                                                            ElectrumLimits limits = {});

// "blockchain.scripthash.get_history", rows in the server's order.
boost::asio::awaitable<Result<std::vector<ElectrumHistoryEntry>>> get_history(
    std::string server, std::string address, ElectrumLimits limits = {});

// One row of a listunspent answer as a plain coin, or nothing when the row carries tokens
// (`token_data` or `tokenData`, whatever its value) or lacks a usable hash, position or value.
std::optional<ElectrumUnspent> unspent_row(const nlohmann::json& row);

}  // namespace dozez::electrum
