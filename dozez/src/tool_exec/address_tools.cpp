// The tools that read what belongs to whom: the tokens of a transaction, the balance and the
// history of an address.
#include <charconv>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "chain/backend.hpp"
#include "chain/chain_window.hpp"
#include "chain/coins.hpp"
#include "electrum/queries.hpp"
#include "node/hex.hpp"
#include "text/text.hpp"
#include "tool_exec/bodies.hpp"
#include "tool_exec/conventions.hpp"
#include "vesk/identity.hpp"
#include "world/badges.hpp"
#include "world/settings_ops.hpp"
#include "world/tool_ops.hpp"

namespace dozez::tool_exec {

namespace {

using nlohmann::json;

constexpr std::size_t kHistoryListed = 8;
constexpr std::size_t kBadgeCodeDigits = 8;

constexpr std::string_view kInvalidAddress = "That isn't a valid Bitcoin Cash address.";
constexpr std::string_view kOwnIndexer = "via my node's Fulcrum indexer";
constexpr std::string_view kBothDown = "I couldn't reach my own Fulcrum or the public fallback — ";

std::string own_indexer(const ToolOptions& options) {
  return options.own_indexer ? options.own_indexer() : chain_window::electrum_server();
}

// "+25" or "25": digits only, at most 64 bits.
std::optional<std::uint64_t> decimal_amount(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::uint64_t token_amount(const json& token) {
  const json* amount = field(token, "amount");
  if (amount != nullptr && amount->is_string() && !amount->get_ref<const std::string&>().empty()) {
    if (auto parsed = decimal_amount(amount->get_ref<const std::string&>())) return *parsed;
  }
  return unsigned_field(token, "amount").value_or(0);
}

std::string token_kind(const json& token) {
  const std::optional<std::string> capability = text_field(token, "/nft/capability");
  if (capability == "none") {
    const std::string commitment = text_field(token, "/nft/commitment").value_or("");
    return "an immutable NFT (commitment: " + (commitment.empty() ? std::string("empty") : commitment) + ")";
  }
  if (capability == "minting") return "an NFT with MINTING authority (it can mint more of this category)";
  if (capability == "mutable") return "a MUTABLE NFT (its commitment can be rewritten)";
  const std::uint64_t amount = token_amount(token);
  return amount > 0 ? std::to_string(amount) + " fungible units" : std::string("a token");
}

// The badge whose code the first four bytes of `commitment` spell, if any.
const world::SkillBadge* badge_of(std::string_view commitment) {
  if (text::count_chars(commitment) < kBadgeCodeDigits) return nullptr;
  const std::string code = node::hex_to_chars(commitment, 0, 4);
  for (const world::SkillBadge& badge : world::SKILL_BADGES) {
    if (badge.id == code) return &badge;
  }
  return nullptr;
}

std::string token_note(const json& token, const std::string& category, const world::TokenCategories& own) {
  if (own.skills && text::ascii_iequals(category, *own.skills)) {
    const std::string commitment = text_field(token, "/nft/commitment").value_or("");
    if (const world::SkillBadge* badge = badge_of(commitment)) {
      return " — THIS IS MINE: my own skills category, and this NFT is my '" + std::string(badge->name) +
             "' badge, soulbound to me";
    }
    return " — THIS IS MINE: my own skills category (my badge registry)";
  }
  if (own.covenant && text::ascii_iequals(category, *own.covenant)) {
    return " — THIS IS MY SOUL'S category: my own State NFT / identity";
  }
  return {};
}

std::string outputs_text(std::uint64_t utxos) {
  return utxos == 1 ? std::string("1 unspent output") : std::to_string(utxos) + " unspent outputs";
}

struct Balance {
  std::uint64_t sats = 0;
  std::int64_t unconfirmed = 0;
  std::uint64_t utxos = 0;
};

std::string balance_text(const std::string& address, bool is_own, const Balance& balance, std::string_view source) {
  const std::string plus = balance.unconfirmed == 0
                               ? std::string()
                               : " Plus " + signed8(sats_to_bch(balance.unconfirmed)) +
                                     " BCH unconfirmed (in the mempool).";
  return address + (is_own ? " — that's my own address" : "") + ": " + fixed(sats_to_bch(balance.sats), 8) +
         " BCH (" + std::to_string(balance.sats) + " sats) across " + outputs_text(balance.utxos) + ", " +
         std::string(source) + "." + plus + " (Tell your owner in your own words.)";
}

}  // namespace

boost::asio::awaitable<std::string> token_info(world::World& world, std::string txid, const ToolOptions& options) {
  if (txid.empty()) co_return "Give me the transaction id where the token appears.";
  const std::string short_txid = short_id(txid);
  const world::NodeRead tx = co_await world::transaction_for_tools(world, txid, options.chain);
  if (!tx) co_return "I can't find transaction " + short_txid + " to read its tokens.";
  const world::TokenCategories own = world::token_categories(world).value_or(world::TokenCategories{});

  std::vector<std::string> lines;
  if (const json* outputs = field(*tx, "vout"); outputs != nullptr && outputs->is_array()) {
    for (const json& output : *outputs) {
      const json* token = field(output, "tokenData");
      if (token == nullptr) continue;
      const std::string category = text_field(*token, "category").value_or("?");
      lines.push_back("category " + short_id(category) + " — " + token_kind(*token) + token_note(*token, category, own));
    }
  }
  if (lines.empty()) co_return "Transaction " + short_txid + " carries no CashTokens — it's plain BCH.";
  co_return "CashToken(s) in transaction " + short_txid + ":\n- " + join(lines, "\n- ") +
      "\n(Explain what this token is to your owner. Total supply + off-chain BCMR metadata would need a token "
      "indexer — I'm reading only what's in this transaction.)";
}

boost::asio::awaitable<std::string> check_address(world::World& world, std::string address,
                                                  const ToolOptions& options) {
  if (address.empty()) co_return "I need an address to check.";
  const std::string own = world::tool_address(world).value_or("");
  const bool is_own = address == own;

  if (is_own || chain::backend_name(*world.chain()) == "Sim") {
    // The back end is shared with the World's tasks: hold it for the call.
    const std::shared_ptr<chain::ChainBackend> backend = world.chain();
    const chain::CoinList coins = co_await chain::list_coins_checked(*backend, address);
    if (!coins) co_return "I couldn't list the coins of " + address + " right now — " + coins.error();
    const Balance balance{chain::total_value(*coins), 0, coins->size()};
    co_return balance_text(address, is_own, balance, is_own ? "straight from my node" : "from the sim");
  }

  if (!vesk::identity::address_scripthash(address)) co_return std::string(kInvalidAddress);
  auto found = co_await electrum::get_balance(own_indexer(options), address, options.electrum);
  std::string_view source = kOwnIndexer;
  if (!found) {
    const world::ElectrumFallback fallback = world::electrum_fallback(world);
    if (!fallback.enabled || fallback.server.empty()) {
      co_return "I can't look up an outside address right now — my Fulcrum indexer isn't reachable, and the "
                "public-server fallback is off. (I can always check my own balance; to check other addresses "
                "without Fulcrum, turn on the public fallback in Settings — note that sends the lookup to a "
                "third party.)";
    }
    found = co_await electrum::get_balance(fallback.server, address, options.electrum);
    if (!found) co_return std::string(kBothDown) + found.error();
    source = "via a public indexer (left my machine — you enabled that)";
  }
  const Balance balance{found->confirmed, found->unconfirmed, found->utxos};
  co_return balance_text(address, false, balance, source);
}

boost::asio::awaitable<std::string> address_history(world::World& world, std::string address,
                                                    const ToolOptions& options) {
  if (address.empty()) co_return "I need an address to look up.";
  if (!vesk::identity::address_scripthash(address)) co_return std::string(kInvalidAddress);
  auto found = co_await electrum::get_history(own_indexer(options), address, options.electrum);
  std::string_view source = kOwnIndexer;
  if (!found) {
    const world::ElectrumFallback fallback = world::electrum_fallback(world);
    if (!fallback.enabled || fallback.server.empty()) {
      co_return "That address isn't my own, so reading its history needs an indexer — and my Fulcrum isn't "
                "reachable right now. Running Fulcrum on your node makes any address's history instant and fully "
                "private (highly recommended); or you can enable the public-indexer fallback in settings.";
    }
    found = co_await electrum::get_history(fallback.server, address, options.electrum);
    if (!found) co_return std::string(kBothDown) + found.error() + ".";
    source = "via a public indexer (it left my machine — you enabled that)";
  }
  const std::string addr = short_address(address);
  const std::size_t n = found->size();
  if (n == 0) {
    co_return "Address " + addr + " has no transaction history — it's never been used on-chain (" +
        std::string(source) + "). (Tell your owner.)";
  }
  co_return "Address " + addr + " has " + std::to_string(n) + " transaction" + std::string(plural_s(n)) +
      " in its history " + std::string(source) + ". Most recent:\n- " +
      join(world::tx_status_lines(*found, kHistoryListed), "\n- ") +
      "\n(Summarize it for your owner; you can run explain_tx on any of these for detail.)";
}

}  // namespace dozez::tool_exec
