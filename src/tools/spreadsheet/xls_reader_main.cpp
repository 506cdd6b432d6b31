// brisko-xls-reader: reads the xls workbook on its standard input with FreeXL and writes its
// sheets to standard output (xls_wire.h). FreeXL has memory-safety faults and hangs on crafted
// files, so it runs here, in a process of its own with bounded CPU time and memory, and never
// inside the app.
//
//   brisko-xls-reader <text budget bytes> <max cells> <cpu seconds> <memory bytes>
#include <freexl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <map>
#include <optional>

#include "tools/spreadsheet/spreadsheet.h"
#include "tools/spreadsheet/xls_wire.h"

namespace brisko::tools::spreadsheet {
namespace {

std::string freexl_error(int code) {
    switch (code) {
        case FREEXL_FILE_NOT_FOUND:
            return "the file can't be opened";
        case FREEXL_INSUFFICIENT_MEMORY:
            return "not enough memory";
        case FREEXL_INVALID_CFBF_HEADER:
        case FREEXL_CFBF_INVALID_SIGNATURE:
            return "not an xls workbook";
        case FREEXL_BIFF_WORKBOOK_NOT_FOUND:
            return "the file holds no workbook";
        case FREEXL_BIFF_INVALID_BOF:
        case FREEXL_BIFF_INVALID_SST:
            return "the workbook is damaged";
        case FREEXL_BIFF_ILLEGAL_SHEET_INDEX:
            return "no such sheet";
        case FREEXL_INVALID_CHARACTER:
        case FREEXL_UNSUPPORTED_CHARSET:
            return "the workbook's text can't be decoded";
        default:
            return "the workbook is damaged (FreeXL error " + std::to_string(code) + ")";
    }
}

// FreeXL gives date and time cells only as text: "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" or
// "HH:MM:SS". It counts the days of the serial number from the start of the date system in a
// calendar where every fourth year is a leap year (so 1900-02-29, the day the 1900 system
// counts, exists), clamps serials below 1 to day 1, drops the time of a date and rounds times
// to the second. Counting back in the same calendar gives the serial day number again: day
// 0 is 1899-12-31 in the 1900 system (1899-12-30 for dates from March 1900 on, as the 1900
// system counts that leap day) and 1904-01-01 in the 1904 system.
std::int64_t days_before_year(std::int64_t year, std::int64_t base) {
    const std::int64_t years = year - base;
    // Leap years in [base, year), base being a leap year.
    const std::int64_t leaps = years >= 0 ? (years + 3) / 4 : -((-years) / 4);
    return years * 365 + leaps;
}

std::optional<int> digits(std::string_view s, std::size_t at, std::size_t n) {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

std::optional<double> day_serial(std::string_view date, bool date1904) {
    const std::size_t dash = date.find('-');
    if (dash == std::string_view::npos || dash < 4 || date.size() != dash + 6 ||
        date[dash + 3] != '-')
        return std::nullopt;
    std::int64_t year = 0;
    if (std::from_chars(date.data(), date.data() + dash, year).ptr != date.data() + dash)
        return std::nullopt;
    const auto month = digits(date, dash + 1, 2);
    const auto day = digits(date, dash + 4, 2);
    if (!month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
    static constexpr int before_month[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const std::int64_t base = date1904 ? 1904 : 1900;
    std::int64_t days = days_before_year(year, base) + before_month[*month - 1] + *day;
    if (year % 4 == 0 && *month > 2) ++days;
    // The 1904 system counts 1904-01-01 as day 0, the 1900 system 1900-01-01 as day 1.
    if (date1904) --days;
    return static_cast<double>(days);
}

std::optional<double> time_fraction(std::string_view time) {
    if (time.size() != 8 || time[2] != ':' || time[5] != ':') return std::nullopt;
    const auto h = digits(time, 0, 2);
    const auto m = digits(time, 3, 2);
    const auto s = digits(time, 6, 2);
    if (!h || !m || !s || *h > 24 || *m > 59 || *s > 59) return std::nullopt;
    return static_cast<double>(*h * 3600 + *m * 60 + *s) / 86400.0;
}

// The serial number of a FreeXL date, date-and-time or time text; as ISO text when it isn't
// one FreeXL writes.
Cell date_cell(int type, std::string_view text, bool date1904) {
    std::optional<double> serial;
    if (type == FREEXL_CELL_DATE) {
        serial = day_serial(text, date1904);
    } else if (type == FREEXL_CELL_TIME) {
        serial = time_fraction(text);
    } else if (const std::size_t space = text.find(' '); space != std::string_view::npos) {
        const auto day = day_serial(text.substr(0, space), date1904);
        const auto fraction = time_fraction(text.substr(space + 1));
        if (day && fraction) serial = *day + *fraction;
    }
    return serial ? Cell::date_serial(*serial) : Cell::iso(std::string(text));
}

class XlsReader {
  public:
    XlsReader(const void* handle, const Limits& limits) : handle_(handle), limits_(limits) {}
    ~XlsReader() { freexl_close(handle_); }
    XlsReader(const XlsReader&) = delete;
    XlsReader& operator=(const XlsReader&) = delete;

    std::expected<void, std::string> load() {
        unsigned int count = 0;
        if (const int rc = freexl_get_info(handle_, FREEXL_BIFF_SHEET_COUNT, &count);
            rc != FREEXL_OK) {
            return std::unexpected(freexl_error(rc));
        }
        unsigned int mode = 0;
        if (freexl_get_info(handle_, FREEXL_BIFF_DATEMODE, &mode) == FREEXL_OK) {
            date1904_ = mode == FREEXL_BIFF_DATEMODE_1904;
        }
        for (unsigned int i = 0; i < count && i < 0xFFFF; ++i) {
            const char* name = nullptr;
            if (freexl_get_worksheet_name(handle_, static_cast<unsigned short>(i), &name) !=
                FREEXL_OK) {
                return std::unexpected("the workbook is damaged");
            }
            names_.push_back(name ? name : "");
        }
        return {};
    }

    const std::vector<std::string>& sheet_names() const { return names_; }

    std::expected<Sheet, std::string> read_sheet(std::size_t index) {
        if (index >= names_.size()) return std::unexpected("no such sheet");
        if (const int rc =
                freexl_select_active_worksheet(handle_, static_cast<unsigned short>(index));
            rc != FREEXL_OK) {
            return std::unexpected(freexl_error(rc));
        }
        unsigned int rows = 0;
        unsigned short cols = 0;
        if (const int rc = freexl_worksheet_dimensions(handle_, &rows, &cols); rc != FREEXL_OK) {
            return std::unexpected(freexl_error(rc));
        }
        rows = std::min<unsigned int>(rows, max_rows);
        cols = std::min<unsigned short>(cols, max_cols);
        SheetBuilder sheet(limits_);
        // FreeXL hands out shared strings as pointers into its table: keep one copy of each.
        std::map<const char*, Cell::Text> shared;
        for (unsigned int r = 0; r < rows; ++r) {
            for (unsigned short c = 0; c < cols; ++c) {
                FreeXL_CellValue value{};
                if (freexl_get_cell_value(handle_, r, c, &value) != FREEXL_OK) continue;
                const char* text = value.value.text_value;
                Cell cell;
                switch (value.type) {
                    case FREEXL_CELL_INT:
                        cell = Cell::whole(value.value.int_value);
                        break;
                    case FREEXL_CELL_DOUBLE:
                        cell = Cell::real(value.value.double_value);
                        break;
                    case FREEXL_CELL_TEXT:
                        if (text && *text) cell = Cell::string(std::string(text));
                        break;
                    case FREEXL_CELL_SST_TEXT:
                        if (text && *text) {
                            if (!sheet.wants(r)) {
                                sheet.widen(r, c);
                                continue;
                            }
                            auto& kept = shared[text];
                            if (!kept) kept = Cell::make_text(text);
                            cell = Cell::string(kept);
                        }
                        break;
                    case FREEXL_CELL_DATE:
                    case FREEXL_CELL_DATETIME:
                    case FREEXL_CELL_TIME:
                        if (text && *text) cell = date_cell(value.type, text, date1904_);
                        break;
                    default:
                        break;
                }
                if (auto ok = sheet.add(r, c, std::move(cell)); !ok) {
                    return std::unexpected(ok.error());
                }
            }
        }
        return std::move(sheet).finish();
    }

  private:
    const void* handle_;
    Limits limits_;
    bool date1904_ = false;
    std::vector<std::string> names_;
};

bool wrote = false;

bool write_all(std::string_view bytes) {
    wrote = wrote || !bytes.empty();
    while (!bytes.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Each sheet goes out as soon as it is read, so only one is held at a time.
bool read_workbook(const Limits& limits) {
    std::string out;
    const void* handle = nullptr;
    const int rc = freexl_open("/proc/self/fd/0", &handle);
    if (rc != FREEXL_OK) {
        if (handle) freexl_close(handle);
        xls_wire::put_error(out, freexl_error(rc));
        return write_all(out);
    }
    XlsReader workbook(handle, limits);
    if (auto ok = workbook.load(); !ok) {
        xls_wire::put_error(out, ok.error());
        return write_all(out);
    }
    const auto& names = workbook.sheet_names();
    xls_wire::put_header(out, static_cast<std::uint32_t>(names.size()));
    for (std::size_t i = 0; i < names.size(); ++i) {
        xls_wire::put_sheet(out, names[i], workbook.read_sheet(i));
        if (!write_all(out)) return false;
        out.clear();
    }
    return write_all(out);
}

template <typename T>
std::optional<T> number_arg(const char* arg) {
    T v{};
    const std::string_view s(arg);
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

void limit(int resource, std::uint64_t value) {
    const rlimit lim{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
    ::setrlimit(resource, &lim);
}

}  // namespace
}  // namespace brisko::tools::spreadsheet

int main(int argc, char** argv) {
    using namespace brisko::tools::spreadsheet;
    if (argc != 5) return 2;
    const auto budget = number_arg<std::size_t>(argv[1]);
    const auto cells = number_arg<std::size_t>(argv[2]);
    const auto cpu = number_arg<std::uint64_t>(argv[3]);
    const auto memory = number_arg<std::uint64_t>(argv[4]);
    if (!budget || !cells || !cpu || !memory) return 2;
    limit(RLIMIT_CPU, *cpu);
#if !defined(__SANITIZE_ADDRESS__)
    // A sanitizer's shadow memory alone takes more address space than any limit here.
    limit(RLIMIT_AS, *memory);
#endif
    Limits limits;
    limits.max_text_bytes = *budget;
    limits.max_cells = *cells;
    try {
        return read_workbook(limits) ? 0 : 1;
    } catch (const std::bad_alloc&) {
        // Once sheets went out, an error can't follow them; the app then reports a failure.
        if (wrote) return 1;
        std::string out;
        xls_wire::put_error(out, "the workbook is too big to read");
        return write_all(out) ? 0 : 1;
    }
}
