#include "world/open.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "chain/backend_plan.hpp"
#include "chain/chain_window.hpp"
#include "chain/watch.hpp"
#include "runtime/console.hpp"
#include "runtime/parallel.hpp"
#include "runtime/wall_clock.hpp"
#include "store/avatar.hpp"
#include "store/memory_file.hpp"
#include "store/memory_marks.hpp"
#include "store/owed_scans.hpp"
#include "store/spend_file.hpp"
#include "store/unsettled_file.hpp"
#include "store/vesk_settings.hpp"
#include "store/vesk_state.hpp"
#include "store/voices.hpp"
#include "text/text.hpp"
#include "vesk/covenant.hpp"
#include "vesk/hex.hpp"
#include "vesk/identity.hpp"
#include "vesk/keystore.hpp"
#include "vesk/level.hpp"
#include "vesk/memory.hpp"
#include "vesk/tx.hpp"
#include "world/memory_log.hpp"
#include "world/operations.hpp"
#include "world/settings_ops.hpp"
#include "world/verify_memory.hpp"

namespace dozez::world {

namespace fs = std::filesystem;

namespace {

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

// A spend.json that is damaged counts as today's cap reached, and is written so again: a
// restart must never give a fresh cap. One not read is left as it is.
void apply_spend(WalletState& w, const fs::path& home, std::uint64_t today,
                 const std::expected<store::StoredSpend, store::LoadError>& spend) {
  if (spend) {
    w.spend_day = spend->day;
    w.spent_today = spend->spent_today;
    return;
  }
  if (spend.error().unread()) return;
  w.spend_day = today;
  w.spent_today = std::numeric_limits<std::uint64_t>::max();
  (void)store::save_spend(home, {w.spend_day, w.spent_today});
}

// A damaged unsettled.json may have held a payment still on its way, and the txids to look for
// are gone with it: rather than let the next payment out on its own (in "autonomous" mode, a
// retry that pays twice), every payment waits for the owner's approval until one is given, and
// the file is written so again for the next opening. One not read is left as it is.
void apply_unsettled(WalletState& w, const fs::path& home,
                     const std::expected<store::StoredUnsettled, store::LoadError>& kept) {
  if (kept) {
    w.unsettled_payments = kept->payments;
    w.unsettled_record_lost = kept->record_lost;
    return;
  }
  if (kept.error().unread()) return;
  w.unsettled_record_lost = true;
  (void)store::save_unsettled(home, {{}, true});
}

WorldError unread(std::string_view file, const store::ReadError& read) {
  return WorldError(WorldError::Kind::FileUnread, std::string(file) + " " + read.why, read.code);
}

void apply_settings(SettingsState& s, const fs::path& home, const vesk::keystore::Key& settings_key,
                    std::optional<store::StoredSettings> settings) {
  s.electrum_fallback_server = std::string(chain_window::kDefaultElectrumFallbackServer);
  if (!settings) return;

  s.spend_mode = parse_spend_mode(settings->spend_mode);
  s.spend_per_tx_cap = settings->spend_per_tx_cap;
  s.spend_daily_cap = settings->spend_daily_cap;
  s.electrum_fallback = settings->electrum_fallback;
  s.voice_enabled = settings->voice_enabled;
  if (!settings->electrum_fallback_server.empty()) {
    s.electrum_fallback_server = settings->electrum_fallback_server;
  }
  s.voice_path = store::resolve_voice_path(home, settings->voice_path).value_or("");

  // Seals a plaintext key an older file still holds, before anything else reads the file.
  const vesk::SecureString api_key = store::migrate_api_key(home, *settings, settings_key);
  s.mind = llm::MindConfig{settings->preset, settings->base_url, std::string(api_key.view()),
                           settings->model};
}

// The memory's marks: memory.mark's where it holds them (state.json refused them), else
// state.json's. A loss is owed until the log has grown past its mark (the line that told it is
// there); entries marked as waiting died with the run that held them unless the log grew past the
// mark, and are told from where the log ends now.
void apply_marks(MemoryState& m, const store::PersistState& p, const std::optional<store::MarkRecord>& mark) {
  const bool in_mark_file = mark && mark->marks;
  const store::MemoryMarks marks = in_mark_file ? *mark->marks : store::memory_marks(p);
  m.marks_on_disk = MarksOnDisk{marks, mark ? mark->sequence : 0, in_mark_file};
  const std::uint64_t n = m.log.size();
  m.lost = LostEntries{marks.lost, marks.lost_why.value_or(""), std::nullopt};
  if (marks.lost_at && n > *marks.lost_at) m.lost = {};
  if (marks.held_at && *marks.held_at >= n) m.lost.held_at_stop = n;
}

void apply_persisted(WorldState& s, const store::PersistState& p) {
  for_each_mirrored_field(s, p, [](auto& field, const auto& stored) { field = stored; });
  s.wallet.reserve_sats = p.covenant_sats;

  std::optional<CovenantTracker>& covenant = s.onchain.covenant;
  if (p.covenant_txid && p.covenant_category && p.covenant_commitment) {
    if (auto commitment = vesk::hex::decode(text::trim_white_space(*p.covenant_commitment))) {
      covenant = CovenantTracker{*p.covenant_txid, *p.covenant_category, std::move(*commitment),
                                 p.covenant_sats};
      s.vesk.category = p.covenant_category;
    }
  }
  if (covenant) {
    if (auto state = vesk::covenant::StateCommitment::from_bytes(covenant->commitment)) {
      s.vesk.level = state->level == 0 ? 1 : state->level;
      s.vesk.tier = std::string(vesk::level::title(s.vesk.level));
    }
  }

  s.birth.genesis_stage = p.anchored ? GenesisStage::Anchored : GenesisStage::Unfunded;
  s.birth.ceremony = p.ceremony_done ? CeremonyStage::Done : CeremonyStage::Intro;
  if (p.chain_synced) {
    s.sync.sync_marks = {25.0, 55.0, 85.0, 100.0};
    s.sync.sync_percent = 100.0;
    s.sync.peers = 8;
  }
  s.profile.origin_sealed = p.name.has_value();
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

std::expected<WorldPtr, WorldError> open(const fs::path& data_dir, fs::path home,
                                         vesk::SecureString phrase_text,
                                         const vesk::SecretKey& oracle_key, std::uint32_t account,
                                         WorldContext context) {
  auto phrase = vesk::seed::parse_phrase(phrase_text.view());
  if (!phrase) return std::unexpected(WorldError(WorldError::Kind::SeedInvalid, phrase.error()));
  auto agent = vesk::seed::derive_key(*phrase, account, "");
  if (!agent) {
    return std::unexpected(WorldError(WorldError::Kind::KeyDerivationFailed, agent.error()));
  }

  auto plan = chain::plan_backend(data_dir);
  if (!plan) return std::unexpected(WorldError(WorldError::Kind::NodeBackendFailed, plan.error()));

  const vesk::PublicKey agent_pub = agent->public_key();
  std::string id = vesk::identity::fingerprint(agent_pub).hex();
  const vesk::seed::Seed seed = vesk::seed::to_seed(*phrase, "");

  WorldState s(agent->private_key(), oracle_key);
  s.vesk.id = id;
  s.vesk.tier = std::string(kDefaultTier);
  s.vesk.level = 1;
  s.vesk.is_node_host = true;
  s.keys.lanes = vesk::memory::lane_keys(lane_secret(seed, account));
  s.keys.seed_words = phrase_words(phrase->text());
  s.keys.settings_key = store::settings_key(seed.view());
  s.wallet.address = vesk::identity::p2pkh_address(agent_pub);

  // A record of payments that could not be read just now holds the opening, for the next unlock
  // or start: opened without it, the Vesk would pay as if nothing were spent or on its way, and
  // write the file over with that. Both are read, and a damaged one written as the worst case,
  // before the opening gives up: the next one must not find a damaged file gone and take its
  // absence for nothing spent.
  const auto spend = store::load_spend(home);
  const auto unsettled = store::load_unsettled(home);
  apply_spend(s.wallet, home, runtime::utc_day(*context.clock), spend);
  apply_unsettled(s.wallet, home, unsettled);
  if (!spend && spend.error().unread()) return std::unexpected(unread(store::kSpendFile, spend.error().read));
  if (!unsettled && unsettled.error().unread()) {
    return std::unexpected(unread(store::kUnsettledFile, unsettled.error().read));
  }

  // The Vesk's own records likewise: opened without one, it would write the defaults over it (or
  // start a log the next append would write into the old one).
  auto memory = store::open_memory(home);
  if (!memory) return std::unexpected(unread(store::kMemoryFile, memory.error()));
  const auto stored = store::load_state_checked(home);
  if (!stored) return std::unexpected(unread(store::kStateFile, stored.error()));
  const auto mark = store::read_memory_marks(home);
  if (!mark) return std::unexpected(unread(store::kMarkFile, mark.error()));
  auto settings = store::load_settings_checked(home);
  if (!settings) return std::unexpected(unread(store::kSettingsFile, settings.error()));
  // Reserved now, while there is room, for marks a full disk would keep from state.json.
  if (auto reserved = store::reserve_memory_marks(home); !reserved) {
    console::failure(id + ": cannot reserve memory.mark (" + reserved.error().message() +
                     "): memory entries lost while state.json takes nothing would go untold at the next start");
  }

  s.memory.log = std::move(memory->log);
  // Where the log's records end in memory.vmem: anything the opening could not cut off stands past
  // them, and the first append cuts it off first.
  s.memory.file_prefix = {s.memory.log.size(), memory->end};
  s.memory.file_aside = std::move(memory->aside);
  if (!verify_memory(s.memory.log, agent_pub, &s.keys.lanes, runtime::cpu_threads())) {
    console::failure("WARNING — loaded memory log fails verification");
  }
  s.memory.frontier = MerkleFrontier(s.memory.log);

  const store::PersistState& persisted = *stored;
  apply_settings(s.settings, home, s.keys.settings_key, std::move(*settings));
  apply_persisted(s, persisted);
  apply_marks(s.memory, persisted, *mark);
  // A clear mark past the log (counting entries that waited for memory.vmem and never reached it,
  // or a log cut back at a torn record) would hide the lines said next. It comes back to the
  // log's end, in state.json too before anything is appended (persist_state prints its failure).
  const bool clear_past_log = s.memory.chat_cleared_before > s.memory.log.size();
  if (clear_past_log) s.memory.chat_cleared_before = s.memory.log.size();
  s.vesk.avatar_url = store::read_avatar(home);

  std::vector<std::string> saved_tokens;
  for (const auto& txid : {persisted.covenant_txid, persisted.minting_token_txid}) {
    if (txid) saved_tokens.push_back(*txid);
  }
  auto backend = chain::build_backend(std::move(*plan), persisted.chain_synced, persisted.wallet_sats,
                                      saved_tokens, s.wallet.address, context.steady->now());
  // The node's wallet is shown the Vesk's past from its creation on, where it lacks it: that of
  // its own address and its covenant's in one rescan, from below the chain's tip its mint saw.
  std::vector<std::string> own{s.wallet.address};
  const vesk::PublicKey oracle_pub = oracle_key.public_key();
  if (const auto redeem = vesk::covenant::redeem_script(oracle_pub.view())) {
    own.push_back(vesk::covenant::address(*redeem));
  }
  std::optional<chain::ChainTip> minted_tip;
  if (persisted.created_height && persisted.created_hash) {
    minted_tip = chain::ChainTip{*persisted.created_height, *persisted.created_hash};
  }
  chain::keep_owed_scans(*backend, home / store::kOwedScansFile,
                         static_cast<std::int64_t>(std::min<std::uint64_t>(persisted.created_at, INT64_MAX)),
                         std::move(own), std::move(minted_tip));
  auto world = std::make_shared<World>(std::move(id), account, std::move(home), std::move(backend),
                                       std::move(context), std::move(s));
  if (clear_past_log) (void)persist_state(*world, *world->state().lock());
  // What an earlier run lost is told before anything is said.
  write_owed_at_opening(*world);
  return world;
}

}  // namespace dozez::world
