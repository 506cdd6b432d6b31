/*
 * Encodes and decodes the xls reader helper's answer as the byte stream the header lays out. The
 * writer calls put_error alone, or put_header and then put_sheet once per sheet in order. decode
 * walks the same stream with Reader, which fails rather than read past the end, and builds a
 * DecodedWorkbook that holds every sheet already parsed. A cell text repeated within a sheet is
 * sent once and then by index, so the writer's `sent` map and the reader's `seen` list must number
 * texts in the same order.
 */
#include "tools/spreadsheet/xls_wire.h"

#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

namespace brisko::tools::spreadsheet::xls_wire {
namespace {

template <typename T>
void put(std::string& out, T v) {
    // Copies the value's raw bytes in the host's byte order; Reader::get reads them back with
    // memcpy, so both ends must use the same type and byte order.
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

void put_text(std::string& out, std::string_view s) {
    put(out, static_cast<std::uint32_t>(s.size()));
    out.append(s);
}

class Reader {
  public:
    explicit Reader(std::string_view in) : in_(in) {}
    template <typename T>
    bool get(T& v) {
        // pos_ never passes in_.size(), so the subtraction can't wrap; on too few bytes both v and
        // pos_ are left untouched.
        if (in_.size() - pos_ < sizeof(T)) return false;
        std::memcpy(&v, in_.data() + pos_, sizeof(T));
        pos_ += sizeof(T);
        return true;
    }
    bool text(std::string& s) {
        std::uint32_t n = 0;
        if (!get(n) || in_.size() - pos_ < n) return false;
        s.assign(in_.substr(pos_, n));
        pos_ += n;
        return true;
    }
    // A cell text: new, or a repeat of one read before (`seen`).
    bool cell_text(std::vector<Cell::Text>& seen, Cell::Text& out) {
        std::uint32_t n = 0;
        if (!get(n)) return false;
        // A length equal to kRepeat is never a text of its own: it is followed by an index into
        // `seen`, which must name a text already read in this sheet.
        if (n == kRepeat) {
            std::uint32_t index = 0;
            if (!get(index) || index >= seen.size()) return false;
            out = seen[index];
            return true;
        }
        if (in_.size() - pos_ < n) return false;
        out = Cell::make_text(std::string(in_.substr(pos_, n)));
        pos_ += n;
        // Every new text is appended, so its index is the count of distinct texts before it, the
        // same number put_sheet gave it through sent.size().
        seen.push_back(out);
        return true;
    }

  private:
    std::string_view in_;
    std::size_t pos_ = 0;
};

class DecodedWorkbook final : public Workbook {
  public:
    const std::vector<std::string>& sheet_names() const override { return names; }
    std::expected<Sheet, std::string> read_sheet(std::size_t index) override {
        if (index >= sheets.size() || !sheets[index])
            return std::unexpected("the sheet can't be read");
        return std::move(*sheets[index]);
    }
    std::vector<std::string> names;
    std::vector<std::optional<Sheet>> sheets;
};

bool has_text(Cell::Kind kind) {
    // These are the kinds whose wire value is a text; decode rejects any other kind that reaches
    // its text branch.
    return kind == Cell::Kind::String || kind == Cell::Kind::IsoText || kind == Cell::Kind::Error;
}

}  // namespace

void put_error(std::string& out, std::string_view text) {
    put(out, std::uint8_t{1});
    put_text(out, text);
}

void put_header(std::string& out, std::uint32_t sheet_count) {
    // Status 0; the caller must follow with sheet_count put_sheet calls, which decode expects in
    // that order.
    put(out, std::uint8_t{0});
    put(out, sheet_count);
}

void put_sheet(std::string& out, std::string_view name,
               const std::expected<Sheet, std::string>& sheet) {
    put_text(out, name);
    // A failed sheet sends only its name and 0; its error text is dropped, and decode stores the
    // sheet as unreadable.
    put(out, static_cast<std::uint8_t>(sheet ? 1 : 0));
    if (!sheet) return;
    put(out, sheet->rows);
    put(out, sheet->cols);
    put(out, static_cast<std::uint32_t>(sheet->cells.size()));
    // Keyed by the address of the shared text object, so only cells sharing one Text are folded,
    // and equal strings held apart are each sent in full. Example: cells holding texts A, B, A
    // send A, then B, then kRepeat 0.
    std::unordered_map<const std::string*, std::uint32_t> sent;
    for (const auto& c : sheet->cells) {
        put(out, c.row);
        put(out, c.col);
        put(out, static_cast<std::uint8_t>(c.cell.kind));
        switch (c.cell.kind) {
            case Cell::Kind::Int:
                put(out, c.cell.integer);
                break;
            case Cell::Kind::Float:
            case Cell::Kind::DateSerial:
                put(out, c.cell.number);
                break;
            case Cell::Kind::Bool:
                put(out, static_cast<std::uint8_t>(c.cell.boolean ? 1 : 0));
                break;
            default: {
                const auto [at, added] = sent.emplace(c.cell.text.get(), sent.size());
                if (added) {
                    put_text(out, c.cell.str());
                } else {
                    put(out, kRepeat);
                    put(out, at->second);
                }
                break;
            }
        }
    }
}

OpenResult decode(std::string_view answer, const Limits& limits) {
    const auto damaged = [] {
        return std::unexpected(std::string("the xls reader's answer is damaged"));
    };
    Reader r(answer);
    std::uint8_t status = 0;
    if (!r.get(status)) return damaged();
    // A status other than 0 or 1, or a missing error text, counts as damage rather than as the
    // helper's error.
    if (status != 0) {
        std::string error;
        if (status != 1 || !r.text(error)) return damaged();
        return std::unexpected(error);
    }
    auto workbook = std::make_unique<DecodedWorkbook>();
    std::uint32_t count = 0;
    if (!r.get(count)) return damaged();
    // A huge count can't run long: each sheet needs at least five bytes, so a short answer fails
    // quickly.
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string name;
        std::uint8_t readable = 0;
        if (!r.text(name) || !r.get(readable)) return damaged();
        workbook->names.push_back(std::move(name));
        if (!readable) {
            workbook->sheets.emplace_back();
            continue;
        }
        Sheet sheet;
        std::uint32_t cells = 0;
        if (!r.get(sheet.rows) || !r.get(sheet.cols) || !r.get(cells)) return damaged();
        if (sheet.rows > max_rows || sheet.cols > max_cols || cells > limits.max_cells) {
            return damaged();
        }
        // Repeat indices are scoped to one sheet, matching the `sent` map that each put_sheet call
        // starts empty.
        std::vector<Cell::Text> texts;
        for (std::uint32_t k = 0; k < cells; ++k) {
            PlacedCell c;
            std::uint8_t kind = 0;
            if (!r.get(c.row) || !r.get(c.col) || !r.get(kind)) return damaged();
            // In range, and after the cell before, as the text builder needs them.
            if (c.row >= sheet.rows || c.col >= sheet.cols) return damaged();
            if (!sheet.cells.empty()) {
                const PlacedCell& last = sheet.cells.back();
                // Cells must come in strictly increasing row-major order: after (2,5), both (2,6)
                // and (3,0) pass, while (2,5) again or (1,9) is damage.
                if (c.row < last.row || (c.row == last.row && c.col <= last.col)) return damaged();
            }
            // The byte is cast unchecked; an unknown kind falls to the default branch and fails
            // there.
            c.cell.kind = static_cast<Cell::Kind>(kind);
            bool read = false;
            switch (c.cell.kind) {
                case Cell::Kind::Int:
                    read = r.get(c.cell.integer);
                    break;
                case Cell::Kind::Float:
                case Cell::Kind::DateSerial:
                    read = r.get(c.cell.number);
                    break;
                case Cell::Kind::Bool: {
                    std::uint8_t b = 0;
                    read = r.get(b);
                    c.cell.boolean = b != 0;
                    break;
                }
                default:
                    read = has_text(c.cell.kind) && r.cell_text(texts, c.cell.text);
                    break;
            }
            if (!read) return damaged();
            sheet.cells.push_back(std::move(c));
        }
        workbook->sheets.emplace_back(std::move(sheet));
    }
    return workbook;
}

}  // namespace brisko::tools::spreadsheet::xls_wire
