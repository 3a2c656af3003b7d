#include "vault/mint.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

#include "chain/chain_tip.hpp"
#include "runtime/blocking.hpp"
#include "runtime/console.hpp"
#include "store/files.hpp"
#include "store/graveyard.hpp"
#include "store/keystore_files.hpp"
#include "store/layout.hpp"
#include "store/vesk_settings.hpp"
#include "store/vesk_state.hpp"
#include "text/text.hpp"
#include "vault/boot.hpp"
#include "vault/create_unlock.hpp"
#include "vault/key_bundle.hpp"
#include "vault/keystore_writer.hpp"
#include "vault/lifecycle.hpp"
#include "world/birth.hpp"
#include "world/open.hpp"

namespace dozez::vault {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Kind = VaultError::Kind;

namespace {

// A fresh bloodline whose account-0 id collides with a folder or grave already here is drawn
// again rather than written over them; a handful of draws is far beyond any real collision.
constexpr int kPhraseDraws = 8;

bool id_is_taken(const fs::path& data_dir, const std::string& id) {
  return store::entry_exists(store::vesks_folder(data_dir) / id) || store::has_grave(data_dir, id);
}

// The folder a mint that crashed before registering its newborn left: nothing in it but the
// newborn's first files (and a writer's unfinished temporary file). No Vesk has lived there.
bool is_unfinished_home(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return false;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const std::string name = it->path().filename().string();
    const bool newborn_file = name == store::kStateFile || name == store::kSettingsFile;
    if (!newborn_file && !store::atomic_temp_writer(name)) return false;
  }
  return true;
}

// The newborn's folder as a mint left it, its first files and marker removed by name so that no descriptor
// is needed to list it (the daemon may be short of them just now); anything else in it is
// removed as store::remove_vesk_dir does. True when the folder is gone.
bool remove_newborn_home(const fs::path& data_dir, const std::string& id) {
  const fs::path folder = store::vesks_folder(data_dir) / id;
  std::error_code ec;
  fs::remove(folder / store::kStateFile, ec);
  fs::remove(folder / store::kSettingsFile, ec);
  fs::remove(folder / store::kUnshownMarker, ec);
  fs::remove(folder, ec);
  if (!store::entry_exists(folder)) return true;
  return store::remove_vesk_dir(data_dir, id);
}

void call(const MintProbe& probe, MintStep step) {
  if (probe) probe(step);
}

// A new phrase and its account-0 id, drawn again while that id has a folder or grave here.
std::expected<std::pair<vesk::seed::RecoveryPhrase, std::string>, VaultError> draw_bloodline(
    const fs::path& data_dir) {
  for (int draw = 0; draw < kPhraseDraws; ++draw) {
    auto phrase = vesk::seed::generate_phrase();
    auto id = vesk_id_at(phrase, 0);
    if (!id) return std::unexpected(std::move(id.error()));
    if (!id_is_taken(data_dir, *id)) return std::pair{std::move(phrase), std::move(*id)};
  }
  return fail(Kind::HomeNotWritten, "its folder is taken");
}

// What a first mint has written so far, undone in reverse when a later step fails: the
// keystore's words were never shown, so nothing of it may stay behind.
class BloodlineUndo {
 public:
  explicit BloodlineUndo(fs::path data_dir) : data_dir_(std::move(data_dir)) {}
  BloodlineUndo(const BloodlineUndo&) = delete;
  BloodlineUndo& operator=(const BloodlineUndo&) = delete;

  void keystore_written() { keystore_ = true; }
  void home_written(std::string id) { home_ = std::move(id); }
  // Called before the registry is replaced: keeps the bytes it held.
  void registry_before() {
    registry_existed_ = store::entry_exists(data_dir_ / store::kRegistryFile);
    if (registry_existed_) {
      if (auto bytes = store::read_file(data_dir_ / store::kRegistryFile, store::kRecordLimit))
        registry_ = std::move(*bytes);
    }
    registry_saved_ = true;
  }

  // `step`'s result; a want of descriptors or memory it throws undoes what was written first.
  template <class Step>
  auto or_undone(Step&& step) {
    try {
      return step();
    } catch (const std::system_error&) {
      run();
      throw;
    }
  }

