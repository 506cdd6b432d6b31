// ods: OpenDocument spreadsheets, all sheets in content.xml, read as an XML stream. Opening
// reads the sheet names; reading a sheet goes on from where the last read stopped, so reading
// the sheets in order parses content.xml once more in all.
#include "tools/spreadsheet/formats.h"

#include <algorithm>
#include <charconv>

#include "base/fill.h"
#include "tools/spreadsheet/ooxml.h"
#include "tools/spreadsheet/xml_stream.h"

namespace brisko::tools::spreadsheet {
namespace {

using ooxml::append_capped;

// Rows inside nested row groups, and text inside nested spans, count down to this depth.
constexpr int max_nesting = 32;

// A non-empty cell and the number of columns it repeats over.
struct Run {
    // Zero-based column of the run's first cell.
    std::uint32_t col;
    // Always at least 1, and never so large that the run passes max_cols.
    std::uint32_t count;
    Cell cell;
};

// Handles events from the content.xml stream in two modes: listing the names of all sheets, or
// filling one sheet and then pausing the stream. The position it tracks (tables passed, depth
// flags) lives across pauses, so later reads resume where the last one stopped.
class ContentReader final : public xml::Handler {
  public:
    explicit ContentReader(const Limits& limits) : limits_(limits) {}

    // Opening: only the names.
    std::vector<std::string> names;
    // Set to false before streaming to read a sheet instead of only listing names; aim then picks
    // the table.
    bool names_only = true;
    bool found_spreadsheet() const { return spreadsheet_seen_; }

    // Reading: the table of this index (at or after the tables passed so far) into `sheet`.
    void aim(std::size_t index, SheetBuilder* sheet) {
        target_ = index;
        sheet_ = sheet;
        done_ = false;
    }
    // Counts every table element started so far, including the one being read. read_sheet compares
    // it with the wanted index to decide whether to resume or start over.
    std::size_t tables_passed() const { return tables_; }
    bool done() const { return done_; }

    void start(xml::Stream& stream, std::string_view name, const xml::Attributes& a) override {
        // Depths 1 to 3 must be document-content, then the first body, then the first spreadsheet.
        // Only depth-4 tables under them count as sheets. Deeper elements matter only inside the
        // target table.
        const int d = stream.depth();
        if (d == 1) {
            in_root_ = name == "document-content";
        } else if (d == 2) {
            // Only the first body is used; a second one at the same depth clears in_body_ and is
            // never walked.
            in_body_ = in_root_ && !body_seen_ && name == "body";
            body_seen_ = body_seen_ || in_body_;
        } else if (d == 3) {
            in_spreadsheet_ = in_body_ && !spreadsheet_seen_ && name == "spreadsheet";
            spreadsheet_seen_ = spreadsheet_seen_ || in_spreadsheet_;
        } else if (d == 4) {
            if (!in_spreadsheet_ || name != "table") return;
            // Each table takes an index, including ones that are skipped, so indices match the
            // order of the names.
            const std::size_t index = tables_++;
            if (names_only) {
                if (names.size() >= max_sheets) {
                    return stream.fail(fill(
                        "the workbook is too big to read: it has more than {} sheets", max_sheets));
                }
                // A table without a name attribute is still listed, with an empty name.
                names.emplace_back(a.local("name").value_or(""));
            } else if (index == target_ && sheet_ != nullptr) {
                // Depth 4 is the table itself, so its direct children are the first searched for
                // rows.
                in_table_ = true;
                walked_ = 4;
                row_ = 0;
                rows_done_ = false;
            }
        } else if (in_table_) {
            table_start(stream, d, name, a);
        }
    }

    void end(xml::Stream& stream, std::string_view) override {
        const int d = stream.depth();
        if (d == 4 && in_table_) {
            // Suspending makes run() return here, so the next read goes on after this table
            // instead of parsing it again.
            in_table_ = false;
            done_ = true;
            stream.suspend();
        } else if (d < 4) {
            if (d == 1) in_root_ = false;
            if (d == 2) in_body_ = false;
            if (d == 3) in_spreadsheet_ = false;
        } else if (in_table_) {
            table_end(stream, d);
        }
    }

