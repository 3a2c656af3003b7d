#pragma once
// What a finished self-update leaves beside the executable: the replaced program, the downloaded
// archive, the relaunch script, the previous UI folder and the staging folder.
#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

namespace dozez::update {

inline constexpr std::string_view kArchiveName = "update.zip";
inline constexpr std::string_view kStagingName = "update-staging";
inline constexpr std::string_view kOldUiName = "ui-dist.old";

// This system's set-aside executable, the archive and the relaunch script.
std::array<std::string_view, 3> leftover_files();
inline constexpr std::array<std::string_view, 2> kLeftoverFolders = {kOldUiName, kStagingName};

// The folder of the running executable, or nothing when it cannot be found.
std::optional<std::filesystem::path> executable_folder();

// Deletes the leftovers in the executable's folder; nothing when that folder cannot be found.
// Every error (a missing item included) is ignored and nothing is printed.
void cleanup_leftovers();

// The same in `folder`. Only files are taken for the file names and only folders (with all they
// hold) for the folder names; a symbolic link is removed itself, never what it points to.
void cleanup_leftovers_in(const std::filesystem::path& folder);

}  // namespace dozez::update
