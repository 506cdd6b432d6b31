// xlsx and xlsm: SpreadsheetML parts in a zip package, read as XML streams.
#include "tools/spreadsheet/formats.h"

#include <charconv>

#include "base/fill.h"
#include "tools/spreadsheet/ooxml.h"
#include "tools/spreadsheet/xml_stream.h"

namespace brisko::tools::spreadsheet {
namespace {

using namespace ooxml;

// Accepts one leading '+', which from_chars refuses, and only when the whole text is a number:
// "+1.5" gives 1.5, while "1.5x", "" and "+" give nullopt.
std::optional<double> parse_double(std::string_view s) {
    double v = 0;
    const char* begin = s.data();
    const char* end = s.data() + s.size();
    if (begin != end && *begin == '+') ++begin;
    const auto [p, ec] = std::from_chars(begin, end, v);
    if (ec != std::errc() || p != end || begin == end) return std::nullopt;
    return v;
}

// A string item (<si> of the shared strings, <is> of a cell): the text of its <t> elements,
// directly or inside rich-text runs <r>; phonetic runs are left out. Fed the events below the
// item, at depths relative to it.
class StringItem {
  public:
    explicit StringItem(std::size_t max_bytes) : max_(max_bytes) {}

    void clear() {
        text_.clear();
        in_run_ = false;
        text_depth_ = 0;
    }
    void start(xml::Stream& stream, int below, std::string_view name) {
        // Collecting starts at a <t> directly in the item or at one inside an <r> run. A <t> under
        // any other child, such as a phonetic run, is ignored because in_run_ is false there.
        if (below == 1 && name == "t") {
            text_depth_ = stream.depth();
            stream.collect_text(max_ + 4);
        } else if (below == 1 && name == "r") {
            in_run_ = true;
        } else if (below == 2 && in_run_ && name == "t") {
            text_depth_ = stream.depth();
            stream.collect_text(max_ + 4);
        }
    }
    void end(int below) {
        // Leaving a direct child ends any run, and leaving depth 1 or 2 ends the current <t>, so
        // text after it isn't taken.
        if (below == 1) in_run_ = false;
        if (below <= 2) text_depth_ = 0;
    }
    void text(xml::Stream& stream, std::string_view run) {
        // The text of <t> itself, not of anything inside it.
        if (stream.depth() == text_depth_) append_capped(text_, run, max_);
    }
    // Escapes are decoded once over the joined text, so the cap counted the raw, still-escaped
    // bytes.
    std::string take() { return decode_escapes(text_); }
    bool empty() const { return text_.empty(); }

  private:
    std::size_t max_;
    std::string text_;
    bool in_run_ = false;
    int text_depth_ = 0;
};

// xl/workbook.xml: the sheets' names and relationship ids, in order.
class WorkbookReader final : public xml::Handler {
  public:
    struct Entry {
        std::string name;
        std::string id;
    };
    std::vector<Entry> sheets;
    bool listed = false;

    void start(xml::Stream& stream, std::string_view name, const xml::Attributes& a) override {
        const int d = stream.depth();
        if (d == 1) {
            in_root_ = name == "workbook";
        } else if (d == 2) {
            // Only a <sheet> under the first <sheets> of a <workbook> root counts; listed tells
            // load_workbook that such a list was found, even when it is empty.
            in_sheets_ = in_root_ && !listed && name == "sheets";
            listed = listed || in_sheets_;
        } else if (d == 3 && in_sheets_ && name == "sheet") {
            // The check comes before adding, so a list longer than max_sheets fails the whole
            // parse.
            if (sheets.size() >= max_sheets) {
                return stream.fail(fill(
                    "the workbook is too big to read: it has more than {} sheets", max_sheets));
            }
            // A missing name or id becomes an empty string.
            sheets.push_back({std::string(a.exact("name").value_or("")),
                              std::string(a.local("id").value_or(""))});
        }
    }
    void end(xml::Stream& stream, std::string_view) override {
        if (stream.depth() == 2) in_sheets_ = false;
    }

