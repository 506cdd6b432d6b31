/*
 * Finds the home folder, and compares and rewrites paths as text, component by component. Only
 * real_path touches the file system. home_dir prefers HOME and falls back to the user database.
 * path_components underlies home_relative, which in turn backs lies_inside and home_display.
 */
#include "base/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace brisko {

// This account's home folder from the user database; the reentrant call, since any thread may ask.
std::optional<std::string> user_db_home() {
    // sysconf answers -1 when the system names no size, in which case the buffer starts at 16384
    // bytes.
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd pw{};
    passwd* found = nullptr;
    for (;;) {
        const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
        // ERANGE means the buffer was too small. Doubling from 16384 stops once the size reaches 1
        // MiB, after which ERANGE falls to the failure below.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || pw.pw_dir == nullptr || *pw.pw_dir == '\0') {
            return std::nullopt;
        }
        return std::string(pw.pw_dir);
    }
}

std::optional<std::string> home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    return user_db_home();
}

bool has_root(std::string_view path) { return !path.empty() && path.front() == '/'; }

// "./a//b/./c" gives ".", "a", "b", "c", and "/a/" gives just "a". ".." is kept as a plain
// component, never resolved.
std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < path.size()) {
        const std::size_t j = path.find('/', i);
        const std::size_t end = j == std::string_view::npos ? path.size() : j;
        const std::string_view c = path.substr(i, end - i);
        // Empty and "." components carry nothing, except a leading "." of a relative path.
        if (!c.empty() && !(c == "." && i != 0)) out.push_back(c);
        i = end + 1;
    }
    return out;
}

// Both paths must be absolute or both relative. The components of home must then match a prefix of
// path's, so "/home/ada/docs/" under "/home/ada" gives "docs".
std::optional<std::string> home_relative(std::string_view path, std::string_view home) {
    if (home.empty() || has_root(path) != has_root(home)) return std::nullopt;
    const auto p = path_components(path);
    const auto h = path_components(home);
    if (h.size() > p.size()) return std::nullopt;
    for (std::size_t i = 0; i < h.size(); ++i) {
        if (p[i] != h[i]) return std::nullopt;
    }
    std::string rest;
    for (std::size_t i = h.size(); i < p.size(); ++i) {
        if (!rest.empty()) rest += '/';
        rest += p[i];
    }
    return rest;
}

bool lies_inside(std::string_view path, std::string_view folder) {
    return home_relative(path, folder).has_value();
}

std::optional<std::string> real_path(const std::string& path, int* err) {
    // c_str would end at an embedded NUL and resolve a shorter, different path.
    if (path.find('\0') != std::string::npos) {
        if (err) *err = EINVAL;
        return std::nullopt;
    }
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr) {
        if (err) *err = errno;
        return std::nullopt;
    }
    return std::string(buf);
}

// For "/home/ada/x" under "/home/ada", the result is "~/x".
std::string home_display(std::string_view path, std::string_view home, HomeItself itself) {
    const auto rest = home_relative(path, home);
    if (!rest) return std::string(path);
    if (rest->empty()) return itself == HomeItself::tilde ? "~" : "~/";
    return "~/" + *rest;
}

}  // namespace brisko
