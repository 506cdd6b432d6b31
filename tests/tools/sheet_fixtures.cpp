/*
 * Builds spreadsheet files in memory for tests: xlsx, xlsb, ods and xls bytes from lists of
 * FixSheet cells, plus oversized "flood" packages and a larger regular xlsx. Each writer groups
 * cells with by_row and turns them into the format's XML or binary records, using the escaping and
 * little-endian helpers. The named parts then go to zip_with_level, which builds the archive
 * through a temporary file with libzip; xls_bytes instead lays out its own compound file. Shared
 * strings are deduplicated per call in first-seen order, so equal texts always share one index.
 * sample_sheets and sample_text give one workbook and the same data as text.
 */
#include "sheet_fixtures.h"

#include <unistd.h>
#include <zip.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>

namespace brisko::tools::testing {
namespace {

// Turns a zero-based column index into letters in bijective base 26, building from the last
// letter. For example 0 gives "A" and 25 gives "Z", while 26 becomes 27 and yields 'A'; then c =
// 26/26 = 1 adds another 'A', giving "AA".
std::string col_name(int c) {
    std::string s;
    for (++c; c > 0; c = (c - 1) / 26) s.insert(s.begin(), static_cast<char>('A' + (c - 1) % 26));
    return s;
}

// Escapes the four characters that could break element text or a double-quoted attribute. The
// apostrophe passes through unchanged, which is enough because every attribute written here is
// quoted with double quotes.
std::string xml_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Seventeen significant digits are enough for any double to read back as the same value. %g drops
// trailing zeros, so 3.0 prints as "3" and 123456789.0 as "123456789", while 0.1 prints as
// "0.10000000000000001".
std::string number_text(double n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", n);
    return buf;
}

// Maps the three error codes the fixtures use to their display text. Any other code falls back to
// "#VALUE!".
std::string error_text(std::uint8_t code) {
    switch (code) {
        case 0x07:
            return "#DIV/0!";
        case 0x2A:
            return "#N/A";
        case 0x17:
            return "#REF!";
        default:
            return "#VALUE!";
    }
}

// Groups cells by row in ascending row order, because std::map sorts its keys. Within a row, cells
// keep their order from sheet.cells and are not sorted by column. The pointers refer into
// sheet.cells, so the sheet must outlive the result and stay unmodified.
std::map<int, std::vector<const FixCell*>> by_row(const FixSheet& sheet) {
    std::map<int, std::vector<const FixCell*>> rows;
    for (const auto& c : sheet.cells) rows[c.row].push_back(&c);
    return rows;
}

// Little-endian writers.
void u8(std::string& s, std::uint8_t v) { s += static_cast<char>(v); }
// Example: 0x12C is appended as 0x2C and then 0x01.
void u16(std::string& s, std::uint16_t v) {
    u8(s, v & 0xFF);
    u8(s, v >> 8);
}
// Built from two u16 halves, low half first, so 0x12345678 becomes the bytes 78 56 34 12.
void u32(std::string& s, std::uint32_t v) {
    u16(s, v & 0xFFFF);
    u16(s, v >> 16);
}
// Takes the double's IEEE bits without numeric conversion and writes the low word first, giving
// all eight bytes in little-endian order.
void f64(std::string& s, double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    u32(s, bits & 0xFFFFFFFF);
    u32(s, bits >> 32);
}

// ASCII only, which is all the fixtures use, plus "é" written as one UTF-16 unit.
std::u16string utf16(std::string_view s) {
    std::u16string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        // A 0xC3 lead byte folds with the byte after it into one unit: the second byte's low six
        // bits are ORed onto 0xC0, so C3 A9 gives 0xE9. Every other byte, including other UTF-8
        // lead bytes, becomes a unit of its own.
        if (c == 0xC3 && i + 1 < s.size()) {
            out += static_cast<char16_t>(0xC0 | (static_cast<unsigned char>(s[++i]) & 0x3F));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

// ---- xlsb records ----

void record(std::string& out, std::uint32_t type, const std::string& data) {
    // Types below 0x80 take one byte. Larger types take two: the low seven bits with the top bit
    // set, then the remaining bits, so 131 is written as 0x83, 0x01.
    if (type < 0x80) {
        u8(out, static_cast<std::uint8_t>(type));
    } else {
        u8(out, static_cast<std::uint8_t>((type & 0x7F) | 0x80));
        u8(out, static_cast<std::uint8_t>(type >> 7));
    }
    // The length follows as a 7-bit variable-length number, low group first, with the high bit
    // marking that more bytes follow; 300 becomes 0xAC, 0x02. The do-while writes a single 0x00
    // for an empty record, so every record carries at least one length byte.
    std::uint32_t size = static_cast<std::uint32_t>(data.size());
    do {
        std::uint8_t b = size & 0x7F;
        size >>= 7;
        if (size) b |= 0x80;
        u8(out, b);
    } while (size);
    out += data;
}

// Writes a 32-bit count of UTF-16 code units, not bytes, then each unit little-endian; "rId1"
// becomes a count of 4 followed by eight bytes.
void wide(std::string& s, std::string_view text) {
    const auto units = utf16(text);
    u32(s, static_cast<std::uint32_t>(units.size()));
    for (char16_t u : units) u16(s, u);
}

// Declared here so zip_bytes, outside the anonymous namespace, can call it before its definition.
std::string zip_with_level(const std::vector<std::pair<std::string, std::string>>& members,
                           std::uint32_t level);

}  // namespace

// Level 0 keeps libzip's default compression for every member.
std::string zip_bytes(const std::vector<std::pair<std::string, std::string>>& members) {
    return zip_with_level(members, 0);
}

namespace {

// `level` 0 is libzip's default; the floods use 1, which packs 99 MiB in well under a second.
std::string zip_with_level(const std::vector<std::pair<std::string, std::string>>& members,
                           std::uint32_t level) {
    // mkstemp fills in the X's with a unique suffix and creates the file. The descriptor is closed
    // at once because libzip reopens the file by path.
    char path[] = "/tmp/brisko-zip-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp");
    ::close(fd);
    int err = 0;
    // ZIP_TRUNCATE makes libzip write over the empty file from mkstemp rather than try to open it
    // as an existing archive.
    zip_t* za = zip_open(path, ZIP_TRUNCATE, &err);
    if (za == nullptr) throw std::runtime_error("zip_open");
    for (const auto& [name, data] : members) {
        // libzip reads a buffer source when zip_close writes the archive, so each member's data
        // must stay valid until then; the caller's vector, held for the whole call, provides that.
        // freep 0 leaves ownership of the data with the caller.
        zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
        const zip_int64_t index =
            src == nullptr ? -1 : zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
        // A null source and a failed add both end here. zip_file_add also fails for a name already
        // present in the archive, so member names must be distinct.
        if (index < 0) throw std::runtime_error("zip_file_add");
        // Only a nonzero level switches this entry to deflate at that level; level 0 leaves the
        // default method in place.
        if (level != 0 && zip_set_file_compression(za, static_cast<zip_uint64_t>(index),
                                                   ZIP_CM_DEFLATE, level) != 0) {
            throw std::runtime_error("zip_set_file_compression");
        }
    }
    if (zip_close(za) != 0) throw std::runtime_error("zip_close");
    // The finished archive is read back whole from the temporary file, and the file is then
    // unlinked.
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    ::unlink(path);
    return bytes;
}

// About `bytes` of one-letter empty elements, each name drawn from eight letters.
std::string flood_elements(std::size_t bytes) {
    std::string out;
    out.reserve(bytes);
    // The fixed seed makes every call with the same size produce identical bytes.
    std::mt19937_64 rng(20);
    std::uint64_t bits = 0;
    int left = 0;
    // Each element is four bytes, so the output is the largest multiple of four not above bytes;
    // 10 gives two elements, 8 bytes.
    while (out.size() + 4 <= bytes) {
        // One 64-bit draw supplies 21 three-bit letter choices. When fewer than three bits remain
        // (one, after 21 letters), a fresh number is drawn.
        if (left < 3) {
            bits = rng();
            left = 64;
        }
        out += '<';
        out += static_cast<char>('a' + (bits & 7));
        out += "/>";
        bits >>= 3;
        left -= 3;
    }
    return out;
}

constexpr std::string_view xlsx_rels_start =
    R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
constexpr std::string_view worksheet_type =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";
constexpr std::string_view shared_strings_type =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings";

// A package of the given sheet parts (named S1, S2, …) and shared-strings part.
std::string xlsx_package(const std::vector<std::pair<std::string, std::string>>& sheets,
                         std::string sst, std::uint32_t level) {
    std::string workbook =
        R"(<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)";
    std::string rels(xlsx_rels_start);
    std::vector<std::pair<std::string, std::string>> parts;
    // Sheet i gets sheetId i+1, relationship rId(i+1) and part worksheets/sheet(i+1).xml. The name
    // goes into the attribute unescaped, so callers pass plain names.
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        workbook +=
            "<sheet name=\"" + sheets[i].first + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
        rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + std::string(worksheet_type) +
                "\" Target=\"worksheets/sheet" + n + ".xml\"/>";
        parts.emplace_back("xl/worksheets/sheet" + n + ".xml", sheets[i].second);
    }
    workbook += "</sheets></workbook>";
    // The shared-strings relationship has its own id, rIdS, so it cannot clash with the numbered
    // sheet ids. It is written for every package.
    rels += "<Relationship Id=\"rIdS\" Type=\"" + std::string(shared_strings_type) +
            "\" Target=\"sharedStrings.xml\"/></Relationships>";
    parts.emplace_back("xl/workbook.xml", workbook);
    parts.emplace_back("xl/_rels/workbook.xml.rels", rels);
    parts.emplace_back("xl/sharedStrings.xml", std::move(sst));
    return zip_with_level(parts, level);
}

constexpr std::string_view worksheet_start =
    R"(<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)";
constexpr std::string_view worksheet_end = "</sheetData></worksheet>";
constexpr std::string_view sst_start =
    R"(<?xml version="1.0" encoding="UTF-8"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)";

}  // namespace

// Makes the first worksheet's XML close to bytes long: a start, an inline "before" cell, then
// flood elements filling the rest up to the closing tags. Because flood_elements rounds down to
// four bytes, the part ends 0 to 3 bytes short. The "After" sheet's A1 refers to shared string 0,
// "after". bytes must exceed the fixed start and end lengths.
std::string flood_sheet_xlsx(std::size_t bytes) {
    std::string sheet(worksheet_start);
    sheet += R"(<row r="1"><c r="A1" t="inlineStr"><is><t>before</t></is></c></row>)";
    sheet += flood_elements(bytes - sheet.size() - worksheet_end.size());
    sheet += worksheet_end;
    const std::string after = std::string(worksheet_start) +
                              R"(<row r="1"><c r="A1" t="s"><v>0</v></c></row>)" +
                              std::string(worksheet_end);
    return xlsx_package({{"Flood", std::move(sheet)}, {"After", after}},
                        std::string(sst_start) + "<si><t>after</t></si></sst>", 1);
}

std::string flood_strings_xlsx(std::size_t bytes) {
    std::string sst(sst_start);
    std::mt19937_64 rng(21);
    std::size_t count = 0;
    constexpr std::string_view last = "<si><t>last</t></si></sst>";
    // 17 is the length of one item: "<si><t>" plus one letter plus "</t></si>". The loop stops
    // while the closing "last" item still fits within bytes.
    while (sst.size() + 17 + last.size() <= bytes) {
        sst += "<si><t>";
        sst += static_cast<char>('a' + (rng() & 7));
        sst += "</t></si>";
        ++count;
    }
    sst += last;
    // A1 refers to the first random item. B1 refers to index count, which is the "last" item
    // appended after the count random ones; with three random items, B1 holds 3.
    const std::string sheet = std::string(worksheet_start) +
                              R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>)" +
                              std::to_string(count) + "</v></c></row>" + std::string(worksheet_end);
    return xlsx_package({{"Strings", sheet}}, std::move(sst), 1);
}