    void text(xml::Stream& stream, std::string_view run) override {
        // Text inside an annotation is dropped, as is text nested more than max_nesting levels
        // below the paragraph.
        if (skip_depth_ != 0 || stream.depth() - paragraph_depth_ > max_nesting) return;
        append_capped(cell_text_, run, text_cap_);
    }

  private:
    void table_start(xml::Stream& stream, int d, std::string_view name, const xml::Attributes& a) {
        // Inside a cell, the cell handler sees everything. Inside a row, only the row's direct
        // cell children count, and anything deeper that isn't part of a cell is ignored.
        if (in_cell_) return cell_start(stream, d, name, a);
        if (in_row_) {
            if (d == row_depth_ + 1 && (name == "table-cell" || name == "covered-table-cell")) {
                start_cell(d, a);
            }
            return;
        }
        // Rows may sit inside header-row, row and row-group containers; walk them in order.
        if (d != walked_ + 1 || rows_done_) return;
        // A container raises walked_ so its children are searched for rows. One nested more than
        // max_nesting levels below the table is not entered, and the rows inside it are skipped.
        if (name == "table-row-group" || name == "table-header-rows" || name == "table-rows") {
            if (d - 4 <= max_nesting) walked_ = d;
        } else if (name == "table-row") {
            // Once max_rows is reached, every later row of the table is ignored.
            if (row_ >= max_rows) {
                rows_done_ = true;
                return;
            }
            in_row_ = true;
            row_depth_ = d;
            // A missing or zero repeat counts as 1. The full repeat is kept here and cut at
            // max_rows in end_row.
            repeat_ = std::clamp<std::uint64_t>(
                xml::as_unsigned(a.local("number-rows-repeated"), 1), 1, max_rows);
            runs_.clear();
            col_ = 0;
        }
    }

    void table_end(xml::Stream& stream, int d) {
        if (in_cell_) {
            // The ends of a skipped annotation or a paragraph clear their markers so later
            // siblings are read normally.
            if (d == cell_depth_) return end_cell();
            if (d == skip_depth_) skip_depth_ = 0;
            if (d == paragraph_depth_) paragraph_depth_ = 0;
            return;
        }
        if (in_row_) {
            if (d == row_depth_) end_row(stream);
            return;
        }
        // Closing a walked container steps back to its parent, so rows that follow it are found
        // again.
        if (d == walked_ && d > 4) walked_ = d - 1;
    }

