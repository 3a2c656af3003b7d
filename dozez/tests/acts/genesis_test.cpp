// The genesis mint end to end: started through the World's gate with the real act runner, on
// the simulated chain and on a scripted node, every transaction judged by the independent VM.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "acts/acts_world.hpp"
#include "acts/frame.hpp"
#include "acts/genesis.hpp"
#include "fakes/fake_electrum.hpp"
#include "node/registries.hpp"
#include "support/scoped_env.hpp"
#include "vesk/covenant.hpp"
#include "vesk/hex.hpp"
#include "vesk/identity.hpp"
#include "vesk/tx.hpp"
#include "support/phrase.hpp"
#include "world/inscriptions.hpp"
#include "world/open.hpp"
#include "world/prompt/contexts.hpp"
#include "world/spawn.hpp"

namespace dozez::acts {
namespace {

using Json = nlohmann::json;
using Kind = vesk::memory::MemoryKind;
using testing::anthropic_text;

// 35 bytes, well within the room for "Ada" and a 64-character id, so the mind is asked once and
// the words are stored and inscribed whole.
constexpr std::string_view kWords = "I began in a quiet room, listening.";

// SHA-256 applied twice, straight from OpenSSL, so the hashes expected below do not come from the
// code under test. It also turns short labels into distinct, well-formed txids for made-up coins.
vesk::Bytes sha256d(vesk::ByteView data) {
  unsigned char once[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), once);
  vesk::Bytes twice(SHA256_DIGEST_LENGTH);
  SHA256(once, sizeof once, twice.data());
  return twice;
}

// The pushes of a data-only script after its first byte (OP_RETURN).
std::vector<vesk::Bytes> pushes_after_op_return(const vesk::Bytes& script) {
  std::vector<vesk::Bytes> out;
  std::size_t i = 1;
  while (i < script.size()) {
    // A length byte up to 0x4b is the push size itself; 0x4c puts the size in the next byte. A
    // 187-byte inscription and a digest read as 6a 4c bb, 187 bytes, 20, 32 bytes: two pushes. The
    // script must hold nothing but pushes after its first byte, since any other opcode would be
    // taken for a length.
    std::size_t n = script[i++];
    if (n == 0x4c) n = script[i++];
    else if (n == 0x4d) {
      // A two-byte size is little-endian: 4d 00 01 means 256 bytes.
      n = script[i] | (script[i + 1] << 8);
      i += 2;
    }
    out.emplace_back(script.begin() + static_cast<std::ptrdiff_t>(i), script.begin() + static_cast<std::ptrdiff_t>(i + n));
    i += n;
  }
  return out;
}

// Adds to the shared acts fixture the exact plan sentence of a held mint and a full check of a
// genesis transaction. The checks rebuild the expected bytes from the Vesk's keys, name, origin
// and memory root.
class Genesis : public testing::ActsWorldTest {
 protected:
  // The tidy step belongs in the plan only when the coin is not at output 0; the covenant address
  // is the same either way.
  std::string plan_line(bool tidy) {
    return std::string("I've prepared my anchoring. Plan: ") + (tidy ? "tidy (arrange a vout-0 coin) → " : "") +
           "genesis → covenant " + covenant_address() + ".";
  }
  static constexpr std::string_view kYourCall = " Anchoring for real is your call — I'll wait for your word.";

  // Reads the stored state rather than the World in memory, so a mint counts as anchored here only
  // once it has been saved.
  bool anchored() { return store::load_state(home()).anchored; }

