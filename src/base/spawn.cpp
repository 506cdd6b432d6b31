/*
 * Starts a child program with posix_spawn. It builds file actions for each standard stream, an
 * optional working folder and the closing of every higher descriptor, plus attributes that give a
 * clean signal state. SpawnSetup owns the action and attribute objects, and Fd objects own the
 * pipe ends and duplicates, so every early return releases what was made. The read ends go back in
 * Child, while write ends and temporary copies close when the function returns, after the child
 * already holds its own.
 */
#include "base/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

// Handed to the child so it gets the app's current environment.
extern char** environ;

namespace brisko {
namespace {

// The file actions and attributes of one start, destroyed on every road out.
struct SpawnSetup {
    // Initialized in the constructor and destroyed in the destructor, so each return from
    // spawn_process frees both.
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

// A source of a standard stream must lie above the standard three, or setting one stream could
// overwrite the source of the next (as when the app runs with its own standard streams closed).
int above_standard(int fd, Fd& copy) {
    // Otherwise duplicates the descriptor to the lowest free number of 3 or more, held in `copy`
    // until the caller returns. Suppose stdout was closed and the error pipe's write end came back
    // as fd 1. The action for stream 1 runs first and replaces fd 1, so dup2 from 1 onto 2 would
    // then copy the wrong file. On failure this returns -1 with errno set.
    if (fd > STDERR_FILENO) return fd;
    copy = Fd(::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    return copy.get();
}

}  // namespace

std::expected<Child, int> spawn_process(const SpawnOptions& options) {
    if (options.argv.empty()) return std::unexpected(EINVAL);
    Child child;
    SpawnSetup setup;
    const ChildStream* streams[3] = {&options.in, &options.out, &options.err};
    // The write ends must outlive the posix_spawn call, since the dup2 actions read from them.
    // Closing them on return leaves the parent with only the read end, so reading sees end of file
    // once the child's copies close.
    Fd write_ends[3], copies[3];
    for (int target = 0; target < 3; ++target) {
        const ChildStream& s = *streams[target];
        int rc = 0;
        switch (s.kind) {
            case ChildStream::Kind::inherit:
                break;
            case ChildStream::Kind::null_device:
                rc = ::posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                                        target == 0 ? O_RDONLY : O_WRONLY, 0);
                break;
            case ChildStream::Kind::pipe: {
                // Child has no field for a pipe's write end, so standard input cannot be a pipe.
                if (target == STDIN_FILENO) return std::unexpected(EINVAL);
                int ends[2];
                if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno);
                (target == STDOUT_FILENO ? child.out : child.err) = Fd(ends[0]);
                write_ends[target] = Fd(ends[1]);
                const int source = above_standard(write_ends[target].get(), copies[target]);
                if (source < 0) return std::unexpected(errno);
                rc = ::posix_spawn_file_actions_adddup2(&setup.actions, source, target);
                break;
            }
            case ChildStream::Kind::fd: {
                const int source = above_standard(s.fd, copies[target]);
                if (source < 0) return std::unexpected(errno);
                rc = ::posix_spawn_file_actions_adddup2(&setup.actions, source, target);
                break;
            }
        }
        // addopen and adddup2 report an error number directly, not through errno.
        if (rc != 0) return std::unexpected(rc);
    }
    // The change of folder is queued after the stream actions, and a relative working folder is
    // taken from the app's current folder.
    if (options.working_folder) {
        if (const int rc = ::posix_spawn_file_actions_addchdir_np(&setup.actions,
                                                                  options.working_folder->c_str());
            rc != 0) {
            return std::unexpected(rc);
        }
    }
    // Nothing of the app's own beyond the three standard streams reaches the child.
    if (const int rc =
            ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
        rc != 0) {
        return std::unexpected(rc);
    }

    // Default signal handling and an empty mask, whatever the app ignores or blocks.
    sigset_t none, all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    // SETSIGDEF with a full set resets every signal the child could inherit as ignored or caught.
    // A pgroup of 0 makes the child's own pid its group id, but it takes effect only with the
    // SETPGROUP flag.
    int flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.new_process_group) flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setflags(&setup.attr, static_cast<short>(flags));
    ::posix_spawnattr_setpgroup(&setup.attr, 0);
    ::posix_spawnattr_setsigmask(&setup.attr, &none);
    ::posix_spawnattr_setsigdefault(&setup.attr, &all);

    // posix_spawn takes non-const char pointers, so the strings are copied to get mutable buffers,
    // and the array is null-terminated as exec requires.
    std::vector<std::string> args = options.argv;
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawnp searches PATH for a name without a slash, while posix_spawn takes argv[0] as
    // the path.
    const auto start = options.search_path ? ::posix_spawnp : ::posix_spawn;
    if (const int rc =
            start(&child.pid, argv[0], &setup.actions, &setup.attr, argv.data(), environ);
        rc != 0) {
        // On failure, the pipe ends already made in child close as it goes out of scope.
        return std::unexpected(rc);
    }
    return child;
}

}  // namespace brisko
