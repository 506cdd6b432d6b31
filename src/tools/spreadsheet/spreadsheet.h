// The spreadsheet reader behind laptop.files.read: one interface over xls (FreeXL, in a helper
// process), xlsx, xlsm and ods (libzip + expat, streaming) and xlsb (our own reader of its
// binary records).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brisko::tools::spreadsheet {

enum class Format { Xls, Xlsx, Xlsm, Xlsb, Ods };

// The largest sheet any of the formats holds.
inline constexpr std::uint32_t max_rows = 1'048'576;
inline constexpr std::uint32_t max_cols = 16'384;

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
    using Text = std::shared_ptr<const std::string>;

    Kind kind = Kind::Empty;
    double number = 0;         // Float, DateSerial
    std::int64_t integer = 0;  // Int
    bool boolean = false;      // Bool
    // String, IsoText, Error. Shared, so a text that many cells repeat (a shared string, a
    // repeated cell) is held once however many cells show it.
    Text text;

    std::string_view str() const { return text ? std::string_view(*text) : std::string_view(); }

    static Text make_text(std::string s) {
        return std::make_shared<const std::string>(std::move(s));
    }
    static Cell string(Text s) { return {Kind::String, 0, 0, false, std::move(s)}; }
    static Cell string(std::string s) { return string(make_text(std::move(s))); }
    static Cell real(double v) { return {Kind::Float, v, 0, false, {}}; }
    static Cell whole(std::int64_t v) { return {Kind::Int, 0, v, false, {}}; }
    static Cell flag(bool v) { return {Kind::Bool, 0, 0, v, {}}; }
    static Cell date_serial(double v) { return {Kind::DateSerial, v, 0, false, {}}; }
    static Cell iso(std::string s) { return {Kind::IsoText, 0, 0, false, make_text(std::move(s))}; }
    static Cell error(std::string s) { return {Kind::Error, 0, 0, false, make_text(std::move(s))}; }
};

struct PlacedCell {
    std::uint32_t row = 0;  // 0-based
    std::uint32_t col = 0;  // 0-based
    Cell cell;
};

// One sheet's used range, from A1 to the last row and column holding a value, and its cells.
// Cells past the text budget (see Limits) are left out, but still count for the range.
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
    std::size_t max_cells = 10'000'000;             // cells kept for one sheet
    // Text budget of one sheet: once the cells of its first rows hold this many bytes of text
    // (each non-empty cell counting at least one), the cells of later rows are left out. The
    // file tool's text stops growing at this size, so they would never be shown; without the
    // budget a few repeated cells or shared strings could ask for gigabytes.
    std::size_t max_text_bytes = 200'000;
    // The longest text kept of one cell or shared string; a longer one is cut at a character
    // boundary. The file tool shows at most 200,000 characters (800,000 bytes), so a cut here
    // never shows.
    std::size_t max_string_bytes = 1u << 20;
    // XML elements of one part: streaming keeps memory flat, and this keeps the time of a
    // flood of tiny elements short. An honest part within max_member_bytes has fewer.
    std::uint64_t max_elements = 8'000'000;
    // xls files are parsed by a helper process with these bounds.
    std::chrono::milliseconds xls_timeout{30'000};
    unsigned long xls_cpu_seconds = 20;
    std::uint64_t xls_memory_bytes = 1ull << 30;   // the helper's address space
    std::uint64_t xls_answer_bytes = 64ull << 20;  // what the parent reads of its answer
};

// Collects one sheet's cells under the text budget. Readers may hand cells in any order; a cell
// given twice keeps its last value.
class SheetBuilder {
  public:
    explicit SheetBuilder(const Limits& limits) : limits_(limits) {}

    // Whether a cell of `row` would still be kept; a reader may skip building one that wouldn't
    // (and call widen instead).
    bool wants(std::uint32_t row) const { return row <= last_row_; }
    // Adds a cell; empty cells are ignored. Fails when the sheet keeps too many cells.
    std::expected<void, std::string> add(std::uint32_t row, std::uint32_t col, Cell cell);
    // A non-empty cell that is not kept still widens the used range.
    void widen(std::uint32_t row, std::uint32_t col);
    Sheet finish() &&;

  private:
    void settle();

    Limits limits_;
    std::vector<PlacedCell> cells_;
    std::uint32_t last_row_ =
        std::numeric_limits<std::uint32_t>::max();  // rows after this one are no longer kept
    std::uint64_t unsettled_bytes_ = 0;             // text bytes added since the last settle
    bool sorted_ = true;
    bool any_ = false;
    std::uint32_t max_row_ = 0;
    std::uint32_t max_col_ = 0;
};

class Workbook {
  public:
    virtual ~Workbook() = default;
    // Sheet names in the workbook's order.
    virtual const std::vector<std::string>& sheet_names() const = 0;
    virtual std::expected<Sheet, std::string> read_sheet(std::size_t index) = 0;
};

using OpenResult = std::expected<std::unique_ptr<Workbook>, std::string>;

// At most two workbooks are open at once, in all threads together: opening a third waits until
// one of them is destroyed. A thread must not hold two while opening a third.
// Opens a workbook held in memory.
OpenResult open_workbook(Format format, std::string bytes, const Limits& limits = {});
// Opens the workbook at an open file descriptor (a regular file); the descriptor stays the
// caller's.
OpenResult open_workbook_fd(Format format, int fd, const Limits& limits = {});

// How many opens wait for a slot now (for tests).
std::size_t reads_waiting();

// The text of one cell, quoted like CSV where it holds a comma, quote or line feed.
std::string cell_text(const Cell& cell);
// The same for each cell of a row.
std::vector<std::string> cell_texts(std::span<const Cell> row);
// A number in its shortest round-trip form, never in exponent form.
std::string shortest_number(double value);

}  // namespace brisko::tools::spreadsheet
