// laptop.files.write: a temporary file beside the target, flushed, then renamed over it.
#include "tools/files_common.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/atomic_file.h"
#include "base/fill.h"
#include "base/text.h"
#include "tools/paths.h"

namespace brisko::tools::files {
namespace {

// The limit is 5 MiB (5 × 1024 × 1024 = 5,242,880 bytes), and content over it is refused before
// any path is looked at.
constexpr std::size_t max_write_bytes = 5'242'880;

}  // namespace

// The order of checks is content size, then the path (resolved and admitted by
// check_write_target), then the parent folder opened through open_granted. The kind of the target
// is checked again relative to that descriptor, and only then is the file written.
ToolResult write_tool(const nlohmann::json& args, const Folders& folders) {
    const std::string& content = string_arg(args, "content");
    if (content.size() > max_write_bytes) {
        return std::unexpected("that's more than 5 MB; write smaller files");
    }
    const std::string& raw = string_arg(args, "path");
    if (text::trim(raw).empty()) return std::unexpected("no path given");
    auto target_path = check_write_target(folders, raw);
    if (!target_path) return std::unexpected(std::move(target_path.error()));
    const std::string name = target_path->filename().native();
    // The name becomes a C string for fstatat and the write, so a NUL inside it would cut it
    // short; such a name is refused here.
    if (name.find('\0') != std::string::npos) {
        return std::unexpected(std::string(text::nul_in_path));
    }

    // Everything from here on happens in the folder's descriptor: a folder on the way swapped for
    // a link can't move the write elsewhere.
    auto folder = open_granted(folders, target_path->parent_path(), raw, O_PATH | O_DIRECTORY,
                               "the folder for “{}” doesn't exist");
    if (!folder) return std::unexpected(std::move(folder.error()));
    const std::string target = paths::join(folder->path, name);

    struct stat old{};
    // check_write_target already ran lstat on the full path, but the entry may have changed since.
    // Checking again by name inside the opened folder judges the same place the write will go.
    const bool exists = ::fstatat(folder->fd.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISLNK(old.st_mode)) {
        return std::unexpected(fill("“{}” is a link; Brisko doesn't write through links", raw));
    }
    if (exists && S_ISDIR(old.st_mode)) return std::unexpected(fill("“{}” is a folder", raw));
    // Overwriting is opt-in: a missing target never needs the flag.
    if (exists && !true_arg(args, "overwrite")) {
        return std::unexpected(
            fill("“{}” already exists. Pass overwrite: true to replace it.", raw));
    }

    // A replaced file keeps its permission bits; a new one gets 0666 less the umask.
    const auto written =
        exists
            ? write_file_atomic_at(folder->fd.get(), name, content,
                                   old.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID),
                                   Umask::ignored, target)
            : write_file_atomic_at(folder->fd.get(), name, content, 0666, Umask::applied, target);
    // The error carries no system error number, an os_error of 0, when the write fails without
    // one, and then a short write is reported.
    if (!written) {
        const int err = written.error().os_error;
        return std::unexpected(err != 0 ? text::os_error(err) : "failed to write whole buffer");
    }

    // The reply shows the path with the home folder written as ~.
    const std::string shown = tilde_path(target);
    return ToolOutput{
        fill("{} {} ({}).", exists ? "Replaced" : "Saved", shown, size_text(content.size())),
        {{"bytes", content.size()}, {"path", shown}, {"replaced", exists}}};
}

}  // namespace brisko::tools::files
