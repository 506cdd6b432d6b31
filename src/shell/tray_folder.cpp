/*
 * Keeps one folder per process, named brisko-<pid>, in the runtime folder: it builds the path,
 * creates the folder or accepts an existing one only when it is this user's real folder, and
 * removes it. Removal opens the parent, then the folder itself with O_NOFOLLOW, and unlinks its
 * entries through that descriptor. The stale sweep first lists the folder names, closes the
 * listing, and only then checks and removes each candidate.
 */
#include "shell/tray_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

namespace brisko {
namespace {

constexpr std::string_view kPrefix = "brisko-";

// The pid in a name that is exactly brisko-<digits>.
std::optional<pid_t> folder_pid(std::string_view name) {
    if (!name.starts_with(kPrefix)) return std::nullopt;
    auto digits = name.substr(kPrefix.size());
    // At most 10 digits fit in a long long, so from_chars can't overflow; a bare "brisko-" has no
    // digits and is refused here.
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    long long value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Zero is refused because kill(0, 0) would test the caller's process group, not one process;
    // 9999999999 passes the digit check but stops here.
    if (value <= 0 || value > 0x7fffffff) return std::nullopt;
    return static_cast<pid_t>(value);
}

// Only "no such process" means dead: EPERM is a live process of another user.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

bool own_folder(int dir_fd, const char* name) {
    struct stat st{};
    // With AT_SYMLINK_NOFOLLOW a symlink to a folder reports as a link, so S_ISDIR fails and it is
    // never taken as ours.
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

std::string errno_text(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Empties and removes `name` under dir_fd. The folder is opened with O_NOFOLLOW and its entries
// are unlinked through that descriptor, so a symlink swapped in anywhere is removed as a link and
// never followed.
std::expected<void, std::string> remove_at(int dir_fd, const char* name, const std::string& shown) {
    int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A folder that is already gone counts as removed.
        if (errno == ENOENT) return {};
        return std::unexpected(errno_text("couldn't open", shown));
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return std::unexpected(errno_text("couldn't read", shown));
    }
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view n = entry->d_name;
        if (n == "." || n == "..") continue;
        // The folder holds only the icon files; anything else keeps it and says so below.
        ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
    // A folder that vanished after the open above still counts as removed; one left non-empty
    // fails here with ENOTEMPTY.
    if (::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return std::unexpected(errno_text("couldn't remove", shown));
    }
    return {};
}

}  // namespace

std::filesystem::path tray_folder_path(const std::filesystem::path& runtime, pid_t pid) {
    return runtime / (std::string(kPrefix) + std::to_string(pid));
}

std::expected<void, std::string> make_tray_folder(const std::filesystem::path& folder) {
    // 0700 is further narrowed by the umask, never widened.
    if (::mkdir(folder.c_str(), 0700) == 0) return {};
    if (errno != EEXIST) return std::unexpected(errno_text("couldn't create", folder.string()));
    if (!own_folder(AT_FDCWD, folder.c_str())) {
        return std::unexpected(folder.string() + " exists and is not a folder of this user");
    }
    return {};
}

std::expected<void, std::string> remove_tray_folder(const std::filesystem::path& folder) {
    auto parent = folder.parent_path();
    // A bare name has an empty parent, so the current folder is opened instead.
    int dir_fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(errno_text("couldn't open", parent.string()));
    }
    auto name = folder.filename().string();
    std::expected<void, std::string> result;
    // Anything that isn't this user's real folder is left in place, and result keeps its default
    // success value.
    if (own_folder(dir_fd, name.c_str())) result = remove_at(dir_fd, name.c_str(), folder.string());
    ::close(dir_fd);
    return result;
}

std::vector<std::string> remove_stale_tray_folders(const std::filesystem::path& runtime) {
    std::vector<std::string> removed;
    int dir_fd = ::open(runtime.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return removed;
    // fdopendir takes ownership of the descriptor it gets and closedir closes it, so a dup is
    // handed over and dir_fd stays open for the removals below.
    DIR* dir = ::fdopendir(::dup(dir_fd));
    if (dir == nullptr) {
        ::close(dir_fd);
        return removed;
    }
    std::vector<std::string> candidates;
    while (const dirent* entry = ::readdir(dir)) {
        auto pid = folder_pid(entry->d_name);
        // This run's own folder is never a candidate, nor is one whose pid still answers kill,
        // including a process of another user (EPERM).
        if (!pid || *pid == ::getpid() || !process_gone(*pid)) continue;
        candidates.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    // Removal waits until the listing is closed, so entries are never unlinked while readdir walks
    // the same folder.
    for (const auto& name : candidates) {
        if (!own_folder(dir_fd, name.c_str())) continue;
        // A failed removal is dropped silently; only names removed without error are returned.
        if (remove_at(dir_fd, name.c_str(), (runtime / name).string())) removed.push_back(name);
    }
    ::close(dir_fd);
    return removed;
}

}  // namespace brisko