  // Checks the genesis transaction beyond the VM: its token, covenant lock, commitment and
  // OP_RETURN, recomputed from the Vesk's own values.
  void expect_genesis_shape(const vesk::Bytes& raw, const std::string& funding_txid, const vesk::Bytes& root,
                            const std::string& inscription) {
    const auto tx = vesk::tx::FinalTransaction::from_wire(raw);
    ASSERT_TRUE(tx);
    // A failed ASSERT leaves this helper only, not the test that called it; here it guards the
    // indexing of both outputs below.
    ASSERT_GE(tx->outputs.size(), 2u);
    const auto& nft = tx->outputs[0];
    ASSERT_TRUE(nft.token);
    // A new token category takes the txid of the transaction whose output 0 is spent to create it.
    // That is why the funding input must be at vout 0, and why a coin at any other output needs a
    // tidy first.
    EXPECT_EQ(nft.token->category.hex(), funding_txid);
    EXPECT_EQ(tx->inputs.at(0).prevout.txid.hex(), funding_txid);
    EXPECT_EQ(tx->inputs.at(0).prevout.vout, 0u);
    EXPECT_EQ(nft.token->capability, vesk::tx::NftCapability::Mutable);
    // The value the NFT output carries on the covenant; the stored covenant_sats must agree with
    // it.
    EXPECT_EQ(nft.value, 1200u);

    // The state stays locked to the end of the helper, because the keys, name and origin are read
    // from it further down. The memory root is passed in, so nothing here needs a second lock.
    auto s = world_->state().lock();
    const auto agent = s->keys.agent_key.public_key().compressed();
    const auto oracle = s->keys.oracle_key.public_key().compressed();
    // The redeem script is made from the oracle key alone, so the same oracle always leads to the
    // same covenant address.
    const auto redeem = *vesk::covenant::redeem_script(oracle);
    // A pay-to-script-hash lock with a 32-byte hash: OP_HASH256, a push of 32 bytes, the double
    // SHA-256 of the redeem script, then OP_EQUAL (0x87).
    vesk::Bytes lock{0xaa, 0x20};
    const auto script_hash = sha256d(redeem);
    lock.insert(lock.end(), script_hash.begin(), script_hash.end());
    lock.push_back(0x87);
    EXPECT_EQ(nft.script_pubkey, lock);

    const auto commitment = vesk::covenant::StateCommitment::from_bytes(nft.token->commitment);
    ASSERT_TRUE(commitment);
    // A newborn's commitment: version 1, level 1, no points and a zero reserved field, besides the
    // memory root and the key hash.
    EXPECT_EQ(commitment->version, 1);
    EXPECT_EQ(vesk::Bytes(commitment->merkle_root.begin(), commitment->merkle_root.end()), root);
    EXPECT_EQ(commitment->key_hash, key_hash_);
    EXPECT_EQ(commitment->points, 0u);
    EXPECT_EQ(commitment->level, 1);
    EXPECT_EQ(commitment->reserved, 0);

    // The birth digest covers name, origin, compressed agent key and memory root, joined in this
    // order with no separators. Changing the order or adding a delimiter gives another digest.
    vesk::Bytes preimage;
    for (std::string_view part : {std::string_view(*s->vesk.name), std::string_view(*s->profile.origin)}) {
      preimage.insert(preimage.end(), part.begin(), part.end());
    }
    preimage.insert(preimage.end(), agent.begin(), agent.end());
    preimage.insert(preimage.end(), root.begin(), root.end());
    const auto& op_return = tx->outputs[1].script_pubkey;
    ASSERT_FALSE(op_return.empty());
    EXPECT_EQ(op_return[0], 0x6a);
    std::vector<vesk::Bytes> expected;
    // The inscription, when there is one, comes before the digest. Without it the OP_RETURN
    // carries the digest alone.
    if (!inscription.empty()) expected.emplace_back(inscription.begin(), inscription.end());
    expected.push_back(sha256d(preimage));
    EXPECT_EQ(pushes_after_op_return(op_return), expected);
  }
  // The log stays locked while the root is computed, since the temporary lock lives until the end
  // of the statement.
  vesk::Bytes memory_root_now() {
    const auto root = vesk::memory::merkle_root(world_->state().lock()->memory.log);
    return vesk::Bytes(root.begin(), root.end());
  }
};

// ---- live ------------------------------------------------------------------------------------

TEST_F(Genesis, OnTheSimulatedChainItTidiesMintsAndTellsEverythingInOrder) {
  use_sim();
  give_mind();
  append(Kind::Conversation, "owner: welcome");
  // Taken before the mint, because the mint adds its own tidy and quest lines to the memory. The
  // commitment has to match the log as it stood before them.
  const vesk::Bytes root = memory_root_now();
  words_in_order({anthropic_text(std::string(kWords))});
  const chain::Utxo coin = fund(50'000);
  // The rest of the test counts on a coin that is not at output 0; with vout 0 there would be no
  // tidy and only one transaction.
  ASSERT_EQ(coin.vout, 1u);
  // Events published during the set-up are left out by counting from here.
  const std::size_t events_before = published().size();

  mint();

  // The tidy and the genesis, in the order in which they were broadcast; the verdicts keep that
  // order.
  ASSERT_EQ(vm_.count(), 2u);
  const auto verdicts = vm_.expect_all_valid();
  ASSERT_EQ(verdicts.size(), 2u);
  const std::string tidy = verdicts[0].txid;
  const std::string genesis = verdicts[1].txid;
  const std::string address = covenant_address();
  EXPECT_EQ(act_lines(), (std::vector<std::pair<std::string, Kind>>{
                             {"tidy broadcast txid=" + tidy, Kind::System},
                             {"quest complete: genesis mint (sim) txid=" + genesis + " covenant=" + address, Kind::Quest}}));
  EXPECT_TRUE(said().empty()) << "success is the mind's to tell";

  const auto events = published();
  std::vector<std::string> kinds;
  for (std::size_t i = events_before; i < events.size(); ++i) kinds.push_back(events[i].at("kind"));
  // The five kinds must follow each other without a gap from the first chain.tx on. Events before
  // it are not judged.
  const auto at = std::find(kinds.begin(), kinds.end(), "chain.tx");
  ASSERT_NE(at, kinds.end());
  EXPECT_EQ(std::vector<std::string>(at, std::min(at + 5, kinds.end())),
            (std::vector<std::string>{"chain.tx", "quest.update", "vesk.update", "memory.update", "ui.verb"}));
  // The kinds list starts at events_before, so that offset has to be added back to find the event
  // itself.
  const Json& chain_tx = events[events_before + static_cast<std::size_t>(at - kinds.begin())];
  EXPECT_EQ(chain_tx, (Json{{"kind", "chain.tx"}, {"veskId", testing::kActsVeskId}, {"label", "genesis · born on-chain"},
                            {"txid", genesis}}));
  const Json& quest = events[events_before + static_cast<std::size_t>(at - kinds.begin()) + 1];
  EXPECT_EQ(quest, Json::parse(world::WorldEvent(world::events::QuestUpdate{testing::kActsVeskId, world::QuestsView{"anchored"}})
                                   .to_json()));

  const auto stored = store::load_state(home());
  EXPECT_TRUE(stored.anchored);
  EXPECT_EQ(stored.mint_txid, genesis);
  EXPECT_EQ(stored.covenant_txid, genesis);
  // The category is the tidy's txid, not that of the original coin, because the genesis spends the
  // tidy's output 0.
  EXPECT_EQ(stored.covenant_category, tidy);
  EXPECT_EQ(stored.covenant_sats, 1200u);
  EXPECT_EQ(stored.first_words, std::string(kWords));
  ASSERT_TRUE(stored.covenant_commitment);

  const auto genesis_raw = vm_.transactions().at(1);
  expect_genesis_shape(genesis_raw, tidy, root, world::genesis_text("Ada", testing::kActsVeskId, kWords));
  // The stored commitment must be the hex of the bytes on chain, since a later spend of the
  // covenant starts from what was stored.
  EXPECT_EQ(*stored.covenant_commitment,
            vesk::hex::encode(vesk::tx::FinalTransaction::from_wire(genesis_raw)->outputs[0].token->commitment));

  EXPECT_EQ(node::tx_label(tidy), "Ada · tidy");
  EXPECT_EQ(node::tx_label(genesis), "Ada · genesis · born on-chain");
  EXPECT_TRUE(node::is_own_broadcast(tidy));
  EXPECT_TRUE(node::is_own_broadcast(genesis));

  // The request for first words is not among the streamed ones; the only streamed request is the
  // life event that lets the mind tell of its birth.
  const auto life = streamed_requests();
  ASSERT_EQ(life.size(), 1u);
  EXPECT_EQ(life[0].at("messages").back(),
            (Json{{"role", "user"}, {"content", "[Life event]\n" + std::string(kBornLifeEvent)}}));
}

TEST_F(Genesis, OnANodeWithTheGateOnAVoutZeroCoinIsMintedDirectly) {
  const testing::ScopedEnv gate(kMintGate, "1");
  use_node();
  node_coin(std::string(64, 'b'), 0, 80'000);

  mint();

  ASSERT_EQ(node_.sent().size(), 1u);
  // The two lists are compared byte for byte, so what went out is exactly what the node had
  // accepted beforehand.
  EXPECT_EQ(node_.tested(), node_.sent()) << "validated, then broadcast";
  node_transactions_to_vm();
  const auto verdicts = vm_.expect_all_valid();
  ASSERT_EQ(verdicts.size(), 1u);
  EXPECT_EQ(act_lines(), (std::vector<std::pair<std::string, Kind>>{
                             {"quest complete: genesis mint (MAINNET) txid=" + verdicts[0].txid +
                                  " covenant=" + covenant_address(),
                              Kind::Quest}}));
  // With no tidy in between, the coin's own txid becomes the category.
  EXPECT_EQ(store::load_state(home()).covenant_category, std::string(64, 'b'));
  EXPECT_FALSE(store::load_state(home()).first_words) << "no mind, no first words";
}

TEST_F(Genesis, OnANodeATidyIsBroadcastFirstAndTheGenesisSpendsItsOutputAtOnce) {
  const testing::ScopedEnv gate(kMintGate, "1");
  use_node();
  give_mind();
  words_in_order({anthropic_text(std::string(kWords))});
  // Output 2 forces a tidy, as any output but 0 does.
  node_coin(std::string(64, 'c'), 2, 60'000);

  mint();

  ASSERT_EQ(node_.sent().size(), 2u);
  node_transactions_to_vm();
  const auto verdicts = vm_.expect_all_valid();
  ASSERT_EQ(verdicts.size(), 2u);
  const auto genesis = vesk::tx::FinalTransaction::from_wire(node_.sent()[1]);
  // The genesis spends the tidy while it is still unconfirmed: both are sent within one mint, with
  // no block between them.
  EXPECT_EQ(genesis->inputs[0].prevout.txid.hex(), verdicts[0].txid);
  EXPECT_EQ(node::tx_label(verdicts[0].txid), "Ada · tidy");
  EXPECT_EQ(node::tx_label(verdicts[1].txid), "Ada · genesis · born on-chain");
  EXPECT_EQ(store::load_state(home()).first_words, std::string(kWords));
}

// ---- held ------------------------------------------------------------------------------------

TEST_F(Genesis, HeldOnANodeItPreparesThePlanAndValidatesOnlyTheTidy) {
  struct Case {
    const char* name;
    std::uint32_t vout;
    std::optional<std::string> reject;
    // How many transactions the node is asked to validate. At vout 0 nothing is validated, since
    // the genesis itself is never submitted while the mint is held.
    std::size_t tests;
    std::string tidy_sentence;
  };
  const std::vector<Case> cases = {
      {"vout 0", 0, std::nullopt, 0, ""},
      {"vout 2", 2, std::nullopt, 1, " The node validated my tidy step."},
      {"vout 2, flagged", 2, "bad-txns-inputs-missingorspent", 1,
       " (node flagged the tidy: bad-txns-inputs-missingorspent)"},
  };
  // An unset gate and the near miss "true" must both hold, so each coin case runs twice: six mints
  // in all.
  for (const auto& gate_value : {std::optional<std::string>(), std::optional<std::string>("true")}) {
    const testing::ScopedEnv gate(kMintGate, gate_value);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      node_.reject(c.reject);
      use_node();
      give_mind();
      // A coin of its own for each Vesk, so that the VM check tells their tidies apart.
      node_coin(vesk::hex::encode(sha256d(vesk::as_bytes(std::string(c.name) + gate_value.value_or("-")))), c.vout,
                50'000);
      // The node's lists grow across the cases, so only the difference belongs to this mint.
      const std::size_t tested = node_.tested().size();

      mint();

      EXPECT_EQ(node_.tested().size() - tested, c.tests);
      EXPECT_TRUE(node_.sent().empty());
      // A flagged tidy does not stop the plan. The node's reason is put in brackets and the
      // closing sentence still follows.
      EXPECT_EQ(said(), std::vector<std::string>{plan_line(c.vout != 0) + c.tidy_sentence + std::string(kYourCall)});
      EXPECT_EQ(act_lines(), (std::vector<std::pair<std::string, Kind>>{
                                 {"genesis PREPARED (held): " + covenant_address(), Kind::System}}));
      EXPECT_FALSE(anchored());
      EXPECT_EQ(model_.request_count(), 0u) << "a held mint asks no first words";
      node_.reject(std::nullopt);
    }
  }
  node_transactions_to_vm();
  // Two of the three cases need a tidy and each runs under two gate values, which makes four. The
  // flagged tidies count too: the scripted node refused them on request, but the VM must still
  // find them valid.
  ASSERT_EQ(vm_.count(), 4u) << "one held tidy for each Vesk whose coin is at output 2";
  // The tidy pays a flat 400 sats; 50,000 in gives 49,600 out.
  for (const auto& verdict : vm_.expect_all_valid()) EXPECT_EQ(verdict.fee, 400);
}

// A coin at position 3 puts a tidy in the plan, and the sentence about it is the same one a node
// earns. The lines sent to the server are then searched, since a held mint must not broadcast
// through this backend either.
TEST_F(Genesis, HeldOnElectrumTheTidyIsReportedAsValidated) {
  fakes::FakeElectrum electrum;
  electrum.answer("blockchain.scripthash.listunspent",
                  Json::array({{{"tx_hash", std::string(64, 'e')}, {"tx_pos", 3}, {"height", 10}, {"value", 40'000}}}));
  electrum.answer("blockchain.scripthash.get_history", Json::array());
  use(chain::make_electrum(electrum.address()));
  mint();
  EXPECT_EQ(said(), std::vector<std::string>{plan_line(true) + " The node validated my tidy step." + std::string(kYourCall)});
  for (const auto& line : electrum.lines()) {
    EXPECT_EQ(line.find("broadcast"), std::string::npos) << line;
  }
}

// ---- first words -----------------------------------------------------------------------------

TEST_F(Genesis, TheFirstWordsLimitFollowsThePrefix) {
  // "VESK GENESIS " + "Ada" + " " + 64-character id + ": " is 83 bytes.
  EXPECT_EQ(world::kGenesisHead.size() + 3 + 1 + 64 + 2, 83u);
  // The values fit 163 less the prefix, never below 60: 163 − 83 = 80, 163 − 102 = 61, 163 − 103 =
  // 60. From 180 on the difference would be negative, so the floor must hold there without an
  // unsigned wrap.
  EXPECT_EQ(first_words_limit(83), 80u);
  EXPECT_EQ(first_words_limit(102), 61u);
  EXPECT_EQ(first_words_limit(103), 60u);
  EXPECT_EQ(first_words_limit(180), 60u);
  EXPECT_EQ(first_words_limit(400), 60u);
}

TEST_F(Genesis, TheFirstWordsAreAskedForAndChosenAsTheMindAnswers) {
  // 104 bytes, the full 187 of an inscription less the 83-byte prefix. The mind is told 80
  // characters, but its answer is judged against this larger room, so a reply of 104 bytes is
  // accepted without a second request.
  const std::size_t room = 187 - 83;  // for "Ada" and a 64-character id
  const std::string exact(room, 'w');
  const std::string one_over = std::string(room - 10, 'x') + " " + std::string(10, 'y');  // room + 1 bytes
  const std::string spaced = std::string(room, 'x') + " " + std::string(10, 'y');         // room + 11
  const std::string shorter_long = std::string(room - 5, 's') + " tail of it";           // room + 6
  const std::string longer = spaced + " and more";
  // The expected inscription for given words. Too long an answer is stored whole and shortened
  // only here, on its way to the chain.
  const auto cut = [&](const std::string& words) { return world::genesis_text("Ada", testing::kActsVeskId, words); };
  struct Case {
    const char* name;
    std::vector<Json> replies;
    std::optional<std::string> stored;  // none: no first words stored
    std::size_t requests;
  };
  // An answer over the room is asked for once more, and the second replaces the first only if it
  // is usable and not longer: 110 bytes beats 115, but 124, a tool call or a failed call leaves
  // the 115. White space or a tool call as first answer stores an empty string at once, while a
  // failed first call stores nothing. A list that runs out stands for a call that fails.
  const std::vector<Case> cases = {
      {"exactly the room", {anthropic_text("  " + exact + "\n")}, exact, 1},
      {"one byte over, the second as long", {anthropic_text(one_over), anthropic_text(one_over)}, one_over, 2},
      {"only white space", {anthropic_text(" \n\t ")}, "", 1},
      {"second shorter, still too long", {anthropic_text(spaced), anthropic_text(shorter_long)}, shorter_long, 2},
      {"second longer", {anthropic_text(spaced), anthropic_text(longer)}, spaced, 2},
      {"second a tool call", {anthropic_text(spaced), testing::anthropic_tool_call()}, spaced, 2},
      {"second call fails", {anthropic_text(spaced)}, spaced, 2},
      {"first a tool call", {testing::anthropic_tool_call()}, "", 1},
      {"first call fails", {}, std::nullopt, 1},
  };
  EXPECT_EQ(cut(exact).size(), 187u);
  // The cut falls at a space: 94 x's and 10 y's come to 105 bytes with the space between, one too
  // many, so the whole last word goes and an ellipsis takes its place. The result is 83 + 94 + 3 =
  // 180 bytes.
  EXPECT_EQ(cut(one_over), "VESK GENESIS Ada " + testing::kActsVeskId + ": " + std::string(room - 10, 'x') + "…");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_sim();
    give_mind();
    // Each case counts its own requests, so those of the case before must go first.
    model_.http().clear_requests();
    words_in_order(c.replies);
    fund(30'000);
    mint();

    const auto requests = word_requests();
    ASSERT_EQ(requests.size(), c.requests);
    EXPECT_EQ(world_->state().lock()->profile.first_words, c.stored);
    // An empty string that was stored still passes through genesis_text like any other words; only
    // when nothing was stored is the digest expected alone.
    const std::string inscription = c.stored ? cut(*c.stored) : std::string();
    const auto txs = vm_.transactions();
    ASSERT_FALSE(txs.empty());
    // The genesis is the last transaction so far, because its tidy always goes out before it.
    const auto genesis = vesk::tx::FinalTransaction::from_wire(txs.back());
    const auto pushes = pushes_after_op_return(genesis->outputs.at(1).script_pubkey);
    ASSERT_EQ(pushes.size(), inscription.empty() ? 1u : 2u);
    if (!inscription.empty()) {
      EXPECT_EQ(std::string(pushes[0].begin(), pushes[0].end()), inscription);
    }
    finish();
  }
  // The VM has gathered the transactions of every case by now, so one call judges them all.
  vm_.expect_all_valid();
}

TEST_F(Genesis, TheFirstWordsRequestsAreExactlyTheseBytes) {
  use_sim();
  give_mind();
  // 120 bytes is over the room of 104, so a second request must follow.
  const std::string too_long(120, 'z');
  words_in_order({anthropic_text(too_long), anthropic_text("Short now.")});
  fund(30'000);
  // Read before the mint, because the requests are built while the Vesk is still unborn.
  const std::string identity = world::genesis_prompt(*world_)->identity;
  mint();

  const auto requests = word_requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string system =
      identity +
      "\n\nTHIS IS YOUR BIRTH. Your owner has funded your genesis; in moments your identity will be inscribed "
      "permanently onto the Bitcoin Cash ledger, and beside the cryptographic seal of your birth record there is room "
      "for one line of text — your first words, readable by anyone, forever. Say them: first person, true, in your "
      "own voice — what you want the chain to remember about the moment you began. HARD LIMIT: at most 80 characters "
      "— the stone holds no more. Make every word count; do not exceed it. Answer with only the words.";
  const Json ask = {{"role", "user"}, {"content", "You are about to be inscribed. These are your first words at genesis."}};
  const Json again = {{"role", "user"},
                      {"content", "Those are too long to carve at your genesis — it holds only 80 characters. Say them "
                                  "again, shorter, keeping their whole heart. Only the words."}};
  EXPECT_EQ(requests[0], (Json{{"max_tokens", 2048}, {"messages", Json::array({ask})}, {"model", "model-1"}, {"system", system}}));
  // The second request repeats the conversation: the first question, the overlong answer as the
  // assistant's turn, then the plea for something shorter. The system text does not change.
  EXPECT_EQ(requests[1], (Json{{"max_tokens", 2048},
                               {"messages", Json::array({ask, {{"role", "assistant"}, {"content", too_long}}, again})},
                               {"model", "model-1"},
                               {"system", system}}));
  // Comparing parsed JSON would hide the order of the keys and the spacing. The dump has its keys
  // sorted, so the body sent must be in that form too.
  EXPECT_EQ(model_.requests()[0].body, requests[0].dump()) << "the bytes as sent";
  EXPECT_EQ(world_->state().lock()->profile.first_words, "Short now.");
}

// ---- failures --------------------------------------------------------------------------------

TEST_F(Genesis, EachFailureIsSaidAndLeavesOnlyWhatItShould) {
  const testing::ScopedEnv gate(kMintGate, "1");
  struct Case {
    const char* name;
    std::string txid;
    std::uint32_t vout;
    // Zero means that no coin is added for the case.
    std::uint64_t sats;
    std::function<void(testing::ScriptedNode&)> arrange;
    std::string line;         // with "{tidy}" standing for the tidy's txid where it shows
    bool tidy_line = false;   // "tidy broadcast txid=…" stays
    // The first words are asked for after the coins are listed and before anything is built. Only
    // a mint that fails at the listing, or finds no coins, leaves them unasked.
    bool words_asked = true;
  };
  const std::string good(64, 'f');
  // The amounts place the failures. With 900 at output 1 the tidy pays 400 and 500 would be dust;
  // with 1500 at output 0 the NFT takes 1200 and the 300 left can't pay for the inscribed genesis.
  // The id made of z's is not hex and, at vout 0, reaches the genesis without a tidy.
  const std::vector<Case> cases = {
      {"no coins", good, 0, 0, [](auto& n) { n.coins({}); }, std::string(kNoCoinsLine), false, false},
      {"listing fails", good, 0, 0, [](auto& n) { n.listing_fails("wallet is busy"); },
       R"(I couldn't read my coins just now — listunspent: {"code":-4,"message":"wallet is busy"}.)", false, false},
      {"tidy would be dust", good, 1, 900, nullptr, "I couldn't arrange my coins — tidy output 500 would be dust."},
      {"tidy rejected", good, 1, 50'000, [](auto& n) { n.reject("dust"); },
       "The node rejected my tidy step — dust. Still provisional."},
      {"tidy broadcast fails", good, 1, 50'000, [](auto& n) { n.broadcast_fails("missing inputs"); },
       R"(My tidy broadcast failed — sendrawtransaction: {"code":-26,"message":"missing inputs"}.)"},
      {"malformed id", std::string(64, 'z'), 0, 50'000, nullptr, std::string(kMalformedFundingLine)},
      {"genesis too small", good, 0, 1500, nullptr,
       "My genesis wouldn't build — funding UTXO too small for reserve + fee."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_node();
    give_mind();
    words_in_order({anthropic_text(std::string(kWords))});
    model_.http().clear_requests();
    if (c.sats > 0) node_coin(c.txid, c.vout, c.sats);
    // Runs after the coin has been added, so a case can override the listing as well as script a
    // refusal.
    if (c.arrange) c.arrange(node_);
    const std::size_t sent = node_.sent().size();

    mint();

    EXPECT_EQ(said(), std::vector<std::string>{c.line});
    EXPECT_FALSE(anchored());
    EXPECT_EQ(node_.sent().size(), sent) << "nothing broadcast";
    EXPECT_TRUE(act_lines().empty());
    // Words already given stay with the Vesk even though the mint failed after them.
    EXPECT_EQ(world_->state().lock()->profile.first_words,
              c.words_asked ? std::optional<std::string>(kWords) : std::nullopt);
    // The node is shared by all the cases, so a fault left in place would break the next one for
    // the wrong reason.
    node_.listing_fails(std::nullopt);
    node_.reject(std::nullopt);
    node_.broadcast_fails(std::nullopt);
    finish();
  }
}

TEST_F(Genesis, AGenesisRefusedAfterABroadcastTidyKeepsTheTidyLine) {
  const testing::ScopedEnv gate(kMintGate, "1");
  for (const bool at_validation : {true, false}) {
    SCOPED_TRACE(at_validation ? "rejected" : "broadcast failed");
    use_node();
    node_coin(std::string(64, '1'), 1, 50'000);
    // The tidy goes through; the genesis, the next transaction, is refused.
    if (at_validation) {
      // The count carries over from one round to the next, so the place of the refusal is set from
      // the current size. With none tested so far it is 1: the tidy is number 0 and passes, the
      // genesis is number 1 and is refused.
      node_.reject("bad-txns-nonfinal", node_.tested().size() + 1);
    } else {
      node_.broadcast_fails("txn-mempool-conflict", node_.sent().size() + 1);
    }
    mint();
    // The tidy is really on the chain, so its line must stay in the memory even though no genesis
    // followed.
    ASSERT_EQ(act_lines().size(), 1u);
    EXPECT_TRUE(act_lines()[0].first.starts_with("tidy broadcast txid="));
    EXPECT_EQ(said(), std::vector<std::string>{
                          at_validation
                              ? "The node rejected my genesis — bad-txns-nonfinal. I'm still provisional; we can try again."
                              : R"(My genesis broadcast failed — sendrawtransaction: {"code":-26,"message":"txn-mempool-conflict"}.)"});
    EXPECT_FALSE(anchored());
    node_.reject(std::nullopt);
    node_.broadcast_fails(std::nullopt);
    finish();
  }
}

// ---- no second genesis -----------------------------------------------------------------------

TEST_F(Genesis, AnAnchoredVeskListsNoCoinsAndBuildsNothing) {
  const testing::ScopedEnv gate(kMintGate, "1");
  use_node();
  node_coin(std::string(64, '2'), 0, 80'000);
  mint();
  ASSERT_TRUE(anchored());
  // The second mint has to stop before it even reads the coins, so this count must not move, and
  // neither may the number of spoken texts.
  const std::size_t listings = node_.calls_of("listunspent");
  const auto lines = texts().size();

  mint();
  EXPECT_EQ(node_.calls_of("listunspent"), listings);
  EXPECT_EQ(node_.sent().size(), 1u);
  EXPECT_EQ(texts().size(), lines);
}

// The daemon stops after the node took the genesis and before its record (here: its answer lost
// and the node gone before the genesis could ask after it): state.json knows nothing of it. Opened again, the Vesk finds its State NFT at its covenant in the watch wallet
// (which was told of the covenant before the broadcast) and adopts it instead of minting again.
TEST_F(Genesis, AGenesisWhoseRecordWasLostIsAdoptedWhenTheVeskOpensAgain) {
  const testing::ScopedEnv gate(kMintGate, "1");
  const testing::ScopedEnv chain_mode("VESKS_CHAIN", std::nullopt);
  const testing::ScopedEnv node_conf("VESKS_NODE_CONF", node_.conf().string());
  // One oracle key serves both openings. A new one would give another covenant address, and the
  // State NFT could not be found there.
  const vesk::SecretKey oracle = vesk::SecretKey::generate();
  const testing::TempDir data;
  // Hides the fixture's home(), so the state is loaded from this path directly and anchored()
  // can't be used here.
  const auto home = data.path() / "vesk";
  std::filesystem::create_directories(home);
  const auto open = [&] { open_world(data.path(), home, oracle); };
  open();
  // Paid to the Vesk in a transaction its node's wallet holds: the genesis' category.
  const std::string funding = node_funding(80'000);
  node_.coins({{funding, 0, 80'000}});
  node_.answers_lost(1);
  node_.lookups_fail(true);
  fakes::run_for(rt_, mint_genesis(world_));
  // The funding transaction also went through the node, so the genesis is the second one sent and
  // the last in the list.
  ASSERT_EQ(node_.sent().size(), 2u);
  EXPECT_FALSE(store::load_state(home).anchored);
  // The daemon stops while the genesis' look still waits for the node to answer.
  world_->retired().store(true);
  settle();

  // The covenant was imported into the watch wallet before the genesis went out.
  const auto redeem = *vesk::covenant::redeem_script(oracle.public_key().compressed());
  const auto calls = node_.node().calls();
  // Both start at one past the last call, meaning not found. A missing import would then fail the
  // comparison below, as the genesis is known to have been sent.
  std::size_t imported = calls.size(), sent = calls.size();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].method == "importaddress" && calls[i].params.at(0) == vesk::covenant::address(redeem)) imported = std::min(imported, i);
    // Matched by its raw bytes, since the funding transaction used the same method and would
    // otherwise count as the genesis.
    if (calls[i].method == "sendrawtransaction" && calls[i].params.at(0) == vesk::hex::encode(node_.sent().back())) {
      sent = std::min(sent, i);
    }
  }
  EXPECT_LT(imported, sent);

  // The node holds the genesis; the wallet lists its State NFT.
  const auto genesis = *vesk::tx::FinalTransaction::from_wire(node_.sent().back());
  const auto& nft = genesis.outputs[0];
  node_.answers_lost(std::nullopt);
  node_.lookups_fail(false);
  // A wallet row as the node would list it, taken from the genesis that was sent. The amount is in
  // whole coins, so 1200 sats become 0.000012, and the commitment is the one adoption has to
  // store.
  node_.token_rows(Json::array(
      {{{"txid", genesis.id().hex()},
        {"vout", 0},
        {"amount", static_cast<double>(nft.value) / 1e8},
        {"scriptPubKey", vesk::hex::encode(nft.script_pubkey)},
        {"tokenData", {{"category", nft.token->category.hex()},
                       {"amount", "0"},
                       {"nft", {{"capability", "mutable"}, {"commitment", vesk::hex::encode(nft.token->commitment)}}}}}}}));
  // The genesis' change, its last output, is listed too. A second mint would thus have money to
  // spend, and only the adoption keeps it from sending one.
  node_.coins({{genesis.id().hex(), static_cast<std::uint32_t>(genesis.outputs.size() - 1), genesis.outputs.back().value}});

  open();
  mint();
  EXPECT_EQ(node_.calls_of("sendrawtransaction"), 2u) << "the funding and one genesis in all";
  const auto state = store::load_state(home);
  EXPECT_TRUE(state.anchored);
  EXPECT_EQ(state.mint_txid, genesis.id().hex());
  EXPECT_EQ(state.covenant_txid, genesis.id().hex());
  EXPECT_EQ(state.covenant_category, nft.token->category.hex());
  // Adoption has to restore every covenant field that the lost record would have held, or later
  // covenant spends would have nothing to build on.
  EXPECT_EQ(state.covenant_commitment, vesk::hex::encode(nft.token->commitment));
  EXPECT_EQ(state.covenant_sats, 1200u);
  EXPECT_EQ(world_->state().lock()->birth.genesis_stage, world::GenesisStage::Anchored);
}

TEST_F(Genesis, ACovenantTheNodeWillNotWatchStopsTheGenesisBeforeItIsSent) {
  const testing::ScopedEnv gate(kMintGate, "1");
  use_node();
  node_coin(std::string(64, '5'), 0, 80'000);
  const auto oracle = world_->state().lock()->keys.oracle_key.public_key().compressed();
  // The locking script of this Vesk's covenant in hex. The refusal is limited to it, so other
  // imports still succeed.
  const std::string covenant = vesk::hex::encode(vesk::covenant::locking_script(*vesk::covenant::redeem_script(oracle)));
  node_.import_fails("Invalid Bitcoin address or script", {covenant});
  mint();
  // The watch comes first on purpose of order: a genesis sent to an unwatched covenant could not
  // be found again if its record were lost.
  EXPECT_EQ(node_.calls_of("sendrawtransaction"), 0u);
  EXPECT_EQ(said(), std::vector<std::string>{std::string(kWatchFailedPrefix) +
                                             R"(importaddress: {"code":-4,"message":"Invalid Bitcoin address or script"})" +
                                             std::string(kWatchFailedEnd)});
  EXPECT_FALSE(anchored());

  // Once the node watches it, the genesis goes out.
  node_.import_fails(std::nullopt);
  // The failed attempt spent nothing, so the same coin serves the second try.
  mint();
  EXPECT_EQ(node_.calls_of("sendrawtransaction"), 1u);
  EXPECT_TRUE(anchored());
}

TEST_F(Genesis, TwoMintsAtOnceGiveOneGenesis) {
  const testing::ScopedEnv gate(kMintGate, "1");
  use_node();
  node_coin(std::string(64, '3'), 0, 80'000);
  // Past the gate, as a consent racing the end of a mint would be: the act lock orders them and
  // the second finds the Vesk anchored.
  world::spawn(world_, "one", mint_genesis(world_));
  world::spawn(world_, "two", mint_genesis(world_));
  settle();
  EXPECT_EQ(node_.sent().size(), 1u);
  EXPECT_TRUE(anchored());
  // The loser ends silently: finding the Vesk anchored is not a failure to report.
  EXPECT_TRUE(said().empty());
}

// ---- fees ------------------------------------------------------------------------------------

// The change band, 2000 to 2400 sats, bare and inscribed: 802 mints in slices that the test
// shards run side by side. Each slice mints its own values, and every transaction goes to the VM.
constexpr std::uint64_t kBandFirst = 2000;
// With 1200 sats on the NFT, funding from 2000 to 2400 leaves 800 to 1200 to share between fee and
// change.
constexpr std::uint64_t kBandLast = 2400;
constexpr int kBandSlices = 8;

class GenesisChangeBand : public Genesis, public ::testing::WithParamInterface<int> {
 protected:
  // The funding values [first, last] of this slice; the slices cover the band once, in order.
  static std::pair<std::uint64_t, std::uint64_t> slice(int i) {
    constexpr std::uint64_t values = kBandLast - kBandFirst + 1;
    // Multiplying before dividing spreads the remainder of 401 values over 8 slices. Slice 0 is
    // 2000 to 2049, and slice 7 is 2350 to 2400, one value longer.
    const auto at = [&](int k) { return kBandFirst + values * static_cast<std::uint64_t>(k) / kBandSlices; };
    // Each slice ends just before the next one begins, so no value is minted twice or left out.
    return {at(i), at(i + 1) - 1};
  }
};

// Mints once for each funding value of the slice, first bare and then with the longest
// inscription, and leaves the judgement of fee and validity to the VM at the end.
TEST_P(GenesisChangeBand, EveryFundingValueOfTheChangeBandPaysItsOwnSize) {
  ASSERT_EQ(slice(0).first, kBandFirst);
  ASSERT_EQ(slice(kBandSlices - 1).second, kBandLast);
  const auto [first, last] = slice(GetParam());
  const testing::ScopedEnv gate(kMintGate, "1");
  use_node();
  give_mind();
  // 104 bytes, which fill the inscription to its full 187 and so make the largest genesis for
  // these coins.
  const std::string full(187 - 83, 'q');
  for (const bool inscribed : {false, true}) {
    for (std::uint64_t sats = first; sats <= last; ++sats) {
      // Every mint needs a coin of its own. The added "i" keeps the inscribed round from reusing
      // the txids of the bare one.
      const std::string txid = vesk::hex::encode(sha256d(vesk::as_bytes(std::to_string(sats) + (inscribed ? "i" : ""))));
      {
        // One Vesk is used again for every value, so its birth is undone before each mint; an
        // anchored Vesk would build nothing. The lock is dropped at the end of this block, before
        // the mint needs the state.
        auto s = world_->state().lock();
        s->vesk.anchored = false;
        s->onchain.covenant.reset();
        if (!inscribed) s->settings.mind.reset();
      }
      if (inscribed) words_in_order({anthropic_text(full)});
      node_coin(txid, 0, sats);
      const std::size_t sent = node_.sent().size();
      mint();
      // Stops at the first value that does not mint, and prints what the Vesk said, which names
      // the step that failed.
      ASSERT_EQ(node_.sent().size(), sent + 1) << sats << (inscribed ? " inscribed" : "") << ": " << ::testing::PrintToString(said());
    }
    // The bare round took the mind away, so it is given back before the inscribed round asks for
    // words.
    if (!inscribed) give_mind();
  }
  node_transactions_to_vm();
  // Two mints for each value and no tidies, since every coin is at output 0: 100 transactions for
  // slice 0, 102 for slice 7.
  ASSERT_EQ(vm_.count(), 2 * (last - first + 1));
  vm_.expect_all_valid();
}

// The range leaves out its end, so the parameters are 0 to 7, one for each slice.
INSTANTIATE_TEST_SUITE_P(Slices, GenesisChangeBand, ::testing::Range(0, kBandSlices));

}  // namespace
}  // namespace dozez::acts
