/*
 * Starts a program as a child process wired to two pipes, one feeding its standard input and one
 * carrying its standard output, and ends it when the object is destroyed. start builds the
 * argument and environment arrays, forks and execs; read_line splits the output into lines through
 * a buffer kept across calls; write and close_input drive the input; running reaps the child once
 * it has exited. A moved-from object holds -1 in every field, so its destructor does nothing.
 * have_program looks for an executable file of that name in each PATH directory.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace brisko::test {

std::optional<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                                const std::vector<std::string>& env) {
    if (argv.empty()) return std::nullopt;
    int in[2], out[2];
    // O_CLOEXEC keeps the pipes out of the exec'd program, except for the ends dup2 places on 0
    // and 1, since dup2 clears the flag on the copy.
    if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return std::nullopt;
    }

    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        // The name keeps its "=", so "PATH=" matches an extra for PATH but not one for PATHX; an
        // inherited entry is dropped when any extra starts with its name, and all extras are
        // appended after the inherited ones.
        auto name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto& extra : env) replaced |= extra.starts_with(name);
        if (!replaced) env_text.push_back(entry);
    }
    for (const auto& extra : env) env_text.push_back(extra);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The child dies with the test, and its standard error does not hold the test runner's
    // output pipe: a daemon left behind by a failed test must never keep ctest waiting.
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl ran, no death signal would ever come, so the child quits
        // at once.
        if (::getppid() != parent) ::_exit(127);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        // Standard error goes to /dev/null when it can be opened; otherwise the child keeps the
        // parent's.
        int null_fd = ::open("/dev/null", O_WRONLY);
        if (null_fd >= 0) ::dup2(null_fd, 2);
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The child's pipe ends were already closed above on both paths; a failed fork also closes the
    // ends the parent kept.
    if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        return std::nullopt;
    }
    ChildProcess child;
    child.pid_ = pid;
    child.in_ = in[1];
    child.out_ = out[0];
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      buffered_(std::move(other.buffered_)) {}

ChildProcess::~ChildProcess() {
    close_input();
    if (out_ >= 0) ::close(out_);
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // SIGTERM, then up to 200 checks 10 ms apart, about 2 s in all, before SIGKILL and a blocking
    // reap.
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

// A whole line already buffered is returned first; otherwise it polls with the time left and reads
// up to 4096 bytes at a time. With "a\nb" buffered, one call gives "a" and keeps "b" until a
// newline or the end of output arrives.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || out_ < 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char buf[4096];
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) {
            // The end of output: a last line without its newline still counts.
            if (buffered_.empty()) return std::nullopt;
            return std::exchange(buffered_, std::string());
        }
        buffered_.append(buf, static_cast<std::size_t>(n));
    }
}

bool ChildProcess::write(const std::string& text) {
    if (in_ < 0) return false;
    std::size_t done = 0;
    while (done < text.size()) {
        // write may take only part of the text, so the loop goes on from where it stopped; a
        // failed or zero-byte write returns false.
        ssize_t n = ::write(in_, text.data() + done, text.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void ChildProcess::close_input() {
    if (in_ >= 0) ::close(std::exchange(in_, -1));
}

bool ChildProcess::running() {
    if (pid_ <= 0) return false;
    // waitpid gives 0 while the child runs; its id or an error both count as gone.
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
    pid_ = -1;  // reaped: never signal that id again
    return false;
}

bool have_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string paths = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // The <= lets an empty last segment be tried; for PATH "/a:/b" the candidates are "/a/name"
    // and "/b/name".
    while (start <= paths.size()) {
        auto end = paths.find(':', start);
        if (end == std::string::npos) end = paths.size();
        std::string candidate = paths.substr(start, end - start) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace brisko::test
