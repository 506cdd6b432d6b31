// Small workbooks built by the tests themselves, one writer per format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace brisko::tools::testing {

struct FixCell {
    enum Kind { Str, Num, Bool, Err } kind;
    int row;  // 0-based
    int col;  // 0-based
    std::string s;
    double n = 0;
    bool b = false;
    std::uint8_t err = 0;  // BIFF error code, e.g. 0x07 for #DIV/0!
    // xls only: the built-in number format of a number cell (14 date, 22 date and time,
    // 21 time); the other formats write the plain number.
    std::uint16_t numfmt = 0;
};

struct FixSheet {
    std::string name;
    std::vector<FixCell> cells;
};

inline FixCell str(int r, int c, std::string s) { return {FixCell::Str, r, c, std::move(s)}; }
inline FixCell num(int r, int c, double n) { return {FixCell::Num, r, c, {}, n}; }
inline FixCell flag(int r, int c, bool b) { return {FixCell::Bool, r, c, {}, 0, b}; }
inline FixCell error(int r, int c, std::uint8_t code) {
    return {FixCell::Err, r, c, {}, 0, false, code};
}
inline FixCell dated(int r, int c, double serial, std::uint16_t numfmt) {
    return {FixCell::Num, r, c, {}, serial, false, 0, numfmt};
}

// A zip archive of the given members (deflated).
std::string zip_bytes(const std::vector<std::pair<std::string, std::string>>& members);

std::string xlsx_bytes(const std::vector<FixSheet>& sheets, bool inline_strings = false);
// `shared_strings_part` false leaves out the shared-strings part that the relationships
// still name, as some writers do.
std::string xlsb_bytes(const std::vector<FixSheet>& sheets, bool shared_strings_part = true);
std::string ods_bytes(const std::vector<FixSheet>& sheets);
// A BIFF8 workbook in a compound file; booleans and errors as BOOLERR records. `date1904`
// writes the DATEMODE record of the 1904 date system.
std::string xls_bytes(const std::vector<FixSheet>& sheets, bool date1904 = false);

// Workbooks crafted to cost a DOM parser gigabytes: about `bytes` (99 MiB unless told) of tiny
// XML elements that pack to a few MB (random one-letter names keep the zip below the ratio of a
// zip bomb).
//   flood_sheet_xlsx: a first row "before", then the elements inside sheetData; a second sheet
//     "After" holding "after".
//   flood_strings_xlsx: tiny <si> shared strings (random one-letter texts); the sheet shows the
//     first one and "last", the last one.
//   flood_ods: a first cell "before", then the elements inside the same table row; a second
//     sheet "After" holding "after".
inline constexpr std::size_t flood_bytes = 99u << 20;
std::string flood_sheet_xlsx(std::size_t bytes = flood_bytes);
std::string flood_strings_xlsx(std::size_t bytes = flood_bytes);
std::string flood_ods(std::size_t bytes = flood_bytes);

// An honest workbook of `rows` rows and `cols` columns: numbers, and texts through shared
// strings, as a spreadsheet program writes them.
std::string honest_xlsx(int rows, int cols);

// The workbook most tests read: a comma in a text, 3.0, 2.5, an empty cell, a boolean, an error.
std::vector<FixSheet> sample_sheets();
// What laptop.files.read shows for sample_sheets().
std::string sample_text();

}  // namespace brisko::tools::testing
