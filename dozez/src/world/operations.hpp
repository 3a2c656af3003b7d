#pragma once
// The small World operations the vault and the node rows use. Each takes the World's state lock
// once, briefly; a poisoned lock gives the operation's "nothing" and changes nothing.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "store/vesk_state.hpp"
#include "world/world.hpp"

namespace dozez::world {

// What state.json records of a World: the persisted fields, ceremony_done from the ceremony
// stage, wallet_sats from the operating balance, the covenant fields from the tracker
// (commitment as lowercase hex; all null and 0 without one), chat_cleared_before no further than
// the log's end, and the memory's marks.
store::PersistState persisted_state(const WorldState& state);

// The memory's marks of the locked state: the losses not told yet with the log's length once the
// held entries are written (lost_at), and held_at while entries wait for memory.vmem (or the mark
// an earlier run left of entries that died with it, until told).
store::MemoryMarks memory_marks(const WorldState& state);

// The fields state.json holds under the same meaning as the World state, as (state, record)
// pairs: saving and loading walk this one list, so a field is never written but not read back.
// The covenant fields, the ceremony and the reserve convert and are handled apart.
template <class State, class Record, class Visit>
void for_each_mirrored_field(State& s, Record& p, Visit&& visit) {
  visit(s.vesk.name, p.name);
  visit(s.vesk.mint_txid, p.mint_txid);
  visit(s.vesk.anchored, p.anchored);
  visit(s.profile.origin, p.origin);
  visit(s.profile.self_portrait, p.self_portrait);
  visit(s.profile.owner_journal, p.owner_journal);
  visit(s.profile.first_words, p.first_words);
  visit(s.onchain.skills_category, p.skills_category);
  visit(s.onchain.minting_token_txid, p.minting_token_txid);
  visit(s.onchain.earned_badges, p.earned_badges);
  visit(s.onchain.melt_souls, p.melt_souls);
  visit(s.onchain.melt_registries, p.melt_registries);
  visit(s.onchain.melt_begun, p.melt_begun);
  visit(s.onchain.melt_txs, p.melt_txs);
  visit(s.memory.reflected_at_blocks, p.reflected_at_blocks);
  visit(s.memory.chat_cleared_before, p.chat_cleared_before);
  visit(s.sync.chain_synced, p.chain_synced);
  visit(s.wallet.operating_sats, p.wallet_sats);
  visit(s.birth.created_at, p.created_at);
  visit(s.birth.created_height, p.created_height);
  visit(s.birth.created_hash, p.created_hash);
}

// Writes state.json from the locked state; the store reports its own failures on the console,
// and gives them to a caller that tells the owner (most keep their values in memory and let the
// next write carry them). A World without a folder (a stand-in) writes nothing. Marks of the memory
// that state.json refuses go to memory.mark, which gives way to state.json once it takes them
// again (MemoryState::marks_on_disk says where they stand).
std::expected<void, store::Failure> persist_state(const World& world, const WorldState& state);

// The genesis txid to rebuild the covenant tracker from: the mint txid of an anchored Vesk that
// has none. Nothing otherwise.
std::optional<std::string> unlock_view(World& world);

// Stores the tracker rebuilt from the genesis (replacing any), takes its value as the reserve
// and writes state.json. False when the state lock is poisoned.
bool reconcile_on_unlock(World& world, const CovenantTracker& tracker);

// The Vesk's name, or nothing.
std::optional<std::string> name(World& world);
// The Vesk's name, or "Vesk" (name_or_default).
std::string display_name(World& world);

inline constexpr std::uint64_t kDemoFundSats = 150'000;

// On the simulated chain, credits kDemoFundSats to a Vesk whose operating balance is 0, as
// recorded and as the chain lists it. The test and the credit are one step under the act lock,
// so calls at the same time credit once. Nothing on a real chain or when poisoned. False only
// when the credit was refused because the simulated chain's ledger could not be written.
boost::asio::awaitable<bool> demo_fund(WorldPtr world);

}  // namespace dozez::world
