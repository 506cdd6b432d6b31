// xls: BIFF workbooks through FreeXL.
#include <freexl.h>

#include "executor/fill.h"
#include "executor/spreadsheet/formats.h"
#include "executor/spreadsheet/ooxml.h"

namespace brisko::executor::spreadsheet {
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
            return fill("the workbook is damaged (FreeXL error {})", code);
    }
}

class XlsWorkbook final : public Workbook {
  public:
    XlsWorkbook(const void* handle, const Limits& limits) : handle_(handle), limits_(limits) {}
    ~XlsWorkbook() override { freexl_close(handle_); }
    XlsWorkbook(const XlsWorkbook&) = delete;
    XlsWorkbook& operator=(const XlsWorkbook&) = delete;

    std::expected<void, std::string> load() {
        unsigned int count = 0;
        if (const int rc = freexl_get_info(handle_, FREEXL_BIFF_SHEET_COUNT, &count);
            rc != FREEXL_OK) {
            return std::unexpected(freexl_error(rc));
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

    const std::vector<std::string>& sheet_names() const override { return names_; }

    std::expected<Sheet, std::string> read_sheet(std::size_t index) override {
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
        rows = std::min<unsigned int>(rows, ooxml::max_rows);
        Sheet sheet;
        for (unsigned int r = 0; r < rows; ++r) {
            for (unsigned short c = 0; c < cols; ++c) {
                FreeXL_CellValue value{};
                if (freexl_get_cell_value(handle_, r, c, &value) != FREEXL_OK) continue;
                Cell cell;
                switch (value.type) {
                    case FREEXL_CELL_INT:
                        cell = Cell::whole(value.value.int_value);
                        break;
                    case FREEXL_CELL_DOUBLE:
                        cell = Cell::real(value.value.double_value);
                        break;
                    case FREEXL_CELL_TEXT:
                    case FREEXL_CELL_SST_TEXT:
                        if (value.value.text_value && *value.value.text_value) {
                            cell = Cell::string(value.value.text_value);
                        }
                        break;
                    case FREEXL_CELL_DATE:
                    case FREEXL_CELL_DATETIME:
                    case FREEXL_CELL_TIME:
                        if (value.value.text_value && *value.value.text_value) {
                            cell = Cell::iso(value.value.text_value);
                        }
                        break;
                    default:
                        break;
                }
                if (cell.kind == Cell::Kind::Empty) continue;
                if (sheet.cells.size() >= limits_.max_cells) {
                    return std::unexpected("the sheet has too many cells");
                }
                sheet.cells.push_back({r, c, std::move(cell)});
            }
        }
        finish_sheet(sheet);
        return sheet;
    }

  private:
    const void* handle_;
    Limits limits_;
    std::vector<std::string> names_;
};

}  // namespace

OpenResult open_xls(const std::string& path, const Limits& limits) {
    const void* handle = nullptr;
    const int rc = freexl_open(path.c_str(), &handle);
    if (rc != FREEXL_OK) {
        if (handle) freexl_close(handle);
        return std::unexpected(freexl_error(rc));
    }
    auto workbook = std::make_unique<XlsWorkbook>(handle, limits);
    if (auto ok = workbook->load(); !ok) return std::unexpected(ok.error());
    return workbook;
}

}  // namespace brisko::executor::spreadsheet
