// Children start clean: the streams they were given, their own folder and group when asked, and
// nothing else of ours (descriptors, blocked or ignored signals).
#include "base/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace brisko {
namespace {

// Reads until end of file, retrying a read interrupted by a signal; a read error ends the loop and
// returns what was read so far.
std::string read_all(const Fd& fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// Retries a wait interrupted by a signal; returns the exit status, or -1 when the child didn't
// exit normally, such as being killed by a signal.
int wait_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether a signal is in one of the masks of /proc/<pid>/status ("SigBlk", "SigIgn").
bool in_mask(const std::string& status, const std::string& key, int signal) {
    // A line reads like "SigBlk:\t" followed by a hex mask, where signal n is bit n - 1. A missing
    // key gives false, so the caller checks separately that the line is there.
    const auto at = status.find(key + ":\t");
    if (at == std::string::npos) return false;
    const unsigned long long mask = std::stoull(status.substr(at + key.size() + 2), nullptr, 16);
    return (mask >> (signal - 1)) & 1;
}

// Standard output is a pipe without being asked for, standard error only when asked, as here; the
// pwd case shows the working folder is applied.
TEST(Spawn, StreamsFolderAndExitAsAsked) {
    struct Case {
        const char* script;
        const char* out;
        const char* err;
        int exit;
    };
    const Case cases[] = {
        {"echo out; echo err >&2", "out\n", "err\n", 0},
        {"pwd", "/tmp\n", "", 0},
        {"cat; echo \"[$?]\"", "[0]\n", "", 0},  // standard input is /dev/null: at its end at once
        {"exit 3", "", "", 3},
    };
    for (const auto& c : cases) {
        SpawnOptions options;
        options.argv = {"/bin/sh", "-c", c.script};
        options.working_folder = "/tmp";
        options.err = ChildStream::pipe();
        auto child = spawn_process(options);
        ASSERT_TRUE(child.has_value()) << c.script;
        EXPECT_EQ(read_all(child->out), c.out) << c.script;
        EXPECT_EQ(read_all(child->err), c.err) << c.script;
        EXPECT_EQ(wait_exit(child->pid), c.exit) << c.script;
    }
}

// The file is flushed and rewound so the child's cat reads it from the start through the given
// descriptor.
TEST(Spawn, GivenDescriptorsAndPathSearch) {
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::fputs("from a file\n", file);
    std::fflush(file);
    std::rewind(file);
    int ends[2];
    // Both pipe ends are close-on-exec; the child gets the write end only as the standard output
    // passed in the options.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    Fd read_end(ends[0]), write_end(ends[1]);

    SpawnOptions options;
    options.argv = {"cat"};
    options.search_path = true;
    options.in = ChildStream::from(::fileno(file));
    options.out = ChildStream::from(write_end.get());
    auto child = spawn_process(options);
    ASSERT_TRUE(child.has_value());
    // Closing the parent's copy of the write end lets read_all see end of file once cat exits;
    // otherwise it would wait on its own open end.
    write_end.reset();
    EXPECT_FALSE(child->out);  // no pipe was asked for
    EXPECT_EQ(read_all(read_end), "from a file\n");
    EXPECT_EQ(wait_exit(child->pid), 0);
    std::fclose(file);

    options.in = ChildStream::null_device();
    options.out = ChildStream::null_device();
    // search_path is still set, so a name found nowhere on the path is refused by spawn_process
    // itself with ENOENT rather than becoming a child exit status.
    options.argv = {"no-such-program-anywhere"};
    const auto missing = spawn_process(options);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), ENOENT);
}

TEST(Spawn, NothingOfOursReachesTheChild) {
    // A descriptor left open across exec and signals ignored and blocked here.
    const int leaked = ::open("/dev/null", O_RDONLY);
    // The descriptor is opened without O_CLOEXEC, and must be above 2 so it isn't one of the
    // standard streams.
    ASSERT_GT(leaked, 2);
    struct sigaction ignore{}, old_pipe{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old_pipe);
    sigset_t blocked, old_mask;
    ::sigemptyset(&blocked);
    ::sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);

    SpawnOptions options;
    const std::string fd_path = "/proc/self/fd/" + std::to_string(leaked);
    // The shell looks in its own /proc/self/fd, so "closed" means the descriptor didn't reach the
    // child.
    options.argv = {"/bin/sh", "-c", "[ -e " + fd_path + " ] && echo open || echo closed"};
    auto child = spawn_process(options);
    ASSERT_TRUE(child.has_value());
    EXPECT_EQ(read_all(child->out), "closed\n");
    EXPECT_EQ(wait_exit(child->pid), 0);

    options.argv = {"/bin/cat", "/proc/self/status"};
    child = spawn_process(options);
    ASSERT_TRUE(child.has_value());
    const std::string status = read_all(child->out);
    EXPECT_EQ(wait_exit(child->pid), 0);
    // Without this check, a missing line would make in_mask return false and the two checks below
    // would pass for the wrong reason.
    ASSERT_NE(status.find("SigIgn:"), std::string::npos) << status;
    EXPECT_FALSE(in_mask(status, "SigIgn", SIGPIPE));
    EXPECT_FALSE(in_mask(status, "SigBlk", SIGUSR1));

    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ::close(leaked);
}

TEST(Spawn, OwnProcessGroupOnlyWhenAsked) {
    // With its own group the child's group id is its pid; otherwise it shares the test process's
    // group.
    for (const bool own : {false, true}) {
        SpawnOptions options;
        options.argv = {"/bin/cat", "/proc/self/stat"};
        options.new_process_group = own;
        auto child = spawn_process(options);
        ASSERT_TRUE(child.has_value());
        const std::string stat = read_all(child->out);
        EXPECT_EQ(wait_exit(child->pid), 0);
        // "pid (name) state ppid pgrp ...": the group is the second number after the name.
        const auto after_name = stat.rfind(") ");
        ASSERT_NE(after_name, std::string::npos) << stat;
        int ppid = 0, pgrp = 0;
        char state = 0;
        ASSERT_EQ(std::sscanf(stat.c_str() + after_name + 2, "%c %d %d", &state, &ppid, &pgrp), 3);
        EXPECT_EQ(pgrp, own ? child->pid : ::getpgrp()) << own;
    }
}

}  // namespace
}  // namespace brisko
