// laptop.files.read: text files and spreadsheets.
#include "tools/files_common.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/fill.h"
#include "base/text.h"
#include "base/utf8.h"
#include "tools/spreadsheet/spreadsheet.h"

namespace brisko::tools::files {
namespace {

constexpr std::uint64_t max_spreadsheet_bytes = 26'214'400;
constexpr std::size_t max_text_bytes = 800'000;
constexpr std::size_t max_chars = 200'000;
constexpr std::size_t spreadsheet_text_stop = 200'000;
// More than four bytes for each character shown (a character takes at most four bytes, and each
// invalid byte becomes one character), so a text cut here shows the same as the whole.
constexpr std::size_t spreadsheet_row_cut = 4 * max_chars + 64;
constexpr std::string_view rest_not_shown = "\n[… the rest of the file is not shown]";

std::string lower_extension(const std::string& path) {
    const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
    const std::size_t dot = name.rfind('.');
    // A leading dot starts a hidden name, not an extension.
    if (dot == std::string_view::npos || dot == 0) return {};
    const std::string_view ext = name.substr(dot + 1);
    if (!valid_utf8(ext)) return {};
    std::string out(ext);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
    }
    return out;
}

std::expected<std::string, std::string> read_prefix(int fd, std::size_t max) {
    std::string out(max, '\0');
    std::size_t got = 0;
    while (got < max) {
        const ssize_t n = ::read(fd, out.data() + got, max - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(text::os_error(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

// Counts U+FFFD characters in valid UTF-8: its three bytes never occur inside another character.
std::size_t replacement_chars(std::string_view utf8) {
    constexpr std::string_view fffd = "\xEF\xBF\xBD";
    std::size_t count = 0;
    for (std::size_t at = utf8.find(fffd); at != std::string_view::npos;
         at = utf8.find(fffd, at + fffd.size())) {
        ++count;
    }
    return count;
}

}  // namespace

std::expected<std::string, std::string> spreadsheet_text(int fd, spreadsheet::Format format,
                                                         spreadsheet::Limits limits) {
    // The reader may leave out the cells of rows after the text reaches the stop.
    limits.max_text_bytes = spreadsheet_text_stop;
    auto workbook = spreadsheet::open_workbook_fd(format, fd, limits);
    if (!workbook) return std::unexpected("couldn't open the spreadsheet: " + workbook.error());
    std::string out;
    const auto& names = (*workbook)->sheet_names();
    std::vector<spreadsheet::Cell> row;
    for (std::size_t s = 0; s < names.size(); ++s) {
        auto sheet = (*workbook)->read_sheet(s);
        if (!sheet) continue;  // a sheet that can't be read is left out
        out += fill("## Sheet: {}\n", names[s]);
        std::size_t next = 0;
        for (std::uint32_t r = 0; r < sheet->rows; ++r) {
            row.assign(sheet->cols, spreadsheet::Cell{});
            for (; next < sheet->cells.size() && sheet->cells[next].row == r; ++next) {
                row[sheet->cells[next].col] = std::move(sheet->cells[next].cell);
            }
            for (std::size_t i = 0; i < row.size(); ++i) {
                if (i) out += ',';
                out += spreadsheet::cell_text(row[i]);
                // One row can repeat a long text thousands of times. Past this size the text
                // holds more characters than are shown, so the rest of the row can't change
                // what the agent sees.
                if (out.size() >= spreadsheet_row_cut) return out;
            }
            if (out.size() >= spreadsheet_text_stop) return out;
            out += '\n';
        }
        out += '\n';
    }
    return out;
}

ToolResult read_tool(const nlohmann::json& args, const Folders& folders) {
    const std::string& raw = string_arg(args, "path");
    if (text::trim(raw).empty()) return std::unexpected("no path given");
    auto resolved = resolve_granted_path(folders, raw);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    constexpr std::string_view missing = "“{}” doesn't exist";

    // Looked at through a descriptor that reads nothing, so a pipe or device is never opened.
    auto probe = open_granted(folders, *resolved, raw, O_PATH, missing);
    if (!probe) return std::unexpected(std::move(probe.error()));
    const std::string& path = probe->path;
    struct stat st{};
    if (::fstat(probe->fd.get(), &st) != 0) return std::unexpected(text::os_error(errno));
    if (S_ISDIR(st.st_mode)) {
        return std::unexpected(fill("“{}” is a folder; use laptop.files.list", raw));
    }
    // A pipe or a device would block a worker or never end; only regular files are read.
    const auto not_regular = [&] {
        return std::unexpected(fill("“{}” isn't a regular file, so it can't be read", raw));
    };
    if (!S_ISREG(st.st_mode)) return not_regular();

    const std::string ext = lower_extension(path);
    const auto format = spreadsheet::format_for_extension(ext);
    if (format && static_cast<std::uint64_t>(st.st_size) > max_spreadsheet_bytes) {
        return std::unexpected(fill("“{}” is too big to read ({})", raw,
                                    size_text(static_cast<std::uint64_t>(st.st_size))));
    }

    // Opened again for reading the same way down from the granted folder; what it finds is
    // checked again below.
    auto opened = open_granted(folders, *resolved, raw, O_RDONLY | O_NONBLOCK | O_NOCTTY, missing,
                               format ? "couldn't open the spreadsheet: " : "");
    if (!opened) return std::unexpected(std::move(opened.error()));
    const Fd& fd = opened->fd;
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(text::os_error(errno));
    if (!S_ISREG(st.st_mode)) return not_regular();
    const auto size = static_cast<std::uint64_t>(st.st_size);

    std::string body;
    const char* kind = "text";
    if (format) {
        if (size > max_spreadsheet_bytes) {
            return std::unexpected(fill("“{}” is too big to read ({})", raw, size_text(size)));
        }
        auto sheet_text = spreadsheet_text(fd.get(), *format);
        if (!sheet_text) return std::unexpected(std::move(sheet_text.error()));
        // Cell texts come from the file; never pass invalid UTF-8 on.
        body = valid_utf8(*sheet_text) ? std::move(*sheet_text) : lossy_utf8(*sheet_text);
        kind = "spreadsheet";
    } else {
        auto bytes = read_prefix(fd.get(), max_text_bytes);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        bool binary = bytes->find('\0') != std::string::npos;
        if (!binary) {
            if (valid_utf8(*bytes)) {
                body = std::move(*bytes);
            } else {
                // Replacement characters the file holds itself count like those of the decoding.
                body = lossy_utf8(*bytes);
                binary = replacement_chars(body) > bytes->size() / 20;
            }
        }
        if (binary) {
            return std::unexpected(fill("“{}” is a {} file that can't be read as text ({})", raw,
                                        ext.empty() ? "binary" : ext, size_text(size)));
        }
    }

    auto [shown, truncated] = cut_chars(body, max_chars);
    if (truncated || (!format && size > max_text_bytes)) shown += rest_not_shown;
    return ToolOutput{
        std::move(shown),
        {{"bytes", size}, {"kind", kind}, {"path", tilde_path(path)}, {"truncated", truncated}}};
}

}  // namespace brisko::tools::files
