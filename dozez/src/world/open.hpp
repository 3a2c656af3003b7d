#pragma once
// Opening a Vesk's World from its folder: its keys from the recovery phrase, the memory lane
// keys, the memory log (verified), state.json, settings.json (with the sealed API key) and the
// chain back end the chain mode asks for.
//
// Opening blocks (the Vesk's files, and its memory log verified on every core): callers on the
// runtime run it through run_blocking.
//
// Opening never ends the process: a phrase that does not parse, a key that does not derive or
// a node configuration that cannot be read is an error the caller reports, and the daemon goes
// on serving. The chain back end is chosen before any file of the Vesk is touched, so a failed
// open writes nothing.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "vesk/bytes.hpp"
#include "vesk/keys.hpp"
#include "vesk/seed.hpp"
#include "world/error.hpp"
#include "world/world.hpp"

namespace dozez::world {

inline constexpr std::string_view kLaneSecretLabel = "duze-pier-root-r4-";

// The secret the memory lane keys of an account come from: the 64-byte seed itself for
// account 0, else SHA-256 of kLaneSecretLabel, the account in decimal, and the seed.
vesk::SecureBytes lane_secret(const vesk::seed::Seed& seed, std::uint32_t account);

// Opens the World of the Vesk in `home` (<data>/vesks/<id>) at HD account `account`. The chain
// mode is read from `data_dir` (its daemon.json, overridden by VESKS_CHAIN). Prints the chain
// back end line ("dozez: chain backend = ..."); on a local node the look-ups of old coins its
// watch wallet still owes are kept in the Vesk's folder (chain::keep_owed_scans); a memory log
// that fails verification is kept as loaded with a warning. What is not stored starts afresh: no
// pending name, draft or send, no block remark or audition, the counters and the day's spending
// at 0, the speech lock free.
// The payments of unknown outcome come back from unsettled.json and hold the next payment until
// their looks, which resume_after_unlock starts, tell what became of them.
// Fails with SeedInvalid, KeyDerivationFailed, NodeBackendFailed, or FileUnread when spend.json,
// unsettled.json, memory.vmem, state.json or settings.json could not be read just now (each is
// left as it is).
std::expected<WorldPtr, WorldError> open(const std::filesystem::path& data_dir,
                                         std::filesystem::path home, vesk::SecureString phrase,
                                         const vesk::SecretKey& oracle_key, std::uint32_t account,
                                         WorldContext context);

}  // namespace dozez::world
