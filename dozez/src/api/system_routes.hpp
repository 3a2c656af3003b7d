#pragma once
// The read-only routes the browser polls to learn where the daemon stands:
//   GET /v1/system/status  get_system_status  SystemStatus
//   GET /v1/vault          get_vault          VaultStatus
//   GET /v1/vesks          list_vesks         [VeskSummary]; bare 423 while locked
//   GET /v1/graveyard      get_graveyard      [GraveRecord], newest first
// None changes anything or caches anything.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/table.hpp"
#include "app/app_state.hpp"
#include "runtime/version.hpp"

namespace dozez::api {

inline constexpr std::string_view kMode = "walking-skeleton";

// GET /v1/system/status; snake_case keys in this order:
// {"version","mode","vesk_id","autostop_browser","autostop_node","ui_connections"}
struct SystemStatus {
  std::string version{kVersion};
  std::string mode{kMode};
  std::optional<std::string> vesk_id;  // the default Vesk; null when none is loaded
  bool autostop_browser = false;
  bool autostop_node = false;
  std::uint64_t ui_connections = 0;  // open event streams

  // Compact JSON text, written straight out without a tree: the browser polls this answer more
  // than any other. Throws json::WriteError when a text is not valid UTF-8.
  std::string to_text() const;
};

// Never fails: no loaded Vesk gives a null vesk_id.
SystemStatus system_status(AppState& state);

Endpoint get_system_status(std::shared_ptr<AppState> state);
Endpoint get_vault(std::shared_ptr<AppState> state);
// The loaded Vesks in registry order (then those the registry does not list); a Vesk whose state
// lock is poisoned is left out. Bare 423 when none is loaded and the vault is not unlocked.
Endpoint list_vesks(std::shared_ptr<AppState> state);
// The graveyard is read afresh, on the blocking pool; a missing one lists nothing.
Endpoint get_graveyard(std::shared_ptr<AppState> state);

}  // namespace dozez::api
