#include "spreadsheet_entry.h"

#include <string>

#include "tools/spreadsheet/spreadsheet.h"
#include "tools/spreadsheet/xls_wire.h"

namespace brisko::tools::testing {

int fuzz_spreadsheet(const std::uint8_t* data, std::size_t size) {
    using namespace spreadsheet;
    if (size == 0) return 0;
    static constexpr Format formats[] = {Format::Xlsx, Format::Xlsb, Format::Ods, Format::Xls};
    // 4: the answer of the xls helper, which the app reads as untrusted as the file itself.
    const unsigned kind = data[0] % 5;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
#ifdef BRISKO_LIBFUZZER
    // xls goes to FreeXL in a helper process: FreeXL's own faults stay in that process, and
    // the fuzzer would only measure process starts. The corpus replay still covers it.
    if (kind == 3) return 0;
#endif
    // Small bounds keep each run fast; the code paths are those of the real limits.
    Limits limits;
    limits.max_member_bytes = 4u << 20;
    limits.max_total_bytes = 8u << 20;
    limits.max_cells = 200'000;
    limits.xls_timeout = std::chrono::seconds(3);
    limits.xls_cpu_seconds = 2;
    auto workbook = kind == 4 ? xls_wire::decode(bytes, limits)
                              : open_workbook(formats[kind], std::string(bytes), limits);
    if (!workbook) return 0;
    const auto& names = (*workbook)->sheet_names();
    for (std::size_t i = 0; i < names.size() && i < 64; ++i) {
        auto sheet = (*workbook)->read_sheet(i);
        if (!sheet) continue;
        std::vector<Cell> row;
        std::size_t next = 0;
        for (std::uint32_t r = 0; r < sheet->rows && r < 1000; ++r) {
            row.assign(std::min<std::uint32_t>(sheet->cols, 1000), Cell{});
            for (; next < sheet->cells.size() && sheet->cells[next].row == r; ++next) {
                if (sheet->cells[next].col < row.size())
                    row[sheet->cells[next].col] = sheet->cells[next].cell;
            }
            (void)cell_texts(row);
        }
    }
    return 0;
}

}  // namespace brisko::tools::testing
