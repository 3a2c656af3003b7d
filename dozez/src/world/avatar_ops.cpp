/*
 * Keeps the avatar file and the World's copy in step: the file is dealt with first, then the
 * field, and the summary copied under the lock is what the event carries.
 */
#include "world/avatar_ops.hpp"

#include <optional>
#include <utility>

#include "store/avatar.hpp"
#include "world/emit.hpp"
#include "world/summary.hpp"

namespace dozez::world {

std::expected<void, std::string> set_avatar(World& world, std::string data_url) {
  if (!data_url.starts_with(kAvatarPrefix)) return std::unexpected(std::string(kNotAnImage));
  // The limit counts the bytes of the data URL as text, prefix included, not those of the decoded
  // picture.
  if (data_url.size() > kMaxAvatarBytes) return std::unexpected(std::string(kImageTooLarge));
  std::optional<VeskSummary> summary;
  {
    auto state = world.state().lock_unless_poisoned();
    if (!state) return std::unexpected(std::string(kAvatarBusy));
    if (world.writes_files()) {
      // Written before the assignment below, so a failed write returns with the old avatar_url
      // still in place.
      if (auto written = store::write_avatar(world.home(), data_url); !written) {
        return std::unexpected(written.error().message());
      }
    }
    (*state)->vesk.avatar_url = std::move(data_url);
    summary = vesk_summary(**state);
  }
  emit(world, events::VeskUpdate{std::move(*summary)});
  return {};
}

void clear_avatar(World& world) {
  std::optional<VeskSummary> summary;
  {
    auto state = world.state().lock_unless_poisoned();
    if (!state) return;
    if (world.writes_files()) store::remove_avatar(world.home());
    (*state)->vesk.avatar_url.reset();
    summary = vesk_summary(**state);
  }
  emit(world, events::VeskUpdate{std::move(*summary)});
}

}  // namespace dozez::world
