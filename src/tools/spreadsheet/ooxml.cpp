/*
 * Reads the Office Open XML package pieces that both workbook readers need. Relationship parts are
 * streamed through RelationshipsReader into a list of internal targets, and the officeDocument
 * relationship found that way names the workbook. SharedStrings packs every string into one byte
 * buffer plus an array of end offsets, and it builds a shared Text for an index only when a cell
 * first asks for it. The remaining helpers decode _xHHHH_ escapes, parse A1-style references
 * within the sheet limits, cap appended text at a character boundary, and name BIFF error codes.
 */
#include "tools/spreadsheet/ooxml.h"

#include <cstdint>

#include "base/fill.h"
#include "base/text.h"
#include "base/utf8.h"
#include "tools/spreadsheet/xml_stream.h"

namespace brisko::tools::spreadsheet::ooxml {

// Everything before the last slash: "xl/worksheets/sheet1.xml" gives "xl/worksheets", and a name
// with no slash gives the empty string.
std::string folder_of(std::string_view part) {
    const std::size_t slash = part.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash));
}

namespace {

// Packages name a few dozen parts; a flood of relationships past this is left out.
constexpr std::size_t max_relationships = 100'000;

// Collects the direct Relationship children of a Relationships root and resolves each Target
// against the folder of the part that owns the .rels file.
class RelationshipsReader final : public xml::Handler {
  public:
    RelationshipsReader(std::string folder, std::vector<Relationship>& out)
        : folder_(std::move(folder)), out_(out) {}

    void start(xml::Stream& stream, std::string_view name, const xml::Attributes& a) override {
        // Depth 1 is the root element, so in_root_ is set once per document; children of any other
        // root are ignored.
        if (stream.depth() == 1) {
            in_root_ = name == "Relationships";
            return;
        }
        if (stream.depth() != 2 || !in_root_ || name != "Relationship") return;
        // External targets are not parts of the package, so resolving them as part names would be
        // meaningless.
        if (a.local("TargetMode").value_or("") == "External") return;
        if (out_.size() >= max_relationships) return;
        out_.push_back({std::string(a.local("Id").value_or("")),
                        std::string(a.local("Type").value_or("")),
                        resolve_part(folder_, a.local("Target").value_or(""))});
    }
    void end(xml::Stream&, std::string_view) override {}

  private:
    std::string folder_;
    std::vector<Relationship>& out_;
    bool in_root_ = false;
};

}  // namespace

// For "xl/workbook.xml" this reads "xl/_rels/workbook.xml.rels", and for the empty part name it
// reads "_rels/.rels".
std::vector<Relationship> read_relationships(ZipReader& zip, std::string_view part) {
    const std::string folder = folder_of(part);
    const std::string name(part.substr(folder.empty() ? 0 : folder.size() + 1));
    const std::string rels_part = (folder.empty() ? "" : folder + "/") + "_rels/" + name + ".rels";
    std::vector<Relationship> out;
    if (!zip.has(rels_part)) return out;
    RelationshipsReader reader(folder, out);
    auto stream = xml::Stream::open(zip, rels_part, reader, zip.limits().max_elements);
    // Relationships that can't be read count as none, as a missing part does.
    if (!stream || !(*stream)->run()) out.clear();
    return out;
}

bool type_ends_with(const Relationship& rel, std::string_view suffix) {
    return std::string_view(rel.type).ends_with(suffix);
}

std::string workbook_part(ZipReader& zip, std::string_view fallback) {
    // The package's own relationships are those of the empty part name: _rels/.rels.
    for (const auto& rel : read_relationships(zip, "")) {
        // The first officeDocument relationship whose target is actually in the zip wins; a
        // dangling target falls through to the next relationship or to the fallback.
        if (type_ends_with(rel, "/officeDocument") && zip.has(rel.target)) return rel.target;
    }
    return std::string(fallback);
}

void append_capped(std::string& out, std::string_view s, std::size_t max) {
    if (out.size() >= max) return;
    if (s.size() <= max - out.size()) {
        out.append(s);
        return;
    }
    // Here s is longer than the room left, so s[take] is in range. Example: with out at 9 bytes,
    // max 10 and s "é!", take starts at 1, lands on é's continuation byte, drops to 0, and nothing
    // is appended.
    std::size_t take = max - out.size();
    // Back off to the start of the character the cut falls in.
    while (take > 0 && (static_cast<unsigned char>(s[take]) & 0xC0) == 0x80) --take;
    out.append(s.substr(0, take));
}

