#pragma once
// One lock per data directory around the operations that decide which Vesks exist and which
// are loaded: booting the worlds, minting and melting. Two mints never take the same account
// index or lose each other's registry row, and two boots never open one Vesk twice (two
// Worlds writing one Vesk's files). Held across awaits (an AsyncMutex); taken before any lock
// of AppState and never while one is held.
#include <filesystem>

#include "runtime/async_mutex.hpp"

namespace dozez::vault {

// The same mutex for every spelling of one data directory. Never destroyed.
runtime::AsyncMutex& lifecycle_mutex(const std::filesystem::path& data_dir);

}  // namespace dozez::vault
