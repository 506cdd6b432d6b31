// laptop.files.write: a temporary file beside the target, flushed, then renamed over it.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "tools/files_common.h"
#include "base/fill.h"
#include "base/text.h"

namespace brisko::tools::files {
namespace {

constexpr std::size_t max_write_bytes = 5'242'880;

std::uint64_t random_u64() {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return engine();
}

std::expected<void, std::string> write_all(int fd, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(text::os_error(errno));
        }
        if (n == 0) return std::unexpected("failed to write whole buffer");
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, std::string> flush(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return std::unexpected(text::os_error(errno));
    }
    return {};
}

}  // namespace

ToolResult write_tool(const nlohmann::json& args, const Folders& folders) {
    const std::string& content = string_arg(args, "content");
    if (content.size() > max_write_bytes) {
        return std::unexpected("that's more than 5 MB; write smaller files");
    }
    const std::string& raw = string_arg(args, "path");
    if (text::trim(raw).empty()) return std::unexpected("no path given");
    auto target_path = check_write_target(folders, raw);
    if (!target_path) return std::unexpected(std::move(target_path.error()));
    const std::string& target = target_path->native();
    if (target.find('\0') != std::string::npos)
        return std::unexpected(std::string(text::nul_in_path));

    struct stat old {};
    const bool exists = ::stat(target.c_str(), &old) == 0;
    if (exists && !true_arg(args, "overwrite")) {
        return std::unexpected(
            fill("“{}” already exists. Pass overwrite: true to replace it.", raw));
    }

    const std::size_t slash = target.rfind('/');
    const std::string folder = target.substr(0, slash + 1);
    const std::string name = target.substr(slash + 1);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(random_u64()));
    const std::string tmp =
        folder + "." + (text::valid_utf8(name) ? name : "file") + "." + hex + ".brisko-tmp";

    // A replaced file keeps its permission bits; a new one gets 0666 less the umask.
    const mode_t mode =
        exists ? (old.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID)) : 0666;
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return std::unexpected(text::os_error(errno));

    const auto fail = [&](std::string error) -> ToolResult {
        fd.reset();
        ::unlink(tmp.c_str());
        return std::unexpected(std::move(error));
    };
    if (exists && ::fchmod(fd.get(), mode) != 0) return fail(text::os_error(errno));
    if (auto ok = write_all(fd.get(), content); !ok) return fail(ok.error());
    if (auto ok = flush(fd.get()); !ok) return fail(ok.error());
    if (::close(fd.release()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(text::os_error(err));
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(text::os_error(err));
    }

    const std::string shown = tilde_path(*target_path);
    return ToolOutput{
        fill("{} {} ({}).", exists ? "Replaced" : "Saved", shown, size_text(content.size())),
        {{"bytes", content.size()}, {"path", shown}, {"replaced", exists}}};
}

}  // namespace brisko::tools::files