std::expected<void, std::string> SharedStrings::add(std::string_view text) {
    // The check runs before the append, so a failure leaves both the buffer and the offsets
    // unchanged.
    if (bytes_.size() + text.size() > UINT32_MAX) {
        return std::unexpected("the workbook is too big to read: its shared strings are too long");
    }
    bytes_.append(text);
    // ends_[i] is where string i stops, and string i starts where string i-1 stops. Adding "ab",
    // "" and "c" gives ends 2, 2, 3.
    ends_.push_back(static_cast<std::uint32_t>(bytes_.size()));
    return {};
}

bool SharedStrings::empty_at(std::size_t index) const {
    if (index >= ends_.size()) return true;
    const std::uint32_t begin = index == 0 ? 0 : ends_[index - 1];
    // Equal bounds mean a zero-length string. With ends 2, 2, 3, index 1 is empty.
    return ends_[index] == begin;
}

Cell::Text SharedStrings::text(std::size_t index) {
    // An empty string yields a null Text, which Cell::str reads as empty.
    if (empty_at(index)) return nullptr;
    const auto key = static_cast<std::uint32_t>(index);
    // Each index gets one Text until forget_texts, so every cell showing a string shares the same
    // allocation.
    auto [at, added] = made_.try_emplace(key);
    if (added) {
        const std::uint32_t begin = index == 0 ? 0 : ends_[index - 1];
        at->second = Cell::make_text(bytes_.substr(begin, ends_[index] - begin));
    }
    return at->second;
}

std::string decode_escapes(std::string_view s) {
    // Input with no "_x" is returned unchanged, without a per-byte scan.
    if (s.find("_x") == std::string_view::npos) return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        // An escape is seven bytes, "_x" plus four hex digits plus "_", so "a_x000D_b" decodes to
        // "a\rb". A malformed one is copied through byte by byte.
        if (s[i] == '_' && i + 6 < s.size() && s[i + 1] == 'x' && s[i + 6] == '_') {
            unsigned value = 0;
            bool hex = true;
            for (std::size_t k = 2; k < 6; ++k) {
                const int digit = text::hex_value(s[i + k]);
                if (digit < 0) hex = false;
                value = (value << 4) | static_cast<unsigned>(digit & 0xF);
            }
            if (hex) {
                // Surrogates cannot stand alone in UTF-8; they show as the replacement character.
                append_utf8(out, value);
                i += 7;
                continue;
            }
        }
        out += s[i++];
    }
    return out;
}

std::optional<CellRef> parse_ref(std::string_view ref) {
    std::size_t i = 0;
    std::uint64_t col = 0;
    while (i < ref.size() &&
           ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
        // Column letters form a bijective base-26 number, case-insensitive through |0x20, so "AB"
        // gives 1*26+2 = 28, which is column 27 counted from 0. Checking the limit on each step
        // keeps col from overflowing.
        col = col * 26 + static_cast<std::uint64_t>((ref[i] | 0x20) - 'a' + 1);
        if (col > max_cols) return std::nullopt;
        ++i;
    }
    // At least one letter and at least one digit are required, so "12", "B" and "$B$12" are all
    // rejected.
    if (i == 0 || i == ref.size()) return std::nullopt;
    std::uint64_t row = 0;
    for (; i < ref.size(); ++i) {
        if (ref[i] < '0' || ref[i] > '9') return std::nullopt;
        row = row * 10 + static_cast<std::uint64_t>(ref[i] - '0');
        if (row > max_rows) return std::nullopt;
    }
    // Row numbers start at 1, so "B0" is rejected; "B12" becomes row 11, column 1.
    if (row == 0) return std::nullopt;
    return CellRef{static_cast<std::uint32_t>(row - 1), static_cast<std::uint32_t>(col - 1)};
}

std::string error_code_text(std::uint8_t code) {
    switch (code) {
        case 0x00:
            return "#NULL!";
        case 0x07:
            return "#DIV/0!";
        case 0x0F:
            return "#VALUE!";
        case 0x17:
            return "#REF!";
        case 0x1D:
            return "#NAME?";
        case 0x24:
            return "#NUM!";
        case 0x2A:
            return "#N/A";
        case 0x2B:
            return "#GETTING_DATA";
        // Any code not listed here shows as "#ERR!".
        default:
            return "#ERR!";
    }
}

}  // namespace brisko::tools::spreadsheet::ooxml
