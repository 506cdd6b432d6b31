// laptop.shell.exec: one command line in the person's login shell, in a granted folder, with a
// time limit; the whole process group is killed when the limit is reached.
#include "tools/shell_tool.h"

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
#include <cstdlib>
#include <optional>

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

void kill_group_and_reap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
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
            kill_group_and_reap(pid);
            return std::unexpected("couldn't run the command: the request was abandoned");
        }
        if (!end) end = exited(pid);
        if (!child->out && !child->err && end) break;

        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            kill_group_and_reap(pid);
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
            kill_group_and_reap(pid);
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
