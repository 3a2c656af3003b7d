#include "vault/boot.hpp"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <limits>
#include <mutex>
#include <utility>

#include "acts/runner.hpp"
#include "chain/amount.hpp"
#include "runtime/blocking.hpp"
#include "runtime/console.hpp"
#include "runtime/parallel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "runtime/wait_list.hpp"
#include "sidecar/warm_up.hpp"
#include "store/files.hpp"
#include "store/layout.hpp"
#include "store/registry.hpp"
#include "vault/lifecycle.hpp"
#include "vesk/hex.hpp"
#include "vesk/identity.hpp"
#include "world/birth.hpp"
#include "world/open.hpp"
#include "world/operations.hpp"
#include "world/voice_ops.hpp"

namespace dozez::vault {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

struct Opened {
  std::string id;
  world::WorldPtr world;
};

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

// The console line of a row the boot skips.
std::string skip_line(const std::string& id, const VaultError& why) {
  switch (why.kind()) {
    case VaultError::Kind::ForeignRow:
      return id + " does not belong to this recovery phrase — skipping";
    case VaultError::Kind::NeedsLegacyOracle:
      return id + " needs its legacy oracle but the keystore has none — skipping";
    case VaultError::Kind::OracleDerivationFailed:
      return "oracle derivation failed for " + id + ": " + why.message();
    default:
      return id + " not opened — " + why.message();
  }
}

std::unexpected<VaultError> skip(const std::string& id, VaultError why) {
  console::failure(skip_line(id, why));
  return std::unexpected(std::move(why));
}

// Opens one row's World, or gives the reason it was skipped, already on the console.
std::expected<world::WorldPtr, VaultError> open_row(
    AppState& state, const store::VeskEntry& row, const vesk::seed::RecoveryPhrase& phrase,
    const vesk::SecureString& phrase_text, const std::optional<vesk::SecretKey>& legacy_oracle,
    const world::WorldContext& context) {
  using Kind = VaultError::Kind;
  // A row of another bloodline (a stale registry) must not be opened: its World would sign
  // and seal under keys that are not the Vesk's.
  auto id = vesk_id_at(phrase, row.index);
  if (!id || *id != row.id) return skip(row.id, Kind::ForeignRow);

  auto folder = store::vesk_dir(state.data_dir(), row.id);
  if (!folder) return skip(row.id, VaultError(Kind::FolderNotMade, folder.error().message()));

  std::optional<vesk::SecretKey> oracle;
  if (row.legacy_oracle) {
    if (!legacy_oracle) return skip(row.id, Kind::NeedsLegacyOracle);
    oracle = *legacy_oracle;
  } else {
    auto derived = derive_oracle(phrase, row.index);
    if (!derived) return skip(row.id, std::move(derived.error()));
    oracle = std::move(*derived);
  }

  auto world =
      world::open(state.data_dir(), std::move(*folder), phrase_text, *oracle, row.index, context);
  if (!world) {
    // The daemon was short, not the Vesk's files: the unlock is answered as such and tried again
    // whole, rather than go on without this Vesk.
    if (store::shortage(world.error().code())) throw std::system_error(world.error().code(), world.error().message());
    return skip(row.id, VaultError(Kind::WorldNotOpened, world.error().message()));
  }
  return std::move(*world);
}

// How long an unlock waits for its Vesks' first look at the chain before it answers, so that a
// restored Vesk shows what the chain holds of it when the owner first looks; a slower chain, or
// one that cannot be asked, finishes behind the answer.
constexpr auto kCatchUpWait = std::chrono::seconds(20);

// The catch-ups an unlock waits for.
struct CatchUps {
  runtime::WaitList waiters;
  std::size_t left = 0;  // under waiters.mutex()
};

// One more catch-up to wait for; the call it gets ends the wait for it.
std::function<void()> wait_for_one(const std::shared_ptr<CatchUps>& catch_ups) {
  {
    std::lock_guard lock(catch_ups->waiters.mutex());
    ++catch_ups->left;
  }
  return [catch_ups] {
    std::lock_guard lock(catch_ups->waiters.mutex());
    --catch_ups->left;
    catch_ups->waiters.notify_all_locked();
  };
}

boost::asio::awaitable<void> backfill(world::World& world) {
  auto txid = world::unlock_view(world);
  if (!txid) co_return;
  auto tracker = co_await fetch_genesis_tracker(world.chain(), *txid);
  if (!tracker) {
    console::failure("could not backfill covenant tracker from genesis " + *txid);
    co_return;
  }
  // It writes state.json: file work for the blocking pool.
  co_await runtime::run_blocking([&] { world::reconcile_on_unlock(world, *tracker); });
  console::progress("backfilled covenant tracker from genesis " + *txid);
}

}  // namespace

world::WorldContext world_context(AppState& state, const boost::asio::any_io_executor& ex) {
  world::WorldContext context{state.events(), runtime::without_strand(ex), runtime::system_wall_clock(),
                              runtime::steady_clock(), state.tools()};
  context.acts = acts::runner();
  return context;
}

std::expected<vesk::SecretKey, VaultError> derive_oracle(const vesk::seed::RecoveryPhrase& phrase,
                                                         std::uint32_t index) {
  if (index > std::numeric_limits<std::uint32_t>::max() - kOracleAccountOffset) {
    return fail(VaultError::Kind::OracleDerivationFailed, std::string(vesk::seed::kBadPath));
  }
  auto key = vesk::seed::derive_key(phrase, index + kOracleAccountOffset, "");
  if (!key) return fail(VaultError::Kind::OracleDerivationFailed, std::move(key.error()));
  return key->private_key();
}

