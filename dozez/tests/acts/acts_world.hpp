#pragma once
// A Vesk named "Ada" with a 64-character id whose acts run through the real act runner: on the
// simulated chain (every transaction it takes in goes to the VM check) or on a scripted fake node,
// with a fake Anthropic mind that answers the first-words requests in the order the test gives
// and streams a short reply to everything else (the life events).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "acts/runner.hpp"
#include "acts/vm_check.hpp"
#include "chain/backend.hpp"
#include "chain/sim.hpp"
#include "chain/watch.hpp"
#include "fakes/model_server.hpp"
#include "fakes/run_for.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/warm_up.hpp"
#include "store/vesk_state.hpp"
#include "support/generous_wait.hpp"
#include "support/phrase.hpp"
#include "support/scripted_node.hpp"
#include "vesk/covenant.hpp"
#include "vesk/crypto.hpp"
#include "vesk/hex.hpp"
#include "vesk/identity.hpp"
#include "vesk/memory.hpp"
#include "vesk/tx.hpp"
#include "world/genesis_gate.hpp"
#include "world/memory_world.hpp"
#include "world/open.hpp"

namespace dozez::testing {

inline const std::string kActsVeskId = std::string(64, 'a');

// Script bytes of a P2PKH lock.
inline vesk::Bytes p2pkh_script(const vesk::crypto::Hash160& hash) { return vesk::tx::p2pkh_script(hash); }

// A transaction paying `sats` to `to` at output 0 from coin `coin`:0 of `value`, which `key` holds
// at its P2PKH address: as an owner's wallet pays a Vesk, so that the transaction behind a coin is
// one the chain can show.
inline vesk::tx::FinalTransaction payment_from(const vesk::SecretKey& key, const std::string& coin, std::uint64_t value,
                                               const vesk::Bytes& to, std::uint64_t sats) {
  const auto script = vesk::tx::p2pkh_script(vesk::identity::hash160(key.public_key().compressed()));
  vesk::tx::Transaction t;
  t.inputs.push_back({*vesk::tx::outpoint_from_hex(coin, 0), {}, vesk::tx::kDefaultSequence});
  t.outputs.push_back({sats, std::nullopt, to});
  const auto signature = vesk::tx::sign_input(key, vesk::tx::sighash(t, 0, {script, value, std::nullopt}));
  t.inputs[0].script_sig = vesk::tx::p2pkh_unlock(*signature, key.public_key());
  return vesk::tx::FinalTransaction(std::move(t));
}

// An Anthropic reply body with only text, and one that calls a tool.
inline nlohmann::json anthropic_text(std::string text) {
  return {{"content", nlohmann::json::array({{{"type", "text"}, {"text", std::move(text)}}})}, {"stop_reason", "end_turn"}};
}
inline nlohmann::json anthropic_tool_call() {
  return {{"content", nlohmann::json::array({{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "web_search"},
                                              {"input", {{"query", "x"}}}}})},
          {"stop_reason", "tool_use"}};
}

class ActsWorldTest : public MemoryWorldTest {
 protected:
  void SetUp() override {
    sidecar::install_lane_runner([](sidecar::SidecarLane) -> boost::asio::awaitable<sidecar::RunAnswer> {
      co_return sidecar::RunAnswer::refused("no voice in these tests");
    });
    model_.answer_with([this](const fakes::RecordedRequest& request) { return model_reply(request); });
  }
  void TearDown() override {
    finish();
    sidecar::install_lane_runner(nullptr);
  }
  // Lets the World's tasks end, ends its chain watch and retires it (between the cases of a
  // table): nothing of it writes into its folder afterwards.
  void finish() {
    settle();
    if (world_) rt_.block_on(chain::end_watch(*world_->chain()));
    world_->retired().store(true);
  }

