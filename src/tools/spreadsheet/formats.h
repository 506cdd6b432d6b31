// The per-format openers behind open_workbook.
#pragma once

#include <cstddef>
#include <string>

#include "tools/spreadsheet/spreadsheet.h"

namespace brisko::tools::spreadsheet {

// Workbooks list a few sheets; past this the workbook part is a flood.
inline constexpr std::size_t max_sheets = 65'536;

OpenResult open_xlsx(std::string bytes, const Limits& limits);
OpenResult open_xlsb(std::string bytes, const Limits& limits);
OpenResult open_ods(std::string bytes, const Limits& limits);
// Reads the workbook at `fd` (a regular or memory file; it stays the caller's) in a helper
// process.
OpenResult open_xls(int fd, const Limits& limits);

}  // namespace brisko::tools::spreadsheet