  private:
    bool in_root_ = false;
    bool in_sheets_ = false;
};

// xl/sharedStrings.xml into the compact store.
class SharedStringsReader final : public xml::Handler {
  public:
    SharedStringsReader(SharedStrings& out, std::size_t max_bytes) : out_(out), item_(max_bytes) {}

    void start(xml::Stream& stream, std::string_view name, const xml::Attributes&) override {
        const int d = stream.depth();
        if (d == 1) {
            in_root_ = name == "sst";
        } else if (d == 2) {
            // Every depth-2 element resets the item, but only an <si> under <sst> collects; depths
            // below it are passed on relative to the <si>.
            in_item_ = in_root_ && name == "si";
            item_.clear();
        } else if (in_item_) {
            item_.start(stream, d - 2, name);
        }
    }
    void end(xml::Stream& stream, std::string_view) override {
        const int d = stream.depth();
        if (d == 2 && in_item_) {
            // Every <si> is added, empty or not, so each item's index matches its position, which
            // "s" cells rely on.
            in_item_ = false;
            // An empty shared string makes an empty cell.
            if (auto ok = out_.add(item_.take()); !ok) stream.fail(ok.error());
        } else if (d > 2 && in_item_) {
            item_.end(d - 2);
        }
    }
    void text(xml::Stream& stream, std::string_view run) override { item_.text(stream, run); }

  private:
    SharedStrings& out_;
    StringItem item_;
    bool in_root_ = false;
    bool in_item_ = false;
};

// One worksheet part: rows of cells into the sheet builder.
class WorksheetReader final : public xml::Handler {
  public:
    WorksheetReader(SheetBuilder& sheet, SharedStrings& strings, const Limits& limits)
        : sheet_(sheet), strings_(strings), limits_(limits), item_(limits.max_string_bytes) {}

    bool had_data() const { return data_seen_; }

    void start(xml::Stream& stream, std::string_view name, const xml::Attributes& a) override {
        const int d = stream.depth();
        // The chain worksheet, first sheetData, row, c, then v or is sets one flag per depth; an
        // element outside the chain turns off everything below it.
        if (d == 1) {
            root_ok_ = name == "worksheet";
        } else if (d == 2) {
            in_data_ = root_ok_ && !data_seen_ && name == "sheetData";
            data_seen_ = data_seen_ || in_data_;
        } else if (!in_data_) {
            return;
        } else if (d == 3) {
            in_row_ = name == "row";
            if (in_row_) start_row(stream, a);
        } else if (!in_row_) {
            return;
        } else if (d == 4) {
            in_cell_ = name == "c";
            if (in_cell_) start_cell(stream, a);
        } else if (!in_cell_) {
            return;
        } else if (d == 5) {
            // The first <v> and the first <is> count.
            if (name == "v" && !v_seen_) {
                v_seen_ = in_v_ = true;
                stream.collect_text(64 + limits_.max_string_bytes);
            } else if (name == "is" && !is_seen_) {
                is_seen_ = in_is_ = true;
            }
        } else if (in_is_) {
            // Elements inside <is> go to the item, with depths relative to the <is>.
            item_.start(stream, d - 5, name);
        }
    }

    void end(xml::Stream& stream, std::string_view) override {
        const int d = stream.depth();
        if (d == 2) {
            in_data_ = false;
        } else if (d == 3) {
            in_row_ = false;
        } else if (d == 4) {
            // The cell is built when </c> closes, after its <v> or <is> has been collected.
            if (in_cell_) end_cell(stream);
            in_cell_ = false;
        } else if (d == 5) {
            // Leaving depth 5 closes whichever of <v> or <is> was open.
            in_v_ = in_is_ = false;
        } else if (in_is_) {
            item_.end(d - 5);
        }
    }

    void text(xml::Stream& stream, std::string_view run) override {
        // Only text directly inside <v> counts, capped at max_string_bytes.
        if (in_v_ && stream.depth() == 5) {
            append_capped(value_, run, limits_.max_string_bytes);
        } else if (in_is_) {
            item_.text(stream, run);
        }
    }