  // The Vesk on the simulated chain, its transactions watched.
  void use_sim() {
    sim_ledger_ = std::make_shared<chain::SimLedger>();
    sim_ = chain::make_sim(true, std::chrono::steady_clock::now(), sim_ledger_);
    chain::observe_simulated(*sim_, [this](vesk::ByteView raw) { vm_.seen(raw); });
    use(sim_);
  }
  // Output 0 of `txid` holds a token of the Vesk (its covenant) that the simulated chain's books
  // never saw made: held there, as a World opening with it in its saved state has it held.
  void hold_on_sim(const std::string& txid) { sim_ledger_->books.lock()->held.emplace(txid, 0); }
  // hold_on_sim when the Vesk is on the simulated chain.
  void hold_if_simulated(const std::string& txid) {
    if (world_ && chain::is_simulated(*world_->chain())) hold_on_sim(txid);
  }
  void use_node() { use(node_.backend()); }
  // A new Vesk in a folder of its own.
  void use(std::shared_ptr<chain::ChainBackend> chain) {
    homes_.push_back(std::make_unique<TempDir>());
    world_ = make_world(home(), events_, kActsVeskId, rt_.executor(), nullptr, std::move(chain), acts::runner());
    auto s = world_->state().lock();
    key_hash_ = vesk::identity::hash160(s->keys.agent_key.public_key().compressed());
    address_ = vesk::identity::p2pkh_address_with_prefix(vesk::identity::kDefaultPrefix, key_hash_);
    s->wallet.address = address_;
    s->vesk.name = "Ada";
    s->profile.origin = "born of a test";
    s->profile.origin_sealed = true;
  }
  const std::filesystem::path& home() const { return homes_.back()->path(); }
  // The Vesk of `account` in `home` opened from its files, as a daemon starting up opens it (on
  // the chain the chain mode names), then named as use() names it.
  void open_world(const std::filesystem::path& data_dir, const std::filesystem::path& home,
                  const vesk::SecretKey& oracle, std::uint32_t account = 0) {
    auto opened = world::open(data_dir, home, vesk::SecureString(kTestPhrase), oracle, account,
                              {events_, rt_.executor(), clock_, steady_, world::no_tools_executor(), acts::runner()});
    if (!opened) throw std::runtime_error(opened.error().message());
    world_ = *opened;
    auto s = world_->state().lock();
    key_hash_ = vesk::identity::hash160(s->keys.agent_key.public_key().compressed());
    address_ = s->wallet.address;
    s->vesk.name = "Ada";
    s->profile.origin = "born of a test";
    s->profile.origin_sealed = true;
  }
  void give_mind() {
    world_->state().lock()->settings.mind = llm::MindConfig{"anthropic", model_.base_url(), "sk-test", "model-1"};
  }

  std::string covenant_address() {
    const auto oracle = world_->state().lock()->keys.oracle_key.public_key().compressed();
    return vesk::covenant::token_address(*vesk::covenant::redeem_script(oracle));
  }
  // The memory lines of kinds system and quest (what the act writes itself).
  std::vector<std::pair<std::string, Kind>> act_lines() {
    std::vector<std::pair<std::string, Kind>> out;
    for (auto& [text, kind] : entries()) {
      if (!text.starts_with("self") && (kind == Kind::System || kind == Kind::Quest)) out.emplace_back(text, kind);
    }
    return out;
  }
  // Pays `sats` to the Vesk on the simulated chain; the coin is registered with the VM check.
  chain::Utxo fund(std::uint64_t sats) {
    chain::fund_if_simulated(*sim_, address_, sats);
    const auto coins = fakes::run_for(rt_, chain::list_coins(*sim_, address_));
    const chain::Utxo coin = coins.back();
    vm_.coin(coin.txid, coin.vout, coin.value, p2pkh_script(key_hash_));
    return coin;
  }
  // Gives the fake node one coin of the Vesk, registered with the VM check.
  void node_coin(const std::string& txid, std::uint32_t vout, std::uint64_t sats) {
    node_.coins({{txid, vout, sats}});
    vm_.coin(txid, vout, sats, p2pkh_script(key_hash_));
  }
  // Pays `sats` to the Vesk at output 0 of a transaction the fake node takes in, its watch wallet
  // watching the Vesk's address first, as a payment that arrives after the import: the wallet
  // holds it. Made from a coin of a key of the test's, registered with the VM check. On a node
  // that keeps its ledger the output is listed from there; otherwise the caller lists it as a coin.
  std::string node_funding(std::uint64_t sats) {
    const auto key = vesk::SecretKey::generate();
    const auto script = p2pkh_script(vesk::identity::hash160(key.public_key().compressed()));
    const std::string coin =
        vesk::hex::encode(vesk::crypto::sha256(vesk::as_bytes("outside coin " + std::to_string(++outside_coins_))));
    const std::uint64_t value = sats + 1000;
    node_.pay({coin, 0, value, script, std::nullopt, true});
    vm_.coin(coin, 0, value, script);
    EXPECT_EQ(fakes::run_for(rt_, chain::setup_watch_wallet_checked(*world_->chain(), address_, "vesk")), std::nullopt);
    const auto payment = payment_from(key, coin, value, p2pkh_script(key_hash_), sats);
    EXPECT_EQ(fakes::run_for(rt_, chain::broadcast(*world_->chain(), payment.wire())), payment.id().hex());
    return payment.id().hex();
  }
  // The locking script of the Vesk's covenant.
  vesk::Bytes covenant_script() {
    const auto oracle = world_->state().lock()->keys.oracle_key.public_key().compressed();
    return vesk::covenant::locking_script(*vesk::covenant::redeem_script(oracle));
  }
  // The State NFTs of `category` left at the covenant, as the chain the Vesk is on holds them
  // (the fake node's outputs, the simulated chain's books); -1 when they cannot be listed.
  long covenant_left(const std::string& category) {
    if (!chain::is_simulated(*world_->chain())) {
      const auto left = node_.outputs_of(covenant_script());
      return std::count_if(left.begin(), left.end(),
                           [&](const auto& o) { return o.token && o.token->category.hex() == category; });
    }
    const auto left = fakes::run_for(
        rt_, chain::locked_token_outputs(*world_->chain(), vesk::hex::encode(covenant_script()), {}, category));
    return left ? static_cast<long>(left->size()) : -1L;
  }
  // Everything the fake node was shown, for the VM check.
  void node_transactions_to_vm() {
    for (const auto& raw : node_.tested()) vm_.seen(raw);
    for (const auto& raw : node_.sent()) vm_.seen(raw);
  }

