// Reading /proc in tests. A process may end between the open of one of its files and the read,
// which then fails ("No such process"); a stream would throw there and abort the test. Read
// through these, such a process simply counts as gone.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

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

}  // namespace brisko::test