  private:
    void start_row(xml::Stream& stream, const xml::Attributes& a) {
        // Without r, the row follows the previous one, or is 0 for the first row.
        std::uint32_t r = next_row_;
        if (const auto ra = a.exact("r")) {
            // r is 1-based; a value that comes out as 0, or one past max_rows, fails the parse.
            // Example: r="5" gives row 4, and a following <row> without r gets row 5.
            const std::uint64_t v = xml::as_unsigned(ra, 0);
            if (v == 0 || v > max_rows) return stream.fail("a row number is out of range");
            r = static_cast<std::uint32_t>(v - 1);
        }
        row_ = r;
        next_row_ = r + 1;
        // Each row restarts the columns, so a cell without r begins at column 0.
        next_col_ = 0;
    }

    void start_cell(xml::Stream& stream, const xml::Attributes& a) {
        at_ = {row_, next_col_};
        if (const auto ref = a.exact("r")) {
            const auto parsed = parse_ref(*ref);
            if (!parsed) return stream.fail("a cell reference is malformed");
            // A cell's r gives both its row and its column, even when that row differs from the
            // enclosing <row>.
            at_ = *parsed;
        }
        if (at_.col >= max_cols) return stream.fail("a cell lies beyond the last column");
        // After a cell at column k, the next cell without r lands at column k + 1.
        next_col_ = at_.col + 1;
        type_ = a.exact("t").value_or("");
        // Per-cell state is reset here; otherwise v_seen_, is_seen_, value_ and item_ would carry
        // over from the previous cell.
        v_seen_ = is_seen_ = false;
        value_.clear();
        item_.clear();
    }

    void end_cell(xml::Stream& stream) {
        // A cell past the text budget only widens the range: no Cell is made for it.
        if (!sheet_.wants(at_.row)) {
            // Only a cell that holds_value reports as non-empty widens the range.
            if (holds_value()) sheet_.widen(at_.row, at_.col);
            return;
        }
        if (auto ok = sheet_.add(at_.row, at_.col, cell()); !ok) stream.fail(ok.error());
    }

    Cell cell() {
        const std::string_view value = value_;
        // inlineStr is checked before v_seen_, so an inline string needs no <v>.
        if (type_ == "inlineStr") {
            if (item_.empty()) return {};
            return Cell::string(item_.take());
        }
        if (!v_seen_) return {};
        if (type_ == "s") {
            std::size_t index = 0;
            const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), index);
            // An index that isn't a number, or one the store reports as empty, gives an empty
            // cell.
            if (ec != std::errc() || strings_.empty_at(index)) return {};
            return Cell::string(strings_.text(index));
        }
        if (type_ == "str") return value.empty() ? Cell{} : Cell::string(decode_escapes(value));
        if (type_ == "b") return Cell::flag(value == "1" || value == "true");
        if (type_ == "e") return Cell::error(std::string(value));
        if (type_ == "d") return value.empty() ? Cell{} : Cell::iso(std::string(value));
        // Any other type, including a missing t, becomes a number when the whole value parses, and
        // otherwise raw text without escape decoding.
        if (const auto number = parse_double(value)) return Cell::real(*number);
        return value.empty() ? Cell{} : Cell::string(std::string(value));
    }

    // Whether cell() would make a non-empty cell.
    bool holds_value() const {
        if (type_ == "inlineStr") return !item_.empty();
        if (!v_seen_) return false;
        if (type_ == "s") {
            std::size_t index = 0;
            const auto [p, ec] =
                std::from_chars(value_.data(), value_.data() + value_.size(), index);
            return ec == std::errc() && !strings_.empty_at(index);
        }
        // This must stay in step with cell(): "b" and "e" make a cell even with an empty value,
        // while "d", "str" and numbers need a non-empty one.
        return type_ == "b" || type_ == "e" || !value_.empty();
    }

