#pragma once
// The self-update task: the archive downloaded into the app directory, its digest checked, the
// executable and the UI swapped (the old ones kept aside), a relaunch script written and started
// as a process of its own, then the daemon's orderly shutdown. It reports into the update record.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <string>

#include "download/unzip.hpp"
#include "update/manifest.hpp"
#include "update/release.hpp"

namespace dozez::update {

// Far above what a release of the daemon and its UI unpacks to.
inline constexpr download::UnpackLimits kUnpackLimits{std::uint64_t{4} << 30, 100'000};

inline constexpr int kUiTries = 3;
inline constexpr std::chrono::milliseconds kUiPause{500};

inline constexpr std::string_view kStalled = "the download stalled — press update to retry";
inline constexpr std::string_view kTooLarge = "the download is larger than the release — press update to retry";
inline constexpr std::string_view kDidNotVerify = "the update didn't verify — press update to retry";
inline constexpr std::string_view kRestartReason = "self-update restart";

// Every step; ends in restarting and the shutdown, or in error with the message (also printed on
// standard error).
boost::asio::awaitable<void> run_task(Manifest manifest, fs::path app_dir, Context ctx);

// Unpacks `archive` into the staging folder and swaps the executable and the UI in `app_dir`,
// then writes the relaunch script. The installation is the old one or the new one: a failed
// swap puts the old executable back. Blocking.
std::expected<void, std::string> apply(const fs::path& app_dir, const fs::path& archive, const ApplyOps& ops = {});

}  // namespace dozez::update
