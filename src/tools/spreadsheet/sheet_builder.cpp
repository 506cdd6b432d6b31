#include "tools/spreadsheet/spreadsheet.h"

#include <algorithm>

namespace brisko::tools::spreadsheet {
namespace {

bool before(const PlacedCell& a, const PlacedCell& b) {
    return a.row != b.row ? a.row < b.row : a.col < b.col;
}

// What a cell adds to the text at least: its own text, and one byte for any other value.
std::uint64_t text_cost(const Cell& cell) { return std::max<std::size_t>(cell.str().size(), 1); }

}  // namespace

void SheetBuilder::widen(std::uint32_t row, std::uint32_t col) {
    max_row_ = any_ ? std::max(max_row_, row) : row;
    max_col_ = any_ ? std::max(max_col_, col) : col;
    any_ = true;
}

std::expected<void, std::string> SheetBuilder::add(std::uint32_t row, std::uint32_t col,
                                                   Cell cell) {
    if (cell.kind == Cell::Kind::Empty) return {};
    widen(row, col);
    if (!wants(row)) return {};
    if (cells_.size() >= limits_.max_cells) return std::unexpected("the sheet has too many cells");
    PlacedCell placed{row, col, std::move(cell)};
    if (!cells_.empty() && before(placed, cells_.back())) sorted_ = false;
    unsettled_bytes_ += text_cost(placed.cell);
    cells_.push_back(std::move(placed));
    if (unsettled_bytes_ >= limits_.max_text_bytes) settle();
    return {};
}

// Sorts the cells, keeps the last of any cell given twice, and moves the last kept row up to
// the first row at which the text reaches the budget. Called once per budget's worth of added
// text, so the kept cells stay within about twice the budget plus one row.
void SheetBuilder::settle() {
    unsettled_bytes_ = 0;
    if (!sorted_) {
        std::stable_sort(cells_.begin(), cells_.end(), before);
        sorted_ = true;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < cells_.size(); ++i) {
        if (kept > 0 && cells_[kept - 1].row == cells_[i].row &&
            cells_[kept - 1].col == cells_[i].col) {
            cells_[kept - 1] = std::move(cells_[i]);
        } else {
            if (kept != i) cells_[kept] = std::move(cells_[i]);
            ++kept;
        }
    }
    cells_.resize(kept);
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < cells_.size(); ++i) {
        bytes += text_cost(cells_[i].cell);
        if (bytes < limits_.max_text_bytes) continue;
        last_row_ = std::min(last_row_, cells_[i].row);
        std::size_t end = i + 1;
        while (end < cells_.size() && cells_[end].row <= last_row_) ++end;
        cells_.resize(end);
        break;
    }
}

Sheet SheetBuilder::finish() && {
    settle();
    Sheet sheet;
    if (any_) {
        sheet.rows = max_row_ + 1;
        sheet.cols = max_col_ + 1;
    }
    sheet.cells = std::move(cells_);
    return sheet;
}

}  // namespace brisko::tools::spreadsheet
