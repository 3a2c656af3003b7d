#include "world/open.hpp"

#include <optional>
#include <utility>

#include "chain/chain_window.hpp"
#include "chain/node_conf.hpp"
#include "chain/sim.hpp"
#include "runtime/console.hpp"
#include "runtime/parallel.hpp"
#include "store/avatar.hpp"
#include "store/memory_file.hpp"
#include "store/vesk_settings.hpp"
#include "store/vesk_state.hpp"
#include "store/voices.hpp"
#include "vesk/covenant.hpp"
#include "vesk/identity.hpp"
#include "vesk/keystore.hpp"
#include "vesk/level.hpp"
#include "vesk/memory.hpp"
#include "vesk/tx.hpp"
#include "world/operations.hpp"
#include "world/verify_memory.hpp"

namespace dozez::world {

namespace fs = std::filesystem;

namespace {

// The chain mode resolved before anything else, so that a node configuration that cannot be
// read fails the open before a file of the Vesk is touched.
struct BackendPlan {
  enum class Kind { Node, Electrum, Sim } kind = Kind::Sim;
  std::optional<chain::NodeConfig> node;
  std::string detail;  // the configuration path, or the Electrum server
};

std::expected<BackendPlan, std::string> plan_backend(const fs::path& data_dir) {
  const std::string mode = chain_window::mode(data_dir);
  BackendPlan plan;
  if (mode == "node") {
    plan.kind = BackendPlan::Kind::Node;
    plan.detail = chain::node_datadir();
    auto config = chain::node_config(plan.detail);
    if (!config) return std::unexpected(std::string(kNodeBackendFailed) + config.error());
    plan.node = std::move(*config);
  } else if (mode == "electrum") {
    plan.kind = BackendPlan::Kind::Electrum;
    plan.detail = chain_window::electrum_server(data_dir);
  }
  return plan;
}

std::shared_ptr<chain::ChainBackend> build_backend(BackendPlan plan, bool synced,
                                                   std::uint64_t wallet_sats,
                                                   const std::string& address) {
  switch (plan.kind) {
    case BackendPlan::Kind::Node:
      console::progress("chain backend = LocalNode (" + plan.detail + ")");
      return chain::make_local_node(std::move(*plan.node));
    case BackendPlan::Kind::Electrum:
      console::progress("chain backend = Electrum (" + plan.detail + ") — nodeless window");
      return chain::make_electrum(std::move(plan.detail));
    case BackendPlan::Kind::Sim:
      break;
  }
  console::progress("chain backend = Sim");
  auto backend = chain::make_sim(synced);
  // The simulated chain keeps nothing between runs: the saved balance comes back as one coin.
  if (wallet_sats != 0) chain::sim_fund(std::get<chain::Sim>(*backend).chain, address, wallet_sats);
  return backend;
}

std::vector<vesk::SecureString> phrase_words(std::string_view canonical) {
  std::vector<vesk::SecureString> words;
  std::size_t start = 0;
  while (start <= canonical.size()) {
    const std::size_t space = canonical.find(' ', start);
    const std::size_t end = space == std::string_view::npos ? canonical.size() : space;
    if (end > start) words.emplace_back(canonical.substr(start, end - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return words;
}

void apply_settings(WorldState& s, const fs::path& home) {
  s.electrum_fallback_server = std::string(chain_window::kDefaultElectrumFallbackServer);
  auto settings = store::load_settings(home);
  if (!settings) return;

  if (settings->spend_mode == "autonomous") {
    s.spend_mode = SpendMode::Autonomous;
  } else if (settings->spend_mode == "cap") {
    s.spend_mode = SpendMode::Cap;
  } else {
    s.spend_mode = SpendMode::ConfirmEach;
  }
  s.spend_per_tx_cap = settings->spend_per_tx_cap;
  s.spend_daily_cap = settings->spend_daily_cap;
  s.electrum_fallback = settings->electrum_fallback;
  s.voice_enabled = settings->voice_enabled;
  if (!settings->electrum_fallback_server.empty()) {
    s.electrum_fallback_server = settings->electrum_fallback_server;
  }
  s.voice_path = store::resolve_voice_path(home, settings->voice_path).value_or("");

  // Seals a plaintext key an older file still holds, before anything else reads the file.
  const vesk::SecureString api_key = store::migrate_api_key(home, *settings, s.settings_key);
  s.mind = llm::MindConfig{settings->preset, settings->base_url, std::string(api_key.view()),
                           settings->model};
}

void apply_persisted(WorldState& s, const store::PersistState& p) {
  for_each_mirrored_field(s, p, [](auto& field, const auto& stored) { field = stored; });
  s.reserve_sats = p.covenant_sats;

  if (p.covenant_txid && p.covenant_category && p.covenant_commitment) {
    if (auto commitment = vesk::tx::from_hex(*p.covenant_commitment)) {
      s.covenant = CovenantTracker{*p.covenant_txid, *p.covenant_category, std::move(*commitment),
                                   p.covenant_sats};
      s.vesk.category = p.covenant_category;
    }
  }
  if (s.covenant) {
    if (auto state = vesk::covenant::StateCommitment::from_bytes(s.covenant->commitment)) {
      s.vesk.level = state->level == 0 ? 1 : state->level;
      s.vesk.tier = std::string(vesk::level::title(s.vesk.level));
    }
  }

  s.genesis_stage = p.anchored ? "anchored" : "unfunded";
  s.ceremony = std::string(p.ceremony_done ? kCeremonyDone : kCeremonyIntro);
  if (p.chain_synced) {
    s.sync_marks = {25.0, 55.0, 85.0, 100.0};
    s.sync_percent = 100.0;
    s.peers = 8;
  }
  s.origin_sealed = p.name.has_value();
}

}  // namespace

vesk::SecureBytes lane_secret(const vesk::seed::Seed& seed, std::uint32_t account) {
  if (account == 0) return vesk::SecureBytes(seed.bytes.begin(), seed.bytes.end());
  vesk::SecureString label(kLaneSecretLabel);
  label += std::to_string(account);
  const vesk::keystore::Key key =
      vesk::keystore::derive_key(vesk::as_bytes(label.view()), seed.view());
  return vesk::SecureBytes(key.bytes.begin(), key.bytes.end());
}

std::expected<WorldPtr, std::string> open(const fs::path& data_dir, fs::path home,
                                          vesk::SecureString phrase_text,
                                          const vesk::SecretKey& oracle_key, std::uint32_t account,
                                          EventSender events) {
  auto phrase = vesk::seed::parse_phrase(phrase_text.view());
  if (!phrase) return std::unexpected(std::string(kSeedInvalid) + phrase.error());
  auto agent = vesk::seed::derive_key(*phrase, account, "");
  if (!agent) return std::unexpected(std::string(kKeyDerivationFailed) + agent.error());

  auto plan = plan_backend(data_dir);
  if (!plan) return std::unexpected(std::move(plan.error()));

  const vesk::PublicKey agent_pub = agent->public_key();
  std::string id = vesk::identity::fingerprint(agent_pub);
  const vesk::seed::Seed seed = vesk::seed::to_seed(*phrase, "");

  WorldState s(agent->private_key(), oracle_key);
  s.vesk.id = id;
  s.vesk.tier = std::string(kDefaultTier);
  s.vesk.level = 1;
  s.vesk.is_node_host = true;
  s.lanes = vesk::memory::lane_keys(lane_secret(seed, account));
  s.seed_words = phrase_words(phrase->text());
  s.settings_key = store::settings_key(seed.view());
  s.address = vesk::identity::p2pkh_address(agent_pub);

  s.memory = store::load_memory(home);
  if (!verify_memory(s.memory, agent_pub, &s.lanes, runtime::cpu_threads())) {
    console::failure("WARNING — loaded memory log fails verification");
  }

  const store::PersistState persisted = store::load_state(home);
  apply_settings(s, home);
  apply_persisted(s, persisted);
  s.vesk.avatar_url = store::read_avatar(home);

  auto backend =
      build_backend(std::move(*plan), persisted.chain_synced, persisted.wallet_sats, s.address);
  return std::make_shared<World>(std::move(id), account, std::move(home), std::move(backend),
                                 std::move(events), std::move(s));
}

}  // namespace dozez::world
