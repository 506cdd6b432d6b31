// xls: BIFF workbooks, read by the helper brisko-xls-reader (FreeXL) in a process of its own.
// The app starts it with posix_spawn, so nothing of the app's other threads or descriptors
// reaches it, and bounds its time and the size of its answer.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/spreadsheet/formats.h"
#include "tools/spreadsheet/xls_wire.h"
#include "base/text.h"

extern char** environ;

namespace brisko::tools::spreadsheet {
namespace {

constexpr const char* kReaderName = "brisko-xls-reader";

// The helper sits beside the app's binary; binaries elsewhere in the build tree (tests, tools)
// use the one the build made.
std::string reader_path() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const std::filesystem::path beside = self.parent_path() / kReaderName;
        if (::access(beside.c_str(), X_OK) == 0) return beside.native();
    }
    return BRISKO_XLS_READER_FALLBACK;
}

class Spawn {
  public:
    Spawn() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attr);
    }
    ~Spawn() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attr);
    }
    Spawn(const Spawn&) = delete;
    Spawn& operator=(const Spawn&) = delete;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

// Starts the helper with `workbook` as its standard input and `out` as its standard output;
// every other descriptor is closed in it.
std::expected<pid_t, std::string> start_reader(int workbook, int out, const Limits& limits) {
    Spawn spawn;
    if (::posix_spawn_file_actions_adddup2(&spawn.actions, workbook, STDIN_FILENO) != 0 ||
        ::posix_spawn_file_actions_adddup2(&spawn.actions, out, STDOUT_FILENO) != 0 ||
        ::posix_spawn_file_actions_addclosefrom_np(&spawn.actions, STDERR_FILENO + 1) != 0) {
        return std::unexpected("couldn't start the xls reader");
    }
    // The helper starts with no blocked signals and default dispositions for those it needs.
    sigset_t none, defaults;
    ::sigemptyset(&none);
    ::sigemptyset(&defaults);
    ::sigaddset(&defaults, SIGPIPE);
    ::sigaddset(&defaults, SIGXCPU);
    ::posix_spawnattr_setsigmask(&spawn.attr, &none);
    ::posix_spawnattr_setsigdefault(&spawn.attr, &defaults);
    ::posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const std::string path = reader_path();
    std::vector<std::string> args = {
        path, std::to_string(limits.max_text_bytes), std::to_string(limits.max_cells),
        std::to_string(limits.xls_cpu_seconds), std::to_string(limits.xls_memory_bytes)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (const int rc =
            ::posix_spawn(&pid, path.c_str(), &spawn.actions, &spawn.attr, argv.data(), environ);
        rc != 0) {
        return std::unexpected("couldn't start the xls reader: " + text::os_error(rc));
    }
    return pid;
}

enum class Read { Done, TimedOut, TooBig };

// Reads the helper's answer until it closes its end, the time is up or the answer grows past
// its bound.
Read read_answer(int fd, const Limits& limits, std::string& answer) {
    const auto deadline = std::chrono::steady_clock::now() + limits.xls_timeout;
    char buf[65536];
    while (true) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return Read::TimedOut;
        pollfd pfd{fd, POLLIN, 0};
        const int rc = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (rc < 0 && errno != EINTR) return Read::Done;
        if (rc <= 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Read::Done;
        if (answer.size() + static_cast<std::size_t>(n) > limits.xls_answer_bytes) {
            return Read::TooBig;
        }
        answer.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

OpenResult open_xls(int fd, const Limits& limits) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(text::os_error(errno));
    Fd from_reader(pipe_fds[0]);
    Fd to_parent(pipe_fds[1]);
    // The helper's standard descriptors are set from these two, so neither may be one of them
    // (as when the app runs with its standard input closed).
    Fd workbook_copy, pipe_copy;
    const auto above_standard = [](int from, Fd& copy) {
        if (from > STDERR_FILENO) return from;
        copy = Fd(::fcntl(from, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
        return copy.get();
    };
    const int workbook = above_standard(fd, workbook_copy);
    const int out = above_standard(to_parent.get(), pipe_copy);
    if (workbook < 0 || out < 0) return std::unexpected(text::os_error(errno));
    const auto pid = start_reader(workbook, out, limits);
    if (!pid) return std::unexpected(pid.error());
    to_parent.reset();
    pipe_copy.reset();

    std::string answer;
    const Read read = read_answer(from_reader.get(), limits, answer);
    from_reader.reset();
    if (read != Read::Done) ::kill(*pid, SIGKILL);
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (read == Read::TimedOut) return std::unexpected("the xls reader took too long on this file");
    if (read == Read::TooBig) return std::unexpected("the workbook is too big to read");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::unexpected("the xls reader failed on this file; it may be damaged");
    }
    return xls_wire::decode(answer, limits);
}

}  // namespace brisko::tools::spreadsheet
