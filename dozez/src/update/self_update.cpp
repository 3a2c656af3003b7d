/*
 * Carries one self-update from the archive's address to the daemon's shutdown. run_task drives
 * update_steps, which downloads the archive, checks its digest, calls apply for the swap and
 * starts the relaunch, moving the shared update record forward as it goes. A step's failure text
 * comes back as a return value, and run_task turns it into the error state. The order carries the
 * guarantees: nothing is unpacked before the digest matches, and the relaunch is started before
 * the shutdown because this process cannot do it afterwards. Disk work goes through the blocking
 * pool.
 */
#include "update/self_update.hpp"

#include <unistd.h>

#include <fstream>
#include <system_error>
#include <thread>
#include <utility>

#include "autostop/shutdown.hpp"
#include "download/digest.hpp"
#include "download/to_file.hpp"
#include "download/unzip.hpp"
#include "platform/installation.hpp"
#include "runtime/blocking.hpp"
#include "runtime/console.hpp"
#include "update/cleanup.hpp"

namespace dozez::update {

namespace {

// Built by the first failed download and shared by later ones; a function-local static is
// initialised once even with several threads.
const download::Wording& wording() {
  static const download::Wording w{"update", std::string(kStalled), "press update to retry", std::string(kTooLarge)};
  return w;
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

void remove_all_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// symlink_status does not follow links, so a dangling symlink still counts as present and is moved
// aside like any other entry.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The operations with the daemon's own filled in.
ApplyOps filled(ApplyOps ops) {
  // The error_code overload returns a failed rename as a value, which apply needs in order to
  // undo; an exception would skip the way back.
  if (!ops.rename) ops.rename = [](const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  if (!ops.sleep) ops.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (ops.old_pid == 0) ops.old_pid = static_cast<int>(::getpid());
  return ops;
}

std::expected<void, std::string> write_script(const fs::path& path, const std::string& text) {
  // Removing first makes the write create a new file instead of writing through a link or into a
  // file left by an earlier update.
  remove_quietly(path);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Flushed before the test: bytes still buffered would otherwise meet a full disk only in the
  // destructor, where the error is lost.
  out.flush();
  if (!out) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
  return {};
}

// Every step of the task; the failure message, or nothing once the shutdown was asked for.
boost::asio::awaitable<std::optional<std::string>> update_steps(const Manifest& manifest, const fs::path& app_dir,
                                                                Context& ctx) {
  UpdateJob& job = *ctx.job;
  const fs::path archive = app_dir / kArchiveName;

  // The archive's address is content of the manifest, so it is tested on its own, whatever address
  // the manifest came from.
  if (!secure_address(manifest.zip_url)) co_return "cannot reach the update: its address is not https";
  download::FileDownload d;
  d.url = manifest.zip_url;
  d.path = archive;
  // The download counts straight into the job's atomic, so progress can be read without the
  // record's lock; ctx keeps the job alive while the pointer is in use.
  d.received = &job.got_bytes;
  d.clock = ctx.clock;
  d.silence = ctx.silence;
  d.most_bytes = manifest.zip_bytes;
  const auto fetched = co_await download::to_file(std::move(d));
  if (!fetched) co_return download::describe(fetched.error(), wording());

  set_state(job, UpdateState::verifying);
  const auto digest = co_await runtime::run_blocking([&] { return download::sha256_file(archive); });
  if (!digest) co_return digest.error();
  // A mismatch ends the task before any installed file is touched, and the rejected archive is
  // deleted rather than left in the app directory.
  if (*digest != manifest.zip_sha256) {
    co_await runtime::run_blocking([&] { remove_quietly(archive); });
    co_return std::string(kDidNotVerify);
  }

  set_state(job, UpdateState::applying);
  const ApplyOps& ops = ctx.apply;
  const auto applied = co_await runtime::run_blocking([&] { return apply(app_dir, archive, ops); });
  if (!applied) co_return applied.error();

  // This state still counts as busy, so a second start does nothing between the swap and the exit.
  set_state(job, UpdateState::restarting);
  console::progress("updating to " + manifest.version + " — restarting");
  const fs::path script = app_dir / platform::installation().relaunch_script;
  auto start = ctx.start_relaunch ? ctx.start_relaunch
                                  : [](const fs::path& s, const fs::path& folder) { return platform::start_relaunch(s, folder); };
  const auto started = co_await runtime::run_blocking([&] { return start(script, app_dir); });
  if (!started) co_return "cannot spawn the relaunch: " + started.error();

  // The pause leaves a polling browser time to read the restarting state before the daemon stops
  // answering.
  co_await runtime::sleep_for(*ctx.clock, ctx.before_shutdown);
  if (ctx.shutdown) {
    co_await ctx.shutdown(std::string(kRestartReason));
  } else {
    co_await autostop::shutdown(std::string(kRestartReason), autostop::MiningSwitch::off);
  }
  co_return std::nullopt;
}

}  // namespace

// The parameters are taken by value so that the coroutine's frame owns them; update_steps holds
// only references into it.
boost::asio::awaitable<void> run_task(Manifest manifest, fs::path app_dir, Context ctx) {
  std::optional<std::string> failure;
  try {
    failure = co_await update_steps(manifest, app_dir, ctx);
  } catch (const std::exception& e) {
    failure = e.what();  // the blocking pool could not finish a step
  }
  // On success the record stays at restarting; going back to none would let another update start
  // during the exit.
  if (!failure) co_return;
  console::failure("self-update failed — " + *failure);
  set_state(*ctx.job, UpdateState::error, std::move(failure));
}

// Staging lies inside app_dir because fs::rename cannot move across file systems. The executable
// is swapped first, then the UI, and the relaunch script is written last.
std::expected<void, std::string> apply(const fs::path& app_dir, const fs::path& archive, const ApplyOps& given) {
  const ApplyOps ops = filled(given);
  const platform::Installation& names = platform::installation();
  const fs::path staging = app_dir / kStagingName;
  const fs::path exe = app_dir / names.executable;
  const fs::path old_exe = app_dir / names.old_executable;
  const fs::path new_exe = staging / names.executable;
  const fs::path ui = app_dir / "ui" / "dist";
  const fs::path old_ui = app_dir / kOldUiName;
  const fs::path new_ui = staging / "ui" / "dist";

  // Leftovers of an interrupted update would otherwise mix with the newly unpacked files.
  remove_all_quietly(staging);
  // The checked extraction: nothing outside the staging folder, no links; its own texts.
  if (auto unpacked = download::extract_zip(archive, staging, kUnpackLimits); !unpacked) {
    return std::unexpected(unpacked.error());
  }
  std::error_code kind_ec;
  // The last test before installed files change: a failure up to here needs no undo.
  if (!fs::is_regular_file(new_exe, kind_ec)) return std::unexpected("archive has no " + std::string(names.executable));
  // Sets mode 0755 outright, whatever the extraction gave the file.
  fs::permissions(new_exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec,
                  kind_ec);

  remove_quietly(old_exe);
  // The running daemon is not disturbed: on Unix a process keeps its open executable when the name
  // changes.
  if (auto ec = ops.rename(exe, old_exe)) return std::unexpected("cannot set the old exe aside: " + ec.message());
  // Between the two renames nothing stands at exe, so a failure here puts the old file back before
  // reporting.
  if (auto ec = ops.rename(new_exe, exe)) {
    (void)ops.rename(old_exe, exe);
    return std::unexpected("cannot install the new exe: " + ec.message());
  }
  // From here a failure puts the old executable back, so the installation stays whole. The old
  // one is renamed over the new one in one step: should that fail, the new one stays in place
  // and the daemon can still be started.
  auto undo_exe = [&](std::string failure) {
    if (auto ec = ops.rename(old_exe, exe)) {
      failure += " (the new exe stays: cannot put the old one back: " + ec.message() + ")";
    }
    return std::unexpected(std::move(failure));
  };

  // An archive without ui/dist leaves the installed UI as it is.
  if (present(new_ui)) {
    remove_all_quietly(old_ui);
    const bool had_ui = present(ui);
    if (had_ui) {
      std::error_code last;
      // With three tries and 500 ms the pauses add up to one second at most, as none follows the
      // last try.
      for (int attempt = 1; attempt <= kUiTries; ++attempt) {
        last = ops.rename(ui, old_ui);
        if (!last) break;
        if (attempt < kUiTries) ops.sleep(kUiPause);
      }
      if (last) return undo_exe("cannot set the old UI aside: " + last.message());
    }
    std::error_code ec;
    fs::create_directories(ui.parent_path(), ec);
    if (auto moved = ops.rename(new_ui, ui)) {
      // The UI goes back before the executable, so both are again of the same release.
      if (had_ui) (void)ops.rename(old_ui, ui);
      return undo_exe("cannot install the new UI: " + moved.message());
    }
  }

  remove_all_quietly(staging);
  remove_quietly(archive);
  if (auto written = write_script(app_dir / names.relaunch_script, platform::relaunch_script(ops.old_pid)); !written)
    return std::unexpected("cannot stage the relaunch: " + written.error());
  return {};
}

}  // namespace dozez::update