std::expected<std::string, VaultError> vesk_id_at(const vesk::seed::RecoveryPhrase& phrase,
                                                  std::uint32_t index) {
  auto key = vesk::seed::derive_key(phrase, index, "");
  if (!key) return fail(VaultError::Kind::KeyDerivationFailed, std::move(key.error()));
  return vesk::identity::fingerprint(key->public_key()).hex();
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
  if (value == output->end() || !value->is_number()) return std::nullopt;

  return world::CovenantTracker{txid, category->get<std::string>(), std::move(commitment),
                                chain::bch_to_sats(*value)};
}

boost::asio::awaitable<std::optional<world::CovenantTracker>> fetch_genesis_tracker(
    std::shared_ptr<chain::ChainBackend> backend, std::string txid) {
  // The call's error is not shown: the console line names the genesis.
  auto answer = co_await chain::verbose_transaction(*backend, txid);
  if (!answer) co_return std::nullopt;
  co_return tracker_from_genesis(*answer, txid);
}

boost::asio::awaitable<std::expected<BootReport, VaultError>> boot_worlds(
    std::shared_ptr<AppState> state, vesk::SecureString phrase,
    std::optional<vesk::SecretKey> legacy_oracle) {
  auto guard = co_await lifecycle_mutex(state->data_dir()).lock();
  co_return co_await boot_worlds_locked(std::move(state), std::move(phrase),
                                        std::move(legacy_oracle));
}

boost::asio::awaitable<std::expected<BootReport, VaultError>> boot_worlds_locked(
    std::shared_ptr<AppState> state, vesk::SecureString phrase_text,
    std::optional<vesk::SecretKey> legacy_oracle) {
  auto phrase = vesk::seed::parse_phrase(phrase_text.view());
  if (!phrase) {
    console::failure("seed invalid — cannot boot");
    co_return fail(VaultError::Kind::SeedInvalid);
  }
  const fs::path& data_dir = state->data_dir();

  // A registry that cannot be read is not empty: migrating over it would hide every Vesk it
  // lists. Nothing is loaded until it reads again.
  std::vector<store::VeskEntry> rows = co_await runtime::run_blocking([&] {
    std::vector<store::VeskEntry> read_rows;
    if (auto read = store::read_registry_checked(data_dir); !read) {
      console::failure(read.error() + " — no Vesk is loaded");
    } else {
      read_rows = std::move(*read);
      if (read_rows.empty()) {
        if (auto migrated = migrate_flat(data_dir, *phrase)) {
          read_rows.push_back(std::move(*migrated));
        }
      }
    }
    return read_rows;
  });

  const world::WorldContext context = world_context(*state, co_await boost::asio::this_coro::executor);
  BootReport report;
  report.rows = rows.size();
  std::vector<const store::VeskEntry*> to_open;
  for (const store::VeskEntry& row : rows) {
    if (state->find_world(row.id)) {
      ++report.kept;
    } else {
      to_open.push_back(&row);
    }
  }

  // Opening reads each Vesk's files and verifies its memory: blocking work, several Worlds at
  // once, while the runtime goes on answering.
  std::vector<std::expected<world::WorldPtr, VaultError>> results(
      to_open.size(), std::unexpected(VaultError(VaultError::Kind::WorldNotOpened)));
  co_await runtime::run_blocking([&] {
    runtime::run_pieces(to_open.size(), runtime::cpu_threads(), [&](std::size_t i) {
      results[i] = open_row(*state, *to_open[i], *phrase, phrase_text, legacy_oracle, context);
    });
  });

  std::vector<Opened> opened;
  const auto catch_ups = std::make_shared<CatchUps>();
  for (std::size_t i = 0; i < to_open.size(); ++i) {
    const std::string& id = to_open[i]->id;
    if (!results[i]) {
      report.skipped.push_back(id + ": " + results[i].error().message());
      continue;
    }
    // The watch-wallet task that the resume starts reads the covenant the backfill restores.
    co_await backfill(**results[i]);
    world::resume_after_unlock(*results[i], wait_for_one(catch_ups));
    opened.push_back({id, std::move(*results[i])});
  }
  (void)co_await runtime::with_timeout(
      catch_ups->waiters.wait_until([&catch_ups] { return catch_ups->left == 0; }), kCatchUpWait);

  state->hold_phrase(std::move(phrase_text));

  bool voice_on = false;
  for (const Opened& o : opened) {
    if (world::voice_settings(*o.world).enabled) {
      voice_on = true;
      break;
    }
  }

  // Only this boot opens Worlds of this data directory (the lifecycle lock), so the ids are
  // still free; a World found there all the same is the live one and stays.
  std::vector<world::WorldPtr> worlds;
  for (const Opened& o : opened) worlds.push_back(o.world);
  report.opened = state->insert_new_worlds(worlds);

  if (voice_on) {
    auto started = co_await sidecar::ensure_running(sidecar::SidecarLane::tts);
    if (started.kind == sidecar::RunAnswer::Kind::refused) {
      console::failure("voice engine not started at unlock — " + started.refusal);
    }
  }
  co_return report;
}

}  // namespace dozez::vault
