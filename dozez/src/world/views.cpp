#include "world/views.hpp"

namespace dozez::world {

namespace {

nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const WalletView& v) {
  out = nlohmann::ordered_json::object();
  out["address"] = v.address;
  out["operatingSats"] = v.operating_sats;
  out["reserveSats"] = v.reserve_sats;
}

void to_json(nlohmann::ordered_json& out, const QuestsView& v) {
  out = nlohmann::ordered_json::object();
  out["mint"] = v.mint;
}

void to_json(nlohmann::ordered_json& out, const VeskSummary& v) {
  out = nlohmann::ordered_json::object();
  out["id"] = v.id;
  out["name"] = text_or_null(v.name);
  out["tier"] = v.tier;
  out["level"] = v.level;
  out["anchored"] = v.anchored;
  out["isNodeHost"] = v.is_node_host;
  out["mintTxid"] = text_or_null(v.mint_txid);
  out["category"] = text_or_null(v.category);
  out["avatarUrl"] = text_or_null(v.avatar_url);
}

}  // namespace dozez::world
