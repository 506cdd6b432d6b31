#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "base/text.h"

namespace brisko {
namespace {

// A clash with a leftover temporary of the same name is retried with a fresh one; this many
// clashes in a row means something else is wrong.
constexpr int kNameAttempts = 16;

std::uint64_t random_u64() {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return engine();
}

std::unexpected<AtomicWriteError> fail(int err, const std::string& what) {
    return std::unexpected(
        AtomicWriteError{err, err != 0 ? what + ": " + text::os_error(err) : what});
}

int close_keeping_errno(int fd) {
    const int saved = errno;
    const int rc = ::close(fd);
    errno = saved;
    return rc;
}

}  // namespace

std::expected<void, AtomicWriteError> write_file_atomic(const std::filesystem::path& path,
                                                        std::string_view bytes, mode_t mode,
                                                        Umask umask) {
    const std::string& target = path.native();
    if (target.empty() || target.find('\0') != std::string::npos) {
        return fail(EINVAL, "couldn't write \"" + target + "\"");
    }
    const std::size_t slash = target.rfind('/');
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    if (slash == std::string::npos) {
        return write_file_atomic_at(AT_FDCWD, name, bytes, mode, umask, target);
    }
    const std::string folder = target.substr(0, slash + 1);
    const int dfd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return fail(errno, "couldn't create a temporary file for " + target);
    auto done = write_file_atomic_at(dfd, name, bytes, mode, umask, target);
    ::close(dfd);
    return done;
}

std::expected<void, AtomicWriteError> write_file_atomic_at(int dirfd, const std::string& name,
                                                           std::string_view bytes, mode_t mode,
                                                           Umask umask, const std::string& shown) {
    const std::string& target = shown;
    if (name.empty() || name.find('\0') != std::string::npos ||
        name.find('/') != std::string::npos) {
        return fail(EINVAL, "couldn't write \"" + target + "\"");
    }

    // Hidden and beside the target: the rename stays on one file system, and a leftover from a
    // crash is recognisable by its suffix.
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(random_u64()));
        tmp = "." + name + "." + hex + ".brisko-tmp";
        fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      mode);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return fail(errno, "couldn't create a temporary file for " + target);

    const auto abandon = [&](int err, const std::string& stage) {
        if (fd >= 0) close_keeping_errno(fd);
        ::unlinkat(dirfd, tmp.c_str(), 0);
        return fail(err, stage);
    };

    // open() took the umask off; put back the exact bits asked for.
    if (umask == Umask::ignored && ::fchmod(fd, mode) != 0) {
        return abandon(errno, "couldn't set the mode of the temporary file for " + target);
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(errno, "couldn't write the temporary file for " + target);
        }
        if (n == 0) {
            return abandon(0, "couldn't write the temporary file for " + target +
                                  ": the write made no progress");
        }
        done += static_cast<std::size_t>(n);
    }
    while (::fsync(fd) != 0) {
        if (errno != EINTR) {
            return abandon(errno, "couldn't flush the temporary file for " + target);
        }
    }
    // Some file systems report a lost write only at close.
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return abandon(errno, "couldn't close the temporary file for " + target);
    // A link at the target's name is replaced, never followed.
    if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
        return abandon(errno, "couldn't put the new " + target + " in place");
    }

    // The new file is in place; flushing the folder only makes the rename itself durable. Some
    // file systems refuse to flush a folder, and the write has happened either way, so a failure
    // here is not reported.
    if (const int dfd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        while (::fsync(dfd) != 0 && errno == EINTR) {
        }
        ::close(dfd);
    }
    return {};
}

}  // namespace brisko
