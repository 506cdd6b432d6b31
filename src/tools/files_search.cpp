// laptop.files.search: names, and optionally contents, under the granted folders.
#include "tools/files_common.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>

#include "base/fill.h"
#include "base/text.h"
#include "base/utf8.h"
#include "tools/paths.h"

namespace brisko::tools::files {
namespace {

constexpr int max_depth = 12;
constexpr std::size_t max_open_folders = 10;
constexpr std::size_t max_visited = 20'000;
constexpr std::size_t max_matches = 50;
constexpr std::size_t max_content_bytes = 1'000'000;
constexpr std::size_t max_line_chars = 160;

enum class Kind : std::uint8_t { Dir, File, Link, Other, Unknown };

Kind kind_of(unsigned char d_type) {
    switch (d_type) {
        case DT_DIR:
            return Kind::Dir;
        case DT_REG:
            return Kind::File;
        case DT_LNK:
            return Kind::Link;
        case DT_UNKNOWN:
            return Kind::Unknown;
        default:
            return Kind::Other;
    }
}

Kind kind_of_mode(mode_t mode) {
    if (S_ISDIR(mode)) return Kind::Dir;
    if (S_ISREG(mode)) return Kind::File;
    if (S_ISLNK(mode)) return Kind::Link;
    return Kind::Other;
}

struct Entry {
    std::string path;  // full path, for the text only: nothing is opened by it
    std::string name;  // raw file name
    Kind kind = Kind::Other;
    int depth = 0;
};

// Depth first, a folder before its contents, entries in the order the system lists them, links
// not followed. Everything is opened relative to the descriptor of the folder above, from the
// root's down. At most `max_open_folders` folders stay open: past that the oldest open folder
// below the root has its remaining names read into memory and is closed; when the walk comes back
// to it, it is opened again from the nearest open folder above by its names, never by its full
// path, so a name swapped for a link on the way can't lead the walk outside.
class Walker {
  public:
    // `root` may be any descriptor of the root (O_PATH will do); `path` is its real path.
    Walker(Fd root, std::string path) : root_fd_(std::move(root)), root_(std::move(path)) {}
    ~Walker() {
        for (auto& f : frames_) {
            if (f.dir) ::closedir(f.dir);
        }
    }
    Walker(const Walker&) = delete;
    Walker& operator=(const Walker&) = delete;

