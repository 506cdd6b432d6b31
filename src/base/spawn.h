// Starting a child program: one way for every part of the app, so each child starts clean (no
// descriptors of ours beyond its three standard streams, no blocked or ignored signals).
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"

namespace brisko {

// Where one of the child's standard streams comes from or goes to.
struct ChildStream {
    enum class Kind { inherit, null_device, pipe, fd };
    Kind kind = Kind::null_device;
    int fd = -1;  // for Kind::fd; stays the caller's, and may be closed once the child started

    static ChildStream inherit() { return {Kind::inherit, -1}; }
    static ChildStream null_device() { return {Kind::null_device, -1}; }
    // A new pipe; its reading end comes back in `Child` (standard output and error only).
    static ChildStream pipe() { return {Kind::pipe, -1}; }
    static ChildStream from(int fd) { return {Kind::fd, fd}; }
};

struct SpawnOptions {
    std::vector<std::string> argv;  // argv[0] names the program
    bool search_path = false;       // look argv[0] up on PATH when it holds no slash
    std::optional<std::string> working_folder;
    ChildStream in = ChildStream::null_device();
    ChildStream out = ChildStream::pipe();
    ChildStream err = ChildStream::null_device();
    // A process group of its own (its id is the child's pid), so a whole tree can be signalled.
    bool new_process_group = false;
};

struct Child {
    pid_t pid = -1;
    Fd out;  // reading ends of the pipes asked for; close-on-exec
    Fd err;
};

// posix_spawn with every descriptor above the standard three closed in the child, an empty signal
// mask and default signal dispositions. The error number when the child could not be started.
std::expected<Child, int> spawn_process(const SpawnOptions& options);

}  // namespace brisko
