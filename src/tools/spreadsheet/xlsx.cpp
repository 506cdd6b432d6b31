// xlsx and xlsm: SpreadsheetML parts in a zip package.
#include <charconv>

#include "base/fill.h"
#include "tools/spreadsheet/formats.h"
#include "tools/spreadsheet/ooxml.h"

namespace brisko::tools::spreadsheet {
namespace {

using namespace ooxml;

// The text of <t> elements directly or inside rich-text runs; phonetic runs are left out.
std::string string_item(pugi::xml_node si) {
    std::string out;
    for (pugi::xml_node c : si.children()) {
        const std::string_view n = local_name(c.name());
        if (n == "t") {
            out += c.text().get();
        } else if (n == "r") {
            for (pugi::xml_node t : c.children()) {
                if (local_name(t.name()) == "t") out += t.text().get();
            }
        }
    }
    return decode_escapes(out);
}

std::optional<double> parse_double(std::string_view s) {
    double v = 0;
    const char* begin = s.data();
    const char* end = s.data() + s.size();
    if (begin != end && *begin == '+') ++begin;
    const auto [p, ec] = std::from_chars(begin, end, v);
    if (ec != std::errc() || p != end || begin == end) return std::nullopt;
    return v;
}

class XlsxWorkbook final : public Workbook {
  public:
    XlsxWorkbook(std::unique_ptr<ZipReader> zip, const Limits& limits)
        : zip_(std::move(zip)), limits_(limits) {}

    std::expected<void, std::string> load_workbook() {
        const std::string part = workbook_part(*zip_, "xl/workbook.xml");
        auto bytes = zip_->read(part);
        if (!bytes) return std::unexpected(bytes.error());
        pugi::xml_document doc;
        if (auto ok = load(doc, *bytes, part); !ok) return ok;
        const auto rels = read_relationships(*zip_, part);
        const pugi::xml_node sheets = child(child(doc, "workbook"), "sheets");
        if (!sheets) return std::unexpected(fill("{} lists no sheets", part));
        for (pugi::xml_node sheet : sheets.children()) {
            if (local_name(sheet.name()) != "sheet") continue;
            const std::string_view id = attribute(sheet, "id").value();
            std::string target;
            for (const auto& rel : rels) {
                if (rel.id == id) target = rel.target;
            }
            names_.push_back(sheet.attribute("name").value());
            parts_.push_back(std::move(target));
        }
        for (const auto& rel : rels) {
            // Some writers name a shared-strings part they never stored; the cells
            // that would use it read as empty rather than losing the whole workbook.
            if (type_ends_with(rel, "/sharedStrings") && zip_->has(rel.target)) {
                if (auto ok = load_shared_strings(rel.target); !ok) return ok;
            }
        }
        return {};
    }

    const std::vector<std::string>& sheet_names() const override { return names_; }

    std::expected<Sheet, std::string> read_sheet(std::size_t index) override {
        if (index >= parts_.size() || parts_[index].empty()) {
            return std::unexpected("the sheet has no part");
        }
        auto bytes = zip_->read(parts_[index]);
        if (!bytes) return std::unexpected(bytes.error());
        pugi::xml_document doc;
        if (auto ok = load(doc, *bytes, parts_[index]); !ok) return std::unexpected(ok.error());
        const pugi::xml_node data = child(child(doc, "worksheet"), "sheetData");
        if (!data) return std::unexpected(fill("{} is not a worksheet", parts_[index]));

        SheetBuilder sheet(limits_);
        std::uint32_t next_row = 0;
        for (pugi::xml_node row : data.children()) {
            if (local_name(row.name()) != "row") continue;
            std::uint32_t r = next_row;
            if (const pugi::xml_attribute ra = row.attribute("r")) {
                const unsigned long long v = ra.as_ullong();
                if (v == 0 || v > max_rows) return std::unexpected("a row number is out of range");
                r = static_cast<std::uint32_t>(v - 1);
            }
            next_row = r + 1;
            std::uint32_t next_col = 0;
            for (pugi::xml_node c : row.children()) {
                if (local_name(c.name()) != "c") continue;
                CellRef at{r, next_col};
                if (const pugi::xml_attribute ref = c.attribute("r")) {
                    const auto parsed = parse_ref(ref.value());
                    if (!parsed) return std::unexpected("a cell reference is malformed");
                    at = *parsed;
                }
                if (at.col >= max_cols)
                    return std::unexpected("a cell lies beyond the last column");
                next_col = at.col + 1;
                if (auto ok = sheet.add(at.row, at.col, read_cell(c)); !ok) {
                    return std::unexpected(ok.error());
                }
            }
        }
        return std::move(sheet).finish();
    }

  private:
    std::expected<void, std::string> load_shared_strings(const std::string& part) {
        auto bytes = zip_->read(part);
        if (!bytes) return std::unexpected(bytes.error());
        pugi::xml_document doc;
        if (auto ok = load(doc, *bytes, part); !ok) return ok;
        for (pugi::xml_node si : child(doc, "sst").children()) {
            if (local_name(si.name()) != "si") continue;
            std::string text = string_item(si);
            // An empty shared string makes an empty cell.
            strings_.push_back(text.empty() ? nullptr : Cell::make_text(std::move(text)));
        }
        return {};
    }

    Cell read_cell(pugi::xml_node c) const {
        const std::string_view type = c.attribute("t").value();
        const pugi::xml_node v = child(c, "v");
        const std::string_view value = v.text().get();
        if (type == "inlineStr") {
            std::string s = string_item(child(c, "is"));
            return s.empty() ? Cell{} : Cell::string(std::move(s));
        }
        if (!v) return {};
        if (type == "s") {
            std::size_t index = 0;
            const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), index);
            if (ec != std::errc() || index >= strings_.size() || !strings_[index]) return {};
            return Cell::string(strings_[index]);
        }
        if (type == "str") return value.empty() ? Cell{} : Cell::string(decode_escapes(value));
        if (type == "b") return Cell::flag(value == "1" || value == "true");
        if (type == "e") return Cell::error(std::string(value));
        if (type == "d") return value.empty() ? Cell{} : Cell::iso(std::string(value));
        if (const auto number = parse_double(value)) return Cell::real(*number);
        return value.empty() ? Cell{} : Cell::string(std::string(value));
    }

    std::unique_ptr<ZipReader> zip_;
    Limits limits_;
    std::vector<std::string> names_;
    std::vector<std::string> parts_;
    std::vector<Cell::Text> strings_;
};

}  // namespace

OpenResult open_xlsx(std::string bytes, const Limits& limits) {
    auto zip = ZipReader::open(std::move(bytes), limits);
    if (!zip) return std::unexpected(zip.error());
    auto workbook = std::make_unique<XlsxWorkbook>(std::move(*zip), limits);
    if (auto ok = workbook->load_workbook(); !ok) return std::unexpected(ok.error());
    return workbook;
}

}  // namespace brisko::tools::spreadsheet
