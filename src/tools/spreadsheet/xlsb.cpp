// xlsb: the zip package of xlsx with its parts written as binary records.
#include "tools/spreadsheet/formats.h"

#include <bit>
#include <cstring>

#include "base/fill.h"
#include "base/utf8.h"
#include "tools/spreadsheet/ooxml.h"

namespace brisko::tools::spreadsheet {
namespace {

using namespace ooxml;

// Record types used here.
enum : std::uint32_t {
    brt_row_hdr = 0,
    brt_cell_blank = 1,
    brt_cell_rk = 2,
    brt_cell_error = 3,
    brt_cell_bool = 4,
    brt_cell_real = 5,
    brt_cell_st = 6,
    brt_cell_isst = 7,
    brt_fmla_string = 8,
    brt_fmla_num = 9,
    brt_fmla_bool = 10,
    brt_fmla_error = 11,
    brt_sst_item = 19,
    brt_cell_rstring = 62,
    brt_begin_sheet_data = 145,
    brt_end_sheet_data = 146,
    brt_bundle_sh = 156,
};

// One record: its type and a view of its data, borrowed from the buffer that Records was given.
struct Record {
    std::uint32_t type = 0;
    std::string_view data;
};

// Reads the record stream: a 1-2 byte type and a 1-4 byte size, 7 bits per byte.
class Records {
  public:
    explicit Records(std::string_view bytes) : bytes_(bytes) {}

    // False at the end; `damaged` tells a malformed stream.
    bool next(Record& record) {
        // A clean end requires pos_ to sit exactly at the end of the stream; bytes that stop
        // inside a header mark the stream damaged.
        if (pos_ >= bytes_.size()) return false;
        std::uint32_t type = 0;
        // Each byte gives its low 7 bits, lowest group first, and a set high bit means another
        // byte follows. Example: 0x9C 0x01 gives 28 | (1 << 7) = 156, which is brt_bundle_sh.
        for (int i = 0; i < 2; ++i) {
            if (pos_ >= bytes_.size()) return fail();
            const auto b = static_cast<std::uint8_t>(bytes_[pos_++]);
            type |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
            if (!(b & 0x80)) break;
            // A second type byte that still asks for more is malformed, so types stay below 1 <<
            // 14.
            if (i == 1) return fail();
        }
        std::uint32_t size = 0;
        for (int i = 0; i < 4; ++i) {
            if (pos_ >= bytes_.size()) return fail();
            const auto b = static_cast<std::uint8_t>(bytes_[pos_++]);
            size |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
            if (!(b & 0x80)) break;
            if (i == 3) return fail();
        }
        // The size is compared with the bytes left, not with pos_ + size, so a huge size can't
        // wrap; a record must lie wholly inside the stream.
        if (size > bytes_.size() - pos_) return fail();
        record = {type, bytes_.substr(pos_, size)};
        pos_ += size;
        return true;
    }

    bool damaged() const { return damaged_; }

  private:
    bool fail() {
        damaged_ = true;
        return false;
    }
    std::string_view bytes_;
    std::size_t pos_ = 0;
    bool damaged_ = false;
};

// A little-endian cursor over one record's data.
class Cursor {
  public:
    explicit Cursor(std::string_view data) : data_(data) {}

    template <typename T>
    std::optional<T> get() {
        // On too few bytes nothing moves; callers treat nullopt as a damaged record.
        if (data_.size() - pos_ < sizeof(T)) return std::nullopt;
        T value;
        std::memcpy(&value, data_.data() + pos_, sizeof(T));
        pos_ += sizeof(T);
        // Record data is little-endian, so only big-endian hosts swap, and single bytes never need
        // it.
        if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
            value = std::byteswap(value);
        }
        return value;
    }

    std::optional<double> real() {
        const auto bits = get<std::uint64_t>();
        if (!bits) return std::nullopt;
        return std::bit_cast<double>(*bits);
    }

    // XLWideString: a 32-bit count of UTF-16 units, then the units. A null one is absent.
    std::optional<std::string> wide_string() {
        const auto count = get<std::uint32_t>();
        if (!count) return std::nullopt;
        // The all-ones count reads as an empty string rather than as a failure.
        if (*count == 0xFFFFFFFF) return std::string();
        // Dividing the remaining bytes, instead of multiplying the count, keeps count * 2 from
        // overflowing before the check.
        if (*count > (data_.size() - pos_) / 2) return std::nullopt;
        std::string out;
        out.reserve(*count);
        const std::size_t end = pos_ + std::size_t{*count} * 2;
        while (pos_ < end) {
            char32_t cp = unit(pos_);
            pos_ += 2;
            // A high surrogate joins a following low one inside the string: D83D DE00 gives
            // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high surrogate followed by anything else
            // is emitted alone, and the next unit is read on its own.
            if (cp >= 0xD800 && cp <= 0xDBFF && pos_ < end) {
                const char32_t low = unit(pos_);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    pos_ += 2;
                }
            }
            append_utf8(out, cp);  // a lone surrogate shows as U+FFFD
        }
        return out;
    }