    // The next entry; false at the end.
    bool next(Entry& out) {
        if (!root_done_) {
            root_done_ = true;
            struct stat st{};
            if (!root_fd_ || ::fstat(root_fd_.get(), &st) != 0) return false;
            out = {root_, root_.substr(root_.rfind('/') + 1), kind_of_mode(st.st_mode), 0};
            return true;
        }
        while (!frames_.empty()) {
            Frame& f = frames_.back();
            std::string name;
            unsigned char type = DT_UNKNOWN;
            if (!next_name(f, name, type)) {
                close_frame(f);
                frames_.pop_back();
                continue;
            }
            out.path = paths::join(f.path, name);
            out.name = std::move(name);
            out.depth = f.depth + 1;
            out.kind = kind_of(type);
            if (out.kind == Kind::Unknown) {
                struct stat st{};
                if (::fstatat(parent_fd(), out.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    continue;  // unreadable entries are skipped
                }
                out.kind = kind_of_mode(st.st_mode);
            }
            return true;
        }
        return false;
    }

    // Enters the folder just returned; an unreadable folder is skipped.
    void descend(const Entry& e) {
        if (e.kind != Kind::Dir || e.depth >= max_depth) return;
        if (open_ >= max_open_folders) spill_oldest();
        const int fd = e.depth == 0
                           ? ::openat(root_fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                           : ::openat(parent_fd(), e.name.c_str(),
                                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return;
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) {
            ::close(fd);
            return;
        }
        // The root's stream keeps the root open; its own descriptor is no longer needed.
        if (e.depth == 0) root_fd_.reset();
        ++open_;
        frames_.push_back({dir, Fd(), false, e.name, e.path, e.depth, {}, 0});
    }

    // A descriptor for the folder of the entry just returned, for *at calls; -1 when that folder
    // can no longer be reached (the calls then fail and the entry is skipped).
    int parent_fd() {
        if (frames_.empty()) return -1;
        Frame& top = frames_.back();
        if (top.dir) return ::dirfd(top.dir);
        if (!top.fd && !top.unreachable) reopen(frames_.size() - 1);
        return top.fd.get();
    }

  private:
    struct Frame {
        DIR* dir = nullptr;
        // A spilled folder opened again to reach its entries; its names are in `spilled`.
        Fd fd;
        bool unreachable = false;
        std::string name;  // as listed in the folder above
        std::string path;
        int depth = 0;
        std::vector<std::pair<std::string, unsigned char>> spilled;
        std::size_t spilled_next = 0;
    };

    static bool is_open(const Frame& f) { return f.dir != nullptr || f.fd; }

    void close_frame(Frame& f) {
        if (!is_open(f)) return;
        if (f.dir) ::closedir(f.dir);
        f.dir = nullptr;
        f.fd.reset();
        --open_;
    }

    // Opens frame `i` again from the nearest open frame above it, name by name.
    void reopen(std::size_t i) {
        std::size_t from = i;
        while (from > 0 && !is_open(frames_[from])) --from;
        // The root frame is never spilled, so the search ends at an open frame.
        const int base = frames_[from].dir ? ::dirfd(frames_[from].dir) : frames_[from].fd.get();
        Fd cur;
        for (std::size_t k = from + 1; k <= i; ++k) {
            Fd next(::openat(cur ? cur.get() : base, frames_[k].name.c_str(),
                             O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next) {
                frames_[i].unreachable = true;
                return;
            }
            cur = std::move(next);
        }
        if (open_ >= max_open_folders) spill_oldest();
        frames_[i].fd = std::move(cur);
        ++open_;
    }

    bool next_name(Frame& f, std::string& name, unsigned char& type) {
        if (f.dir == nullptr) {
            if (f.spilled_next >= f.spilled.size()) return false;
            auto& [n, t] = f.spilled[f.spilled_next++];
            name = std::move(n);
            type = t;
            return true;
        }
        while (true) {
            const dirent* d = ::readdir(f.dir);
            if (d == nullptr) return false;
            const std::string_view n = d->d_name;
            if (n == "." || n == "..") continue;
            name.assign(n);
            type = d->d_type;
            return true;
        }
    }

    // Closes the oldest open folder below the root, keeping its remaining names.
    void spill_oldest() {
        for (std::size_t i = 1; i < frames_.size(); ++i) {
            Frame& f = frames_[i];
            if (!is_open(f)) continue;
            if (f.dir) {
                std::string name;
                unsigned char type = DT_UNKNOWN;
                std::vector<std::pair<std::string, unsigned char>> rest;
                while (next_name(f, name, type)) rest.emplace_back(std::move(name), type);
                f.spilled = std::move(rest);
                f.spilled_next = 0;
            }
            close_frame(f);
            return;
        }
    }

    Fd root_fd_;
    std::string root_;
    bool root_done_ = false;
    std::deque<Frame> frames_;
    std::size_t open_ = 0;
};

bool skipped_name(std::string_view name) {
    return name.starts_with('.') || name == "node_modules" || name == "__pycache__" ||
           name == "target";
}

bool contains_all(std::string_view haystack, const std::vector<std::string>& terms) {
    for (const auto& t : terms) {
        if (haystack.find(t) == std::string_view::npos) return false;
    }
    return true;
}

// A reusable buffer for file contents, never zero-filled.
class ContentBuffer {
  public:
    char* data() {
        if (!bytes_) bytes_ = std::make_unique_for_overwrite<char[]>(max_content_bytes);
        return bytes_.get();
    }

  private:
    std::unique_ptr<char[]> bytes_;
};

// Reads a regular file below the size limit; nullopt when it can't be read.
std::optional<std::string_view> read_small_file(int dirfd, const char* name, ContentBuffer& buf) {
    const int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) >= max_content_bytes) {
        ::close(fd);
        return std::nullopt;
    }
    // A file that grew since fstat is read up to the limit.
    char* data = buf.data();
    std::size_t got = 0;
    bool ok = true;
    while (got < max_content_bytes) {
        const ssize_t n = ::read(fd, data + got, max_content_bytes - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return std::string_view(data, got);
}

// The first line whose lower-cased form holds every term, as written; nullopt when none does.
// Only two characters lower-case to something holding ASCII: KELVIN SIGN (to "k") and
// LATIN CAPITAL LETTER I WITH DOT ABOVE (to "i" and a combining dot). Without them, ASCII terms
// are found in the full lower-casing exactly where ASCII lower-casing finds them.
bool ascii_lowering_suffices(std::string_view content, bool ascii_terms) {
    if (!ascii_terms) return false;
    if (is_ascii(content)) return true;
    return content.find("\xE2\x84\xAA") == std::string_view::npos &&
           content.find("\xC4\xB0") == std::string_view::npos;
}

std::optional<std::string_view> matching_line(std::string_view content, std::string& lowered,
                                              const std::vector<std::string>& terms,
                                              bool ascii_terms) {
    // ASCII lower-casing keeps every byte in place. Full lower-casing may not, even when the
    // lengths come out equal (Ω loses a byte where İ gains one), so its offsets say nothing
    // about the text as written; only its line breaks, which it never adds or removes, do.
    const bool in_place = ascii_lowering_suffices(content, ascii_terms) || is_ascii(content);
    if (in_place) {
        text::ascii_lower_into(content, lowered);
    } else {
        text::to_lower_into(content, lowered);
    }
    const std::string_view low = lowered;
    const std::string& first = terms.front();
    std::size_t from = 0;
    while (from <= low.size()) {
        const std::size_t hit = low.find(first, from);
        if (hit == std::string_view::npos) return std::nullopt;
        const std::size_t begin =
            low.rfind('\n', hit) == std::string_view::npos ? 0 : low.rfind('\n', hit) + 1;
        std::size_t end = low.find('\n', hit);
        if (end == std::string_view::npos) end = low.size();
        if (contains_all(low.substr(begin, end - begin), terms)) {
            if (in_place) return content.substr(begin, end - begin);
            // The same line by its number in the text as written.
            const std::size_t line_no =
                static_cast<std::size_t>(std::count(low.begin(), low.begin() + begin, '\n'));
            std::size_t start = 0;
            for (std::size_t k = 0; k < line_no; ++k) start = content.find('\n', start) + 1;
            std::size_t stop = content.find('\n', start);
            if (stop == std::string_view::npos) stop = content.size();
            return content.substr(start, stop - start);
        }
        from = end + 1;
    }
    return std::nullopt;
}

struct SearchMatch {
    std::string path;
    bool is_dir = false;
    std::optional<std::string> line;
};

}  // namespace

ToolResult search_tool(const nlohmann::json& args, const Folders& folders) {
    const std::string& query = string_arg(args, "query");
    std::vector<std::string> terms;
    for (std::string_view piece : text::split_whitespace(query)) {
        terms.push_back(text::to_lower(valid_utf8(piece) ? std::string(piece) : lossy_utf8(piece)));
    }
    if (terms.empty()) return std::unexpected("say what to search for");
    const bool ascii_terms =
        std::all_of(terms.begin(), terms.end(), [](const std::string& t) { return is_ascii(t); });
    const bool contents = true_arg(args, "contents");

    // Each root with its descriptor; a granted folder that can't be opened yields nothing.
    std::vector<std::pair<Fd, std::string>> roots;
    const std::string& raw_path = string_arg(args, "path");
    if (!text::trim(raw_path).empty()) {
        auto root = resolve_granted_path(folders, raw_path);
        if (!root) return std::unexpected(std::move(root.error()));
        auto opened = open_granted(folders, *root, raw_path, O_PATH, "“{}” doesn't exist");
        if (!opened) return std::unexpected(std::move(opened.error()));
        roots.emplace_back(std::move(opened->fd), std::move(opened->path));
    } else {
        if (folders.empty()) return std::unexpected(std::string(no_folders_text));
        for (const auto& f : folders) {
            auto fd = beneath::open_folder(f.native());
            roots.emplace_back(fd ? std::move(*fd) : Fd(), f.native());
        }
    }

    std::vector<SearchMatch> matches;
    std::size_t visited = 0;
    bool stopped_early = false;
    bool done = false;
    ContentBuffer buffer;
    std::string lowered;
    std::string name_lowered;
    for (auto& [root_fd, root] : roots) {
        if (done) break;
        Walker walker(std::move(root_fd), root);
        Entry e;
        while (walker.next(e)) {
            if (e.depth > 0 && skipped_name(lossy_utf8(e.name))) continue;
            if (matches.size() >= max_matches) {
                done = true;
                break;
            }
            if (++visited > max_visited) {
                stopped_early = true;
                done = true;
                break;
            }
            if (e.depth > 0 && e.kind != Kind::Link) {
                const std::string shown_name = lossy_utf8(e.name);
                text::to_lower_into(shown_name, name_lowered);
                if (contains_all(name_lowered, terms)) {
                    matches.push_back({tilde_path(e.path), e.kind == Kind::Dir, std::nullopt});
                } else if (contents && e.kind == Kind::File) {
                    const auto content =
                        read_small_file(walker.parent_fd(), e.name.c_str(), buffer);
                    if (!content || !valid_utf8(*content)) {
                        walker.descend(e);
                        continue;
                    }
                    if (auto line = matching_line(*content, lowered, terms, ascii_terms)) {
                        if (line->ends_with('\r')) line->remove_suffix(1);
                        auto [cut, _] = cut_chars(text::trim(*line), max_line_chars);
                        matches.push_back({tilde_path(e.path), false, std::move(cut)});
                    }
                }
            }
            walker.descend(e);
        }
    }

    std::string out;
    nlohmann::json list = nlohmann::json::array();
    if (matches.empty()) {
        out = fill("Nothing matched “{}” in the granted folders.", query);
        if (stopped_early) out += '\n';
    } else {
        out = fill("{} matches for “{}”:\n", matches.size(), query);
        for (const auto& m : matches) {
            out += fill("- {}{}", m.path, m.is_dir ? "/" : "");
            if (m.line) out += fill("  — “{}”", *m.line);
            out += '\n';
        }
    }
    if (stopped_early) out += "(Stopped early: the folders are large. Narrow it with `path`.)\n";
    for (auto& m : matches) {
        list.push_back({{"dir", m.is_dir},
                        {"line", m.line ? nlohmann::json(std::move(*m.line)) : nullptr},
                        {"path", std::move(m.path)}});
    }
    return ToolOutput{std::move(out), {{"matches", std::move(list)}}};
}

}  // namespace brisko::tools::files