    SheetBuilder& sheet_;
    SharedStrings& strings_;
    const Limits& limits_;
    bool root_ok_ = false;
    bool data_seen_ = false;
    bool in_data_ = false;
    bool in_row_ = false;
    bool in_cell_ = false;
    bool in_v_ = false;
    bool in_is_ = false;
    bool v_seen_ = false;
    bool is_seen_ = false;
    std::uint32_t row_ = 0;
    std::uint32_t next_row_ = 0;
    std::uint32_t next_col_ = 0;
    CellRef at_{0, 0};
    std::string type_;
    std::string value_;
    StringItem item_;
};

class XlsxWorkbook final : public Workbook {
  public:
    XlsxWorkbook(std::unique_ptr<ZipReader> zip, const Limits& limits)
        : zip_(std::move(zip)), limits_(limits) {}

    std::expected<void, std::string> load_workbook() {
        const std::string part = workbook_part(*zip_, "xl/workbook.xml");
        WorkbookReader reader;
        // The workbook is parsed before its relationships are read; a workbook with no <sheets>
        // list fails, while an empty list gives a workbook with no sheets.
        if (auto ok = parse(part, reader); !ok) return ok;
        const auto rels = read_relationships(*zip_, part);
        if (!reader.listed) return std::unexpected(fill("{} lists no sheets", part));
        for (auto& sheet : reader.sheets) {
            std::string target;
            for (const auto& rel : rels) {
                // The last relationship with the same id wins; with no match the target stays
                // empty, and read_sheet reports that the sheet has no part.
                if (rel.id == sheet.id) target = rel.target;
            }
            names_.push_back(std::move(sheet.name));
            parts_.push_back(std::move(target));
        }
        for (const auto& rel : rels) {
            // Some writers name a shared-strings part they never stored; the cells
            // that would use it read as empty rather than losing the whole workbook.
            if (type_ends_with(rel, "/sharedStrings") && zip_->has(rel.target)) {
                // All shared strings are parsed here, so read_sheet only looks them up by index.
                SharedStringsReader strings(strings_, limits_.max_string_bytes);
                if (auto ok = parse(rel.target, strings); !ok) return ok;
            }
        }
        return {};
    }

    const std::vector<std::string>& sheet_names() const override { return names_; }

    std::expected<Sheet, std::string> read_sheet(std::size_t index) override {
        if (index >= parts_.size() || parts_[index].empty()) {
            return std::unexpected("the sheet has no part");
        }
        SheetBuilder sheet(limits_);
        // This runs before the sheet's cells take texts from the shared store.
        strings_.forget_texts();
        WorksheetReader reader(sheet, strings_, limits_);
        if (auto ok = parse(parts_[index], reader); !ok) return std::unexpected(ok.error());
        // A part without a <worksheet> root holding <sheetData> is refused even when it parsed.
        if (!reader.had_data())
            return std::unexpected(fill("{} is not a worksheet", parts_[index]));
        return std::move(sheet).finish();
    }

  private:
    std::expected<void, std::string> parse(const std::string& part, xml::Handler& handler) {
        // Every part is streamed under the same max_elements cap.
        auto stream = xml::Stream::open(*zip_, part, handler, limits_.max_elements);
        if (!stream) return std::unexpected(stream.error());
        auto done = (*stream)->run();
        if (!done) return std::unexpected(done.error());
        return {};
    }

    std::unique_ptr<ZipReader> zip_;
    Limits limits_;
    std::vector<std::string> names_;
    std::vector<std::string> parts_;
    SharedStrings strings_;
};

}  // namespace

// Opens the zip and loads the sheet list and shared strings at once; each sheet is parsed on
// demand by read_sheet.
OpenResult open_xlsx(std::string bytes, const Limits& limits) {
    auto zip = ZipReader::open(std::move(bytes), limits);
    if (!zip) return std::unexpected(zip.error());
    auto workbook = std::make_unique<XlsxWorkbook>(std::move(*zip), limits);
    if (auto ok = workbook->load_workbook(); !ok) return std::unexpected(ok.error());
    return workbook;
}

}  // namespace brisko::tools::spreadsheet