// The flood elements sit inside the first table's row, after its "before" cell. The tail closes
// that row and adds a second table whose cell holds "after", so content.xml comes to within three
// bytes of bytes.
std::string flood_ods(std::size_t bytes) {
    const std::string head =
        R"(<?xml version="1.0" encoding="UTF-8"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:spreadsheet><table:table table:name="Flood"><table:table-row><table:table-cell office:value-type="string"><text:p>before</text:p></table:table-cell>)";
    const std::string tail =
        R"(</table:table-row></table:table><table:table table:name="After"><table:table-row><table:table-cell office:value-type="string"><text:p>after</text:p></table:table-cell></table:table-row></table:table></office:spreadsheet></office:body></office:document-content>)";
    std::string xml = head + flood_elements(bytes - head.size() - tail.size()) + tail;
    // mimetype is listed first, so it becomes the first member of the zip.
    return zip_with_level(
        {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", xml}}, 1);
}

// Builds a regular rows×cols sheet with no flood. Even columns hold numbers r*0.25+c with style 1;
// r=1, c=2 gives 2.25. Odd columns hold shared-string references.
std::string honest_xlsx(int rows, int cols) {
    std::string sheet(worksheet_start);
    std::string sst(sst_start);
    int strings = 0;
    for (int r = 0; r < rows; ++r) {
        const std::string row = std::to_string(r + 1);
        sheet += "<row r=\"" + row + "\">";
        for (int c = 0; c < cols; ++c) {
            const std::string ref = col_name(c) + row;
            if (c % 2 == 0) {
                sheet +=
                    "<c r=\"" + ref + "\" s=\"1\"><v>" + number_text(r * 0.25 + c) + "</v></c>";
            } else {
                // Texts repeat now and then, as names and categories do.
                const int id = (r * cols + c) % 5 == 0 ? 0 : strings;
                if (id == strings) {
                    sst +=
                        "<si><t>item " + std::to_string(r) + "-" + std::to_string(c) + "</t></si>";
                    ++strings;
                }
                sheet += "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(id) + "</v></c>";
            }
        }
        sheet += "</row>";
    }
    sheet += worksheet_end;
    return xlsx_package({{"Data", std::move(sheet)}}, std::move(sst) + "</sst>", 0);
}

std::string xlsx_bytes(const std::vector<FixSheet>& sheets, bool inline_strings) {
    std::vector<std::string> shared;
    std::map<std::string, std::size_t> index;
    std::vector<std::pair<std::string, std::string>> parts;
    std::string workbook =
        R"(<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)";
    std::string rels =
        R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        const std::string id = "rId" + std::to_string(i + 1);
        // Sheet names are escaped here, unlike in xlsx_package.
        workbook += "<sheet name=\"" + xml_escape(sheets[i].name) + "\" sheetId=\"" +
                    std::to_string(i + 1) + "\" r:id=\"" + id + "\"/>";
        rels += "<Relationship Id=\"" + id +
                "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
                "worksheet\" Target=\"worksheets/sheet" +
                std::to_string(i + 1) + ".xml\"/>";
        std::string xml =
            R"(<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)";
        for (const auto& [r, cells] : by_row(sheets[i])) {
            // FixCell rows and columns are zero-based but references are one-based: row 0, col 2
            // becomes "C1".
            xml += "<row r=\"" + std::to_string(r + 1) + "\">";
            for (const FixCell* c : cells) {
                const std::string ref = col_name(c->col) + std::to_string(r + 1);
                switch (c->kind) {
                    case FixCell::Str:
                        if (inline_strings) {
                            xml += "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" +
                                   xml_escape(c->s) + "</t></is></c>";
                        } else {
                            // emplace inserts only new text, so a repeated string reuses the index
                            // of its first occurrence, across all sheets.
                            auto [it, added] = index.emplace(c->s, shared.size());
                            if (added) shared.push_back(c->s);
                            xml += "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(it->second) +
                                   "</v></c>";
                        }
                        break;
                    case FixCell::Num:
                        xml += "<c r=\"" + ref + "\"><v>" + number_text(c->n) + "</v></c>";
                        break;
                    case FixCell::Bool:
                        xml += "<c r=\"" + ref + "\" t=\"b\"><v>" + (c->b ? "1" : "0") + "</v></c>";
                        break;
                    case FixCell::Err:
                        // Error cells carry a 1/0 formula with the error text as the cached value.
                        xml += "<c r=\"" + ref + "\" t=\"e\"><f>1/0</f><v>" + error_text(c->err) +
                               "</v></c>";
                        break;
                }
            }
            xml += "</row>";
        }
        xml += "</sheetData></worksheet>";
        parts.emplace_back("xl/worksheets/sheet" + std::to_string(i + 1) + ".xml", xml);
    }
    workbook += "</sheets></workbook>";
    rels +=
        R"(<Relationship Id="rIdS" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/></Relationships>)";
    std::string sst =
        R"(<?xml version="1.0" encoding="UTF-8"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)";
    for (std::size_t i = 0; i < shared.size(); ++i) {
        // Every other string as rich text runs, as spreadsheet programs write formatted text.
        if (i % 2) {
            const std::string& s = shared[i];
            sst += "<si><r><t>" + xml_escape(s.substr(0, s.size() / 2)) +
                   "</t></r><r><rPr><b/></rPr><t xml:space=\"preserve\">" +
                   xml_escape(s.substr(s.size() / 2)) + "</t></r><rPh><t>x</t></rPh></si>";
        } else {
            sst += "<si><t>" + xml_escape(shared[i]) + "</t></si>";
        }
    }
    // The shared-strings part is written even when it has no items, as with inline_strings.
    sst += "</sst>";
    parts.emplace_back("xl/workbook.xml", workbook);
    parts.emplace_back("xl/_rels/workbook.xml.rels", rels);
    parts.emplace_back("xl/sharedStrings.xml", sst);
    parts.emplace_back(
        "_rels/.rels",
        R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)");
    // The content-types part is an empty Types element.
    parts.emplace_back(
        "[Content_Types].xml",
        R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)");
    return zip_bytes(parts);
}

std::string xlsb_bytes(const std::vector<FixSheet>& sheets, bool shared_strings_part) {
    std::vector<std::pair<std::string, std::string>> parts;
    std::vector<std::string> shared;
    std::map<std::string, std::uint32_t> index;
    std::string workbook;
    record(workbook, 131, "");  // BrtBeginBook
    std::string rels =
        R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        const std::string id = "rId" + std::to_string(i + 1);
        std::string bundle;
        // Each sheet entry in the workbook is two 32-bit fields, 0 and the one-based sheet id,
        // then the relationship id and the sheet name as wide strings.
        u32(bundle, 0);
        u32(bundle, static_cast<std::uint32_t>(i + 1));
        wide(bundle, id);
        wide(bundle, sheets[i].name);
        record(workbook, 156, bundle);
        rels += "<Relationship Id=\"" + id +
                "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
                "worksheet\" Target=\"worksheets/sheet" +
                std::to_string(i + 1) + ".bin\"/>";
        std::string sheet;
        record(sheet, 129, "");  // BrtBeginSheet
        record(sheet, 145, "");  // BrtBeginSheetData
        for (const auto& [r, cells] : by_row(sheets[i])) {
            // Each row opens with a type-0 record whose first field is the zero-based row; its
            // other fields are the same for every row.
            std::string hdr;
            u32(hdr, static_cast<std::uint32_t>(r));
            u32(hdr, 0);
            u16(hdr, 0x12C);
            u16(hdr, 0);
            u8(hdr, 0);
            record(sheet, 0, hdr);
            for (const FixCell* c : cells) {
                std::string d;
                // Every cell record starts with the zero-based column and a zero 32-bit field,
                // followed by the value.
                u32(d, static_cast<std::uint32_t>(c->col));
                u32(d, 0);
                switch (c->kind) {
                    case FixCell::Str: {
                        // Text always goes through the shared table here; shared_strings_part only
                        // decides whether that table is packaged.
                        auto [it, added] =
                            index.emplace(c->s, static_cast<std::uint32_t>(shared.size()));
                        if (added) shared.push_back(c->s);
                        u32(d, it->second);
                        record(sheet, 7, d);
                        break;
                    }
                    case FixCell::Num:
                        // Whole numbers as RK integers, the rest as reals, as Excel stores them.
                        if (c->n == static_cast<std::int32_t>(c->n)) {
                            u32(d,
                                (static_cast<std::uint32_t>(static_cast<std::int32_t>(c->n)) << 2) |
                                    2);
                            record(sheet, 2, d);
                        } else {
                            f64(d, c->n);
                            record(sheet, 5, d);
                        }
                        break;
                    case FixCell::Bool:
                        u8(d, c->b ? 1 : 0);
                        record(sheet, 4, d);
                        break;
                    case FixCell::Err:
                        u8(d, c->err);
                        record(sheet, 3, d);
                        break;
                }
            }
        }
        record(sheet, 146, "");  // BrtEndSheetData
        record(sheet, 130, "");  // BrtEndSheet
        parts.emplace_back("xl/worksheets/sheet" + std::to_string(i + 1) + ".bin", sheet);
    }
    record(workbook, 132, "");  // BrtEndBook
    rels +=
        R"(<Relationship Id="rIdS" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.bin"/></Relationships>)";
    std::string sst;
    std::string begin;
    // Both counts equal the number of distinct strings, since each string is stored once.
    u32(begin, static_cast<std::uint32_t>(shared.size()));
    u32(begin, static_cast<std::uint32_t>(shared.size()));
    record(sst, 159, begin);
    for (const auto& s : shared) {
        std::string item;
        // Each string item is a zero flags byte followed by the wide text.
        u8(item, 0);
        wide(item, s);
        record(sst, 19, item);
    }
    record(sst, 160, "");
    parts.emplace_back("xl/workbook.bin", workbook);
    parts.emplace_back("xl/_rels/workbook.bin.rels", rels);
    // With shared_strings_part false, cells still hold indexes and the relationship to
    // sharedStrings.bin is still written, but the part itself stays out of the zip.
    if (shared_strings_part) parts.emplace_back("xl/sharedStrings.bin", sst);
    parts.emplace_back(
        "_rels/.rels",
        R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.bin"/></Relationships>)");
    return zip_bytes(parts);
}