  void run() {
    std::error_code ec;
    if (registry_saved_) {
      const fs::path file = data_dir_ / store::kRegistryFile;
      if (!registry_existed_) {
        fs::remove(file, ec);
      } else if (registry_) {
        (void)store::write_atomic(file, *registry_);
      }
    }
    if (home_ && !remove_newborn_home(data_dir_, *home_)) {
      console::failure("could not remove the unfinished newborn's folder vesks/" + *home_);
    }
    if (keystore_) remove_unshown_keystore(data_dir_);
  }

 private:
  fs::path data_dir_;
  bool keystore_ = false;
  std::optional<std::string> home_;
  bool registry_saved_ = false;
  bool registry_existed_ = false;
  std::optional<std::string> registry_;
};

// Why a first mint is refused before anything is written, or nothing. File work.
std::optional<VaultError> bloodline_refusal(const fs::path& data_dir, std::string_view passphrase,
                                            std::string_view name) {
  if (text::count_chars(passphrase) < kMinPassphraseChars) return Kind::PassphraseTooShort;
  if (store::keystore_exists(data_dir)) {
    if (auto damage = store::keystore_damage(data_dir)) return damaged_keystore(std::move(*damage));
    return Kind::HasBloodline;
  }
  // An older installation's phrase, or the owner's own, is the bloodline its Vesks belong to; a
  // new one would orphan them. Anything of that name counts, a link to nothing included: it may
  // be a stick not mounted.
  if (store::legacy_phrase_exists(data_dir)) {
    if (auto unread = unread_legacy_phrase(data_dir)) return std::move(*unread);
    return Kind::LegacyPhrasePresent;
  }
  if (name.empty()) return Kind::Unnamed;
  // The registry is replaced below; one that cannot be read is refused before anything is written.
  auto rows = store::read_registry_checked(data_dir);
  if (!rows) return VaultError(Kind::RegistryError, std::move(rows.error()));
  // Vesks whose keystore and phrase are gone, the files of a single-Vesk layout included, live
  // under a phrase a new one cannot replace: once sealed, theirs could no longer be put back.
  if (!rows->empty() || store::has_flat_files(data_dir)) return Kind::OrphanedVesks;
  return std::nullopt;
}

boost::asio::awaitable<std::expected<Minted, VaultError>> mint_bloodline(
    std::shared_ptr<AppState> state, runtime::AsyncMutex::Guard& lifecycle, vesk::SecureString passphrase,
    std::string_view name, const prebirth::ProviderSettings& mind, vesk::keystore::KdfParams kdf,
    const MintProbe& probe) {
  const fs::path& data_dir = state->data_dir();
  auto refusal = co_await runtime::run_blocking(
      [&] { return bloodline_refusal(data_dir, passphrase.view(), name); });
  if (refusal) co_return std::unexpected(std::move(*refusal));
  auto drawn = draw_bloodline(data_dir);
  if (!drawn) co_return std::unexpected(std::move(drawn.error()));
  const vesk::seed::RecoveryPhrase& phrase = drawn->first;
  const std::string id = drawn->second;
  vesk::SecureString text = vesk::seed::clone_phrase(phrase);

  // Kept beyond the request: the handover undoes it when the words do not reach the owner.
  const auto undo_kept = std::make_shared<BloodlineUndo>(data_dir);
  BloodlineUndo& undo = *undo_kept;
  // Built before the await: GCC 12 miscompiles a braced temporary of strings inside co_await.
  KeyBundle bundle{text, vesk::SecureString()};
  call(probe, MintStep::keystore);
  auto written =
      co_await write_keystore(data_dir, std::move(passphrase), std::move(bundle), kdf, KeystorePlace::unshown);
  if (!written) co_return std::unexpected(std::move(written.error()));
  undo.keystore_written();

  const std::optional<chain::ChainTip> tip = co_await chain::node_tip(data_dir);
  // The daemon short of descriptors or memory at a later step: nothing of a mint whose words
  // were never shown stays behind, and the retry founds the bloodline afresh.
  undo.home_written(id);
  call(probe, MintStep::home);
  // File work: on the blocking pool.
  auto home = co_await runtime::run_blocking([&] {
    return undo.or_undone([&]() -> std::expected<void, VaultError> {
      // Marked before its first file: a daemon that ends before the words are shown leaves a
      // folder the next start removes.
      if (auto folder = store::vesk_dir(data_dir, id)) {
        auto marked = store::mark_unshown(*folder);
        if (!marked && store::shortage(marked.error())) {
          throw std::system_error(marked.error(), "marking the newborn's home");
        }
        if (!marked) return fail(Kind::HomeNotWritten, marked.error().message());
      }
      return write_newborn_home(data_dir, phrase, id, std::string(name), mind, tip);
    });
  });
  if (!home) {
    undo.run();
    co_return std::unexpected(std::move(home.error()));
  }

  undo.registry_before();
  const std::vector<store::VeskEntry> newborn_row{store::VeskEntry{id, 0, false}};
  call(probe, MintStep::registry);
  auto saved = co_await runtime::run_blocking(
      [&] { return undo.or_undone([&] { return store::save_registry_checked(data_dir, newborn_row); }); });
  if (!saved) {
    undo.run();
    co_return fail(Kind::NotRegistered, std::move(saved.error()));
  }

  std::exception_ptr short_of;  // the daemon was short of descriptors or memory: answered 503
  std::expected<BootReport, VaultError> booted = fail(Kind::NewbornNotOpened);
  call(probe, MintStep::open);
  try {
    booted = co_await boot_worlds_locked(state, text, std::nullopt);
  } catch (const std::system_error&) {
    short_of = std::current_exception();
  }
  if (short_of) {
    state->forget_phrase();
    undo.run();
    std::rethrow_exception(short_of);
  }
  if (!booted || booted->opened == 0) {
    // The keystore goes again, so the phrase it sealed must not stay held either.
    state->forget_phrase();
    undo.run();
    if (!booted) co_return std::unexpected(std::move(booted.error()));
    // A registry that did not read back lists no row to skip.
    co_return fail(Kind::NewbornNotOpened, booted->skipped.empty()
                                               ? id + ": the registry did not list it"
                                               : booted->skipped.front());
  }
  // Kept once the words are shown; the conversation is spent then, not before: undone, the owner
  // mints it again.
  Minted minted{Minted::FirstVesk{phrase_words(phrase.text())}};
  minted.handover = std::make_shared<Handover>(
      state, std::move(lifecycle),
      Handover::Made{.newborn = id,
                     .keep_files = [home = store::vesks_folder(data_dir) / id] { store::unmark_unshown(home); },
                     .undo_files = [undo_kept] { undo_kept->run(); },
                     .kept = [prebirth = state->prebirth()] { prebirth->clear(); }});
  // The last step: the answer showing the words follows without a wait.
  auto placed = co_await Handover::place(minted.handover);
  if (!placed) co_return std::unexpected(std::move(placed.error()));
  co_return minted;
}

// Opens the World of a sibling that is registered, and spends the conversation with it. A
// failure for want of descriptors or memory is thrown and keeps the conversation, with the
// newborn, for the retry; any other failure spends it too, and the next boot opens the newborn.
boost::asio::awaitable<std::expected<Minted, VaultError>> open_sibling(
    std::shared_ptr<AppState> state, const vesk::seed::RecoveryPhrase& phrase, const vesk::SecureString& text,
    const prebirth::RegisteredNewborn& newborn, const MintProbe& probe) {
  const fs::path& data_dir = state->data_dir();
  const Minted minted{Minted::Sibling{newborn.id, newborn.index}};
  // An unlock since the newborn was registered opened it with the other rows.
  if (state->find_world(newborn.id)) {
    state->prebirth()->clear();
    co_return minted;
  }
  call(probe, MintStep::open);
  auto folder = store::vesk_dir(data_dir, newborn.id);
  if (!folder && store::shortage(folder.error())) throw std::system_error(folder.error(), "opening the newborn's home");
  const auto spent = [&](VaultError why) -> std::expected<Minted, VaultError> {
    state->prebirth()->clear();
    return std::unexpected(std::move(why));
  };
  if (!folder) co_return spent(VaultError(Kind::HomeNotOpened, folder.error().message()));
  auto oracle = derive_oracle(phrase, newborn.index);
  if (!oracle) co_return spent(std::move(oracle.error()));
  const world::WorldContext context = world_context(*state, co_await boost::asio::this_coro::executor);
  auto world = co_await runtime::run_blocking(
      [&] { return world::open(data_dir, std::move(*folder), text, *oracle, newborn.index, context); });
  if (!world) {
    if (store::shortage(world.error().code())) throw std::system_error(world.error().code(), world.error().message());
    co_return spent(VaultError(Kind::NewbornNotOpened, world.error().message()));
  }
  world::resume_after_unlock(*world);

  state->insert_world(std::move(*world));
  state->prebirth()->clear();
  co_return minted;
}

boost::asio::awaitable<std::expected<Minted, VaultError>> mint_sibling(
    std::shared_ptr<AppState> state, std::string_view name, const prebirth::ProviderSettings& mind,
    const std::optional<prebirth::RegisteredNewborn>& pending, const MintProbe& probe) {
  const fs::path& data_dir = state->data_dir();
  if (name.empty()) co_return fail(Kind::Unnamed);

  const std::optional<vesk::SecureString> held = state->phrase();
  if (!held) co_return fail(Kind::MustBeUnlocked);
  const vesk::SecureString& text = *held;
  auto phrase = vesk::seed::parse_phrase(text.view());
  if (!phrase) co_return fail(Kind::BloodlineSeedInvalid, std::move(phrase.error()));
  // An earlier mint of this conversation registered its newborn and was cut short: it is opened,
  // never a second one minted.
  if (pending) co_return co_await open_sibling(state, *phrase, text, *pending, probe);

  // A registry that cannot be read is refused: counting from 0 over it would write the
  // newborn's files over an existing Vesk's.
  auto rows = co_await runtime::run_blocking([&] { return store::read_registry_checked(data_dir); });
  if (!rows) co_return fail(Kind::RegistryError, std::move(rows.error()));
  auto next = co_await runtime::run_blocking([&] { return next_free_index(data_dir, *phrase, *rows); });
  if (!next) co_return std::unexpected(std::move(next.error()));
  const std::uint32_t index = next->index;
  const std::string id = next->id;

  // Short of descriptors or memory while the home or the row is written, the home stays as it
  // is: only a newborn's first files, which the retry's next_free_index resumes at this account.
  const std::optional<chain::ChainTip> tip = co_await chain::node_tip(data_dir);
  call(probe, MintStep::home);
  auto home = co_await runtime::run_blocking([&] {
    auto written = write_newborn_home(data_dir, *phrase, id, std::string(name), mind, tip);
    if (!written) store::remove_vesk_dir(data_dir, id);
    return written;
  });
  if (!home) co_return std::unexpected(std::move(home.error()));

  call(probe, MintStep::registry);
  auto registered = co_await runtime::run_blocking([&] {
    auto updated = store::update_registry_checked(
        data_dir, [&](std::vector<store::VeskEntry>& current) -> std::expected<bool, std::string> {
          const bool present = std::any_of(current.begin(), current.end(),
                                           [&](const store::VeskEntry& e) { return e.id == id; });
          if (present) return std::unexpected("vesks/" + id + " is registered already");
          current.push_back(store::VeskEntry{id, index, false});
          return true;
        });
    if (!updated) store::remove_vesk_dir(data_dir, id);
    return updated;
  });
  if (!registered) co_return fail(Kind::NotRegistered, std::move(registered.error()));

  // From here on the newborn is registered and on disk. The conversation keeps it until its
  // World is open, so that a retry opens this one and never mints a second.
  const prebirth::RegisteredNewborn newborn{id, index};
  state->prebirth()->keep_registered_newborn(newborn);
  co_return co_await open_sibling(state, *phrase, text, newborn, probe);
}

}  // namespace