    void start_cell(int d, const xml::Attributes& a) {
        // Cells past max_cols are dropped. Their children then fail the row's direct-child check
        // and are ignored too.
        if (col_ >= max_cols) return;
        in_cell_ = true;
        cell_depth_ = d;
        const std::uint64_t repeat = std::clamp<std::uint64_t>(
            xml::as_unsigned(a.local("number-columns-repeated"), 1), 1, max_cols);
        // The repeat is cut at the last column. For example, col_ = max_cols - 3 with a repeat of
        // 10 gives count_ = 3.
        count_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(repeat, max_cols - col_));
        cell_ = Cell{};
        cell_text_.clear();
        paragraphs_ = 0;
        paragraph_depth_ = 0;
        skip_depth_ = 0;
        collect_ = false;
        const std::string_view type = a.local("value-type").value_or("");
        if (type == "float" || type == "percentage" || type == "currency") {
            const std::string_view v = a.local("value").value_or("");
            double number = 0;
            const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), number);
            // The whole value must parse. An empty or partly numeric value leaves the cell empty,
            // and no shown text is used instead.
            if (ec == std::errc() && p == v.data() + v.size() && !v.empty()) {
                cell_ = Cell::real(number);
            }
            return;
        }
        if (type == "boolean") {
            // Any value other than exactly "true" reads as false.
            cell_ = Cell::flag(a.local("boolean-value").value_or("") == "true");
            return;
        }
        if (type == "date" || type == "time") {
            const std::string_view v =
                a.local(type == "date" ? "date-value" : "time-value").value_or("");
            if (!v.empty()) cell_ = Cell::iso(std::string(v));
            return;
        }
        // LibreOffice marks formula errors beside the string it shows for them, in a
        // value-type attribute of another prefix.
        error_ = a.any_local("value-type", "error");
        // A non-empty string-value attribute takes priority over the cell's paragraphs, which are
        // then not collected.
        const auto sv = a.local("string-value");
        if (sv && !sv->empty()) {
            std::string s;
            append_capped(s, *sv, limits_.max_string_bytes);
            cell_ = error_ ? Cell::error(std::move(s)) : Cell::string(std::move(s));
            return;
        }
        // Past the text budget only whether the cell holds text matters.
        collect_ = true;
        // A cap of 1 byte is enough to tell that the cell has text. The row checked is the first
        // row of a repeated block.
        text_cap_ = sheet_->wants(static_cast<std::uint32_t>(row_)) ? limits_.max_string_bytes : 1;
    }

    void cell_start(xml::Stream& stream, int d, std::string_view name, const xml::Attributes& a) {
        if (!collect_ || skip_depth_ != 0) return;
        // Only p children start a line. The first paragraph adds no newline; each later one adds
        // one before its text.
        if (d == cell_depth_ + 1) {
            // The paragraphs of a cell, one line each.
            if (name != "p") return;
            if (paragraphs_++ > 0) append_capped(cell_text_, "\n", text_cap_);
            paragraph_depth_ = d;
            stream.collect_text(text_cap_ + 4);
            return;
        }
        // Spacing elements count only inside a paragraph and within max_nesting levels of it.
        if (paragraph_depth_ == 0 || d - 1 - paragraph_depth_ > max_nesting) return;
        if (name == "s") {
            // The c count of spaces defaults to 1 and is held to 1024. It is then cut to the room
            // left under text_cap_.
            const std::uint64_t n =
                std::min<std::uint64_t>(xml::as_unsigned(a.local("c"), 1), 1024);
            if (cell_text_.size() < text_cap_) {
                cell_text_.append(std::min<std::size_t>(n, text_cap_ - cell_text_.size()), ' ');
            }
        } else if (name == "tab") {
            append_capped(cell_text_, "\t", text_cap_);
        } else if (name == "line-break") {
            append_capped(cell_text_, "\n", text_cap_);
        } else if (name == "annotation" || name == "note") {
            // Everything below this element is skipped until table_end sees it close.
            skip_depth_ = d;
        }
    }

    void end_cell() {
        in_cell_ = false;
        // Collected text becomes the cell's string, or its error when the error marker was seen.
        if (collect_ && !cell_text_.empty()) {
            cell_ =
                error_ ? Cell::error(std::move(cell_text_)) : Cell::string(std::move(cell_text_));
            // Resets the moved-from string so the next cell starts with a known empty value.
            cell_text_ = {};
        }
        if (cell_.kind != Cell::Kind::Empty)
            runs_.push_back({static_cast<std::uint32_t>(col_), count_, std::move(cell_)});
        // Empty cells still advance the column by their repeat count, so later cells land at the
        // right place.
        col_ += count_;
    }

    // A repeated row repeats its cells; empty rows only move the position. Copies share their
    // texts, and copies past the text budget only widen the range.
    void end_row(xml::Stream& stream) {
        in_row_ = false;
        // A repeat that would pass max_rows is cut there. For example, row_ = 10 and repeat_ = 3
        // cover rows 10 to 12.
        const std::uint64_t end = std::min<std::uint64_t>(row_ + repeat_, max_rows);
        for (std::uint64_t r = row_; r < end && !runs_.empty(); ++r) {
            // Runs are added in rising column order, so the last one reaches furthest right.
            // Widening to it and the last row of the block covers every unwanted copy.
            if (!sheet_->wants(static_cast<std::uint32_t>(r))) {
                const Run& last = runs_.back();
                sheet_->widen(static_cast<std::uint32_t>(end - 1), last.col + last.count - 1);
                break;
            }
            for (const Run& run : runs_) {
                for (std::uint32_t k = 0; k < run.count; ++k) {
                    if (auto ok = sheet_->add(static_cast<std::uint32_t>(r), run.col + k, run.cell);
                        !ok) {
                        // A failed add stops the whole stream; row_ is not advanced.
                        return stream.fail(ok.error());
                    }
                }
            }
        }
        row_ = end;
        runs_.clear();
    }

    const Limits& limits_;
    bool in_root_ = false;
    bool in_body_ = false;
    bool body_seen_ = false;
    bool in_spreadsheet_ = false;
    bool spreadsheet_seen_ = false;
    std::size_t tables_ = 0;

    std::size_t target_ = 0;
    SheetBuilder* sheet_ = nullptr;
    bool done_ = false;
    bool in_table_ = false;
    int walked_ = 0;  // the deepest element whose children are walked for rows
    bool rows_done_ = false;
    std::uint64_t row_ = 0;

    bool in_row_ = false;
    int row_depth_ = 0;
    std::uint64_t repeat_ = 1;
    std::uint64_t col_ = 0;
    std::vector<Run> runs_;

    bool in_cell_ = false;
    int cell_depth_ = 0;
    std::uint32_t count_ = 1;
    Cell cell_;
    bool error_ = false;
    bool collect_ = false;
    std::size_t text_cap_ = 0;
    std::string cell_text_;
    int paragraphs_ = 0;
    int paragraph_depth_ = 0;
    int skip_depth_ = 0;  // inside an annotation or note, whose text is not the cell's
};