    bool skip(std::size_t n) {
        if (data_.size() - pos_ < n) return false;
        pos_ += n;
        return true;
    }

  private:
    char32_t unit(std::size_t at) const {
        return static_cast<char32_t>(static_cast<std::uint8_t>(data_[at]) |
                                     (static_cast<std::uint8_t>(data_[at + 1]) << 8));
    }

    std::string_view data_;
    std::size_t pos_ = 0;
};

// RkNumber: a 30-bit integer or the top 30 bits of a double, optionally times 100.
double rk_value(std::uint32_t rk) {
    double value;
    // With bit 1 set, the value is a signed integer in the top 30 bits, and the arithmetic shift
    // keeps its sign. Example: rk 0xB gives 0xB >> 2 = 2, and bit 0 then makes it 0.02.
    if (rk & 0x2) {
        value = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
    } else {
        // Otherwise the top 30 bits are the top of a double whose other bits are zero: rk
        // 0x3FF00000 gives 1.0.
        value = std::bit_cast<double>(static_cast<std::uint64_t>(rk & 0xFFFFFFFC) << 32);
    }
    return (rk & 0x1) ? value / 100 : value;
}

class XlsbWorkbook final : public Workbook {
  public:
    XlsbWorkbook(std::unique_ptr<ZipReader> zip, const Limits& limits)
        : zip_(std::move(zip)), limits_(limits) {}

    std::expected<void, std::string> load_workbook() {
        const std::string part = workbook_part(*zip_, "xl/workbook.bin");
        auto bytes = zip_->read(part);
        if (!bytes) return std::unexpected(bytes.error());
        const auto rels = read_relationships(*zip_, part);
        Records records(*bytes);
        Record record;
        // Only sheet-list records matter here; names_ and parts_ grow together, one entry per
        // record, in file order.
        while (records.next(record)) {
            if (record.type != brt_bundle_sh) continue;
            Cursor cursor(record.data);
            // The record's first 8 bytes are fixed fields this reader doesn't use; the
            // relationship id and the name follow them.
            if (!cursor.skip(8)) return std::unexpected(fill("{} is damaged", part));
            const auto rel_id = cursor.wide_string();
            const auto name = cursor.wide_string();
            if (!rel_id || !name) return std::unexpected(fill("{} is damaged", part));
            std::string target;
            // The last relationship with a matching id wins; with no match the target stays empty,
            // and read_sheet reports that the sheet has no part.
            for (const auto& rel : rels) {
                if (rel.id == *rel_id) target = rel.target;
            }
            names_.push_back(*name);
            parts_.push_back(std::move(target));
        }
        // next returns false both at the end and on damage, so the flag is checked once the loop
        // stops.
        if (records.damaged()) return std::unexpected(fill("{} is damaged", part));
        // Shared strings are loaded here, before any sheet is read, into the one store that every
        // read_sheet draws from.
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
        SheetBuilder sheet(limits_);
        // This runs before any cell of this sheet takes a text from the shared store.
        strings_.forget_texts();
        Records records(*bytes);
        Record record;
        // Records before the begin-data record are skipped; the end-data record stops reading, so
        // any later records are neither read nor checked for damage.
        bool in_data = false;
        std::uint32_t row = 0;
        while (records.next(record)) {
            if (record.type == brt_begin_sheet_data) {
                in_data = true;
                continue;
            }
            if (record.type == brt_end_sheet_data) break;
            if (!in_data) continue;
            Cursor cursor(record.data);
            if (record.type == brt_row_hdr) {
                const auto rw = cursor.get<std::uint32_t>();
                if (!rw || *rw >= max_rows) return std::unexpected("a row number is out of range");
                // A row header sets the row for every cell record after it, until the next header.
                row = *rw;
                continue;
            }
            // Record types 1 to 11 and brt_cell_rstring are cells; anything else inside the data
            // is skipped.
            if (record.type > brt_fmla_error && record.type != brt_cell_rstring) continue;
            const auto col = cursor.get<std::uint32_t>();
            // Every cell record starts with a u32 column, followed by 4 more bytes that this
            // reader skips.
            if (!col || !cursor.skip(4)) return std::unexpected("a cell record is damaged");
            if (*col >= max_cols) return std::unexpected("a cell lies beyond the last column");
            // wants(row) tells read_value whether the builder will keep a cell in this row, so
            // shared-string cells it won't keep build no text.
            auto cell = read_value(record.type, cursor, sheet.wants(row));
            if (!cell) return std::unexpected("a cell record is damaged");
            if (auto ok = sheet.add(row, *col, std::move(*cell)); !ok) {
                return std::unexpected(ok.error());
            }
        }
        if (records.damaged()) return std::unexpected(fill("{} is damaged", parts_[index]));
        return std::move(sheet).finish();
    }

