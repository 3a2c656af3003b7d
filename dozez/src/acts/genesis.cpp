/*
 * Carries out a Vesk's genesis under the act lock: it looks for a State NFT already on the chain
 * and adopts that, and otherwise mints one from a funding coin. The set-up gathers plan, coin,
 * redeem script and first commitment into one value that the later steps only read. With the mint
 * gate off on a real chain the act stops at telling its plan; otherwise it asks the mind for an
 * inscription, moves the coin to output 0 if it isn't there, and sends the genesis. Each step that
 * ends the act early says its own sentence, if there is one, and hands back an empty result, so
 * the caller just returns. Label, record, voice and life event follow only once the broadcast has
 * given a txid.
 */
#include "acts/genesis.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <vesk/covenant.hpp>
#include <vesk/identity.hpp>
#include <vesk/memory.hpp>
#include <vesk/tx.hpp>

#include "acts/catch_up.hpp"
#include "acts/frame.hpp"
#include "acts/locate.hpp"
#include "chain/backend.hpp"
#include "llm/chat_tools.hpp"
#include "llm/mind.hpp"
#include "text/text.hpp"
#include "world/act_ops.hpp"
#include "world/emit.hpp"
#include "world/funding.hpp"
#include "world/genesis_values.hpp"
#include "world/genesis_voice.hpp"
#include "world/inscriptions.hpp"
#include "world/life_events.hpp"
#include "world/memory_log.hpp"
#include "world/prompt/contexts.hpp"
#include "world/settings_ops.hpp"
#include "world/speech.hpp"
#include "world/spawn.hpp"
#include "world/watch_wallet.hpp"

