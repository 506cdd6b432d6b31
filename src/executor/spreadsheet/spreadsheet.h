// The spreadsheet reader behind laptop.files.read: one interface over xls (FreeXL), xlsx, xlsm
// and ods (libzip + pugixml) and xlsb (our own reader of its binary records).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brisko::executor::spreadsheet {

enum class Format { Xls, Xlsx, Xlsm, Xlsb, Ods };

// By the lower-cased file extension: xls, xlsx, xlsm, xlsb, ods.
std::optional<Format> format_for_extension(std::string_view lower_extension);

struct Cell {
    enum class Kind : std::uint8_t {
        Empty,
        String,
        Float,
        Int,
        Bool,
        DateSerial,  // a date or time kept as the spreadsheet's serial day number
        IsoText,     // a date, time or duration kept as ISO text
        Error,       // the error code as the spreadsheet shows it, e.g. #DIV/0!
    };
    Kind kind = Kind::Empty;
    double number = 0;         // Float, DateSerial
    std::int64_t integer = 0;  // Int
    bool boolean = false;      // Bool
    std::string text;          // String, IsoText, Error

    static Cell string(std::string s) { return {Kind::String, 0, 0, false, std::move(s)}; }
    static Cell real(double v) { return {Kind::Float, v, 0, false, {}}; }
    static Cell whole(std::int64_t v) { return {Kind::Int, 0, v, false, {}}; }
    static Cell flag(bool v) { return {Kind::Bool, 0, 0, v, {}}; }
    static Cell iso(std::string s) { return {Kind::IsoText, 0, 0, false, std::move(s)}; }
    static Cell error(std::string s) { return {Kind::Error, 0, 0, false, std::move(s)}; }
};

struct PlacedCell {
    std::uint32_t row = 0;  // 0-based
    std::uint32_t col = 0;  // 0-based
    Cell cell;
};

// One sheet's used range, from A1 to the last row and column holding a value.
struct Sheet {
    std::uint32_t rows = 0;
    std::uint32_t cols = 0;
    std::vector<PlacedCell> cells;  // sorted by row, then column; no empty cells
};

// Bounds on what a workbook may unpack, so a crafted file fails instead of exhausting memory.
struct Limits {
    std::uint64_t max_member_bytes = 100ull << 20;  // one unpacked zip member
    std::uint64_t max_total_bytes = 256ull << 20;   // all members of one workbook together
    std::uint64_t ratio_floor_bytes = 1ull << 20;   // the ratio applies to members above this
    std::uint64_t max_ratio = 500;                  // unpacked / packed
    std::size_t max_cells = 10'000'000;             // cells of one sheet
    // xls files are parsed in a child process with these bounds.
    std::chrono::milliseconds xls_timeout{30'000};
    unsigned long xls_cpu_seconds = 20;
};

class Workbook {
  public:
    virtual ~Workbook() = default;
    // Sheet names in the workbook's order.
    virtual const std::vector<std::string>& sheet_names() const = 0;
    virtual std::expected<Sheet, std::string> read_sheet(std::size_t index) = 0;
};

using OpenResult = std::expected<std::unique_ptr<Workbook>, std::string>;

// Opens a workbook held in memory.
OpenResult open_workbook(Format format, std::string bytes, const Limits& limits = {});
// Opens the workbook at an open file descriptor (a regular file); the descriptor stays the
// caller's.
OpenResult open_workbook_fd(Format format, int fd, const Limits& limits = {});

// Sorts cells and sets the used range from them.
void finish_sheet(Sheet& sheet);

// The texts of one row's cells, quoted like CSV where they hold a comma, quote or line feed.
std::vector<std::string> cell_texts(std::span<const Cell> row);
// A number in its shortest round-trip form, never in exponent form.
std::string shortest_number(double value);

}  // namespace brisko::executor::spreadsheet
