#pragma once
// What the agent tools take from the Vesk itself: an argument of the call, its address and
// anchoring, its token categories, its signature over a statement (and anyone's, checked), the
// snapshots a payment is built from, and the slot a payment waits in for the owner. Each World
// operation takes the state lock once, briefly; a poisoned lock gives nothing.
//
// The day's spending is not counted here: the wallet view's spent-today figure is for the checks
// and texts of the send tool, never the decision on a payment, which reserves its amount against
// the daily cap in one hold before the broadcast.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vesk/keys.hpp"
#include "world/world.hpp"

namespace dozez::world {

// The value of `key` in a tool call's input when it is a JSON string; the empty text for
// anything else (absent, a number, null, an object, or an input that is no object).
std::string tool_arg_str(const nlohmann::json& input, std::string_view key);

// The Vesk's operating address (CashAddr with its prefix), or nothing.
std::optional<std::string> tool_address(World& world);

// Whether the Vesk's birth is on chain; false when the lock is poisoned.
bool is_anchored(World& world);

struct TokenCategories {
  std::optional<std::string> skills;    // the category of its badge registry
  std::optional<std::string> covenant;  // the category of its State NFT; none without a covenant

  friend bool operator==(const TokenCategories&, const TokenCategories&) = default;
};
std::optional<TokenCategories> token_categories(World& world);

// The statement exactly as given (untrimmed) signed with the Vesk's own key: SHA-256, a
// deterministic nonce, low S, DER. Answers the statement, the signature and the compressed
// public key in hex, or a first-person refusal ("There's nothing to sign." for a statement of
// white space, "I couldn't sign that." when signing fails or the lock is poisoned).
std::string sign_statement(World& world, std::string_view statement);

// Checks anyone's signature over the statement's bytes (untrimmed) and answers with a
// first-person verdict: both texts hex (either case, surrounding white space ignored), the key a
// SEC1 point, the signature strict DER with r and s in range, and a low-S signature that
// verifies, in that order; the first check that fails gives the answer.
std::string verify_statement(std::string_view statement, std::string_view signature_hex,
                             std::string_view public_key_hex);

// What the send tool checks a payment against.
struct ToolWalletView {
  std::string address;
  std::uint64_t per_tx_cap = 0;  // 0: no cap
  std::uint64_t daily_cap = 0;   // 0: no cap
  SpendMode mode = SpendMode::ConfirmEach;
  vesk::SecretKey key;           // the Vesk's own signing key
  std::uint64_t today = 0;       // the UTC day number by the World's wall clock (0 before 1970)
  std::uint64_t spent_today = 0;  // what was counted on `today`; 0 when the count is of another day
};
std::optional<ToolWalletView> tool_wallet_view(World& world);

// What the send tool builds a payment with.
struct ToolSendView {
  vesk::SecretKey key;
  std::string address;
};
std::optional<ToolSendView> tool_send_view(World& world);

// Holds `payment` for the owner's approval in the one slot, and gives the payment it displaced,
// if one was held (whoever proposes the new one closes the old). Poisoned: nothing is stored.
Locked<std::optional<PendingSend>> hold_send(World& world, PendingSend payment);

}  // namespace dozez::world
