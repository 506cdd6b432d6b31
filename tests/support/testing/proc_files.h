// Reading /proc in tests. A process may end between the open of one of its files and the read,
// which then fails ("No such process"); a stream would throw there and abort the test. Read
// through these, such a process simply counts as gone.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisko::test {

// What is left to read from `fd` up to its end; nullopt when a read fails.
inline std::optional<std::string> read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// The whole of a /proc file; nullopt when it can't be opened or read (its process has gone).
inline std::optional<std::string> proc_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto text = read_all(fd);
    ::close(fd);
    return text;
}

// The state letter of /proc/<pid>/stat's text (after the command name, which may hold blanks and
// parentheses itself); '\0' when there is none.
inline char stat_state(const std::optional<std::string>& stat) {
    if (!stat) return '\0';
    const auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() ? (*stat)[close + 2] : '\0';
}

// Whether the text of /proc/<pid>/stat, or its absence, shows the process gone: ended, or only a
// zombie waiting for its parent.
inline bool stat_shows_gone(const std::optional<std::string>& stat) {
    const char state = stat_state(stat);
    return state == '\0' || state == 'Z' || state == 'X';
}

inline bool process_gone(pid_t pid) {
    return stat_shows_gone(proc_file("/proc/" + std::to_string(pid) + "/stat"));
}

// How many live descendants of `root` run under the command name `name` (as /proc/<pid>/comm
// keeps it, cut to 15 characters): a program's web processes, say.
inline std::size_t live_descendants_named(pid_t root, std::string_view name) {
    std::map<pid_t, std::pair<pid_t, bool>> processes;  // parent, and whether it is named so
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto stat = proc_file(entry.path() / "stat");
        if (stat_shows_gone(stat)) continue;
        const auto close = stat->rfind(')');
        const long parent = std::strtol(stat->c_str() + close + 3, nullptr, 10);
        auto comm = proc_file(entry.path() / "comm").value_or("");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        processes[static_cast<pid_t>(std::stol(pid))] = {static_cast<pid_t>(parent), comm == name};
    }
    std::vector<pid_t> tree{root};
    std::size_t named = 0;
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const auto& [pid, about] : processes) {
            if (about.first != tree[i]) continue;
            tree.push_back(pid);
            if (about.second) ++named;
        }
    }
    return named;
}

}  // namespace brisko::test