  // The first-words answers, one per non-streamed request, in order.
  void words_in_order(std::vector<nlohmann::json> replies) {
    std::lock_guard lock(model_mutex_);
    word_replies_ = std::move(replies);
  }
  // The bodies of the non-streamed requests, as the fake received them.
  std::vector<nlohmann::json> word_requests() {
    std::vector<nlohmann::json> out;
    for (const auto& r : model_.requests()) {
      auto body = nlohmann::json::parse(r.body);
      if (!body.value("stream", false)) out.push_back(std::move(body));
    }
    return out;
  }
  std::vector<nlohmann::json> streamed_requests() {
    std::vector<nlohmann::json> out;
    for (const auto& r : model_.requests()) {
      auto body = nlohmann::json::parse(r.body);
      if (body.value("stream", false)) out.push_back(std::move(body));
    }
    return out;
  }

  // Starts the mint through the gate and lets it and everything it started run out.
  void mint() {
    world::start_genesis(world_);
    settle();
  }
  // Advances the manual clock while the World's tasks run until `done` holds (the generous wait at
  // most), for tasks that wait on the chain and so never end by themselves. Whether it held.
  template <class Done>
  bool run_until(Done&& done) {
    const auto until = std::chrono::steady_clock::now() + testing::kGenerousWait;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      if (steady_->sleepers() > 0) steady_->advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }
  // Runs the World's tasks to their end on the manual clock.
  void settle() {
    const auto until = std::chrono::steady_clock::now() + testing::kGenerousWait;
    while (std::chrono::steady_clock::now() < until) {
      if (steady_->sleepers() > 0) steady_->advance(std::chrono::seconds(1));
      if (world_.use_count() == 1 && !world_->state().lock()->birth.genesis_running) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "a task of the World did not end";
  }

  // Every memory entry's text and kind, in order.
  std::vector<std::pair<std::string, Kind>> entries() {
    std::vector<std::pair<std::string, Kind>> out;
    auto state = world_->state().lock();
    for (const auto& entry : state->memory.log) {
      auto text = vesk::memory::decrypt_entry(entry, state->keys.lanes);
      out.emplace_back(text ? std::string(text->begin(), text->end()) : "<unopened>", entry.header.kind);
    }
    return out;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (auto& [text, kind] : entries()) out.push_back(text);
    return out;
  }
  // What the Vesk said, in order.
  std::vector<std::string> said() {
    std::vector<std::string> out;
    for (auto& t : texts()) {
      if (t.starts_with("self: ")) out.push_back(t.substr(6));
    }
    return out;
  }
  // The events published so far, parsed, without the chat events.
  std::vector<nlohmann::json> published() {
    while (auto e = browser_.try_recv()) {
      auto json = nlohmann::json::parse(e->to_json());
      if (!json.at("kind").get<std::string>().starts_with("chat.")) events_seen_.push_back(std::move(json));
    }
    return events_seen_;
  }

  runtime::Runtime rt_{2};
  world::EventReceiver browser_ = events_.subscribe();
  fakes::FakeModelServer model_;
  ScriptedNode node_;
  VmCheck vm_;
  std::shared_ptr<chain::SimLedger> sim_ledger_;
  std::shared_ptr<chain::ChainBackend> sim_;
  vesk::crypto::Hash160 key_hash_{};
  std::string address_;

 private:
  fakes::Reply model_reply(const fakes::RecordedRequest& request) {
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_discarded() && body.value("stream", false)) {
      return fakes::stream_reply(fakes::WireForm::anthropic, std::vector<std::string>{"I am here."});
    }
    std::lock_guard lock(model_mutex_);
    if (word_replies_.empty()) return fakes::error_reply(500, "no reply scripted");
    auto reply = std::move(word_replies_.front());
    word_replies_.erase(word_replies_.begin());
    return fakes::json_reply(reply);
  }

  int outside_coins_ = 0;
  std::mutex model_mutex_;
  std::vector<nlohmann::json> word_replies_;
  std::vector<nlohmann::json> events_seen_;
  std::vector<std::unique_ptr<TempDir>> homes_;
};

}  // namespace dozez::testing
