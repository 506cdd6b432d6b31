#include "base/agent_text.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/utf8.h"

namespace brisko {
namespace {

// Characters that show as nothing, or as something they are not, beyond the classes in
// `hidden`: controls, zero-width and joining characters, fillers, variation selectors and every
// space but the plain one.
constexpr std::array<std::pair<char32_t, char32_t>, 17> kHiddenRanges{{
    {0x00, 0x08},
    {0x0a, 0x1f},
    {0x7f, 0xa0},
    {0x34f, 0x34f},
    {0x115f, 0x1160},
    {0x1680, 0x1680},
    {0x17b4, 0x17b5},
    {0x180b, 0x180f},
    {0x2000, 0x200a},
    {0x202f, 0x202f},
    {0x205f, 0x205f},
    {0x2800, 0x2800},
    {0x3000, 0x3000},
    {0x3164, 0x3164},
    {0xfe00, 0xfe0f},
    {0xffa0, 0xffa0},
    {0xe0100, 0xe01ef},
}};

// Format characters (among them the marks that reorder text), line and paragraph separators,
// default-ignorable code points (which fonts draw as nothing), unassigned and private-use code
// points (which a newer font, or any font, may draw as anything).
bool hidden(char32_t c) {
    for (const auto& [first, last] : kHiddenRanges) {
        if (c >= first && c <= last) return true;
    }
    const auto ch = static_cast<UChar32>(c);
    constexpr std::uint32_t kClasses = U_GC_CC_MASK | U_GC_CF_MASK | U_GC_ZL_MASK | U_GC_ZP_MASK |
                                       U_GC_CN_MASK | U_GC_CO_MASK | U_GC_CS_MASK;
    return (U_GET_GC_MASK(ch) & kClasses) != 0 ||
           u_hasBinaryProperty(ch, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

bool combining(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0; }

// The code points a character stands for in its decomposed form: é as e and an acute.
std::vector<char32_t> decomposed(char32_t c) {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
    std::array<UChar, 32> buffer{};
    const int32_t length =
        U_SUCCESS(status) ? unorm2_getDecomposition(nfd, static_cast<UChar32>(c), buffer.data(),
                                                    static_cast<int32_t>(buffer.size()), &status)
                          : -1;
    if (length < 0 || U_FAILURE(status)) return {c};
    std::vector<char32_t> out;
    for (int32_t i = 0; i < length;) {
        UChar32 part = 0;
        U16_NEXT(buffer.data(), i, length, part);
        out.push_back(static_cast<char32_t>(part));
    }
    return out;
}

void append_escape(std::string& out, char32_t c) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(c));
    out += "\u27E8U+";
    out += hex;
    out += "\u27E9";
}

}  // namespace

std::string visible_text(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    // Marks drawn on the last character; none when there is no character for a mark to sit on
    // (the start, or an escape).
    bool base = false;
    std::size_t marks = 0;
    // What the last character carries, decomposed: it and the marks drawn on it. A mark it
    // already carries draws as the one before it, so it is escaped.
    std::vector<char32_t> carried;
    const auto carries = [&carried](char32_t part) {
        return std::find(carried.begin(), carried.end(), part) != carried.end();
    };
    while (!utf8.empty()) {
        std::size_t length = 0;
        const char32_t c = decode_utf8(utf8, length);
        const bool well_formed = utf8_sequence_length(utf8) == length;
        const std::string_view bytes = utf8.substr(0, length);
        utf8.remove_prefix(length);
        if (c == '\n' || c == '\t') {
            out += c == '\n' ? kLineBreakMark : kTabMark;
            base = false;
        } else if (!well_formed || hidden(c)) {
            append_escape(out, well_formed ? c : U'\uFFFD');
            base = false;
        } else if (combining(c)) {
            const std::vector<char32_t> parts = decomposed(c);
            if (base && marks < kMarksDrawn && std::ranges::none_of(parts, carries)) {
                out += bytes;
                ++marks;
                carried.insert(carried.end(), parts.begin(), parts.end());
            } else {
                append_escape(out, c);
                base = false;
            }
        } else {
            out += bytes;
            base = true;
            marks = 0;
            if (c < 0x80) {
                carried.clear();
            } else {
                carried = decomposed(c);
            }
        }
    }
    return out;
}

std::string isolated_text(std::string_view utf8) {
    return "\u2068" + visible_text(utf8) + "\u2069";
}

}  // namespace brisko
