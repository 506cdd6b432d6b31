/*
 * Turns the raw path strings that tools receive into absolute paths and decides whether they lie
 * inside the granted folders. resolve_tool_path expands a leading ~ and insists on a full path.
 * resolve_granted_path and check_write_target then admit a path only by its real path, with links
 * resolved, through lies_inside. The lexical test is used only to choose between the "doesn't
 * exist" and "outside" messages. place_path finds how much of a path that may not exist yet
 * already resolves, open_granted maps beneath::open failures onto the same messages, and
 * tilde_path formats paths for replies.
 */
#include "tools/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/fill.h"
#include "base/text.h"
#include "base/utf8.h"
#include "tools/files_common.h"
#include "tools/tools.h"

namespace brisko::tools {
namespace paths {

// Works on the text alone and follows no links, and a ".." with nothing left to drop is ignored.
// For example "/a/./b/../c" keeps a and c and gives "/a/c", and "/../x" gives "/x".
std::string normalize_lexically(std::string_view path) {
    std::vector<std::string_view> kept;
    for (std::string_view c : path_components(path)) {
        if (c == ".") continue;
        if (c == "..") {
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(c);
    }
    std::string out = has_root(path) ? "/" : "";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i) out += '/';
        out += kept[i];
    }
    return out;
}

// Adds a '/' only when the folder doesn't already end in one: join("/", "a") is "/a", join("/x",
// "a") is "/x/a", and an empty folder gives "/a".
std::string join(std::string_view folder, std::string_view name) {
    std::string out(folder);
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

}  // namespace paths

namespace {

constexpr std::string_view no_folders_text =
    "No folders are granted on this laptop yet. The person can add one in Brisko's laptop "
    "settings.";

const std::string& str(const std::filesystem::path& p) { return p.native(); }

}  // namespace

std::string outside_grants_error(bool any_folder_granted, std::string_view text) {
    if (!any_folder_granted) return std::string(no_folders_text);
    return fill(
        "“{}” is outside the folders the person granted on this laptop. Use laptop.files.list "
        "without a path to see them.",
        text);
}

// Both callers in this file reach it only after real_path has failed, and they return an error
// either way: its answer picks the message, never admission.
bool inside_grants_lexically(const std::vector<std::filesystem::path>& folders,
                             const std::filesystem::path& path) {
    const std::string normal = paths::normalize_lexically(str(path));
    for (const auto& folder : folders) {
        if (lies_inside(normal, str(folder))) return true;
    }
    return false;
}

// For example "~" gives the home folder, "~/Documents" gives home plus Documents, "~//etc" gives
// "/etc", and "docs/a" is refused as not a full path.
std::expected<std::filesystem::path, std::string> resolve_tool_path(std::string_view raw) {
    const std::string_view t = text::trim(raw);
    if (t.empty()) return std::unexpected("no path given");
    std::string path;
    if (t == "~" || t.starts_with("~/") || t.starts_with("~\\")) {
        const auto home = home_dir();
        if (!home) return std::unexpected("no home folder");
        if (t == "~") {
            path = *home;
        } else {
            const std::string_view rest = t.substr(2);
            // Joining an absolute rest replaces the home folder, as path joining does.
            path =
                !rest.empty() && rest.front() == '/' ? std::string(rest) : paths::join(*home, rest);
        }
    } else {
        path = std::string(t);
    }
    if (path.empty() || path.front() != '/') {
        return std::unexpected(
            fill("“{}” isn't a full path: use a path inside a granted folder, like "
                 "~/Documents/file.txt",
                 t));
    }
    return std::filesystem::path(std::move(path));
}

std::expected<std::filesystem::path, std::string> resolve_granted_path(
    const std::vector<std::filesystem::path>& folders, std::string_view raw) {
    auto path = resolve_tool_path(raw);
    if (!path) return std::unexpected(std::move(path.error()));
    // Containment is judged on the resolved path, so a link inside a granted folder that points
    // outside it is refused. The returned path is the resolved one.
    if (const auto real = real_path(str(*path))) {
        for (const auto& folder : folders) {
            if (lies_inside(*real, str(folder))) return std::filesystem::path(*real);
        }
        return std::unexpected(outside_grants_error(!folders.empty(), raw));
    }
    if (inside_grants_lexically(folders, *path)) {
        return std::unexpected(fill("“{}” doesn't exist", raw));
    }
    return std::unexpected(outside_grants_error(!folders.empty(), raw));
}

// A path that resolves in full gives its real path and 0. Otherwise the result is the real path of
// the longest resolving prefix with the remaining names appended, plus how many names were
// appended. For "/home/u/new/f" where only /home/u exists, the result is /home/u's real path plus
// "new/f", with 2.
std::optional<PathPlace> place_path(std::string_view raw) {
    const auto path = resolve_tool_path(raw);
    if (!path) return std::nullopt;
    const std::vector<std::string_view> comps = path_components(str(*path));
    const auto prefix = [&comps](std::size_t count) {
        std::string out = "/";
        for (std::size_t i = 0; i < count; ++i) out = paths::join(out, comps[i]);
        return out;
    };
    if (auto real = real_path(prefix(comps.size()))) return PathPlace{std::move(*real), 0};

    // The longest leading part that resolves; a part resolves only when every shorter one does,
    // so it is found by halving, in a few calls however deep the path.
    std::size_t found = 0;
    std::string base = "/";
    // The loop keeps two facts: prefix(found) resolves, starting with "/" at 0, and prefix(fails)
    // doesn't, starting with the full path. With 5 names of which 2 resolve, mid 2 succeeds, then
    // mid 3 fails, and the loop stops with found at 2.
    for (std::size_t fails = comps.size(); fails - found > 1;) {
        const std::size_t mid = found + (fails - found) / 2;
        if (auto real = real_path(prefix(mid))) {
            found = mid;
            base = std::move(*real);
        } else {
            fails = mid;
        }
    }
    // The first name past it must be missing outright: anything there that doesn't resolve (a
    // link to nowhere yet, a loop) may lead out of the folder it seems to be in.
    const std::string first = paths::join(base, comps[found]);
    struct stat st{};
    // lstat succeeding means something is there. Any error other than ENOENT, such as ENOTDIR or
    // EACCES, also refuses.
    if (first.find('\0') != std::string::npos || ::lstat(first.c_str(), &st) == 0 ||
        errno != ENOENT) {
        return std::nullopt;
    }
    // ".." past a missing folder names nothing the system could reach, so it tells no place.
    std::string out = base;
    for (std::size_t i = found; i < comps.size(); ++i) {
        if (comps[i] == "..") return std::nullopt;
        out = paths::join(out, comps[i]);
    }
    return PathPlace{std::move(out), comps.size() - found};
}

std::expected<std::filesystem::path, std::string> check_write_target(
    const std::vector<std::filesystem::path>& folders, std::string_view raw) {
    auto path = resolve_tool_path(raw);
    if (!path) return std::unexpected(std::move(path.error()));
    const std::string& full = str(*path);

    // Split off the last component; repeated, trailing and "." components do not count.
    std::vector<std::string_view> comps;
    // For example "/a//b/./c/" gives the names a, b and c.
    for (std::size_t i = 0; i < full.size();) {
        const std::size_t j = full.find('/', i);
        const std::size_t end = j == std::string::npos ? full.size() : j;
        const std::string_view c = std::string_view(full).substr(i, end - i);
        if (!c.empty() && c != ".") comps.push_back(c);
        i = end + 1;
    }
    // A last name of ".." names no file inside a parent, so the path is refused.
    if (comps.empty() || comps.back() == "..") {
        return std::unexpected(fill("“{}” isn't a file path", raw));
    }
    const std::string name(comps.back());
    std::string parent = "/";
    for (std::size_t i = 0; i + 1 < comps.size(); ++i) {
        if (i) parent += '/';
        parent += comps[i];
    }

    // Only the parent is resolved and the name is appended as written, so a link in the last place
    // is caught by lstat below rather than followed.
    const auto parent_real = real_path(parent);
    if (!parent_real) {
        if (inside_grants_lexically(folders, *path)) {
            return std::unexpected(fill("the folder for “{}” doesn't exist", raw));
        }
        return std::unexpected(outside_grants_error(!folders.empty(), raw));
    }
    bool admitted = false;
    for (const auto& folder : folders) {
        if (lies_inside(*parent_real, str(folder))) {
            admitted = true;
            break;
        }
    }
    if (!admitted) return std::unexpected(outside_grants_error(!folders.empty(), raw));

    std::string target = paths::join(*parent_real, name);
    struct stat st{};
    // A name holding NUL skips lstat here; write_tool refuses it afterwards.
    if (target.find('\0') == std::string::npos && ::lstat(target.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            return std::unexpected(fill("“{}” is a link; Brisko doesn't write through links", raw));
        }
        if (S_ISDIR(st.st_mode)) return std::unexpected(fill("“{}” is a folder", raw));
    }
    return std::filesystem::path(std::move(target));
}

namespace files {

// A path outside the grants gets the grants message. ENOENT or ENOTDIR fill `missing` with the raw
// text. Any other error is the prefix followed by the system's text for the error.
std::expected<beneath::Opened, std::string> open_granted(const Folders& folders,
                                                         const std::filesystem::path& real,
                                                         std::string_view raw, int flags,
                                                         std::string_view missing,
                                                         std::string_view os_error_prefix) {
    auto opened = beneath::open(folders, str(real), flags);
    if (opened) return std::move(*opened);
    const beneath::Failure& f = opened.error();
    if (f.outside) return std::unexpected(outside_grants_error(!folders.empty(), raw));
    if (f.err == ENOENT || f.err == ENOTDIR) return std::unexpected(fill(missing, raw));
    return std::unexpected(std::string(os_error_prefix) + text::os_error(f.err));
}

}  // namespace files

std::string tilde_path(const std::filesystem::path& path) {
    const auto home = home_dir();
    if (!home) return lossy_utf8(str(path));
    // Comparing against the real home folder lets paths that were built from real paths still show
    // as ~. When the home folder can't be resolved, the path as given is used.
    const std::string home_real = real_path(*home).value_or(*home);
    return lossy_utf8(home_display(str(path), home_real, HomeItself::tilde));
}

}  // namespace brisko::tools
