#pragma once
// Records a World keeps current and hands out by copy: its wallet figures, its genesis quest and
// its summary. Routes answer them and events carry them, always in the same JSON form (keys in
// the order below; a missing value is null, never left out).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace dozez::world {

// {"address","operatingSats","reserveSats"}
struct WalletView {
  std::string address;  // the receiving address; empty until known
  std::uint64_t operating_sats = 0;
  std::uint64_t reserve_sats = 0;  // bonded by the covenant

  friend bool operator==(const WalletView&, const WalletView&) = default;
};

// {"mint"}: "unfunded", "queued", "proposed" or "anchored".
struct QuestsView {
  std::string mint;

  friend bool operator==(const QuestsView&, const QuestsView&) = default;
};

// {"id","name","tier","level","anchored","isNodeHost","mintTxid","category","avatarUrl"}
struct VeskSummary {
  std::string id;
  std::optional<std::string> name;  // none until named
  std::string tier;                 // the title of its level
  std::uint8_t level = 1;
  bool anchored = false;  // its genesis is on chain
  bool is_node_host = false;
  std::optional<std::string> mint_txid;
  std::optional<std::string> category;    // token category from the genesis
  std::optional<std::string> avatar_url;  // the data URL the owner uploaded

  friend bool operator==(const VeskSummary&, const VeskSummary&) = default;
};

// The JSON objects, for json::write_compact or as values inside other records.
void to_json(nlohmann::ordered_json& out, const WalletView& v);
void to_json(nlohmann::ordered_json& out, const QuestsView& v);
void to_json(nlohmann::ordered_json& out, const VeskSummary& v);

}  // namespace dozez::world
