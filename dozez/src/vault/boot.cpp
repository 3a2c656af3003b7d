#include "vault/boot.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <utility>

#include "chain/electrum_backend.hpp"
#include "chain/rpc_async.hpp"
#include "electrum/client.hpp"
#include "runtime/blocking.hpp"
#include "runtime/console.hpp"
#include "runtime/parallel.hpp"
#include "store/layout.hpp"
#include "store/registry.hpp"
#include "vault/lifecycle.hpp"
#include "vault/voice_lane.hpp"
#include "vesk/hex.hpp"
#include "vesk/identity.hpp"
#include "world/open.hpp"
#include "world/operations.hpp"

namespace dozez::vault {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

struct Opened {
  std::string id;
  world::WorldPtr world;
};

bool is_loaded(AppState& state, const std::string& id) {
  auto worlds = worlds_guard(state.world_map().lock_unless_poisoned());
  return worlds->contains(id);
}

// Carries a single-Vesk installation into vesks/<id> as account 0 with the keystore's oracle
// key. Returns the registry row, or nothing when there was nothing to carry or it failed.
std::optional<store::VeskEntry> migrate_flat(const fs::path& data_dir,
                                             const vesk::seed::RecoveryPhrase& phrase) {
  if (!store::has_flat_files(data_dir)) return std::nullopt;
  auto id = vesk_id_at(phrase, 0);
  if (!id) return std::nullopt;
  if (auto moved = store::migrate_flat_layout(data_dir, *id); !moved) {
    console::failure("flat-layout migration failed: " + moved.error().message());
    return std::nullopt;
  }
  store::VeskEntry row{*id, 0, true};
  // A failed save is reported by the registry; the Vesk boots from this row this time.
  (void)store::save_registry(data_dir, {row});
  console::progress("migrated single-vesk layout into vesks/" + *id);
  return row;
}

// Opens one row's World, or gives the reason it was skipped (already on the console where the
// reason calls for a line).
std::expected<world::WorldPtr, std::string> open_row(
    AppState& state, const store::VeskEntry& row, const vesk::seed::RecoveryPhrase& phrase,
    const vesk::SecureString& phrase_text, const std::optional<vesk::SecretKey>& legacy_oracle) {
  // A row of another bloodline (a stale registry) must not be opened: its World would sign
  // and seal under keys that are not the Vesk's.
  auto id = vesk_id_at(phrase, row.index);
  if (!id || *id != row.id) {
    const std::string reason = "it does not belong to this recovery phrase";
    console::failure(row.id + " does not belong to this recovery phrase — skipping");
    return std::unexpected(reason);
  }

  auto folder = store::vesk_dir(state.data_dir(), row.id);
  if (!folder) {
    const std::string reason = "its folder cannot be made: " + folder.error().message();
    console::failure(row.id + " not opened — " + reason);
    return std::unexpected(reason);
  }

  std::optional<vesk::SecretKey> oracle;
  if (row.legacy_oracle) {
    if (!legacy_oracle) {
      console::failure(row.id + " needs its legacy oracle but the keystore has none — skipping");
      return std::unexpected(std::string("it needs its legacy oracle but the keystore has none"));
    }
    oracle = *legacy_oracle;
  } else {
    auto derived = derive_oracle(phrase, row.index);
    if (!derived) {
      console::failure("oracle derivation failed for " + row.id + ": " + derived.error());
      return std::unexpected(std::move(derived.error()));
    }
    oracle = std::move(*derived);
  }

  auto world = world::open(state.data_dir(), std::move(*folder), phrase_text, *oracle, row.index,
                           state.events());
  if (!world) {
    console::failure(row.id + " not opened — " + world.error());
    return std::unexpected(std::move(world.error()));
  }
  return std::move(*world);
}

boost::asio::awaitable<void> backfill(world::World& world) {
  auto txid = world::unlock_view(world);
  if (!txid) co_return;
  auto tracker = co_await fetch_genesis_tracker(world.chain(), *txid);
  if (!tracker) {
    console::failure("could not backfill covenant tracker from genesis " + *txid);
    co_return;
  }
  world::reconcile_on_unlock(world, *tracker);
  console::progress("backfilled covenant tracker from genesis " + *txid);
}

std::optional<std::uint64_t> sats_from_value(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  const double sats = std::round(value.get<double>() * 100'000'000.0);
  if (!(sats > 0)) return 0;
  // 2^64 itself is the first double past the range.
  if (sats >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(sats);
}

}  // namespace

std::expected<vesk::SecretKey, std::string> derive_oracle(const vesk::seed::RecoveryPhrase& phrase,
                                                          std::uint32_t index) {
  if (index > std::numeric_limits<std::uint32_t>::max() - kOracleAccountOffset) {
    return std::unexpected(std::string(kOracleDerivationFailed) +
                           std::string(vesk::seed::kBadPath));
  }
  auto key = vesk::seed::derive_key(phrase, index + kOracleAccountOffset, "");
  if (!key) return std::unexpected(std::string(kOracleDerivationFailed) + key.error());
  return key->private_key();
}

std::expected<std::string, std::string> vesk_id_at(const vesk::seed::RecoveryPhrase& phrase,
                                                   std::uint32_t index) {
  auto key = vesk::seed::derive_key(phrase, index, "");
  if (!key) return std::unexpected(std::move(key.error()));
  return vesk::identity::fingerprint(key->public_key());
}

std::optional<world::CovenantTracker> tracker_from_genesis(const Json& answer,
                                                           const std::string& txid) {
  if (!answer.is_object()) return std::nullopt;
  const auto vout = answer.find("vout");
  if (vout == answer.end() || !vout->is_array()) return std::nullopt;
  const Json* output = nullptr;
  for (const Json& o : *vout) {
    if (o.is_object() && o.contains("tokenData")) {
      output = &o;
      break;
    }
  }
  if (output == nullptr) return std::nullopt;

  const Json& token = (*output)["tokenData"];
  if (!token.is_object()) return std::nullopt;
  const auto category = token.find("category");
  if (category == token.end() || !category->is_string()) return std::nullopt;

  vesk::Bytes commitment;
  if (const auto nft = token.find("nft"); nft != token.end() && nft->is_object()) {
    if (const auto c = nft->find("commitment"); c != nft->end() && c->is_string()) {
      auto bytes = vesk::hex::decode(c->get<std::string>());
      if (!bytes) return std::nullopt;
      commitment = std::move(*bytes);
    }
  }

  const auto n = output->find("n");
  if (n == output->end() || !n->is_number_integer() ||
      (!n->is_number_unsigned() && n->get<std::int64_t>() < 0)) {
    return std::nullopt;
  }
  const auto value = output->find("value");
  if (value == output->end()) return std::nullopt;
  auto sats = sats_from_value(*value);
  if (!sats) return std::nullopt;

  return world::CovenantTracker{txid, category->get<std::string>(), std::move(commitment), *sats};
}

boost::asio::awaitable<std::optional<world::CovenantTracker>> fetch_genesis_tracker(
    std::shared_ptr<chain::ChainBackend> backend, std::string txid) {
  Json params = Json::array();
  params.push_back(txid);
  params.push_back(true);

  std::optional<Json> answer;
  if (auto* node = std::get_if<chain::LocalNode>(backend.get())) {
    auto result = co_await chain::rpc_call_async(node->config, std::nullopt, "getrawtransaction",
                                                 std::move(params));
    if (result) answer = std::move(*result);
  } else if (auto* server = std::get_if<chain::Electrum>(backend.get())) {
    auto client = co_await chain::electrum_connect(server->server);
    if (client) {
      auto result =
          co_await electrum::request(*client, "blockchain.transaction.get", std::move(params));
      if (result) answer = std::move(*result);
    }
  }
  if (!answer) co_return std::nullopt;
  co_return tracker_from_genesis(*answer, txid);
}

boost::asio::awaitable<std::expected<BootReport, std::string>> boot_worlds(
    std::shared_ptr<AppState> state, vesk::SecureString phrase,
    std::optional<vesk::SecretKey> legacy_oracle) {
  auto guard = co_await lifecycle_mutex(state->data_dir()).lock();
  co_return co_await boot_worlds_locked(std::move(state), std::move(phrase),
                                        std::move(legacy_oracle));
}

boost::asio::awaitable<std::expected<BootReport, std::string>> boot_worlds_locked(
    std::shared_ptr<AppState> state, vesk::SecureString phrase_text,
    std::optional<vesk::SecretKey> legacy_oracle) {
  auto phrase = vesk::seed::parse_phrase(phrase_text.view());
  if (!phrase) {
    console::failure("seed invalid — cannot boot");
    co_return std::unexpected(std::string(kBootSeedInvalid));
  }
  const fs::path& data_dir = state->data_dir();

  // A registry that cannot be read is not empty: migrating over it would hide every Vesk it
  // lists. Nothing is loaded until it reads again.
  std::vector<store::VeskEntry> rows;
  if (auto read = store::read_registry(data_dir); !read) {
    console::failure(read.error() + " — no Vesk is loaded");
  } else {
    rows = std::move(*read);
    if (rows.empty()) {
      if (auto migrated = migrate_flat(data_dir, *phrase)) rows.push_back(std::move(*migrated));
    }
  }

  BootReport report;
  report.rows = rows.size();
  std::vector<const store::VeskEntry*> to_open;
  for (const store::VeskEntry& row : rows) {
    if (is_loaded(*state, row.id)) {
      ++report.kept;
    } else {
      to_open.push_back(&row);
    }
  }

  // Opening reads each Vesk's files and verifies its memory: blocking work, several Worlds at
  // once, while the runtime goes on answering.
  std::vector<std::expected<world::WorldPtr, std::string>> worlds(
      to_open.size(), std::unexpected(std::string()));
  co_await runtime::run_blocking([&] {
    runtime::run_pieces(to_open.size(), runtime::cpu_threads(), [&](std::size_t i) {
      worlds[i] = open_row(*state, *to_open[i], *phrase, phrase_text, legacy_oracle);
    });
  });

  std::vector<Opened> opened;
  for (std::size_t i = 0; i < to_open.size(); ++i) {
    const std::string& id = to_open[i]->id;
    if (!worlds[i]) {
      report.skipped.push_back(id + ": " + worlds[i].error());
      continue;
    }
    world::resume_after_unlock(**worlds[i]);
    co_await backfill(**worlds[i]);
    opened.push_back({id, std::move(*worlds[i])});
  }

  *state->seed().lock() = std::move(phrase_text);

  bool voice_on = false;
  for (const Opened& o : opened) {
    if (world::voice_settings(*o.world).enabled) {
      voice_on = true;
      break;
    }
  }

  {
    auto worlds = worlds_guard(state->world_map().lock_unless_poisoned());
    for (Opened& o : opened) {
      // Only this boot opens Worlds of this data directory (the lifecycle lock), so the id is
      // still free; a World found there all the same is the live one and stays.
      if (worlds->try_emplace(o.id, o.world).second) ++report.opened;
    }
  }

  if (voice_on) {
    auto started = co_await ensure_tts_running();
    if (!started) console::failure("voice engine not started at unlock — " + started.error());
  }
  co_return report;
}

}  // namespace dozez::vault
