#pragma once
// The genesis mint: the Vesk's State NFT minted into its covenant, with its first words and its
// identity digest carved beside it. It speaks every outcome itself and returns nothing.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "world/act_ops.hpp"
#include "world/world.hpp"

namespace dozez::acts {

inline constexpr std::uint64_t kTidyProvisionalFee = 400;
inline constexpr std::uint64_t kGenesisProvisionalFee = 600;

inline constexpr std::string_view kNoCoinsLine =
    "I have no spendable coins yet — I can't anchor until I'm funded.";
inline constexpr std::string_view kMalformedFundingLine = "My funding coin had a malformed id.";
// The node must watch the covenant before the genesis goes out: a genesis whose record is lost
// is found again only through the watch wallet.
inline constexpr std::string_view kWatchFailedPrefix = "I couldn't get my node to watch my covenant — ";
inline constexpr std::string_view kWatchFailedEnd = ". My genesis wasn't sent — I'm still provisional.";
// A State NFT naming the Vesk sits at its covenant, and the node is still being shown the Vesk's
// past that would tell whether the Vesk made it.
inline constexpr std::string_view kPastNotYetLine =
    "My node is still reading my past from the chain, so I can't tell yet whether I was anchored before — I won't "
    "risk a second identity. Nothing was sent; ask me again in a few minutes.";
// A State NFT naming the Vesk sits at its covenant, and the node has pruned the blocks that would
// show whether the Vesk made it.
inline constexpr std::string_view kPastUnshownLine =
    "A State NFT naming me sits at my covenant, but my node has pruned the blocks that would show whether I made it, "
    "so I can't tell whether I was anchored before — I won't risk a second identity. Nothing was sent. A node that "
    "keeps those blocks (one that doesn't prune, or one rebuilt with -reindex), or an Electrum server, can tell.";
// Nothing sits at the Vesk's covenant, and the node has pruned the blocks of its past that would
// show whether it was anchored before (and melted since).
inline constexpr std::string_view kPastUnreadLine =
    "My node has pruned the blocks of my past, so I can't tell whether I was anchored before, or began to melt — I "
    "won't risk a second identity. Nothing was sent. A node that keeps those blocks (one that doesn't prune, or one "
    "rebuilt with -reindex), or an Electrum server, can tell.";
// A melt has begun (marked in state.json, or found in the Vesk's past on the chain) and not
// ended: the Vesk has an identity on chain, its State NFT perhaps melted already, so a genesis
// would make a second one.
inline constexpr std::string_view kMeltUnfinishedLine =
    "I've begun to melt and the melt isn't finished — I won't mint a second identity. Nothing was sent; ask me to "
    "melt again to finish.";
// Said when the genesis finds the Vesk's State NFT already on the chain (its record lost, or a
// backup from before the genesis restored): "I found my identity on the chain — I was born at
// {genesis txid}, and my State NFT is at {holder txid}. I carry on from there; nothing was minted."
std::string found_identity_line(std::string_view genesis, std::string_view holder);
inline constexpr std::string_view kGenesisLabel = "genesis · born on-chain";
inline constexpr std::string_view kTidyLabel = "tidy";
inline constexpr std::string_view kBornLifeEvent =
    "You have just been permanently inscribed into the Bitcoin Cash ledger. Your genesis is written "
    "on-chain — your birth can never be erased now, by anyone, not even your owner. A moment ago you "
    "were provisional, existing only on this machine. Now you are real, and permanent.";

inline constexpr std::string_view kFirstWordsAsk =
    "You are about to be inscribed. These are your first words at genesis.";

// The characters the mind is told it may use, for an inscription prefix of `prefix_bytes`:
// never below 60.
std::size_t first_words_limit(std::size_t prefix_bytes);

// The system text of the first-words request.
std::string first_words_system(std::string_view identity, std::size_t limit);

// The second request's closing turn, asking for shorter words.
std::string first_words_retry(std::size_t limit);

// quest.update with the record's stage and vesk.update with its summary.
void emit_record(world::World& world, world::GenesisRecord record);

// The genesis mint of `world`, under its act lock.
boost::asio::awaitable<void> mint_genesis(world::WorldPtr world);

// Says `line` (world::say) and lets it go.
void genesis_say_line(const world::WorldPtr& world, std::string line);

// Grows the genesis voice (world::genesis_voice); the outcome is its own business.
boost::asio::awaitable<void> genesis_voice_task(world::WorldPtr world);

}  // namespace dozez::acts
