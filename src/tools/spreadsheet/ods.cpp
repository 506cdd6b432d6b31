// ods: OpenDocument spreadsheets, all sheets in content.xml.
#include <algorithm>
#include <charconv>

#include "base/fill.h"
#include "tools/spreadsheet/formats.h"
#include "tools/spreadsheet/ooxml.h"

namespace brisko::tools::spreadsheet {
namespace {

using ooxml::attribute;
using ooxml::child;
using ooxml::local_name;

constexpr int max_text_depth = 32;

void append_text(pugi::xml_node node, std::string& out, int depth) {
    if (depth > max_text_depth) return;
    for (pugi::xml_node c : node.children()) {
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
            out += c.value();
            continue;
        }
        if (c.type() != pugi::node_element) continue;
        const std::string_view n = local_name(c.name());
        if (n == "s") {
            const unsigned count = attribute(c, "c").as_uint(1);
            out.append(std::min(count, 1024u), ' ');
        } else if (n == "tab") {
            out += '\t';
        } else if (n == "line-break") {
            out += '\n';
        } else if (n != "annotation" && n != "note") {
            append_text(c, out, depth + 1);
        }
    }
}

// The paragraphs of a cell, one line each.
std::string cell_text(pugi::xml_node cell) {
    std::string out;
    bool first = true;
    for (pugi::xml_node p : cell.children()) {
        if (p.type() != pugi::node_element || local_name(p.name()) != "p") continue;
        if (!first) out += '\n';
        first = false;
        append_text(p, out, 0);
    }
    return out;
}

Cell read_cell(pugi::xml_node c) {
    const std::string_view type = attribute(c, "value-type").value();
    if (type == "float" || type == "percentage" || type == "currency") {
        const std::string_view v = attribute(c, "value").value();
        double number = 0;
        const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), number);
        if (ec == std::errc() && p == v.data() + v.size() && !v.empty()) return Cell::real(number);
        return {};
    }
    if (type == "boolean")
        return Cell::flag(std::string_view(attribute(c, "boolean-value").value()) == "true");
    if (type == "date") {
        std::string v = attribute(c, "date-value").value();
        return v.empty() ? Cell{} : Cell::iso(std::move(v));
    }
    if (type == "time") {
        std::string v = attribute(c, "time-value").value();
        return v.empty() ? Cell{} : Cell::iso(std::move(v));
    }
    std::string s;
    if (const pugi::xml_attribute sv = attribute(c, "string-value"); sv && *sv.value()) {
        s = sv.value();
    } else {
        s = cell_text(c);
    }
    if (s.empty()) return {};
    // LibreOffice marks formula errors beside the string it shows for them.
    for (pugi::xml_attribute a : c.attributes()) {
        if (local_name(a.name()) == "value-type" && std::string_view(a.value()) == "error") {
            return Cell::error(std::move(s));
        }
    }
    return Cell::string(std::move(s));
}

class OdsWorkbook final : public Workbook {
  public:
    OdsWorkbook(std::string content, const Limits& limits)
        : content_(std::move(content)), limits_(limits) {}

    std::expected<void, std::string> load() {
        if (auto ok = ooxml::load(doc_, content_, "content.xml"); !ok) return ok;
        const pugi::xml_node spreadsheet =
            child(child(child(doc_, "document-content"), "body"), "spreadsheet");
        if (!spreadsheet) return std::unexpected("content.xml holds no spreadsheet");
        for (pugi::xml_node table : spreadsheet.children()) {
            if (local_name(table.name()) != "table") continue;
            names_.push_back(attribute(table, "name").value());
            tables_.push_back(table);
        }
        return {};
    }

    const std::vector<std::string>& sheet_names() const override { return names_; }

    std::expected<Sheet, std::string> read_sheet(std::size_t index) override {
        if (index >= tables_.size()) return std::unexpected("no such sheet");
        SheetBuilder sheet(limits_);
        std::uint64_t row = 0;
        std::string error;
        // Rows may sit inside header-row, row and row-group containers; walk them in order.
        walk_rows(tables_[index], 0, row, sheet, error);
        if (!error.empty()) return std::unexpected(error);
        return std::move(sheet).finish();
    }

  private:
    // A non-empty cell and the number of columns it repeats over.
    struct Run {
        std::uint32_t col;
        std::uint32_t count;
        Cell cell;
    };

    void walk_rows(pugi::xml_node container, int depth, std::uint64_t& row, SheetBuilder& sheet,
                   std::string& error) {
        if (depth > max_text_depth) return;
        for (pugi::xml_node n : container.children()) {
            if (!error.empty() || row >= ooxml::max_rows) return;
            const std::string_view name = local_name(n.name());
            if (name == "table-row-group" || name == "table-header-rows" || name == "table-rows") {
                walk_rows(n, depth + 1, row, sheet, error);
                continue;
            }
            if (name != "table-row") continue;
            const std::uint64_t repeat = std::clamp<std::uint64_t>(
                attribute(n, "number-rows-repeated").as_ullong(1), 1, ooxml::max_rows);
            const std::uint64_t end = std::min<std::uint64_t>(row + repeat, ooxml::max_rows);
            // A repeated row repeats its cells; empty rows only move the position. Copies share
            // their texts, and copies past the text budget only widen the range.
            const std::vector<Run> runs = read_row(n);
            for (std::uint64_t r = row; r < end && !runs.empty(); ++r) {
                if (!sheet.wants(static_cast<std::uint32_t>(r))) {
                    const Run& last = runs.back();
                    sheet.widen(static_cast<std::uint32_t>(end - 1), last.col + last.count - 1);
                    break;
                }
                for (const Run& run : runs) {
                    for (std::uint32_t k = 0; k < run.count; ++k) {
                        if (auto ok =
                                sheet.add(static_cast<std::uint32_t>(r), run.col + k, run.cell);
                            !ok) {
                            error = ok.error();
                            return;
                        }
                    }
                }
            }
            row = end;
        }
    }

    static std::vector<Run> read_row(pugi::xml_node r) {
        std::vector<Run> runs;
        std::uint64_t col = 0;
        for (pugi::xml_node c : r.children()) {
            const std::string_view name = local_name(c.name());
            if (name != "table-cell" && name != "covered-table-cell") continue;
            if (col >= ooxml::max_cols) break;
            const std::uint64_t repeat = std::clamp<std::uint64_t>(
                attribute(c, "number-columns-repeated").as_ullong(1), 1, ooxml::max_cols);
            Cell cell = read_cell(c);
            const std::uint64_t count = std::min<std::uint64_t>(repeat, ooxml::max_cols - col);
            if (cell.kind != Cell::Kind::Empty) {
                runs.push_back({static_cast<std::uint32_t>(col), static_cast<std::uint32_t>(count),
                                std::move(cell)});
            }
            col += count;
        }
        return runs;
    }

    std::string content_;
    Limits limits_;
    pugi::xml_document doc_;
    std::vector<std::string> names_;
    std::vector<pugi::xml_node> tables_;
};

}  // namespace

OpenResult open_ods(std::string bytes, const Limits& limits) {
    auto zip = ZipReader::open(std::move(bytes), limits);
    if (!zip) return std::unexpected(zip.error());
    auto content = (*zip)->read("content.xml");
    if (!content) return std::unexpected(content.error());
    auto workbook = std::make_unique<OdsWorkbook>(std::move(*content), limits);
    if (auto ok = workbook->load(); !ok) return std::unexpected(ok.error());
    return workbook;
}

}  // namespace brisko::tools::spreadsheet
