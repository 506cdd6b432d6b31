/*
 * Starts and ends child processes for tests: start keeps one running with its standard input piped
 * and its output piped or discarded, while run waits for a program to finish and gives its exit
 * status. Both go through spawn, which merges the environment, forks and execs, pointing any
 * stream that isn't given at /dev/null. The object owns the process id and the parent's pipe ends;
 * stop, running and the destructor set the id to -1 once the child is reaped so it is not
 * signalled again, and a moved-from object holds -1 in every field.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "testing/eventually.h"

extern char** environ;

namespace brisko::test {

namespace {

// The process's environment with `overrides` in place of the same names; "-NAME" removes one.
std::vector<std::string> merged_env(const std::vector<std::string>& overrides) {
    // A name is the text before the first "=", after a leading "-" is dropped: "-HOME" and
    // "HOME=/x" both name HOME.
    auto name_of = [](const std::string& e) {
        const std::string s = !e.empty() && e.front() == '-' ? e.substr(1) : e;
        return s.substr(0, s.find('='));
    };
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        // Matching is on the exact name, so overriding PATH leaves PATHX alone.
        for (const auto& o : overrides) replaced = replaced || name_of(o) == name_of(entry);
        if (!replaced) out.push_back(entry);
    }
    // Removals are not appended, so "-HOME" only drops the inherited HOME.
    for (const auto& o : overrides)
        if (!o.empty() && o.front() != '-') out.push_back(o);
    return out;
}

}  // namespace

pid_t ChildProcess::spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          int in, int out, bool quiet_stderr) {
    std::vector<std::string> env_text = merged_env(env);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The child dies with the test, so nothing it started outlives a crashed test binary.
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl ran, no death signal would ever come, so the child quits
        // at once.
        if (::getppid() != parent) ::_exit(127);
        // A stream given as -1 reads from or writes to /dev/null; standard error stays shared
        // unless quiet_stderr is set.
        const int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(in >= 0 ? in : null_fd, 0);
        ::dup2(out >= 0 ? out : null_fd, 1);
        if (quiet_stderr) ::dup2(null_fd, 2);
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

std::optional<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                                const std::vector<std::string>& env,
                                                Output output) {
    if (argv.empty()) return std::nullopt;
    // With Output::discard, out stays {-1, -1}: spawn sends standard output to /dev/null and out_
    // stays -1, so read_line returns nullopt at once.
    int in[2], out[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
    if (output == Output::pipe && ::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return std::nullopt;
    }
    const pid_t pid = spawn(argv, env, in[0], out[1], true);
    ::close(in[0]);
    // The parent drops its copies of the child's ends so reading sees the end of output once the
    // child exits.
    if (out[1] >= 0) ::close(out[1]);
    if (pid < 0) {
        ::close(in[1]);
        if (out[0] >= 0) ::close(out[0]);
        return std::nullopt;
    }
    ChildProcess child;
    child.pid_ = pid;
    child.in_ = in[1];
    child.out_ = out[0];
    return child;
}

int ChildProcess::run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      std::chrono::milliseconds limit) {
    if (argv.empty()) return -1;
    // Without pipes, standard input and output are /dev/null, and standard error is left shared
    // with the test.
    const pid_t pid = spawn(argv, env, -1, -1, false);
    if (pid <= 0) return -1;
    int status = 0;
    // A child killed by a signal also gives -1, as does one still running at the deadline, which
    // is then killed and reaped.
    if (eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit,
                   std::chrono::milliseconds(10)))
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      buffered_(std::move(other.buffered_)) {}

// Input is closed before stopping, so a child waiting on its input sees the end of input.
ChildProcess::~ChildProcess() {
    close_input();
    if (out_ >= 0) ::close(out_);
    stop();
}

void ChildProcess::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Waits up to 5 s, checking every 10 ms as eventually is asked to, before SIGKILL and a
    // blocking reap.
    if (eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; },
                   std::chrono::seconds(5), std::chrono::milliseconds(10))) {
        pid_ = -1;
        return;
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

// A whole line already buffered is returned first; otherwise it polls with the time left and reads
// up to 4096 bytes at a time. With "a\nb" buffered, a call gives "a" and keeps "b" until a newline
// or the end of output arrives.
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
        // Partial writes go on from where they stopped; a failed or zero-byte write returns false.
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
    // Zero means still running; its id or an error both count as gone.
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
    pid_ = -1;  // reaped: never signal that id again
    return false;
}

std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string paths = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // The <= lets an empty last segment be tried: PATH "/a:" checks "/a/name", then "/name".
    while (start <= paths.size()) {
        auto end = paths.find(':', start);
        if (end == std::string::npos) end = paths.size();
        std::string candidate = paths.substr(start, end - start) + "/" + name;
        // The first executable candidate in PATH order is returned.
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

}  // namespace brisko::test