  private:
    std::expected<void, std::string> load_shared_strings(const std::string& part) {
        auto bytes = zip_->read(part);
        if (!bytes) return std::unexpected(bytes.error());
        Records records(*bytes);
        Record record;
        while (records.next(record)) {
            if (record.type != brt_sst_item) continue;
            Cursor cursor(record.data);
            // Each item has one leading byte before its string, and that byte is skipped.
            auto s = cursor.skip(1) ? cursor.wide_string() : std::nullopt;
            if (!s) return std::unexpected(fill("{} is damaged", part));
            // Each string counts as an element would in the XML formats, so a flood of tiny
            // ones ends early; an empty one makes an empty cell.
            if (strings_.size() >= limits_.max_elements) {
                return std::unexpected(
                    fill("the workbook is too big to read: {} has more than {} elements", part,
                         limits_.max_elements));
            }
            std::string kept;
            // Longer strings are cut to max_string_bytes before they enter the store; add can
            // still fail, and its error ends the load.
            append_capped(kept, *s, limits_.max_string_bytes);
            if (auto ok = strings_.add(kept); !ok) return ok;
        }
        if (records.damaged()) return std::unexpected(fill("{} is damaged", part));
        return {};
    }

    std::optional<Cell> read_value(std::uint32_t type, Cursor& cursor, bool wanted) {
        switch (type) {
            case brt_cell_blank:
                return Cell{};
            case brt_cell_rk: {
                const auto rk = cursor.get<std::uint32_t>();
                if (!rk) return std::nullopt;
                return Cell::real(rk_value(*rk));
            }
            case brt_cell_error:
            case brt_fmla_error: {
                const auto code = cursor.get<std::uint8_t>();
                if (!code) return std::nullopt;
                return Cell::error(error_code_text(*code));
            }
            case brt_cell_bool:
            case brt_fmla_bool: {
                const auto b = cursor.get<std::uint8_t>();
                if (!b) return std::nullopt;
                return Cell::flag(*b != 0);
            }
            case brt_cell_real:
            case brt_fmla_num: {
                const auto v = cursor.real();
                if (!v) return std::nullopt;
                return Cell::real(*v);
            }
            case brt_cell_st:
            case brt_fmla_string: {
                auto s = cursor.wide_string();
                if (!s) return std::nullopt;
                // An empty string gives an empty cell, as an empty shared string does.
                return s->empty() ? Cell{} : Cell::string(std::move(*s));
            }
            case brt_cell_rstring: {
                // A rich string has one byte before its text; whatever follows the text is not
                // read.
                auto s = cursor.skip(1) ? cursor.wide_string() : std::nullopt;
                if (!s) return std::nullopt;
                return s->empty() ? Cell{} : Cell::string(std::move(*s));
            }
            case brt_cell_isst: {
                const auto i = cursor.get<std::uint32_t>();
                if (!i) return std::nullopt;
                // An index the store reports as empty gives an empty cell before any text is
                // looked up.
                if (strings_.empty_at(*i)) return Cell{};
                // A cell the sheet won't keep only widens its range: no Text is made for it.
                if (!wanted) return Cell::string(Cell::Text{});
                return Cell::string(strings_.text(*i));
            }
            default:
                return Cell{};
        }
    }

    std::unique_ptr<ZipReader> zip_;
    Limits limits_;
    std::vector<std::string> names_;
    std::vector<std::string> parts_;
    // Filled once by load_workbook and shared by every read_sheet call.
    SharedStrings strings_;
};

}  // namespace

// The zip and the sheet list are read up front, and the open fails if either is bad; each sheet is
// parsed only when read_sheet asks for it.
OpenResult open_xlsb(std::string bytes, const Limits& limits) {
    auto zip = ZipReader::open(std::move(bytes), limits);
    if (!zip) return std::unexpected(zip.error());
    auto workbook = std::make_unique<XlsbWorkbook>(std::move(*zip), limits);
    if (auto ok = workbook->load_workbook(); !ok) return std::unexpected(ok.error());
    return workbook;
}

}  // namespace brisko::tools::spreadsheet
