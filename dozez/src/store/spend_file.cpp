/*
 * Loads and saves one day's spending total. Loading has three outcomes: a missing file gives
 * zeros, a failed read leaves the file and reports it unread, and unusable content is moved aside
 * and reported with a default LoadError.
 */
#include "store/spend_file.hpp"

#include <string>
#include <system_error>

#include "json/read.hpp"
#include "runtime/console.hpp"
#include "store/files.hpp"

namespace dozez::store {

std::expected<StoredSpend, LoadError> load_spend(const fs::path& folder) {
  const fs::path file = folder / kSpendFile;
  auto text = read_file(file, kRecordLimit);
  if (!text && text.error().missing()) return StoredSpend{};
  // A read that failed (no descriptor, an I/O error) says nothing of the file: it stays.
  if (!text && !text.error().refused()) return std::unexpected(LoadError{LoadError::Kind::unread, text.error()});
  std::optional<StoredSpend> read;
  if (text) {
    if (auto j = json::parse_generic(*text); j && j->is_object()) {
      auto day = j->contains("day") ? json::non_negative_integer((*j)["day"]) : std::nullopt;
      auto spent = j->contains("spentToday") ? json::non_negative_integer((*j)["spentToday"])
                                             : std::nullopt;
      // Both numbers or neither: {"day":20000} alone is damaged, since reading it as 0 spent would
      // hand the day's cap out again.
      if (day && spent) read = StoredSpend{*day, *spent};
    }
  }
  if (read) return *read;
  const std::string why = text ? "does not read" : text.error().why;
  (void)move_aside(file, why + " — holding capped payments until the day changes");
  return std::unexpected(LoadError{});
}

bool save_spend(const fs::path& folder, const StoredSpend& spend) {
  // Two unsigned integers need no escaping, so the text is built by hand and there is no
  // serialization error to handle.
  const std::string text = "{\"day\":" + std::to_string(spend.day) +
                           ",\"spentToday\":" + std::to_string(spend.spent_today) + "}\n";
  if (auto written = write_atomic(folder / kSpendFile, text); !written) {
    console::failure("cannot persist the day's spending: " + written.error().message());
    return false;
  }
  return true;
}

}  // namespace dozez::store