std::expected<NextIndex, VaultError> next_free_index(const fs::path& data_dir,
                                                     const vesk::seed::RecoveryPhrase& phrase,
                                                     const std::vector<store::VeskEntry>& rows) {
  std::uint64_t index = 0;
  for (const store::VeskEntry& row : rows) index = std::max<std::uint64_t>(index, row.index + 1ull);
  for (; index < kOracleAccountOffset; ++index) {
    const auto account = static_cast<std::uint32_t>(index);
    auto id = vesk_id_at(phrase, account);
    if (!id) return std::unexpected(std::move(id.error()));
    const bool in_registry = std::any_of(rows.begin(), rows.end(),
                                         [&](const store::VeskEntry& e) { return e.id == *id; });
    if (in_registry) continue;
    // This very account's home without its row: an earlier mint of it crashed, and this one
    // completes it.
    const bool resumed = !store::has_grave(data_dir, *id) &&
                         is_unfinished_home(store::vesks_folder(data_dir) / *id);
    if (!resumed && id_is_taken(data_dir, *id)) continue;
    return NextIndex{account, std::move(*id)};
  }
  return fail(Kind::NoFreeIndex);
}

std::expected<void, VaultError> write_newborn_home(const fs::path& data_dir,
                                                   const vesk::seed::RecoveryPhrase& phrase,
                                                   const std::string& id, const std::string& name,
                                                   const prebirth::ProviderSettings& mind,
                                                   const std::optional<chain::ChainTip>& tip) {
  auto folder = store::vesk_dir(data_dir, id);
  if (!folder && store::shortage(folder.error())) throw std::system_error(folder.error(), "making the newborn's home");
  if (!folder) return fail(Kind::HomeNotWritten, folder.error().message());
  // The daemon short just now: the newborn loses nothing, the request is answered as such.
  const auto refused = [](store::Failure failure) {
    if (store::shortage(failure.code)) throw std::system_error(failure.code, failure.what);
    return fail(Kind::HomeNotWritten, failure.text());
  };

  store::PersistState first;
  first.name = name;
  first.ceremony_done = true;
  first.created_at = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  if (tip) {
    first.created_height = tip->height;
    first.created_hash = tip->hash;
  }
  if (auto saved = store::save_state(*folder, first); !saved) return refused(std::move(saved.error()));

  const vesk::seed::Seed seed = vesk::seed::to_seed(phrase, "");
  const vesk::keystore::Key key = store::settings_key(seed.view());
  store::StoredSettings settings;
  settings.preset = mind.preset;
  settings.base_url = mind.base_url;
  settings.model = mind.model;
  settings.api_key_enc = store::seal_api_key(key, mind.api_key);
  if (auto saved = store::save_settings(*folder, settings); !saved) return refused(std::move(saved.error()));
  return {};
}

