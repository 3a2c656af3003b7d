#pragma once
// spend.json in a Vesk's folder: the UTC day and what was paid out on it, {"day","spentToday"}.
// Kept so that a restart never hands a Vesk a fresh daily cap.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "store/files.hpp"

namespace dozez::store {

namespace fs = std::filesystem;

inline constexpr std::string_view kSpendFile = "spend.json";

struct StoredSpend {
  std::uint64_t day = 0;
  std::uint64_t spent_today = 0;
  friend bool operator==(const StoredSpend&, const StoredSpend&) = default;
};

// A missing file reads as day 0 and 0. A damaged one has been moved aside and the caller must
// assume the worst; one not read just now must not be written over (LoadError).
std::expected<StoredSpend, LoadError> load_spend(const fs::path& folder);

// Replaces <folder>/spend.json. False when it could not be written (printed on the console).
bool save_spend(const fs::path& folder, const StoredSpend& spend);

}  // namespace dozez::store
