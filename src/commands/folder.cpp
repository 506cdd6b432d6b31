/*
 * Picks where the folder picker opens and checks the folder the person chose. A chosen path is
 * first resolved to its canonical form, then must be a directory, and is refused if it is the home
 * folder or a bare filesystem root. Two private helpers back both functions: one calls stat, the
 * other calls realpath.
 */
#include "commands/dispatcher.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "base/paths.h"
#include "base/utf8.h"
#include "config/prefs.h"

namespace brisko {

namespace {

// stat follows symlinks, so a link to a directory counts as a folder; any stat failure gives
// false.
bool is_folder(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// realpath with a null buffer allocates the result, which is copied and then freed; nullopt when
// the path cannot be resolved.
std::optional<std::string> canonical(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return std::nullopt;
    std::string out(real);
    std::free(real);
    return out;
}

}  // namespace

std::optional<std::string> folder_picker_start() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    std::string documents = (std::filesystem::path(*home) / "Documents").string();
    if (!is_folder(documents)) return std::nullopt;
    return documents;
}

// The checks run in this order, and the first that fails ends the command with its text.
std::expected<std::string, std::string> check_chosen_folder(std::string_view chosen) {
    const std::string text = lossy_utf8(chosen);
    auto real = canonical(text);
    if (!real) return std::unexpected(std::string("that folder doesn't exist"));
    if (!is_folder(*real)) return std::unexpected(std::string("pick a folder, not a file"));
    const std::string too_wide =
        "pick a specific folder (like Documents/Projects), not your whole home folder or disk";
    if (auto home = home_dir()) {
        // Home is resolved too, so a choice that reaches home through a symlink is still refused;
        // when home cannot be resolved this check is skipped.
        if (auto real_home = canonical(*home); real_home && same_path(*real, *real_home)) {
            return std::unexpected(too_wide);
        }
    }
    // A canonical path with nothing after its root, such as "/", is the whole disk.
    if (!std::filesystem::path(*real).has_relative_path()) return std::unexpected(too_wide);
    return lossy_utf8(*real);
}

}  // namespace brisko
