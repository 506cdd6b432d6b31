// The answer of the xls reader helper (brisko-xls-reader) to the app, written to a pipe:
//   u8 status: 1, then the error text; or 0, then u32 sheet count and each sheet in order:
//   text name, u8 readable; when readable: u32 rows, u32 cols, u32 cell count, then each cell:
//   u32 row, u32 col, u8 kind and its value (i64 Int, f64 Float and DateSerial, u8 Bool, a text
//   for the others). A text is u32 length and its bytes, or kRepeat and the u32 index of an
//   earlier text of the same sheet. Numbers are in the machine's byte order: both ends are
//   built together.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tools/spreadsheet/spreadsheet.h"

namespace brisko::tools::spreadsheet::xls_wire {

inline constexpr std::uint32_t kRepeat = 0xFFFFFFFF;

void put_error(std::string& out, std::string_view text);
void put_header(std::string& out, std::uint32_t sheet_count);
void put_sheet(std::string& out, std::string_view name,
               const std::expected<Sheet, std::string>& sheet);

// The workbook the answer describes; an error for a damaged answer or one beyond `limits`.
OpenResult decode(std::string_view answer, const Limits& limits);

}  // namespace brisko::tools::spreadsheet::xls_wire