std::string ods_bytes(const std::vector<FixSheet>& sheets) {
    std::string xml =
        R"(<?xml version="1.0" encoding="UTF-8"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:calcext="urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0"><office:body><office:spreadsheet>)";
    for (const auto& sheet : sheets) {
        xml += "<table:table table:name=\"" + xml_escape(sheet.name) + "\">";
        // Declares four columns.
        xml += "<table:table-column table:number-columns-repeated=\"4\"/>";
        int next_row = 0;
        for (const auto& [r, cells] : by_row(sheet)) {
            // Skipped rows become one repeated empty row: cells in rows 0 and 3 produce one row
            // repeated 2 times, standing for rows 1 and 2.
            if (r > next_row) {
                xml += "<table:table-row table:number-rows-repeated=\"" +
                       std::to_string(r - next_row) + "\"><table:table-cell/></table:table-row>";
            }
            xml += "<table:table-row>";
            int next_col = 0;
            for (const FixCell* c : cells) {
                // Skipped columns are filled the same way, so positions come out right only when a
                // row's cells are in ascending column order. In the sample "Cup" row, the boolean
                // at column 2 follows column 0, so a single empty cell goes between them.
                if (c->col > next_col) {
                    xml += "<table:table-cell table:number-columns-repeated=\"" +
                           std::to_string(c->col - next_col) + "\"/>";
                }
                switch (c->kind) {
                    case FixCell::Str:
                        xml += "<table:table-cell office:value-type=\"string\"><text:p>" +
                               xml_escape(c->s) + "</text:p></table:table-cell>";
                        break;
                    case FixCell::Num:
                        // The number appears both as the value attribute and as display text.
                        xml += "<table:table-cell office:value-type=\"float\" office:value=\"" +
                               number_text(c->n) + "\"><text:p>" + number_text(c->n) +
                               "</text:p></table:table-cell>";
                        break;
                    case FixCell::Bool:
                        xml += std::string(
                                   "<table:table-cell office:value-type=\"boolean\" "
                                   "office:boolean-value=\"") +
                               (c->b ? "true" : "false") + "\"><text:p>" +
                               (c->b ? "TRUE" : "FALSE") + "</text:p></table:table-cell>";
                        break;
                    case FixCell::Err:
                        // An error cell has the formula 1/0, a string value type with an empty
                        // value, the calcext error type, and the error name as display text.
                        xml +=
                            "<table:table-cell table:formula=\"of:=1/0\" "
                            "office:value-type=\"string\" office:string-value=\"\" "
                            "calcext:value-type=\"error\"><text:p>" +
                            error_text(c->err) + "</text:p></table:table-cell>";
                        break;
                }
                next_col = c->col + 1;
            }
            // Spreadsheet programs close rows with a long run of empty cells.
            xml += "<table:table-cell table:number-columns-repeated=\"16380\"/></table:table-row>";
            next_row = r + 1;
        }
        // Every table ends with 1048000 repeated rows of 1024 empty cells. A reader that expanded
        // repeat counts literally would make about a billion cells.
        xml +=
            "<table:table-row table:number-rows-repeated=\"1048000\"><table:table-cell "
            "table:number-columns-repeated=\"1024\"/></table:table-row>";
        xml += "</table:table>";
    }
    xml += "</office:spreadsheet></office:body></office:document-content>";
    return zip_bytes(
        {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", xml}});
}

std::string xls_bytes(const std::vector<FixSheet>& sheets, bool date1904) {
    // A record is its 16-bit type, its 16-bit length, then its data. Only the low 16 bits of the
    // length are kept, so each record's data must stay under 65536 bytes.
    const auto rec = [](std::string& out, std::uint16_t type, const std::string& data) {
        u16(out, type);
        u16(out, static_cast<std::uint16_t>(data.size()));
        out += data;
    };
    // Only kind varies between calls: 0x0010 opens each sheet stream and 0x0005 opens the globals.
    const auto bof = [&](std::string& out, std::uint16_t kind) {
        std::string d;
        u16(d, 0x0600);
        u16(d, kind);
        u16(d, 0x0DBB);
        u16(d, 0x07CC);
        u32(d, 0);
        u32(d, 0x06);
        rec(out, 0x0809, d);
    };

    std::vector<std::string> shared;
    std::map<std::string, std::uint32_t> index;
    std::vector<std::string> sheet_streams;
    for (const auto& sheet : sheets) {
        std::string s;
        bof(s, 0x0010);
        // rows and cols are one past the largest index used, or 0 for an empty sheet. They go into
        // the 0x0200 record after the BOF.
        int rows = 0, cols = 0;
        for (const auto& c : sheet.cells) {
            rows = std::max(rows, c.row + 1);
            cols = std::max(cols, c.col + 1);
        }
        std::string dim;
        u32(dim, 0);
        u32(dim, static_cast<std::uint32_t>(rows));
        u16(dim, 0);
        u16(dim, static_cast<std::uint16_t>(cols));
        u16(dim, 0);
        rec(s, 0x0200, dim);
        // Cells are written in sheet.cells order, with row and column as 16-bit values.
        for (const auto& c : sheet.cells) {
            std::string d;
            u16(d, static_cast<std::uint16_t>(c.row));
            u16(d, static_cast<std::uint16_t>(c.col));
            // The default cell format, or one of the date formats written below.
            const std::uint16_t xf = c.numfmt == 14   ? 16
                                     : c.numfmt == 22 ? 17
                                     : c.numfmt == 21 ? 18
                                                      : 15;
            u16(d, xf);
            switch (c.kind) {
                case FixCell::Str: {
                    auto [it, added] =
                        index.emplace(c.s, static_cast<std::uint32_t>(shared.size()));
                    if (added) shared.push_back(c.s);
                    u32(d, it->second);
                    rec(s, 0x00FD, d);
                    break;
                }
                case FixCell::Num:
                    f64(d, c.n);
                    rec(s, 0x0203, d);
                    break;
                case FixCell::Bool:
                    // Booleans and errors share record 0x0205. The second byte tells them apart: 0
                    // for a boolean, 1 for an error code.
                    u8(d, c.b ? 1 : 0);
                    u8(d, 0);
                    rec(s, 0x0205, d);
                    break;
                case FixCell::Err:
                    u8(d, c.err);
                    u8(d, 1);
                    rec(s, 0x0205, d);
                    break;
            }
        }
        // Each sheet stream ends with an empty 0x000A record.
        rec(s, 0x000A, "");
        sheet_streams.push_back(std::move(s));
    }

    // Globals: BOF, code page, 16 cell formats (FreeXL needs the default ones), a padding record
    // that keeps the stream above the 4096-byte mini-stream cut-off, sheets, strings, EOF.
    const auto globals_without_sheets = [&](std::size_t boundsheet_bytes) {
        std::string g;
        bof(g, 0x0005);
        std::string cp;
        u16(cp, 0x04B0);
        rec(g, 0x0042, cp);
        // XFs 0 to 14 are style XFs. XF 15 is the cell XF that every non-date cell refers to.
        for (int i = 0; i < 16; ++i) {
            std::string xf;
            u16(xf, 0);                         // font
            u16(xf, 0);                         // number format: General
            u16(xf, i < 15 ? 0xFFF5 : 0x0001);  // style XFs, then one cell XF
            u16(xf, 0x20);
            u16(xf, 0);
            u32(xf, 0);
            u32(xf, 0);
            u16(xf, 0x20C0);
            rec(g, 0x00E0, xf);
        }
        // Cell formats 16 to 18: a date, a date and time, a time.
        for (const std::uint16_t numfmt : {14, 22, 21}) {
            std::string xf;
            u16(xf, 0);
            u16(xf, numfmt);
            u16(xf, 0x0001);
            u16(xf, 0x20);
            u16(xf, 0);
            u32(xf, 0);
            u32(xf, 0);
            u16(xf, 0x20C0);
            rec(g, 0x00E0, xf);
        }
        // A 1904 date system adds a record holding 1; otherwise the record is left out.
        if (date1904) {
            std::string mode;
            u16(mode, 1);
            rec(g, 0x0022, mode);
        }
        rec(g, 0x00DA, std::string(4200, '\0'));  // padding (BOOKBOOL is two bytes; unread)
        (void)boundsheet_bytes;
        return g;
    };
    // The SST data is the total and unique counts, both the number of distinct strings. Each
    // string follows as a 16-bit length, a zero flags byte and its raw bytes.
    std::string sst;
    u32(sst, static_cast<std::uint32_t>(shared.size()));
    u32(sst, static_cast<std::uint32_t>(shared.size()));
    for (const auto& s : shared) {
        u16(sst, static_cast<std::uint16_t>(s.size()));
        u8(sst, 0);
        sst += s;
    }
    std::size_t boundsheets_size = 0;
    // Each sheet record is a 4-byte header plus the offset, two flag bytes, a length byte, a zero
    // byte and the name: 12 bytes plus the name length.
    for (const auto& sheet : sheets) boundsheets_size += 4 + 4 + 2 + 2 + sheet.name.size();
    std::string globals = globals_without_sheets(boundsheets_size);
    // The first sheet stream starts after the globals, the sheet records, the SST record (4-byte
    // header plus data) and the 4-byte EOF. With 4600 bytes of globals, one sheet named "Data" (16
    // bytes) and 20 SST bytes, that is 4600+16+24+4 = 4644. Each later offset adds the sizes of
    // the streams before it.
    std::size_t offset = globals.size() + boundsheets_size + 4 + sst.size() + 4;
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        std::string d;
        u32(d, static_cast<std::uint32_t>(offset));
        u8(d, 0);
        u8(d, 0);
        // The name length is a single byte, so names can be at most 255 bytes.
        u8(d, static_cast<std::uint8_t>(sheets[i].name.size()));
        u8(d, 0);
        d += sheets[i].name;
        rec(globals, 0x0085, d);
        offset += sheet_streams[i].size();
    }
    rec(globals, 0x00FC, sst);
    rec(globals, 0x000A, "");
    std::string stream = globals;
    for (const auto& s : sheet_streams) stream += s;

    // The compound file: header, one FAT sector, one directory sector, then the stream.
    const std::uint32_t end_of_chain = 0xFFFFFFFE, free_sect = 0xFFFFFFFF, fat_sect = 0xFFFFFFFD;
    // The stream is rounded up to whole 512-byte sectors: 513 bytes take 2.
    const std::size_t stream_sectors = (stream.size() + 511) / 512;
    // One FAT sector holds 128 entries. These must cover sector 0 (the FAT), sector 1 (the
    // directory) and every stream sector from 2 on.
    if (stream_sectors + 2 > 128) throw std::runtime_error("xls fixture too big");
    // The header fills exactly 512 bytes: 76 bytes of fields, then 109 DIFAT entries of four
    // bytes. Sector n therefore starts at file offset (n+1)*512.
    std::string header;
    header += std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
    header += std::string(16, '\0');
    u16(header, 0x003E);
    u16(header, 0x0003);
    u16(header, 0xFFFE);
    u16(header, 9);
    u16(header, 6);
    header += std::string(6, '\0');
    u32(header, 0);             // directory sectors (v3: 0)
    u32(header, 1);             // FAT sectors
    u32(header, 1);             // first directory sector
    u32(header, 0);             // transaction signature
    u32(header, 4096);          // mini stream cut-off
    u32(header, end_of_chain);  // first mini FAT sector
    u32(header, 0);
    u32(header, end_of_chain);  // first DIFAT sector
    u32(header, 0);
    u32(header, 0);  // DIFAT[0]: the FAT is sector 0
    for (int i = 1; i < 109; ++i) u32(header, free_sect);

    // FAT entry 0 marks the FAT itself and entry 1 ends the one-sector directory. The entry for
    // stream sector 2+i points to i+3 until the last one; a 3-sector stream gives FAT, end, 3, 4,
    // end, then free entries.
    std::string fat;
    u32(fat, fat_sect);
    u32(fat, end_of_chain);
    for (std::size_t i = 0; i < stream_sectors; ++i) {
        u32(fat, i + 1 == stream_sectors ? end_of_chain : static_cast<std::uint32_t>(i + 3));
    }
    while (fat.size() < 512) u32(fat, free_sect);

    // Each entry is 128 bytes: the UTF-16 name with terminator, padded to 64 bytes; the name
    // length in bytes with terminator ("Workbook" gives 18); type; color; two empty sibling ids;
    // child; 36 zero bytes; start sector; 64-bit size.
    const auto entry = [&](std::string_view name, std::uint8_t type, std::uint32_t child,
                           std::uint32_t start, std::uint32_t size) {
        std::string e;
        for (char c : name) u16(e, static_cast<std::uint16_t>(c));
        u16(e, 0);
        e.resize(64, '\0');
        u16(e, static_cast<std::uint16_t>((name.size() + 1) * 2));
        u8(e, type);
        u8(e, 1);  // black
        u32(e, free_sect);
        u32(e, free_sect);
        u32(e, child);
        e += std::string(16 + 4 + 16, '\0');
        u32(e, start);
        u32(e, size);
        u32(e, 0);
        return e;
    };
    // The root (type 5) has entry 1 as its child and no mini stream, so its start is end of chain.
    // Workbook (type 2) starts at sector 2 with the unpadded stream size.
    std::string dir = entry("Root Entry", 5, 1, end_of_chain, 0);
    dir += entry("Workbook", 2, free_sect, 2, static_cast<std::uint32_t>(stream.size()));
    // Two empty 128-byte entries complete the directory sector.
    while (dir.size() < 512) {
        std::string empty(64, '\0');
        u16(empty, 0);
        u8(empty, 0);
        u8(empty, 0);
        u32(empty, free_sect);
        u32(empty, free_sect);
        u32(empty, free_sect);
        empty.resize(128, '\0');
        dir += empty;
    }
    // Padding to whole sectors makes the file end on a sector boundary, while the directory keeps
    // the unpadded size.
    stream.resize(stream_sectors * 512, '\0');
    return header + fat + dir + stream;
}

// Covers text with a comma and quotes, an empty cell at row 2 column 1, a boolean, error 0x07, a
// negative fraction and a large whole number. A second sheet holds a single cell.
std::vector<FixSheet> sample_sheets() {
    return {
        {"Report",
         {str(0, 0, "Item"), str(0, 1, "Qty"), str(0, 2, "Price"), str(0, 3, "Note"),
          str(1, 0, "Pen"), num(1, 1, 3.0), num(1, 2, 2.5), str(1, 3, "blue, \"black\""),
          str(2, 0, "Cup"), flag(2, 2, true), error(2, 3, 0x07), num(3, 1, -0.125),
          num(3, 2, 123456789.0)}},
        {"Second", {str(0, 0, "x")}},
    };
}

// The same data as sample_sheets written as text. Each sheet gets a "## Sheet:" line, then
// comma-separated rows padded to the sheet's width, with quotes doubled inside quoted fields and
// empty cells as empty fields, and a blank line after each sheet. Numbers appear in shortest form
// ("3", "123456789"), booleans in lower case, errors as their text.
std::string sample_text() {
    return "## Sheet: Report\n"
           "Item,Qty,Price,Note\n"
           "Pen,3,2.5,\"blue, \"\"black\"\"\"\n"
           "Cup,,true,#DIV/0!\n"
           ",-0.125,123456789,\n"
           "\n"
           "## Sheet: Second\n"
           "x\n"
           "\n";
}

}  // namespace brisko::tools::testing