class OdsWorkbook final : public Workbook {
  public:
    OdsWorkbook(std::unique_ptr<ZipReader> zip, const Limits& limits)
        : zip_(std::move(zip)), limits_(limits) {}

    // Parses all of content.xml once in names-only mode. A document with no spreadsheet element is
    // rejected even if it parses.
    std::expected<void, std::string> load() {
        ContentReader reader(limits_);
        auto stream = xml::Stream::open(*zip_, "content.xml", reader, limits_.max_elements);
        if (!stream) return std::unexpected(stream.error());
        if (auto done = (*stream)->run(); !done) return std::unexpected(done.error());
        if (!reader.found_spreadsheet()) return std::unexpected("content.xml holds no spreadsheet");
        names_ = std::move(reader.names);
        return {};
    }

    const std::vector<std::string>& sheet_names() const override { return names_; }

    std::expected<Sheet, std::string> read_sheet(std::size_t index) override {
        if (index >= names_.size()) return std::unexpected("no such sheet");
        // Going back, or after a failed read, starts from the top again.
        if (!reader_ || reader_->tables_passed() > index) {
            stream_.reset();
            reader_ = std::make_unique<ContentReader>(limits_);
            reader_->names_only = false;
            auto stream = xml::Stream::open(*zip_, "content.xml", *reader_, limits_.max_elements);
            if (!stream) return std::unexpected(stream.error());
            stream_ = std::move(*stream);
        }
        SheetBuilder sheet(limits_);
        reader_->aim(index, &sheet);
        // Either resumes the paused stream or starts the new one; it returns at the target table's
        // end or at the end of the file.
        auto done = stream_->run();
        const bool found = reader_->done();
        reader_->aim(0, nullptr);  // the builder goes out of scope below
        // Finishing without reaching the target's end also drops the reader, so the next read
        // starts from the top.
        if (!done || !found) {
            stream_.reset();
            reader_.reset();
            if (!done) return std::unexpected(done.error());
            return std::unexpected("no such sheet");
        }
        return std::move(sheet).finish();
    }

  private:
    // Declared before reader_ and stream_, so it is destroyed after the stream that reads from it;
    // the stream in turn is destroyed before its reader.
    std::unique_ptr<ZipReader> zip_;
    Limits limits_;
    std::vector<std::string> names_;
    std::unique_ptr<ContentReader> reader_;
    std::unique_ptr<xml::Stream> stream_;
};

}  // namespace

// Opens the archive and lists the sheets straight away; each sheet's cells are parsed only when it
// is read.
OpenResult open_ods(std::string bytes, const Limits& limits) {
    auto zip = ZipReader::open(std::move(bytes), limits);
    if (!zip) return std::unexpected(zip.error());
    auto workbook = std::make_unique<OdsWorkbook>(std::move(*zip), limits);
    if (auto ok = workbook->load(); !ok) return std::unexpected(ok.error());
    return workbook;
}

}  // namespace brisko::tools::spreadsheet
