#include "tools/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <optional>

#include "base/paths.h"
#include "tools/paths.h"

namespace brisko::tools::beneath {
namespace {

// As many links as the kernel follows in one path.
constexpr int max_links = 40;

// Off when a test asks, or once the kernel (or a seccomp filter) turned the call down.
std::atomic<bool> openat2_wanted{true};
std::atomic<bool> openat2_missing{false};

// The kernel's own walk in one call; -1 with errno ENOSYS when it can't be used.
int try_openat2(int dirfd, const char* path, int flags, std::uint64_t resolve) {
    if (!openat2_wanted.load(std::memory_order_relaxed) ||
        openat2_missing.load(std::memory_order_relaxed)) {
        errno = ENOSYS;
        return -1;
    }
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = resolve;
    const long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    // Sandboxes that don't know the call answer EPERM instead of ENOSYS.
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
        openat2_missing.store(true, std::memory_order_relaxed);
        errno = ENOSYS;
    }
    return static_cast<int>(fd);
}

std::optional<std::size_t> folder_of(const std::vector<std::filesystem::path>& folders,
                                     std::string_view path) {
    for (std::size_t i = 0; i < folders.size(); ++i) {
        if (lies_inside(path, folders[i].native())) return i;
    }
    return std::nullopt;
}

// The components of `path` below `folder`, which holds it.
std::deque<std::string> components_below(std::string_view path, std::string_view folder) {
    const auto all = path_components(path);
    const std::size_t skip = path_components(folder).size();
    std::deque<std::string> out;
    for (std::size_t i = skip; i < all.size(); ++i) out.emplace_back(all[i]);
    return out;
}

std::string joined(const std::deque<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += '/';
        out += p;
    }
    return out.empty() ? "." : out;
}

// A link's text; nullopt with errno when the name is not a link (EINVAL) or can't be read.
std::optional<std::string> link_text(int dirfd, const char* name) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlinkat(dirfd, name, buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) >= sizeof buf) {
        errno = ENAMETOOLONG;
        return std::nullopt;
    }
    return std::string(buf, static_cast<std::size_t>(n));
}

// One component at a time from the granted folder's descriptor, no link followed by the
// kernel; links are followed here, by their text, only while they lead into a granted folder.
std::expected<Opened, Failure> walk(const std::vector<std::filesystem::path>& folders, Fd root,
                                    std::string root_path, std::deque<std::string> todo,
                                    int flags) {
    Fd cur = std::move(root);
    std::string cur_path = std::move(root_path);
    int links = 0;
    while (true) {
        if (todo.empty()) {
            // The path is the granted folder itself.
            Fd fd(::openat(cur.get(), ".", flags | O_CLOEXEC));
            if (!fd) return std::unexpected(Failure{false, errno});
            return Opened{std::move(fd), std::move(cur_path)};
        }
        const std::string name = std::move(todo.front());
        todo.pop_front();
        const bool last = todo.empty();
        const int f =
            last ? flags | O_NOFOLLOW | O_CLOEXEC : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        Fd next(::openat(cur.get(), name.c_str(), f));
        std::optional<std::string> target;
        if (next) {
            // Only O_PATH opens a link itself instead of failing on it.
            struct stat st{};
            if ((f & O_PATH) && ::fstat(next.get(), &st) == 0 && S_ISLNK(st.st_mode)) {
                target = link_text(next.get(), "");
                if (!target) return std::unexpected(Failure{false, errno});
            }
        } else {
            const int err = errno;
            // O_NOFOLLOW on a link fails with ELOOP, or ENOTDIR when a folder was asked for.
            if (err != ELOOP && err != ENOTDIR) return std::unexpected(Failure{false, err});
            target = link_text(cur.get(), name.c_str());
            if (!target) return std::unexpected(Failure{false, err});
        }
        if (!target) {
            cur_path = paths::join(cur_path, name);
            if (last) return Opened{std::move(next), std::move(cur_path)};
            cur = std::move(next);
            continue;
        }

        if (++links > max_links) return std::unexpected(Failure{false, ELOOP});
        // Where the link leads, read from the folder it sits in; the rest of the path follows.
        std::string dest = paths::normalize_lexically(
            target->starts_with('/') ? *target : paths::join(cur_path, *target));
        for (const auto& rest : todo) dest = paths::join(dest, rest);
        const auto into = folder_of(folders, dest);
        if (!into) return std::unexpected(Failure{true, 0});
        auto next_root = open_folder(folders[*into].native());
        if (!next_root) return std::unexpected(Failure{false, next_root.error()});
        cur = std::move(*next_root);
        cur_path = folders[*into].native();
        todo = components_below(dest, cur_path);
    }
}

}  // namespace

void use_openat2(bool on) { openat2_wanted.store(on, std::memory_order_relaxed); }

std::expected<Fd, int> open_folder(const std::string& real_folder) {
    if (real_folder.find('\0') != std::string::npos) return std::unexpected(EINVAL);
    constexpr int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    // Granted folders are real paths: a link on the way means the tree changed since.
    Fd fd(try_openat2(AT_FDCWD, real_folder.c_str(), flags,
                      RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS));
    if (fd) return fd;
    if (errno != ENOSYS) return std::unexpected(errno);

    Fd cur(::open("/", flags));
    if (!cur) return std::unexpected(errno);
    for (std::string_view c : path_components(real_folder)) {
        const std::string name(c);
        Fd next(::openat(cur.get(), name.c_str(), flags | O_NOFOLLOW));
        if (!next) {
            // A link fails as "not a folder" here; say what openat2 would.
            const int err = errno;
            return std::unexpected(err == ENOTDIR && link_text(cur.get(), name.c_str()) ? ELOOP
                                                                                        : err);
        }
        cur = std::move(next);
    }
    return cur;
}

std::expected<Opened, Failure> open(const std::vector<std::filesystem::path>& folders,
                                    const std::string& real_path, int flags) {
    if (real_path.find('\0') != std::string::npos) return std::unexpected(Failure{false, EINVAL});
    // A real path holds no "..", but one given anyway must not climb out of the folder.
    const std::string path = paths::normalize_lexically(real_path);
    const auto folder = folder_of(folders, path);
    if (!folder) return std::unexpected(Failure{true, 0});
    auto todo = components_below(path, folders[*folder].native());

    auto root = open_folder(folders[*folder].native());
    if (!root) return std::unexpected(Failure{false, root.error()});
    Fd fd(try_openat2(root->get(), joined(todo).c_str(), flags | O_NOFOLLOW | O_CLOEXEC,
                      RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS));
    if (fd) {
        struct stat st{};
        // O_PATH with O_NOFOLLOW opens a link at the end instead of refusing it.
        if (!(flags & O_PATH) || (::fstat(fd.get(), &st) == 0 && !S_ISLNK(st.st_mode))) {
            return Opened{std::move(fd), path};
        }
    } else if (errno != ENOSYS && errno != ELOOP && errno != ENOTDIR && errno != EXDEV &&
               errno != EAGAIN) {
        // ENOENT, EACCES and the like: the walk would meet the same.
        return std::unexpected(Failure{false, errno});
    }
    // A link on the way, a rename racing the kernel's check, or no openat2: walk it here.
    return walk(folders, std::move(*root), folders[*folder].native(), std::move(todo), flags);
}

}  // namespace brisko::tools::beneath