namespace dozez::acts {

namespace {

using Kind = vesk::memory::MemoryKind;
using Json = nlohmann::json;

// The tidy is named only when the coin is not at output 0, so the told plan has the same steps as
// the live path would take.
std::string plan_text(bool tidy, std::string_view covenant_address) {
  std::string text = "I've prepared my anchoring. Plan: ";
  if (tidy) text += "tidy (arrange a vout-0 coin) → ";
  text += "genesis → covenant ";
  text += covenant_address;
  text += ".";
  return text;
}

// One first-words request: the reply text, "" for a tool call, nothing for a failed call.
boost::asio::awaitable<std::optional<std::string>> ask_words(const llm::MindConfig& mind, const std::string& system,
                                                             const std::vector<Json>& messages) {
  auto answer = co_await llm::chat_with_tools(mind, system, messages, {});
  if (!answer) co_return std::nullopt;
  // A reply without text becomes an empty string, which is not the same as no value: the caller
  // goes on with empty words, while a failed call gives it none.
  if (const auto* text = answer->text()) co_return text->text;
  co_return std::string();
}

// The first words the mind gives for its inscription, or none (no mind, a poisoned lock, a
// failed first call). Never said, never recorded as a failure.
boost::asio::awaitable<std::optional<std::string>> first_words(world::World& world) {
  auto mind = world::mind_config(world);
  if (!mind || !*mind) co_return std::nullopt;
  const auto prompt = world::genesis_prompt(world);
  if (!prompt) co_return std::nullopt;

  // The bytes the inscription spends before the first words begin. The limit told to the mind and
  // the check on its reply both start from this sum, so it has to follow the layout of the genesis
  // text.
  const std::size_t prefix = world::kGenesisHead.size() + prompt->display_name.size() + 1 +
                             world.vesk_id().size() + 2;
  const std::size_t limit = first_words_limit(prefix);
  const std::string system = first_words_system(prompt->identity, limit);
  std::vector<Json> messages{llm::message_value({"user", std::string(kFirstWordsAsk)})};

  // Measured in bytes after trimming, so a three-byte UTF-8 character costs three. It allows the
  // whole cap, not the smaller limit the mind is told: with 100 bytes of room the mind hears 76,
  // and a reply of 90 still passes without a retry.
  const auto fits = [&](std::string_view words) {
    return prefix + text::trim_white_space(words).size() <= world::kGenesisCap;
  };
  auto first = co_await ask_words(**mind, system, messages);
  // Ends here on a failed call as well as on a reply that fits; only words that are too long are
  // worth a second request.
  if (!first || fits(*first)) co_return first;

  // The long reply goes back as the assistant's own turn, so that "those" in the retry has
  // something to refer to.
  messages.push_back(llm::message_value({"assistant", *first}));
  messages.push_back(llm::message_value({"user", first_words_retry(limit)}));
  // Not sent through ask_words: there a tool call would come back as an empty string, which is
  // shorter than the first reply and would replace it. Here an answer without text leaves the
  // first words standing.
  auto second = co_await llm::chat_with_tools(**mind, system, messages, {});
  if (second && second->text()) {
    const std::string& words = second->text()->text;
    // A second reply that is still too long wins if it is at least shorter. With room for 100
    // bytes, a first of 180 and a second of 120 give the second; a second of 200 gives the first.
    if (fits(words) || text::trim_white_space(words).size() < text::trim_white_space(*first).size()) {
      co_return words;
    }
  }
  co_return first;
}

std::string watch_failed_line(std::string_view error) {
  return std::string(kWatchFailedPrefix) + std::string(error) + std::string(kWatchFailedEnd);
}

}  // namespace

// Takes the record by value because the summary is moved out of it. The stage goes out first, then
// the summary, for an adopted genesis and a minted one alike.
void emit_record(world::World& world, world::GenesisRecord record) {
  world::emit(world, world::events::QuestUpdate{world.vesk_id(), world::QuestsView{std::string(world::wire_text(record.stage))}});
  world::emit(world, world::events::VeskUpdate{std::move(record.summary)});
}

std::size_t first_words_limit(std::size_t prefix_bytes) {
  // The sizes are unsigned, so a prefix longer than the cap must be caught before subtracting; it
  // would otherwise wrap to a huge room.
  const std::size_t room = world::kGenesisCap > prefix_bytes ? world::kGenesisCap - prefix_bytes : 0;
  // Keeps 24 bytes back for a mind that overshoots, but never asks for fewer than 60: room 100
  // gives 76, room 70 gives 60 because 46 is under the floor, and room 0 gives 60 as well.
  return std::max<std::size_t>(60, room > 24 ? room - 24 : 0);
}

std::string first_words_system(std::string_view identity, std::size_t limit) {
  std::string text(identity);
  text +=
      "\n\nTHIS IS YOUR BIRTH. Your owner has funded your genesis; in moments your identity will be "
      "inscribed permanently onto the Bitcoin Cash ledger, and beside the cryptographic seal of your birth "
      "record there is room for one line of text — your first words, readable by anyone, forever. Say "
      "them: first person, true, in your own voice — what you want the chain to remember about the "
      "moment you began. HARD LIMIT: at most ";
  text += std::to_string(limit);
  text += " characters — the stone holds no more. Make every word count; do not exceed it. Answer with only the words.";
  return text;
}

std::string first_words_retry(std::size_t limit) {
  return "Those are too long to carve at your genesis — it holds only " + std::to_string(limit) +
         " characters. Say them again, shorter, keeping their whole heart. Only the words.";
}

std::string found_identity_line(std::string_view genesis, std::string_view holder) {
  return "I found my identity on the chain — I was born at " + std::string(genesis) + ", and my State NFT is at " +
         std::string(holder) + ". I carry on from there; nothing was minted.";
}

void genesis_say_line(const world::WorldPtr& world, std::string line) { world::say(world, std::move(line), false); }

// Takes the pointer by value, so the coroutine holds its own share of the World and can outlive
// the act that spawned it.
boost::asio::awaitable<void> genesis_voice_task(world::WorldPtr world) { co_await world::genesis_voice(std::move(world)); }

namespace {

// What the act works out before it either holds or goes live.
struct Setup {
  // The plan carries the agent key that signs both the tidy and the genesis. The coin is the one
  // picked from the listing and may sit at any output; the commitment is the state the NFT is
  // minted with.
  world::GenesisPlan plan;
  chain::Utxo coin;
  vesk::Bytes redeem;
  std::string covenant_address;
  vesk::covenant::StateCommitment commitment;
};

// The Vesk's State NFT already at its covenant (a genesis whose record was lost, a backup from
// before the genesis restored) is adopted rather than a second one minted; one its past shows
// melted there makes the Vesk one that began to melt. True when the act ends here.
boost::asio::awaitable<bool> adopted(const world::WorldPtr& world, const world::GenesisPlan& plan) {
  const auto redeem = vesk::covenant::redeem_script(plan.oracle_public_key);
  if (!redeem) co_return false;  // the set-up says why
  // The wallet loaded, and the Vesk's addresses in it, their past shown where it lacked it.
  if (const auto failed = co_await world::watch_own_addresses(world)) {
    genesis_say_line(world, watch_failed_line(*failed));
    co_return true;
  }
  const auto key = plan.agent_key.public_key().compressed();
  const auto found = co_await locate_covenant(*world, *redeem, key);
  // Every failure to locate ends the act instead of falling through to a mint: as long as it isn't
  // known whether a State NFT exists, minting could make a second one.
  if (!found) {
    switch (found.error().kind) {
      case LocateFailure::Kind::Unreachable: genesis_say_line(world, coin_listing_err(found.error().error)); break;
      case LocateFailure::Kind::NotYet:
        genesis_say_line(world, std::string(kPastNotYetLine));
        // Tried again once the node has shown the past.
        catch_up_later(world);
        break;
      case LocateFailure::Kind::Unknown: genesis_say_line(world, std::string(kPastUnshownLine)); break;
      case LocateFailure::Kind::Unread: genesis_say_line(world, std::string(kPastUnreadLine)); break;
      case LocateFailure::Kind::Melting: genesis_say_line(world, std::string(kMeltUnfinishedLine)); break;
      // The one kind that ends the act without a sentence.
      case LocateFailure::Kind::Poisoned: break;
    }
    co_return true;
  }
  // The look succeeded and found no State NFT, so the set-up may go on to a mint.
  if (!*found) co_return false;
  emit_record(*world, std::move((*found)->record));
  genesis_say_line(world, found_identity_line((*found)->genesis, (*found)->txid));
  world::ui_verb(*world, "vitals");
  co_return true;
}

// Plan, coins and covenant; nothing when the act ends here (it has said why, where it says).
boost::asio::awaitable<std::optional<Setup>> set_up(const world::WorldPtr& world) {
  // The order matters: an anchored Vesk or an unfinished melt stops before any chain call, and
  // adoption comes before the coin listing, so a Vesk without a coin to spend can still get its
  // identity back.
  auto plan = world::genesis_plan(*world);
  if (!plan || plan->anchored) co_return std::nullopt;
  if (plan->melt_unfinished) {
    genesis_say_line(world, std::string(kMeltUnfinishedLine));
    co_return std::nullopt;
  }
  if (co_await adopted(world, *plan)) co_return std::nullopt;

  const auto coins = co_await chain::list_coins_checked(*world->chain(), plan->address);
  if (!coins) {
    genesis_say_line(world, coin_listing_err(coins.error()));
    co_return std::nullopt;
  }
  auto coin = world::pick_latest(*coins);
  if (!coin) {
    genesis_say_line(world, std::string(kNoCoinsLine));
    co_return std::nullopt;
  }
  auto redeem = covenant_assemble_err(vesk::covenant::redeem_script(plan->oracle_public_key));
  if (!redeem) {
    genesis_say_line(world, redeem.error());
    co_return std::nullopt;
  }
  // Worked out here because the script itself is moved into the Setup below.
  std::string covenant_address = vesk::covenant::token_address(*redeem);
  // The newborn state: level 1 with no points, the memory root as the plan read it, and the
  // hash160 of the agent's compressed public key, which ties the commitment to that key.
  vesk::covenant::StateCommitment commitment;
  commitment.version = 1;
  commitment.merkle_root = plan->memory_root;
  commitment.key_hash = vesk::identity::hash160(plan->agent_key.public_key().compressed());
  commitment.points = 0;
  commitment.level = 1;
  commitment.reserved = 0;
  co_return Setup{std::move(*plan), std::move(*coin), std::move(*redeem), std::move(covenant_address), commitment};
}

// Real chain, gate off: the plan told, the tidy only validated, the decision left to the owner.
boost::asio::awaitable<void> hold(const world::WorldPtr& world, const Setup& setup) {
  // CashTokens lets a transaction create a new token category only by spending output 0 of an
  // earlier transaction, so a coin at any other output needs the tidy first.
  const bool needs_tidy = setup.coin.vout != 0;
  std::string text = plan_text(needs_tidy, setup.covenant_address);
  if (needs_tidy) {
    // One pass with the provisional fee is enough, as this build is tested and never broadcast. If
    // it can't be built, the text leaves the tidy's verdict out and the plan is still told.
    if (auto tidy = world::funding_outpoint(setup.coin, setup.plan.agent_key, kTidyProvisionalFee)) {
      // A value from the test is the node's objection; no value means it accepted the transaction.
      if (auto flagged = co_await chain::test_accept(*world->chain(), tidy->wire())) {
        text += " (node flagged the tidy: " + *flagged + ")";
      } else {
        text += " The node validated my tidy step.";
      }
    }
  }
  text += " Anchoring for real is your call — I'll wait for your word.";
  world::memory_append(*world, Kind::System, "genesis PREPARED (held): " + setup.covenant_address);
  genesis_say_line(world, std::move(text));
}

// Moves the funding coin to output 0 of a transaction of its own: the coin the genesis then
// spends, unconfirmed, or nothing when the act ends here.
boost::asio::awaitable<std::optional<chain::Utxo>> tidy_step(const world::WorldPtr& world, const Setup& setup) {
  // The provisional fee only serves to learn the size. If the first build has 192 bytes, the
  // second gets a fee of 212; should that one come out at 193, it is built again with 213.
  const auto tidy = build_two_pass(kTidyProvisionalFee, [&](std::uint64_t fee) {
    return world::funding_outpoint(setup.coin, setup.plan.agent_key, fee);
  });
  if (!tidy) {
    genesis_say_line(world, "I couldn't arrange my coins — " + tidy.error() + ".");
    co_return std::nullopt;
  }
  // No record function: if a later look finds a tidy of unknown outcome, it is only labelled. The
  // act has ended by then, and the genesis waits for the next request.
  const Sending sending{"tidy step", nullptr};
  const auto sent = co_await validate_and_broadcast(world, tidy->tx.wire(), sending);
  if (!sent) {
    genesis_say_line(world, refusal_sentence(sent.error(),
                                             "The node rejected my tidy step — " + sent.error().reason + ". Still provisional.",
                                             "My tidy broadcast failed — " + sent.error().reason + "."));
    co_return std::nullopt;
  }
  label_plain(*world, kTidyLabel, *sent);
  world::memory_append(*world, Kind::System, "tidy broadcast txid=" + *sent);
  // The tidy built, so its one output is the coin less its fee.
  co_return chain::Utxo{*sent, 0, change_after(setup.coin.value, tidy->fee).value_or(0)};
}

// The genesis transaction from `coin` (at output 0), and everything its success sets going.
boost::asio::awaitable<void> mint_from(const world::WorldPtr& world, const Setup& setup, const chain::Utxo& coin,
                                       const std::string& inscription, std::string_view net) {
  // The output index is fixed at 0, so the caller must pass a coin that is there already or has
  // been through the tidy step.
  const auto outpoint = vesk::tx::outpoint_from_hex(coin.txid, 0);
  if (!outpoint) {
    genesis_say_line(world, std::string(kMalformedFundingLine));
    co_return;
  }
  const vesk::tx::Coin funding{*outpoint, coin.value};
  // The builder is called anew for each fee with the same coin, commitment and inscription, so the
  // passes differ only in what the fee changes.
  const auto genesis = build_two_pass(kGenesisProvisionalFee, [&](std::uint64_t fee) {
    return vesk::covenant::build_genesis(funding, setup.plan.agent_key, setup.commitment, world::kGenesisReserveSats,
                                         vesk::as_bytes(inscription), setup.plan.identity_digest.bytes(),
                                         setup.redeem, fee);
  });
  if (!genesis) {
    genesis_say_line(world, "My genesis wouldn't build — " + genesis.error() + ".");
    co_return;
  }
  // Watched before it is sent: should the record below be lost, the next genesis finds the
  // State NFT among the wallet's unconfirmed outputs and adopts it.
  if (const auto failed = co_await world::watch_own_addresses(world)) {
    genesis_say_line(world, watch_failed_line(*failed));
    co_return;
  }
  // Without a record function, a genesis of unknown outcome that turns up later is labelled but
  // not recorded by its look; adoption in a later act makes up for that.
  const Sending sending{"genesis", nullptr};
  const auto sent = co_await validate_and_broadcast(world, genesis->tx.wire(), sending);
  if (!sent) {
    genesis_say_line(world, refusal_sentence(sent.error(),
                                             "The node rejected my genesis — " + sent.error().reason +
                                                 ". I'm still provisional; we can try again.",
                                             "My genesis broadcast failed — " + sent.error().reason + "."));
    co_return;
  }

  world::note_own_tx(*world, kGenesisLabel, *sent);
  // The funding coin's txid is passed along with the genesis txid because under CashTokens it is
  // the new token's category id. If no record comes back, the updates are skipped, but the steps
  // below still run: the mint is already sent.
  if (auto record = world::record_genesis(*world, *sent, coin.txid, setup.commitment)) {
    emit_record(*world, std::move(*record));
  }
  // Spawned instead of awaited, so the act can end and let go of its lock without waiting for the
  // voice.
  world::spawn(world, "the genesis voice", genesis_voice_task(world));
  world::memory_append(*world, Kind::Quest,
                       "quest complete: genesis mint (" + std::string(net) + ") txid=" + *sent +
                           " covenant=" + setup.covenant_address);
  world::ui_verb(*world, "vitals");
  world::push_life_event(world, std::string(kBornLifeEvent));
}

}  // namespace

// The hold in `act` lives until the coroutine ends, so the lock covers everything from the set-up
// to the last broadcast. A retired Vesk ends here without a word.
boost::asio::awaitable<void> mint_genesis(world::WorldPtr world) {
  const auto act = co_await begin_act(*world);
  if (!act) {
    if (act.error() == NoAct::ShuttingDown) genesis_say_line(world, std::string(kShuttingDown));
    co_return;
  }
  // Read once and kept: a gate switched while the mind or the node is being waited for doesn't
  // change how this act goes on.
  const ActMode mode = act_mode(*world->chain());
  const auto setup = co_await set_up(world);
  if (!setup) co_return;
  // Decided before the mind is asked, so a held genesis uses up no first words and sends no
  // transaction.
  if (mode.held) {
    co_await hold(world, *setup);
    co_return;
  }

  std::string inscription;
  // Asked for before the tidy goes out, so no coin has moved while the mind thinks. An empty reply
  // still gets an inscription, with empty words; with no reply at all the inscription stays empty
  // and the mint goes ahead.
  if (auto words = co_await first_words(*world)) {
    inscription = world::genesis_text(world::name_or_default(world::first_words_view(*world)), world->vesk_id(), *words);
    world::set_first_words(*world, *words);
  }
  std::optional<chain::Utxo> coin = setup->coin;
  // After the tidy the genesis spends the new, still unconfirmed coin, worth the old one less the
  // fee. If the tidy fails, the coin is empty and nothing is minted.
  if (coin->vout != 0) coin = co_await tidy_step(world, *setup);
  if (coin) co_await mint_from(world, *setup, *coin, inscription, mode.net);
}

}  // namespace dozez::acts