Json Minted::to_json() const {
  Json out = Json::object();
  if (const auto* first = std::get_if<FirstVesk>(&what)) {
    out["seed"] = first->words;
  } else {
    const auto& sibling = std::get<Sibling>(what);
    out["id"] = sibling.id;
    out["index"] = sibling.index;
    out["sibling"] = true;
  }
  return out;
}

boost::asio::awaitable<std::expected<Minted, VaultError>> mint(std::shared_ptr<AppState> state,
                                                              PassphraseBody body,
                                                              vesk::keystore::KdfParams kdf, MintProbe probe) {
  // One mint, boot or melt of this data directory at a time: the vault state read here and
  // the next account index stay true until the newborn is in. The conversation is read inside
  // too, and cleared before the lock goes once the newborn is in, so a mint that waited behind
  // this one finds nothing to mint twice.
  auto guard = co_await lifecycle_mutex(state->data_dir()).lock();
  const prebirth::MintSnapshot snapshot = state->prebirth()->take_for_mint();
  if (!snapshot.mind || !snapshot.name) co_return fail(Kind::NoMindOrName);
  const std::string_view name = text::trim_white_space(*snapshot.name);

  // Each clears the conversation once its newborn is in.
  if (state->unlocked()) {
    co_return co_await mint_sibling(state, name, *snapshot.mind, snapshot.newborn, probe);
  }
  co_return co_await mint_bloodline(state, guard, std::move(body.passphrase), name, *snapshot.mind, kdf, probe);
}

}  // namespace dozez::vault
