// laptop.files.list: the granted folders, or one folder's entries.
#include "tools/files_common.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>

#include "base/fill.h"
#include "base/text.h"
#include "base/utf8.h"
#include "tools/paths.h"

namespace brisko::tools::files {
namespace {

// Caps the lines and JSON entries shown; the header count still counts every entry, and the rest
// appear as "… and N more".
constexpr std::size_t max_listed = 500;

// One entry as fstatat saw it without following links, so a link is described itself, not its
// target.
struct DirEntryRecord {
    std::string name;
    // Nullopt when the time can't be converted or formatted.
    std::optional<std::string> modified;
    std::uint64_t size = 0;
    bool is_dir = false;
    bool is_link = false;
    std::string sort_key;
};

// closedir also closes the descriptor fdopendir took over.
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// A stream over the folder `folder` refers to (an O_PATH descriptor will do); null with errno.
DirHandle open_dir(int folder) {
    // The folder may be an O_PATH descriptor, which readdir can't read, so "." is reopened
    // readable.
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR* d = ::fdopendir(fd);
    // On failure fdopendir leaves the descriptor with the caller, so it is closed here, keeping
    // fdopendir's errno across close.
    if (d == nullptr) {
        const int err = errno;
        ::close(fd);
        errno = err;
    }
    return DirHandle(d);
}

// How many entries a granted folder's listing yields, "." and ".." left out; 0 when it can't
// be listed.
std::size_t count_entries(const std::string& folder) {
    // The folder is reopened by open_folder, so one that can't be opened that way, for example
    // because a link now lies on its path, counts 0.
    const auto fd = beneath::open_folder(folder);
    if (!fd) return 0;
    DirHandle dir = open_dir(fd->get());
    if (!dir) return 0;
    std::size_t n = 0;
    while (const dirent* e = ::readdir(dir.get())) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") ++n;
    }
    return n;
}

std::optional<std::string> modified_text(const struct stat& st) {
    // Only whole seconds are used; the text shows local time to the minute.
    const std::time_t t = st.st_mtim.tv_sec;
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr) return std::nullopt;
    char buf[64];
    // strftime returns 0 when the text doesn't fit or is empty; that reads as no time.
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
    if (n == 0) return std::nullopt;
    return std::string(buf, n);
}

// "1 item", "0 items", "2 items".
std::string items_text(std::size_t n) { return fill(n == 1 ? "{} item" : "{} items", n); }

// Each granted folder is shown by its tilde path with its entry count, for example "- ~/Notes  (1
// item)", and the same pairs go into the JSON.
ToolOutput list_granted(const Folders& folders) {
    std::string text = "Folders granted on this laptop:\n";
    nlohmann::json list = nlohmann::json::array();
    for (const auto& folder : folders) {
        const std::size_t items = count_entries(folder.native());
        const std::string shown = tilde_path(folder);
        text += fill("- {}  ({})\n", shown, items_text(items));
        list.push_back({{"items", items}, {"path", shown}});
    }
    return {std::move(text), {{"granted_folders", std::move(list)}}};
}

}  // namespace

ToolResult list_tool(const nlohmann::json& args, const Folders& folders) {
    const std::string& raw = string_arg(args, "path");
    // An absent, non-string or whitespace-only path lists the granted folders instead.
    if (text::trim(raw).empty()) {
        if (folders.empty()) return std::unexpected(std::string(no_folders_text));
        return list_granted(folders);
    }
    auto resolved = resolve_granted_path(folders, raw);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    // Opened with O_PATH, so nothing in the target is opened for reading before it is known to be
    // a folder.
    auto folder = open_granted(folders, *resolved, raw, O_PATH, "“{}” doesn't exist");
    if (!folder) return std::unexpected(std::move(folder.error()));
    struct stat st{};
    // Anything that isn't a folder, or can't be examined, is answered as a file.
    if (::fstat(folder->fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return std::unexpected(fill("“{}” is a file; use laptop.files.read", raw));
    }

    DirHandle dir = open_dir(folder->fd.get());
    if (!dir) return std::unexpected(text::os_error(errno));
    std::size_t count = 0;
    std::vector<DirEntryRecord> records;
    while (true) {
        errno = 0;
        const dirent* e = ::readdir(dir.get());
        if (e == nullptr) break;
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        // Counted before fstatat, so an entry that vanished or can't be examined still counts
        // toward the total but isn't listed.
        ++count;
        struct stat es{};
        // The name is looked up relative to the stream's own descriptor, not by path, so it stays
        // inside the folder that was opened.
        if (::fstatat(::dirfd(dir.get()), e->d_name, &es, AT_SYMLINK_NOFOLLOW) != 0) continue;
        DirEntryRecord r;
        // Names that aren't valid UTF-8 are made displayable first; the sort key is taken from
        // that form.
        r.name = lossy_utf8(name);
        r.modified = modified_text(es);
        r.size = static_cast<std::uint64_t>(es.st_size);
        r.is_dir = S_ISDIR(es.st_mode);
        r.is_link = S_ISLNK(es.st_mode);
        r.sort_key = text::to_lower(r.name);
        records.push_back(std::move(r));
    }
    // The directory is closed before sorting and formatting.
    dir.reset();

    // Folders come first, then names in lowercase order; the stable sort keeps readdir's order
    // among equal keys.
    std::stable_sort(records.begin(), records.end(),
                     [](const DirEntryRecord& a, const DirEntryRecord& b) {
                         if (a.is_dir != b.is_dir) return a.is_dir;
                         return a.sort_key < b.sort_key;
                     });

    // The header uses the path the descriptor was actually reached by.
    const std::string shown = tilde_path(folder->path);
    std::string out = fill("{} ({})\n", shown, items_text(count));
    nlohmann::json entries = nlohmann::json::array();
    // With 620 entries counted, 500 are listed and the text ends with "… and 120 more".
    for (std::size_t i = 0; i < records.size() && i < max_listed; ++i) {
        const auto& r = records[i];
        if (r.is_dir) {
            out += fill("  {}/\n", r.name);
        } else if (r.is_link) {
            out += fill("  {}  (link)\n", r.name);
        } else {
            // Files and other kinds show size and modification time, with an empty time when
            // unknown.
            out += fill("  {}  {}  {}\n", r.name, size_text(r.size), r.modified.value_or(""));
        }
        entries.push_back({{"bytes", r.size},
                           {"dir", r.is_dir},
                           {"link", r.is_link},
                           {"modified", r.modified ? nlohmann::json(*r.modified) : nullptr},
                           {"name", r.name}});
    }
    if (count > max_listed) out += fill("  … and {} more\n", count - max_listed);
    return ToolOutput{std::move(out), {{"entries", std::move(entries)}, {"path", shown}}};
}

}  // namespace brisko::tools::files
