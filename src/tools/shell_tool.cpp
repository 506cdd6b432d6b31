// laptop.shell.exec: one command line in the person's login shell, in a granted folder, with a
// time limit; the whole process group, and whatever still writes to the output, is killed when
// the limit is reached.
#include "tools/shell_tool.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "base/fill.h"
#include "base/spawn.h"
#include "base/text.h"
#include "base/utf8.h"
#include "tools/files_common.h"
#include "tools/tools.h"

namespace brisko::tools {
namespace {

constexpr std::size_t max_stream_bytes = 65'536;
constexpr std::uint64_t default_timeout_secs = 30;
constexpr std::uint64_t max_timeout_secs = 120;
// Killing what holds the output is repeated while the pipes stay open, since a process can fork
// while /proc is being read; each round waits this long for the pipes to end. A holder we may
// not signal (another account's) would otherwise keep the run past its limit for good.
constexpr int max_kill_rounds = 10;
constexpr auto kill_round_wait = std::chrono::milliseconds(100);

std::string shell_program() {
    const char* shell = std::getenv("SHELL");
    if (shell != nullptr && shell[0] == '/' && valid_utf8(shell)) return shell;
    return "/bin/sh";
}

int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// The command in a group of its own, so the whole tree can be killed; standard input from
// /dev/null, both output streams to pipes read without blocking.
std::expected<Child, int> spawn(const std::string& shell, const std::string& command,
                                const std::string& cwd) {
    SpawnOptions options;
    options.argv = {shell, "-lc", command};
    options.working_folder = cwd;
    options.out = ChildStream::pipe();
    options.err = ChildStream::pipe();
    options.new_process_group = true;
    auto child = spawn_process(options);
    if (!child) return child;
    ::fcntl(child->out.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(child->err.get(), F_SETFL, O_NONBLOCK);
    return child;
}

// Reads what is there now; false once the stream has ended. The stream is read to its end,
// but only the part the agent can be shown (and one byte telling that there was more) is kept.
bool drain(Fd& fd, std::string& into) {
    char buf[65536];
    for (int i = 0; i < 16; ++i) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0) {
            const std::size_t room =
                max_stream_bytes + 1 - std::min(into.size(), max_stream_bytes + 1);
            into.append(buf, std::min(room, static_cast<std::size_t>(n)));
            continue;
        }
        if (n < 0 && (errno == EINTR)) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        fd.reset();
        return false;
    }
    return true;
}

// Whether the child has ended, without reaping it: the zombie keeps its id, so the process
// group id cannot be reused before we signal it.
std::optional<siginfo_t> exited(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
        return info;
    }
    return std::nullopt;
}

struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, CloseDir>;

Dir open_dir_at(int at, const char* name) {
    const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (fd >= 0 && dir == nullptr) ::close(fd);
    return Dir(dir);
}

// How /proc names a descriptor of either end of the pipe: "pipe:[<inode>]".
std::string pipe_link(const Fd& fd) {
    struct stat st{};
    if (!fd || ::fstat(fd.get(), &st) != 0) return {};
    return "pipe:[" + std::to_string(st.st_ino) + "]";
}

