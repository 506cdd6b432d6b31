#include "tools/spreadsheet/ooxml.h"

#include <cstring>

#include "base/fill.h"
#include "base/text.h"
#include "base/utf8.h"

namespace brisko::tools::spreadsheet::ooxml {

std::string folder_of(std::string_view part) {
    const std::size_t slash = part.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash));
}

std::vector<Relationship> read_relationships(ZipReader& zip, std::string_view part) {
    const std::string folder = folder_of(part);
    const std::string name(part.substr(folder.empty() ? 0 : folder.size() + 1));
    const std::string rels_part = (folder.empty() ? "" : folder + "/") + "_rels/" + name + ".rels";
    std::vector<Relationship> out;
    if (!zip.has(rels_part)) return out;
    auto bytes = zip.read(rels_part);
    if (!bytes) return out;
    pugi::xml_document doc;
    if (!load(doc, *bytes, rels_part)) return out;
    const pugi::xml_node root = child(doc, "Relationships");
    for (pugi::xml_node rel : root.children()) {
        if (local_name(rel.name()) != "Relationship") continue;
        if (std::string_view(attribute(rel, "TargetMode").value()) == "External") continue;
        out.push_back({attribute(rel, "Id").value(), attribute(rel, "Type").value(),
                       resolve_part(folder, attribute(rel, "Target").value())});
    }
    return out;
}

bool type_ends_with(const Relationship& rel, std::string_view suffix) {
    return std::string_view(rel.type).ends_with(suffix);
}

std::string workbook_part(ZipReader& zip, std::string_view fallback) {
    // The package's own relationships are those of the empty part name: _rels/.rels.
    for (const auto& rel : read_relationships(zip, "")) {
        if (type_ends_with(rel, "/officeDocument") && zip.has(rel.target)) return rel.target;
    }
    return std::string(fallback);
}

std::string_view local_name(const char* name) {
    std::string_view n(name);
    const std::size_t colon = n.rfind(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

pugi::xml_node child(pugi::xml_node node, std::string_view local) {
    for (pugi::xml_node c : node.children()) {
        if (c.type() == pugi::node_element && local_name(c.name()) == local) return c;
    }
    return {};
}

pugi::xml_attribute attribute(pugi::xml_node node, std::string_view local) {
    for (pugi::xml_attribute a : node.attributes()) {
        if (local_name(a.name()) == local) return a;
    }
    return {};
}

std::expected<void, std::string> load(pugi::xml_document& doc, std::string& buffer,
                                      std::string_view part) {
    const pugi::xml_parse_result result = doc.load_buffer_inplace(
        buffer.data(), buffer.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
    if (!result) {
        return std::unexpected(fill("{} is not valid XML ({})", part, result.description()));
    }
    return {};
}

std::string decode_escapes(std::string_view s) {
    if (s.find("_x") == std::string_view::npos) return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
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
        col = col * 26 + static_cast<std::uint64_t>((ref[i] | 0x20) - 'a' + 1);
        if (col > max_cols) return std::nullopt;
        ++i;
    }
    if (i == 0 || i == ref.size()) return std::nullopt;
    std::uint64_t row = 0;
    for (; i < ref.size(); ++i) {
        if (ref[i] < '0' || ref[i] > '9') return std::nullopt;
        row = row * 10 + static_cast<std::uint64_t>(ref[i] - '0');
        if (row > max_rows) return std::nullopt;
    }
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
        default:
            return "#ERR!";
    }
}

}  // namespace brisko::tools::spreadsheet::ooxml
