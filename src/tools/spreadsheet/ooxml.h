// Pieces shared by the xlsx/xlsm and xlsb readers: package relationships and XML helpers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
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

// Element and attribute names without their namespace prefix.
std::string_view local_name(const char* name);
pugi::xml_node child(pugi::xml_node node, std::string_view local);
pugi::xml_attribute attribute(pugi::xml_node node, std::string_view local);

// Parses an XML part in place; the buffer must outlive the document.
std::expected<void, std::string> load(pugi::xml_document& doc, std::string& buffer,
                                      std::string_view part);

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
