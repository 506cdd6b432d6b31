/*
 * Opens a workbook of any of the five formats and turns its cells into text. Every open first
 * takes one of two process-wide read slots. The slot travels inside a SlottedWorkbook, so it is
 * freed only when that workbook is destroyed. Exceptions thrown while opening or reading sheets
 * become error messages, not crashes. xls bytes go to the helper-based reader through a
 * descriptor, and every other format is parsed from an in-memory string.
 */
#include "tools/spreadsheet/spreadsheet.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <semaphore>

#include "base/text.h"
#include "tools/spreadsheet/formats.h"

namespace brisko::tools::spreadsheet {
namespace {

// Workbooks larger than this are refused by the caller long before; this only bounds the read.
constexpr std::size_t max_file_bytes = 64u << 20;

// Reads until end of file at increasing offsets, growing the buffer whenever less than 64 KiB of
// it is free. The first step sizes it to 1 MiB, and after that its size doubles each time.
std::expected<std::string, std::string> read_all(int fd) {
    std::string out;
    std::size_t got = 0;
    while (true) {
        if (out.size() - got < 65536) out.resize(std::max<std::size_t>(out.size() * 2, 1 << 20));
        // pread counts from offset 0 whatever the descriptor's current position is, and it leaves
        // that position where it was.
        const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(text::os_error(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
        // This is checked after each read, so a file of exactly 64 MiB is accepted and anything
        // longer fails.
        if (got > max_file_bytes) return std::unexpected("the file is too big");
    }
    out.resize(got);
    return out;
}

// At most two workbooks are read at once: a read holds the workbook's bytes and its parsers'
// windows, and the blocking pool would run eight. A third waits for a slot; it does not fail.
constexpr std::ptrdiff_t read_slots = 2;
std::counting_semaphore<read_slots> slots(read_slots);
// Counts threads inside the ReadSlot constructor, that is, those blocked in acquire; reads_waiting
// reports this number.
std::atomic<std::size_t> waiting{0};

class ReadSlot {
  public:
    // The count goes up before the possibly blocking acquire and down once it returns, so waiting
    // never counts a thread that already holds a slot.
    ReadSlot() {
        ++waiting;
        slots.acquire();
        --waiting;
    }
    ~ReadSlot() { slots.release(); }
    ReadSlot(const ReadSlot&) = delete;
    ReadSlot& operator=(const ReadSlot&) = delete;
};

// A workbook that holds its read slot until it is gone.
class SlottedWorkbook final : public Workbook {
  public:
    // slot_ is declared before inner_, so members are destroyed in reverse order: the inner
    // workbook, with its buffers, is freed before the slot is released.
    SlottedWorkbook(std::unique_ptr<ReadSlot> slot, std::unique_ptr<Workbook> inner)
        : slot_(std::move(slot)), inner_(std::move(inner)) {}
    const std::vector<std::string>& sheet_names() const override { return inner_->sheet_names(); }
    std::expected<Sheet, std::string> read_sheet(std::size_t index) override {
        try {
            return inner_->read_sheet(index);
        } catch (const std::bad_alloc&) {
            return std::unexpected("not enough memory to read the workbook");
        } catch (const std::exception& e) {
            return std::unexpected(std::string("the workbook is damaged: ") + e.what());
        }
    }

  private:
    std::unique_ptr<ReadSlot> slot_;  // released after the workbook below is freed
    std::unique_ptr<Workbook> inner_;
};

// On a failed open the slot is dropped when this function returns, which frees it at once for a
// waiting open.
OpenResult slotted(std::unique_ptr<ReadSlot> slot, OpenResult opened) {
    if (!opened) return opened;
    return std::make_unique<SlottedWorkbook>(std::move(slot), std::move(*opened));
}

}  // namespace

std::size_t reads_waiting() { return waiting.load(); }

std::optional<Format> format_for_extension(std::string_view ext) {
    if (ext == "xls") return Format::Xls;
    if (ext == "xlsx") return Format::Xlsx;
    if (ext == "xlsm") return Format::Xlsm;
    if (ext == "xlsb") return Format::Xlsb;
    if (ext == "ods") return Format::Ods;
    return std::nullopt;
}

namespace {

// Any exception from a format reader becomes an error string. bad_alloc gets its own message
// because it also derives from std::exception.
OpenResult open_unslotted(Format format, std::string bytes, const Limits& limits) {
    try {
        switch (format) {
            case Format::Xlsx:
            case Format::Xlsm:
                return open_xlsx(std::move(bytes), limits);
            case Format::Xlsb:
                return open_xlsb(std::move(bytes), limits);
            case Format::Ods:
                return open_ods(std::move(bytes), limits);
            case Format::Xls: {
                // FreeXL opens files by name only: hand it an anonymous in-memory file.
                const int fd = ::memfd_create("brisko-xls", MFD_CLOEXEC);
                if (fd < 0) return std::unexpected(text::os_error(errno));
                std::size_t done = 0;
                while (done < bytes.size()) {
                    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) {
                        const int err = errno;
                        ::close(fd);
                        return std::unexpected(text::os_error(err));
                    }
                    done += static_cast<std::size_t>(n);
                }
                auto result = open_xls(fd, limits);
                ::close(fd);
                return result;
            }
        }
    } catch (const std::bad_alloc&) {
        return std::unexpected("not enough memory to read the workbook");
    } catch (const std::exception& e) {
        return std::unexpected(std::string("the workbook is damaged: ") + e.what());
    }
    // Reached only for a Format value outside the listed cases.
    return std::unexpected("unknown spreadsheet format");
}

}  // namespace

OpenResult open_workbook(Format format, std::string bytes, const Limits& limits) {
    // The slot is taken before any parsing, so a third caller blocks here rather than failing.
    auto slot = std::make_unique<ReadSlot>();
    return slotted(std::move(slot), open_unslotted(format, std::move(bytes), limits));
}

OpenResult open_workbook_fd(Format format, int fd, const Limits& limits) {
    auto slot = std::make_unique<ReadSlot>();
    // xls passes the caller's descriptor straight to the helper, so the file is never read into
    // this process; the other formats read it whole through read_all.
    if (format == Format::Xls) {
        try {
            return slotted(std::move(slot), open_xls(fd, limits));
        } catch (const std::exception& e) {
            return std::unexpected(std::string("the workbook is damaged: ") + e.what());
        }
    }
    auto bytes = read_all(fd);
    if (!bytes) return std::unexpected(bytes.error());
    return slotted(std::move(slot), open_unslotted(format, std::move(*bytes), limits));
}

std::string shortest_number(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[400];
    // Fixed notation with no precision gives the shortest digits that round-trip, for example 0.1
    // as "0.1" and 1e20 as "100000000000000000000".
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (ec != std::errc()) return std::to_string(value);
    return std::string(buf, end);
}

std::string cell_text(const Cell& cell) {
    std::string t;
    switch (cell.kind) {
        case Cell::Kind::Empty:
            break;
        case Cell::Kind::String:
        case Cell::Kind::IsoText:
        case Cell::Kind::Error:
            t = cell.str();
            break;
        case Cell::Kind::Float:
            // Whole values below 1e15 print as integers, so 3.0 gives "3" rather than a fixed
            // form; 2.5 and larger whole values go through shortest_number.
            if (std::fabs(cell.number) < 1e15 && std::trunc(cell.number) == cell.number) {
                t = std::to_string(static_cast<std::int64_t>(cell.number));
            } else {
                t = shortest_number(cell.number);
            }
            break;
        case Cell::Kind::Int:
            t = std::to_string(cell.integer);
            break;
        case Cell::Kind::Bool:
            t = cell.boolean ? "true" : "false";
            break;
        case Cell::Kind::DateSerial:
            t = shortest_number(cell.number);
            break;
    }
    // A text with a comma, a quote or a line feed is wrapped in quotes, with each quote doubled:
    // a,"b" becomes "a,""b""".
    if (t.find_first_of(",\"\n") == std::string::npos) return t;
    std::string quoted = "\"";
    for (char c : t) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::vector<std::string> cell_texts(std::span<const Cell> row) {
    std::vector<std::string> out;
    out.reserve(row.size());
    for (const Cell& cell : row) out.push_back(cell_text(cell));
    return out;
}

}  // namespace brisko::tools::spreadsheet
