// Pieces shared by the xlsx/xlsm and xlsb readers: package relationships, shared strings, cell
// references.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/spreadsheet/spreadsheet.h"
#include "tools/spreadsheet/zip_reader.h"

namespace brisko::tools::spreadsheet::ooxml {

struct Relationship {
    std::string id;
    std::string type;
    std::string target;  // resolved to a part name
};

// The relationships of a part (its folder's _rels/<name>.rels); empty when there are none.
std::vector<Relationship> read_relationships(ZipReader& zip, std::string_view part);

// The workbook part named by the package's officeDocument relationship, else `fallback`.
std::string workbook_part(ZipReader& zip, std::string_view fallback);

// "xl/workbook.xml" -> "xl".
std::string folder_of(std::string_view part);

bool type_ends_with(const Relationship& rel, std::string_view suffix);

// Appends `s` to `out` up to `max` bytes in all, cut at a character boundary.
void append_capped(std::string& out, std::string_view s, std::size_t max);

// The shared strings of a workbook, kept compactly: one buffer of all their texts and where each
// ends, so tiny strings cost a few bytes each. A cell's Text is made when a cell is kept, once per
// string, so the cells showing one string share it.
class SharedStrings {
  public:
    // Fails when the texts outgrow what the offsets can address.
    std::expected<void, std::string> add(std::string_view text);
    std::size_t size() const { return ends_.size(); }
    // An empty string and an index past the end both make an empty cell.
    bool empty_at(std::size_t index) const;
    Cell::Text text(std::size_t index);
    // Forgets the Texts made so far (the cells holding them keep theirs).
    void forget_texts() { made_.clear(); }

  private:
    std::string bytes_;
    std::vector<std::uint32_t> ends_;
    std::unordered_map<std::uint32_t, Cell::Text> made_;
};

// "_x000D_" escapes of OOXML strings decoded.
std::string decode_escapes(std::string_view s);

// "B12" -> column 1, row 11 (0-based); nullopt when malformed or beyond the sheet limits.
struct CellRef {
    std::uint32_t row;
    std::uint32_t col;
};
std::optional<CellRef> parse_ref(std::string_view ref);

using spreadsheet::max_cols;
using spreadsheet::max_rows;

// "#DIV/0!" for the BIFF error codes.
std::string error_code_text(std::uint8_t code);

}  // namespace brisko::tools::spreadsheet::ooxml
