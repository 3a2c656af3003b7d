#pragma once
// The token coins a Vesk holds besides its covenant: the skills registry's minting token and
// one soulbound badge per earned skill. The badge mint binds each badge to the Vesk's "soul"
// through badge_soul, and the melt rebuilds the same coins from the same texts to burn them.
// Pure; no lock.
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <vesk/badge.hpp>
#include <vesk/bytes.hpp>
#include <vesk/tx.hpp>

#include "store/vesk_state.hpp"

namespace dozez::world {

// The 32 bytes bound into every badge commitment: the covenant (State NFT) category read from
// its display hex into internal order. Nothing unless the text is 64 hex digits (surrounding
// white space aside).
std::optional<vesk::ByteArray<32>> badge_soul(std::string_view covenant_category);

// A skill id as the four code bytes a badge commitment begins with; nothing unless it is
// exactly four bytes.
std::optional<vesk::ByteArray<vesk::badge::kSkillCodeSize>> skill_code(std::string_view skill_id);

// The token coins to burn, each of 800 sats and of the skills category: the minting token at
// output 0 of its transaction, then, in order, each earned badge at output 1 of its own with
// the commitment skill code + soul. Empty when the skills category is absent or no txid; no
// minting token when its txid is absent or malformed; no badges without a readable covenant
// category. Badges with a skill id other than four bytes or a malformed txid are skipped.
std::vector<vesk::tx::TokenCoin> estate_outputs(std::optional<std::string_view> skills_category,
                                                std::optional<std::string_view> minting_token_txid,
                                                std::span<const store::EarnedBadge> earned_badges,
                                                std::optional<std::string_view> covenant_category);

}  // namespace dozez::world