// Whether descriptor `name` of the process open as `pid_dir` may write. Only writers keep the
// pipe from ending; a reading end is also held for a moment by any child this app is starting
// on another thread, and that child must not be killed. Unknown counts as a writer.
bool opened_for_writing(int pid_dir, const char* name) {
    const std::string info_name = std::string("fdinfo/") + name;
    Fd info(::openat(pid_dir, info_name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!info) return true;
    char buf[512];
    const ssize_t n = ::read(info.get(), buf, sizeof buf - 1);
    if (n <= 0) return true;
    const std::string_view text(buf, static_cast<std::size_t>(n));
    const auto at = text.find("flags:\t");
    if (at == std::string_view::npos) return true;
    const char* first = text.data() + at + 7;
    unsigned flags = 0;
    if (std::from_chars(first, text.data() + text.size(), flags, 8).ec != std::errc{}) return true;
    return (flags & O_ACCMODE) != O_RDONLY;
}

bool writes_to_pipes(int pid_dir, const std::vector<std::string>& links) {
    Dir fds = open_dir_at(pid_dir, "fd");
    if (!fds) return false;  // gone, or another account's
    char target[64];
    while (const dirent* entry = ::readdir(fds.get())) {
        const ssize_t n = ::readlinkat(::dirfd(fds.get()), entry->d_name, target, sizeof target);
        if (n <= 0 || n == sizeof target) continue;
        const std::string_view link(target, static_cast<std::size_t>(n));
        if (std::ranges::find(links, link) != links.end() &&
            opened_for_writing(pid_dir, entry->d_name)) {
            return true;
        }
    }
    return false;
}

// SIGKILL to every process but this one that can write to the pipes named by `links`. The signal
// goes through the /proc directory opened before the look, so a process id reused in between is
// never hit.
void kill_pipe_writers(const std::vector<std::string>& links) {
    Dir proc = open_dir_at(AT_FDCWD, "/proc");
    if (!proc) return;
    const std::string self = std::to_string(::getpid());
    while (const dirent* entry = ::readdir(proc.get())) {
        const std::string_view name = entry->d_name;
        if (name.empty() ||
            !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; }) ||
            name == self) {
            continue;
        }
        const Fd pid_dir(
            ::openat(::dirfd(proc.get()), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!pid_dir || !writes_to_pipes(pid_dir.get(), links)) continue;
#ifdef SYS_pidfd_send_signal
        if (::syscall(SYS_pidfd_send_signal, pid_dir.get(), SIGKILL, nullptr, 0) == 0 ||
            errno != ENOSYS) {
            continue;
        }
#endif
        pid_t pid = 0;
        std::from_chars(name.data(), name.data() + name.size(), pid);
        ::kill(pid, SIGKILL);
    }
}

// Reads both pipes (what is read is dropped) until they end or `until` passes; whether they ended.
bool read_to_end(Child& child, std::chrono::steady_clock::time_point until) {
    std::string dropped;
    while (child.out || child.err) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return false;
        pollfd fds[2];
        nfds_t n = 0;
        if (child.out) fds[n++] = {child.out.get(), POLLIN, 0};
        if (child.err) fds[n++] = {child.err.get(), POLLIN, 0};
        const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        if (::poll(fds, n, static_cast<int>(wait_ms)) < 0 && errno != EINTR) return false;
        if (child.out) drain(child.out, dropped);
        if (child.err) drain(child.err, dropped);
        dropped.clear();
    }
    return true;
}

