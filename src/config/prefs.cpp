#include "config/prefs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "base/atomic_file.h"
#include "base/paths.h"
#include "core/core.h"
#include "core/log.h"

namespace brisko {
namespace fs = std::filesystem;

namespace {

constexpr const char* kFile = "prefs.json";
constexpr const char* kCorrupt = "prefs.json.corrupt";

enum class ReadOutcome { absent, unreadable, too_large, read };

// The whole file, or why not. Anything at the name that cannot be read as a regular file
// (no permission, a folder, a fifo, a dangling link) counts as unreadable, not absent: the
// next save would otherwise replace it with the defaults. So does a file larger than any the
// program writes (thousands of grants fit in a few hundred KiB): read whole, a huge or sparse
// one would hold start-up for minutes and take its size in memory.
// `size` gets the size of a file too large to read.
ReadOutcome read_whole(const fs::path& file, std::string& out, std::uintmax_t& size) {
    // O_NONBLOCK: a fifo in its place must not hang start-up.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        struct stat st{};
        return errno == ENOENT && ::lstat(file.c_str(), &st) != 0 ? ReadOutcome::absent
                                                                  : ReadOutcome::unreadable;
    }
    struct stat st{};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    bool too_large = ok && static_cast<std::uintmax_t>(st.st_size) > kMaxPrefsBytes;
    if (too_large) size = static_cast<std::uintmax_t>(st.st_size);
    char buf[16384];
    while (ok && !too_large) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        // Grown since it was measured.
        if (out.size() > kMaxPrefsBytes) {
            too_large = true;
            size = out.size();
        }
    }
    ::close(fd);
    if (!ok) return ReadOutcome::unreadable;
    return too_large ? ReadOutcome::too_large : ReadOutcome::read;
}

// Renames `from` to `to` unless `to` exists; false when it does (or the rename failed).
bool rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the no-replace rename: check first, accepting the small race.
    struct stat st{};
    if (::lstat(to.c_str(), &st) == 0) return false;
    return ::rename(from.c_str(), to.c_str()) == 0;
}

// Moves a prefs.json that does not load out of the way, under the first free name: the plain
// name, then one stamped with the time, so an earlier kept copy is never overwritten.
std::optional<std::string> keep_aside(const fs::path& data_dir) {
    const fs::path file = data_dir / kFile;
    if (rename_no_replace(file, data_dir / kCorrupt)) return std::string(kCorrupt);
    if (errno != EEXIST && errno != ENOTEMPTY) return std::nullopt;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const std::string stamped = std::string(kCorrupt) + "-" + std::to_string(ms);
    // Two in the same millisecond get a counter.
    for (int n = 1; n <= 100; ++n) {
        const std::string name = n == 1 ? stamped : stamped + "-" + std::to_string(n);
        if (rename_no_replace(file, data_dir / name)) return name;
        if (errno != EEXIST && errno != ENOTEMPTY) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

Prefs load_prefs(const fs::path& data_dir) {
    std::string text;
    std::uintmax_t size = 0;
    const ReadOutcome got = read_whole(data_dir / kFile, text, size);
    if (got == ReadOutcome::absent) return Prefs{};
    if (got == ReadOutcome::read) {
        if (auto p = parse_prefs(text)) return *p;
    }
    // The file is there but does not load: keep it rather than let the defaults overwrite it.
    if (auto kept = keep_aside(data_dir)) {
        const std::string why = got == ReadOutcome::too_large
                                    ? "prefs.json was too large to read (" + std::to_string(size) +
                                          " bytes; the most read is " +
                                          std::to_string(kMaxPrefsBytes / (1024 * 1024)) + " MiB)"
                                    : std::string("prefs.json could not be read");
        log::warn("brisko_desktop_lib::config",
                  why + "; kept it as " + *kept + " and started with default settings");
    }
    return Prefs{};
}

void ensure_private_dir(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return;
    fs::create_directories(dir.parent_path(), ec);
    ::mkdir(dir.c_str(), 0700);
}

std::expected<void, std::string> write_prefs(const Prefs& prefs, const fs::path& data_dir) {
    ensure_private_dir(data_dir);
    // A failure leaves prefs.json as it was; callers go on with the record in memory.
    auto written = write_file_atomic(data_dir / kFile, render_prefs(prefs), 0600);
    if (written) return {};
    return std::unexpected(std::move(written.error().text));
}

std::expected<void, std::string> save_prefs(const Prefs& prefs, const fs::path& data_dir) {
    auto written = write_prefs(prefs, data_dir);
    if (!written) {
        log::warn("brisko_desktop_lib::config",
                  "couldn't save the settings; the change holds only until Brisko restarts",
                  {{"error", written.error()}});
    }
    return written;
}

void note_prefs_saved(Core& core, const std::expected<void, std::string>& saved) {
    auto error = core.sign_in_error.lock();
    if (!saved) {
        *error = std::string(kUnsavedChange) + saved.error();
    } else if (*error && error->value().starts_with(kUnsavedChange)) {
        // Every save writes the whole record: nothing held in memory alone is left.
        error->reset();
    }
}

void remove_stale_prefs_temps(const fs::path& data_dir) {
    // Named as the atomic write names them: "." + "prefs.json" + "." + 16 hex digits + suffix.
    static constexpr std::string_view kPrefix = ".prefs.json.";
    static constexpr std::string_view kSuffix = ".brisko-tmp";
    std::error_code ec;
    for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() != kPrefix.size() + 16 + kSuffix.size() || !name.starts_with(kPrefix) ||
            !name.ends_with(kSuffix)) {
            continue;
        }
        const std::string_view hex = std::string_view(name).substr(kPrefix.size(), 16);
        if (hex.find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
        std::error_code type_error;
        if (!it->is_regular_file(type_error) || it->is_symlink(type_error)) continue;
        std::error_code ignored;
        fs::remove(it->path(), ignored);
    }
}

bool same_path(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // The root counts: "/a" and "a" are different paths.
    return has_root(a) == has_root(b) && path_components(a) == path_components(b);
}

}  // namespace brisko
