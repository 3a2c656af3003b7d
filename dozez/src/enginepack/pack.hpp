#pragma once
// Installing the voice engine pack: one archive with both speech engines, downloaded from the
// maker's release server (resuming a partial download), checked against the digest built into
// the daemon and unpacked into "sidecars" beside the data directory, where the lanes find the
// engines. A pack fetched from anywhere is installed only when it is that pack.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "download/unzip.hpp"
#include "enginepack/state.hpp"
#include "runtime/clock.hpp"
#include "settings/settings.hpp"
#include "sidecar/lane_state.hpp"

namespace dozez::enginepack {

// The published release's archive.
inline constexpr std::string_view PACK_URL = "https://releases.vesks.app/releases/v2/voice-engines.zip";
inline constexpr std::uint64_t PACK_BYTES = 5'966'914'533;
inline constexpr std::string_view PACK_SHA256 = "3f1d8e2b7a6c4059e1b2d3c4a5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718";

// Far above what the pack unpacks to, so that only an archive that is not the pack meets them.
inline constexpr download::UnpackLimits kUnpackLimits{std::uint64_t{32} << 30, 200'000};

inline constexpr std::string_view kPartName = "voice-engines.zip.part";
inline constexpr std::string_view kSidecarsName = "sidecars";

// Which archive to fetch and how to know it.
struct Pack {
  std::string url{PACK_URL};
  std::uint64_t bytes = PACK_BYTES;
  std::string sha256{PACK_SHA256};  // 64 lowercase hex digits
};

// What an install asks of the lane supervisor beyond starting the tts lane, and how the progress
// reading asks whether the tts lane knows an engine already. Unset ones are skipped.
struct LaneHooks {
  std::function<void()> spawn_ears_prefetch;
  std::function<boost::asio::awaitable<bool>()> tts_managed;
};

struct Context {
  // The data directory: its lexical parent is the app directory (none for a root), and it holds
  // the consent markers.
  std::filesystem::path data_dir = settings::data_dir();
  Pack pack;
  download::UnpackLimits unpack = kUnpackLimits;
  std::shared_ptr<runtime::Clock> clock = runtime::steady_clock();
  LaneHooks lanes;
};

// "voice-engines.zip.part" in the app directory; none without one.
std::optional<std::filesystem::path> part_path(const Context& ctx);

// Starts an install unless one is running or the engines are installed already (the last install
// succeeded, or the tts lane knows an engine): then accepted with nothing started or fetched. The
// busy test and the switch to downloading are one hold of the record's lock, so two installs that
// meet start one task. Refusals: "busy" (the lock is poisoned), "no app directory to install into".
boost::asio::awaitable<std::expected<void, std::string>> install(boost::asio::any_io_executor ex, Context ctx);

// Download (resumed from the part file), verify, unpack into `target`, then tell the lanes.
// Ends in installed, or with the failure text (also printed on standard error) in error; the
// readings show such an error as installed while the tts lane knows a working engine all the same.
boost::asio::awaitable<void> download_task(Context ctx, std::filesystem::path part, std::filesystem::path target);

// The reading for the browser. An installation the tts lane already knows reads installed (and a
// stale part file goes) even when nothing was installed since the daemon started or the last
// install failed; the failure's text stays in `error`.
boost::asio::awaitable<EnginePackProgress> progress(Context ctx);

}  // namespace dozez::enginepack
