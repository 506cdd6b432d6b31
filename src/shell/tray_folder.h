// The private folder that holds the tray icon files for the indicator: one per running process,
// named brisko-<pid> in the user's runtime folder, removed at exit and, when a run ended without
// removing it, at the next start.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace brisko {

// <runtime>/brisko-<pid>.
std::filesystem::path tray_folder_path(const std::filesystem::path& runtime, pid_t pid);

// Creates the folder with mode 0700; an existing one is taken only when it is a real folder
// (not a symlink) owned by this user.
std::expected<void, std::string> make_tray_folder(const std::filesystem::path& folder);

// Removes the folder and the files in it without following symlinks; a missing folder is fine.
std::expected<void, std::string> remove_tray_folder(const std::filesystem::path& folder);

// Removes the brisko-<pid> folders in `runtime` left by processes that no longer run. Only
// real folders owned by this user whose name is exactly brisko-<digits> are touched; a folder
// whose process still runs is kept. Returns the names removed.
std::vector<std::string> remove_stale_tray_folders(const std::filesystem::path& runtime);

}  // namespace brisko
