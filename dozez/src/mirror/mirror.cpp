/*
 * Keeps a copy of the data directory and the graveyard in a folder named in the settings,
 * refreshed by a background loop or on request. set_dir only writes the setting, and each pass
 * reads it afresh, so a change takes effect with the next pass. A pass puts the folder to a new
 * Guard, copies both trees with it and then stores the outcome in the record that status reads.
 * init has to come first, as it sets up the state the free functions share.
 */
#include "mirror/mirror.hpp"

#include <chrono>
#include <utility>

#include "json/write.hpp"
#include "runtime/blocking.hpp"
#include "runtime/console.hpp"
#include "runtime/once.hpp"
#include "runtime/runtime.hpp"
#include "runtime/wall_clock.hpp"
#include "settings/daemon_json.hpp"
#include "store/graveyard.hpp"
#include "text/text.hpp"

namespace dozez::mirror {

namespace {

// "mirrorDir" as stored when it is a string with something besides white space.
std::optional<std::string> configured_dir(const fs::path& data_dir) {
  auto value = daemon_json::read_section(data_dir, kDirKey);
  if (!value || !value->is_string()) return std::nullopt;
  auto dir = value->get<std::string>();
  if (text::is_blank(dir)) return std::nullopt;
  return dir;
}

}  // namespace

nlohmann::json MirrorStatus::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  out["dir"] = json::or_null(dir);
  out["lastSyncUnix"] = json::or_null(last_sync_unix);
  out["lastCopied"] = last_copied;
  out["totalCopied"] = total_copied;
  out["error"] = json::or_null(error);
  return out;
}

MirrorState::MirrorState(fs::path data_dir, store::Transfer transfer)
    : data_dir_(std::move(data_dir)), transfer_(std::move(transfer)) {}

MirrorStatus MirrorState::status() {
  auto record = record_.lock_unless_poisoned();
  // A poisoned record reads as an empty status. Otherwise a copy is returned, so the caller holds
  // no lock.
  if (!record) return {};
  return **record;
}

std::expected<void, daemon_json::Failure> MirrorState::set_dir(std::string_view dir) {
  const std::string trimmed(text::trim_white_space(dir));
  if (!trimmed.empty()) {
    // Judged before anything is written: a refused folder leaves the earlier setting in place.
    // Blank input skips the check and removes the key below, which turns the mirror off.
    if (auto refusal = Guard(trimmed, data_dir_).refuse_mirror()) {
      console::failure("backup mirror refused: " + *refusal);
      return std::unexpected(daemon_json::Failure{std::move(*refusal), {}});
    }
  }
  return daemon_json::modify(data_dir_, [&](nlohmann::json& root) -> std::expected<void, std::string> {
    if (trimmed.empty()) {
      root.erase(std::string(kDirKey));
    } else {
      root[std::string(kDirKey)] = trimmed;
    }
    return {};
  });
}

std::uint64_t MirrorState::sync_once() {
  // Held for the whole pass, so a requested pass and the loop's never copy at once; it also covers
  // told_. The record is locked only briefly, so status need not wait for the copying.
  std::lock_guard pass(pass_);
  const auto dir = configured_dir(data_dir_);
  if (!dir) {
    told_.reset();
    // Only the folder is cleared; the time, counts and error of the last pass stay visible.
    if (auto record = record_.lock_unless_poisoned()) (*record)->dir.reset();
    return 0;
  }

  const fs::path folder(*dir);
  std::uint64_t copied = 0;
  Guard guard(folder, data_dir_);
  std::optional<std::string> error = guard.refuse_mirror();
  if (!error) {
    const std::pair<fs::path, fs::path> jobs[] = {
        {data_dir_, folder / "data"}, {store::graveyard_folder(data_dir_), folder / "graveyard"}};
    for (const auto& [source, target] : jobs) {
      std::error_code ec;
      // A source that does not exist is skipped without an error.
      if (source.empty() || !fs::exists(source, ec)) continue;
      // A failed job does not stop the next; the last failure is the one kept.
      if (auto failed = copy_tree(source, target, copied, guard, transfer_)) error = std::move(failed);
    }
  }
  // Said once while it lasts, not at every pass.
  if (guard.refused() != told_) {
    if (guard.refused()) console::failure("backup mirror refused: " + *guard.refused());
    told_ = guard.refused();
  }

  auto record = record_.lock_unless_poisoned();
  if (!record) return copied;
  MirrorStatus& r = **record;
  r.dir = *dir;
  r.last_sync_unix = runtime::unix_seconds(*runtime::system_wall_clock());
  // Files copied before an error count too. Passes that copy 3 and then 2 files leave 2 here and 5
  // in the total.
  r.last_copied = copied;
  r.total_copied += copied;
  r.error = std::move(error);
  return copied;
}

boost::asio::awaitable<void> loop_task(MirrorState& mirror, runtime::Clock& clock) {
  for (;;) {
    co_await runtime::run_blocking([&mirror] { mirror.sync_once(); });
    // The pause starts when the pass has ended, so a slow pass delays the next one instead of
    // overlapping it.
    co_await clock.sleep_until(clock.now() + kLoopPause);
  }
}

namespace {

runtime::Once<MirrorState>& slot() {
  static runtime::Once<MirrorState> mirror("mirror::init");
  return mirror;
}

}  // namespace

bool init(const boost::asio::any_io_executor& executor, const fs::path& data_dir) {
  // The state must exist before the loop takes a reference to it; when it was not set up here, no
  // loop is started.
  if (!slot().init(data_dir)) return false;
  runtime::spawn(executor, loop_task(slot().get(), *runtime::steady_clock()), "the mirror loop");
  return true;
}

MirrorState& state() { return slot().get(); }

MirrorStatus status() { return state().status(); }

std::expected<void, daemon_json::Failure> set_dir(std::string_view dir) { return state().set_dir(dir); }

// Runs on the calling thread and waits for a pass under way.
std::uint64_t sync_once() { return state().sync_once(); }

}  // namespace dozez::mirror
