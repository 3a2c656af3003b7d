/*
 * Keeps the daemon's shared state and answers questions about it: which World an id or the
 * selection means, whether the vault is open, and who the owner is. Lookups build on each other:
 * active_world() tries the selected id through world() and then falls back to default_world(),
 * which uses the registry file for order. The vault state is worked out afresh on each call, from
 * memory first and from files only when memory holds nothing. Locks are held for a statement or a
 * small scope, and registry reads happen between holds of the worlds lock.
 */
#include "app/app_state.hpp"

#include <nlohmann/json.hpp>

#include <unordered_set>

#include "json/write.hpp"
#include "store/keystore_files.hpp"
#include "store/registry.hpp"
#include "vesk/hex.hpp"
#include "vesk/identity.hpp"
#include "vesk/seed.hpp"

namespace dozez {

std::string_view vault_state_text(VaultState state) {
  switch (state) {
    case VaultState::Setup: return "setup";
    case VaultState::Locked: return "locked";
    case VaultState::Unlocked: return "unlocked";
  }
  return "setup";
}

// The ordered JSON type keeps insertion order; the plain one would sort the keys and put "error"
// first.
std::string VaultStatus::serialize() const {
  nlohmann::ordered_json out;
  out["state"] = std::string(vault_state_text(state));
  out["migrating"] = migrating;
  if (error) out["error"] = *error;
  return json::write_compact(out);
}

// A null executor is accepted: the constructor puts world::no_tools_executor() in its place.
std::shared_ptr<AppState> AppState::create(fs::path data_dir, std::shared_ptr<world::ToolExecutor> tools) {
  return std::make_shared<AppState>(std::move(data_dir), std::move(tools));
}

// A channel starts with no subscriber: events sent before the first stream opens are dropped.
AppState::AppState(fs::path data_dir, std::shared_ptr<world::ToolExecutor> tools)
    : data_dir_(std::move(data_dir)),
      events_(world::kEventCapacity),
      ui_connections_(std::make_shared<runtime::OpenCount>()),
      prebirth_(std::make_shared<prebirth::PrebirthState>()),
      tools_(tools ? std::move(tools) : world::no_tools_executor()),
      worlds_("worlds lock"),
      seed_("seed lock"),
      active_("active lock") {}

// With only "a" loaded, asking for "b" returns a; with "a" and "c" loaded, "b" is NotFound. The
// exact match is tried before the single-World fallback.
WorldLookup AppState::world(std::string_view id) {
  auto worlds = worlds_.lock();
  if (worlds->empty()) return std::unexpected(LookupError::Locked);
  if (auto it = worlds->find(std::string(id)); it != worlds->end()) return it->second;
  if (worlds->size() == 1) return worlds->begin()->second;
  return std::unexpected(LookupError::NotFound);
}

// The empty check must come first: it is what separates a 423 from a 404.
WorldLookup AppState::world_exact(std::string_view id) {
  auto worlds = worlds_.lock();
  if (worlds->empty()) return std::unexpected(LookupError::Locked);
  if (auto it = worlds->find(std::string(id)); it != worlds->end()) return it->second;
  return std::unexpected(LookupError::NotFound);
}

WorldLookup AppState::default_world() {
  // With one World or none the registry cannot change the answer; the status route asks this on
  // every call, so the file is read only when its order matters.
  {
    auto worlds = worlds_.lock();
    if (worlds->empty()) return std::unexpected(LookupError::Locked);
    if (worlds->size() == 1) return worlds->begin()->second;
  }
  // No lock is held during the file read, so the map may change meanwhile and is looked up again
  // under a new hold.
  const auto rows = store::load_registry(data_dir_);
  auto worlds = worlds_.lock();
  for (const auto& row : rows) {
    if (auto it = worlds->find(row.id); it != worlds->end()) return it->second;
  }
  // Reached when no registry row is loaded. Map order is unspecified, so which World comes back is
  // arbitrary.
  if (!worlds->empty()) return worlds->begin()->second;
  return std::unexpected(LookupError::Locked);
}

WorldLookup AppState::active_world() {
  {
    // Lock order: active, then worlds (inside world()).
    auto selected = active_.lock();
    if (*selected) {
      if (auto found = world(**selected)) return found;
    }
  }
  // A selection that finds nothing ends up here, after the scope above has released the active
  // lock, so the registry is not read under it.
  return default_world();
}

std::vector<world::WorldPtr> AppState::worlds() {
  {
    auto worlds = worlds_.lock();
    // With one World or none there is nothing to order, so the registry read is skipped.
    if (worlds->size() <= 1) {
      std::vector<world::WorldPtr> out;
      for (const auto& [id, world] : *worlds) out.push_back(world);
      return out;
    }
  }
  const auto rows = store::load_registry(data_dir_);
  std::vector<world::WorldPtr> out;
  auto worlds = worlds_.lock();
  out.reserve(worlds->size());
  // The views point at the map's own keys, which stay valid because the worlds lock is held until
  // the return.
  std::unordered_set<std::string_view> listed;
  for (const auto& row : rows) {
    auto it = worlds->find(row.id);
    // Skips rows whose World is not loaded and rows that repeat an id. With a and b loaded and
    // rows b, x, b, the result is b, then a from the loop below.
    if (it == worlds->end() || !listed.insert(it->first).second) continue;
    out.push_back(it->second);
  }
  for (const auto& [id, world] : *worlds) {
    if (!listed.contains(id)) out.push_back(world);
  }
  return out;
}

// The right-hand side is evaluated first, so the string is built before the lock is taken; the
// temporary guard then lasts to the end of the statement.
void AppState::set_active(std::string_view id) { *active_.lock() = std::string(id); }

bool AppState::has_worlds() { return !worlds_.lock()->empty(); }

world::WorldPtr AppState::find_world(std::string_view id) {
  auto worlds = worlds_.lock();
  auto it = worlds->find(std::string(id));
  return it == worlds->end() ? nullptr : it->second;
}

void AppState::insert_world(world::WorldPtr world) {
  // The id is copied out before the pointer is moved into the map.
  std::string id = world->vesk_id();
  auto worlds = worlds_.lock();
  worlds->insert_or_assign(std::move(id), std::move(world));
}

std::size_t AppState::insert_new_worlds(const std::vector<world::WorldPtr>& opened) {
  std::size_t stored = 0;
  auto worlds = worlds_.lock();
  for (const world::WorldPtr& world : opened) {
    // try_emplace leaves an occupied id alone, so within the list the first of two equal ids wins.
    // With b loaded, opening a, a, b stores one World and returns 1.
    if (worlds->try_emplace(world->vesk_id(), world).second) ++stored;
  }
  return stored;
}

world::WorldPtr AppState::remove_world(std::string_view id) {
  auto worlds = worlds_.lock();
  // Extracting hands the map's reference to the caller, so if it was the last one, the World is
  // destroyed after the lock is released.
  auto node = worlds->extract(std::string(id));
  return node.empty() ? nullptr : std::move(node.mapped());
}

void AppState::hold_phrase(vesk::SecureString phrase) { *seed_.lock() = std::move(phrase); }

void AppState::forget_phrase() { seed_.lock()->reset(); }

bool AppState::holds_phrase() { return seed_.lock()->has_value(); }

std::optional<vesk::SecureString> AppState::phrase() { return *seed_.lock(); }

// The two locks one after the other, never together.
bool AppState::unlocked() { return has_worlds() || holds_phrase(); }

VaultStatus AppState::vault_state() {
  VaultStatus out;
  if (unlocked()) {
    out.state = VaultState::Unlocked;
  } else if (store::keystore_exists(data_dir_)) {
    out.state = VaultState::Locked;
    // Damage to the keystore takes precedence; a plain-text phrase beside it is reported only when
    // there is none.
    out.error = store::keystore_damage(data_dir_);
    if (!out.error && store::legacy_phrase_exists(data_dir_)) out.error = store::legacy_phrase_beside_text(data_dir_);
  } else {
    out.migrating = store::legacy_phrase_exists(data_dir_);
    if (out.migrating) out.error = store::legacy_phrase_refusal(data_dir_);
  }
  return out;
}

std::optional<OwnerIdentity> AppState::owner_identity() {
  // Works on a copy, so parsing and key derivation run without the seed lock.
  const std::optional<vesk::SecureString> text = phrase();
  if (!text) return std::nullopt;
  auto parsed = vesk::seed::parse_phrase(text->view());
  if (!parsed) return std::nullopt;
  // The derived key wipes itself when it goes out of scope.
  auto key = vesk::seed::derive_key(*parsed, kOwnerAccount, "");
  if (!key) return std::nullopt;
  const vesk::PublicKey pub = key->public_key();
  return OwnerIdentity{vesk::identity::fingerprint(pub).hex(), vesk::hex::encode(pub.view()),
                       vesk::identity::p2pkh_address(pub)};
}

}  // namespace dozez
