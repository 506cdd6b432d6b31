// The per-format openers behind open_workbook.
#pragma once

#include <string>

#include "executor/spreadsheet/spreadsheet.h"

namespace brisko::executor::spreadsheet {

OpenResult open_xlsx(std::string bytes, const Limits& limits);
OpenResult open_xlsb(std::string bytes, const Limits& limits);
OpenResult open_ods(std::string bytes, const Limits& limits);
// FreeXL reads files by name only: `path` names the workbook (a /proc/self/fd link or a file).
OpenResult open_xls(const std::string& path, const Limits& limits);

}  // namespace brisko::executor::spreadsheet