// Ends a run that is not let finish: the group, then every process that can still write to the
// output, such as one that setsid took out of the group, until both pipes end. A process that
// let go of both pipes is not looked for and may live on.
void stop_run(Child& child) {
    const pid_t pid = child.pid;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    const std::vector<std::string> links = {pipe_link(child.out), pipe_link(child.err)};
    for (int round = 0; round < max_kill_rounds && (child.out || child.err); ++round) {
        kill_pipe_writers(links);
        if (read_to_end(child, std::chrono::steady_clock::now() + kill_round_wait)) break;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::string trim_output(std::string_view bytes) {
    if (bytes.size() <= max_stream_bytes) return lossy_utf8(bytes);
    return fill("{}\n[… output trimmed]", lossy_utf8(bytes.substr(0, max_stream_bytes)));
}

std::uint64_t shell_timeout_secs(const nlohmann::json& args) {
    std::uint64_t secs = default_timeout_secs;
    if (args.is_object()) {
        const auto it = args.find("timeout_secs");
        if (it != args.end()) {
            if (it->is_number_unsigned()) {
                secs = it->get<std::uint64_t>();
            } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
                secs = static_cast<std::uint64_t>(it->get<std::int64_t>());
            }
        }
    }
    return std::clamp<std::uint64_t>(secs, 1, max_timeout_secs);
}

ToolResult run_shell_tool(const nlohmann::json& args, const ToolContext& ctx) {
    if (!ctx.allow_shell) {
        return std::unexpected(
            "Running commands is turned off on this laptop. The person can turn it on in "
            "Brisko's laptop settings.");
    }
    const std::string& command = files::string_arg(args, "command");
    if (text::trim(command).empty()) return std::unexpected("no command given");

    std::filesystem::path cwd;
    const std::string& raw_cwd = files::string_arg(args, "cwd");
    if (!text::trim(raw_cwd).empty()) {
        auto resolved = resolve_granted_path(ctx.folders, raw_cwd);
        if (!resolved) return std::unexpected(std::move(resolved.error()));
        cwd = std::move(*resolved);
    } else if (ctx.folders.empty()) {
        return std::unexpected(std::string(files::no_folders_text));
    } else {
        cwd = ctx.folders.front();
    }
    struct stat st{};
    if (cwd.native().find('\0') != std::string::npos || ::stat(cwd.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode)) {
        return std::unexpected("the working folder must be a folder");
    }

    const std::string shell = shell_program();
    const std::uint64_t limit_secs = shell_timeout_secs(args);
    if (command.find('\0') != std::string::npos) {
        return std::unexpected("couldn't start the command: the command holds a NUL byte");
    }

    const auto started = std::chrono::steady_clock::now();
    auto child = spawn(shell, command, cwd.native());
    if (!child)
        return std::unexpected("couldn't start the command: " + text::os_error(child.error()));
    const pid_t pid = child->pid;
    const auto deadline = std::chrono::steady_clock::now() + ctx.shell_second * limit_secs;

    Fd pidfd(pidfd_open(pid));
    Fd wake;
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    if (ctx.stop.stop_possible()) {
        wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        const int wake_fd = wake.get();
        on_stop.emplace(ctx.stop, std::function<void()>([wake_fd] {
                            const std::uint64_t one = 1;
                            [[maybe_unused]] const auto n = ::write(wake_fd, &one, sizeof one);
                        }));
    }

    std::string out, err;
    std::optional<siginfo_t> end;
    while (child->out || child->err || !end) {
        if (ctx.stop.stop_requested()) {
            stop_run(*child);
            return std::unexpected("couldn't run the command: the request was abandoned");
        }
        if (!end) end = exited(pid);
        if (!child->out && !child->err && end) break;

        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            stop_run(*child);
            return std::unexpected(
                fill("the command took longer than {}s and was stopped", limit_secs));
        }
        auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        // Without a process descriptor the exit is noticed by looking again now and then.
        if (!pidfd && !end) wait_ms = std::min<long long>(wait_ms, 20);
        wait_ms = std::min<long long>(wait_ms, 1000);

        pollfd fds[4];
        nfds_t n = 0;
        const auto add = [&](const Fd& fd) {
            if (fd) fds[n++] = {fd.get(), POLLIN, 0};
        };
        add(child->out);
        add(child->err);
        if (!end) add(pidfd);
        add(wake);
        const int rc = ::poll(fds, n, static_cast<int>(wait_ms));
        if (rc < 0 && errno != EINTR) {
            const int e = errno;
            stop_run(*child);
            return std::unexpected("couldn't run the command: " + text::os_error(e));
        }
        if (child->out) drain(child->out, out);
        if (child->err) drain(child->err, err);
    }

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);

    nlohmann::json exit_code = nullptr;
    std::string exit_text = "signal";
    if (WIFEXITED(status)) {
        exit_code = WEXITSTATUS(status);
        exit_text = std::to_string(WEXITSTATUS(status));
    }
    const std::string shown_cwd = tilde_path(cwd);
    std::string text = fill("$ {}\n(in {}, exit {})\n", command, shown_cwd, exit_text);
    if (!out.empty()) text += trim_output(out);
    if (!err.empty()) text += "\n[stderr]\n" + trim_output(err);
    return ToolOutput{std::move(text),
                      {{"cwd", shown_cwd},
                       {"duration_ms", static_cast<std::int64_t>(duration.count())},
                       {"exit_code", exit_code}}};
}

}  // namespace brisko::tools
