#pragma once
// What the on-chain acts take from a World and give back to it. An act never holds the World:
// it copies a plan out in one short hold, goes to the network without the lock, and stores what
// it achieved with one record, which writes state.json in the same hold. Each operation here
// takes the state lock once; a poisoned lock gives the "nothing" named beside it and changes
// nothing. Events are the acts' to publish, after the hold (the records hand back what they need).
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/files.hpp"
#include "store/vesk_state.hpp"
#include "vesk/bytes.hpp"
#include "vesk/covenant.hpp"
#include "vesk/crypto.hpp"
#include "vesk/keys.hpp"
#include "world/badges.hpp"
#include "world/views.hpp"
#include "world/world.hpp"

namespace dozez::world {

using OraclePublicKey = vesk::ByteArray<vesk::PublicKey::kSize>;  // compressed SEC1

// Records `txid` in the daemon's own-transaction map as "{display name} · {label}" and emits
// chain.tx with the plain label. The lock is taken only to read the name ("Vesk" when unnamed
// or poisoned). Not under a state guard.
void note_own_tx(World& world, std::string_view label, std::string_view txid);

// ---- genesis ----

struct GenesisPlan {
  std::string address;
  vesk::crypto::Hash256 memory_root;      // of the whole log
  vesk::crypto::Hash256 identity_digest;  // identity_digest over name, origin, key and root
  vesk::SecretKey agent_key;
  OraclePublicKey oracle_public_key;
  bool anchored = false;  // marked anchored, or a covenant is recorded: no second genesis
  // A melt began (record_melt_judgement), whatever it found: the Vesk may have an identity on
  // chain, melted or being melted, and its coins may be gone; no genesis until a melt ends it.
  bool melt_unfinished = false;
};
// None when poisoned.
std::optional<GenesisPlan> genesis_plan(World& world);

// The name the first words are asked and carved under (none while unnamed or poisoned).
std::optional<std::string> first_words_view(World& world);

// Keeps the words, trimmed of white space, as the first words; the genesis record persists
// them. False when poisoned.
bool set_first_words(World& world, std::string_view words);

inline constexpr std::uint64_t kGenesisReserveSats = 1200;

struct GenesisRecord {
  GenesisStage stage = GenesisStage::Anchored;
  VeskSummary summary;  // after the change
};
// The genesis is on chain: stage anchored, the Vesk anchored with its mint txid and category,
// a reserve of kGenesisReserveSats and a covenant tracker of the genesis (replacing any); writes
// state.json. None when poisoned.
std::optional<GenesisRecord> record_genesis(World& world, std::string_view txid,
                                            std::string_view category,
                                            const vesk::covenant::StateCommitment& commitment);

// ---- checkpoint and level-up ----

struct CheckpointPlan {
  CovenantTracker covenant;
  OraclePublicKey oracle_public_key;
  vesk::SecretKey agent_key;
  vesk::crypto::Hash256 memory_root;
  std::string address;
};
// Empty when the World has no covenant; Poisoned apart from it.
Locked<std::optional<CheckpointPlan>> checkpoint_plan(World& world);

struct LevelUpPlan {
  CovenantTracker covenant;
  OraclePublicKey oracle_public_key;
  vesk::SecretKey agent_key;
  vesk::SecretKey oracle_key;
  std::uint32_t quest_count = 0;  // memory entries of kind quest
  std::string address;
};
// Empty when the World has no covenant; Poisoned apart from it.
Locked<std::optional<LevelUpPlan>> levelup_plan(World& world);

// Drops the block remarks the checkpoint has now anchored. False when poisoned.
bool take_block_remarks(World& world);

// Moves the covenant tracker (when there is one) to `txid` and the commitment's 59 bytes;
// writes state.json either way. False when poisoned.
bool record_checkpoint(World& world, std::string_view txid,
                       const vesk::covenant::StateCommitment& commitment);

// As record_checkpoint, and the summary takes the new level and its title. The summary after
// the change; none when poisoned.
std::optional<VeskSummary> record_level_up(World& world, std::string_view txid,
                                           const vesk::covenant::StateCommitment& commitment,
                                           std::uint8_t level, std::string_view title);

// ---- skill badges ----

struct BadgePlan {
  std::vector<SkillBadge> badges;  // to mint, in table order; may be empty
  vesk::SecretKey agent_key;
  std::string address;
  std::optional<std::string> covenant_category;  // none without a covenant
  std::optional<std::string> skills_category;
  std::optional<std::string> minting_token_txid;
};
// None when poisoned.
std::optional<BadgePlan> badges_to_mint(World& world);

// The badges of `table`, in its order, that badge_earned grants and that have no row in the
// earned badges yet (skill ids compared byte for byte).
std::vector<SkillBadge> unminted_badge_codes(std::span<const SkillBadge> table,
                                             const WorldState& state);

// The skills registry is on chain: its category and minting token. Writes state.json; false
// when poisoned.
bool record_skills_registry(World& world, std::string_view category,
                            std::string_view minting_token_txid);

// A badge was minted in `badge_txid`, which also holds the registry's minting token now: adds
// the earned badge at the end and moves the minting token. Writes state.json; false when
// poisoned.
bool record_badges_minted(World& world, std::string_view badge_txid, std::string_view skill_code);

// ---- incoming payments ----

// The Vesk's operating address; none when poisoned.
std::optional<std::string> address_view(World& world);

// ---- melt ----

inline constexpr std::string_view kUnnamedVesk = "an unnamed Vesk";

struct MeltPreflight {
  std::string name;  // kUnnamedVesk when unnamed or poisoned
  std::string id;
  std::optional<std::string> mint_txid;  // none when never minted or poisoned
};
MeltPreflight melt_preflight(World& world);

struct MeltPlan {
  vesk::SecretKey agent_key;
  std::string address;
  std::optional<CovenantTracker> covenant;
  OraclePublicKey oracle_public_key;
  std::optional<std::string> skills_category;
  std::optional<std::string> minting_token_txid;
  std::vector<store::EarnedBadge> earned_badges;  // melt_plan_rows
  std::vector<std::string> melt_souls;            // record_melt_judgement
  std::vector<std::string> melt_registries;
  std::vector<store::MeltTx> melt_txs;            // record_melt_tx, in order
};
// None when poisoned.
std::optional<MeltPlan> melt_plan(World& world);

// A copy of the earned badges, in order, from the locked state.
std::vector<store::EarnedBadge> melt_plan_rows(const WorldState& state);

// The covenant is melted: the tracker is cleared and the reserve is 0. Writes state.json; false
// when poisoned.
bool record_melt(World& world);

// A melt begins: marked begun (for good, until a melt ends the Vesk), with what it judged the
// Vesk's, kept for a later melt to finish with: the categories (souls) of the State NFTs it melts
// and the registries whose tokens it burns, each added to those kept (MeltPlan::melt_souls,
// melt_registries) once, in order. Writes state.json when the mark is new or either grew;
// one that state.json does not take is undone (a restart would lose it) and its failure given.
// Poisoned apart from it.
Locked<std::expected<void, store::Failure>> record_melt_judgement(World& world, std::span<const std::string> souls,
                                                                  std::span<const std::string> registries);

// A transaction of the melt (`what`: "covenant melt" or "sweep") is about to be broadcast: kept
// with the melt's record, not yet sent, until the burial. Writes state.json; one that state.json
// does not take is undone and its failure given (the transaction must not go out then). A txid
// already kept stays as it is. Poisoned apart from it.
Locked<std::expected<void, store::Failure>> record_melt_tx(World& world, std::string_view what, std::string_view txid);

// The chain's word on a transaction record_melt_tx kept: took it (`sent`, kept as sent), or has
// no such transaction (forgotten). Writes state.json; a failure to write is only said on the
// console, as a later melt asks the chain again. False when poisoned.
bool settle_melt_tx(World& world, std::string_view txid, bool sent);

// Whether a melt of the Vesk began and has not ended, as its own record says (melt_begun). False
// when poisoned.
bool melt_begun(World& world);

// The chain shows a melt of the Vesk begun that state.json does not know (an archive older than
// the melt restored): its own State NFTs, of the categories `souls`, melted at its covenant. Marked
// begun, and the souls kept, as record_melt_judgement keeps them; kept for this run also when
// state.json does not take them, as the chain tells the next start again. Whether the mark or a
// soul was new, or the store's failure. Poisoned apart from it.
Locked<std::expected<bool, store::Failure>> record_melt_found(World& world, std::span<const std::string> souls);

// ---- the catch-up with the chain ----

// Claims the World's one catch-up (BirthState::catching_up): false while another runs, or when
// poisoned. release_catch_up lets the next one run.
bool claim_catch_up(World& world);
void release_catch_up(World& world);

// Asks the next catch-up to start the genesis mint again once the Vesk's past is shown, as a
// mint was refused for it; take_genesis_retry gives (and clears) that wish. False when poisoned.
bool ask_genesis_retry(World& world);
bool take_genesis_retry(World& world);

// The operating balance as the chain lists it now: stored (state.json) when it differs from the
// stored one. The wallet after the change; none when unchanged or poisoned.
std::optional<WalletView> record_operating_balance(World& world, std::uint64_t sats);

}  // namespace dozez::world
