/*
 * Text helpers for UTF-8: trimming and splitting by code point, lower-casing through ICU with an
 * ASCII fast path, percent decoding, OS error text and secret redaction. Every code-point walk
 * decodes through decode_utf8 and advances by the length it reports. The ICU case map is opened
 * once per thread and reused.
 */
#include "base/text.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "base/utf8.h"

namespace brisko::text {
namespace {

char32_t code_point_at(std::string_view s, std::size_t i, std::size_t& len) {
    return decode_utf8(s.substr(i), len);  // U+FFFD for a bad start: never white space
}

// ASCII white space is space, tab, LF, VT, FF and CR. Beyond ASCII, ICU's White_Space property
// decides, which for instance includes U+00A0.
bool is_space(char32_t cp) {
    if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
    return u_isUWhiteSpace(static_cast<UChar32>(cp));
}

struct CaseMapDeleter {
    void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

UCaseMap* case_map() {
    // Opened on first use in each thread and closed at thread exit. When opening fails the pointer
    // is null, which to_lower_into checks before use.
    thread_local std::unique_ptr<UCaseMap, CaseMapDeleter> map = [] {
        UErrorCode err = U_ZERO_ERROR;
        return std::unique_ptr<UCaseMap, CaseMapDeleter>(ucasemap_open("", 0, &err));
    }();
    return map.get();
}

}  // namespace

// Lowers eight bytes at a time inside a 64-bit word, then handles the rest one byte at a time.
// Non-ASCII bytes are never changed.
void ascii_lower_into(std::string_view bytes, std::string& out) {
    out.resize(bytes.size());
    const char* src = bytes.data();
    char* dst = out.data();
    const std::size_t n = bytes.size();
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, src + i, 8);
        // Per byte: high bit set where 'A' <= b <= 'Z' and b is ASCII; then add 0x20 there.
        const std::uint64_t low7 = w & ~highs;
        // Clearing each byte's high bit first keeps these per-byte sums below 0x100, so no carry
        // reaches the next byte. For 'M' (0x4D), 0x4D + 0x3F = 0x8C sets the high bit while 0x4D +
        // 0x25 = 0x72 does not, so 'M' is upper case. 0x80 shifted right by 2 is 0x20, which gives
        // 0x6D, 'm'.
        const std::uint64_t at_least_a = low7 + ones * (0x80 - 'A');
        const std::uint64_t above_z = low7 + ones * (0x80 - 'Z' - 1);
        const std::uint64_t upper = at_least_a & ~above_z & ~w & highs;
        w |= upper >> 2;
        std::memcpy(dst + i, &w, 8);
    }
    for (; i < n; ++i) {
        const auto c = static_cast<unsigned char>(src[i]);
        // Subtracting 'A' in unsigned arithmetic turns any byte below 'A' into a large value, so
        // one comparison tests 'A' through 'Z'.
        dst[i] = static_cast<char>(static_cast<unsigned>(c - 'A') < 26u ? c | 0x20 : c);
    }
}

void to_lower_into(std::string_view utf8, std::string& out) {
    if (is_ascii(utf8)) {
        ascii_lower_into(utf8, out);
        return;
    }
    UCaseMap* map = case_map();
    // Inputs up to 0x3FFFFFFF bytes keep the buffer of 1.5 times the size plus 16 (at most
    // 0x6000000E) within int32_t. Longer inputs, or a missing map, come back unchanged.
    if (map == nullptr || utf8.size() > 0x3FFFFFFF) {
        out.assign(utf8);
        return;
    }
    out.resize(utf8.size() + utf8.size() / 2 + 16);
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode err = U_ZERO_ERROR;
        const int32_t n =
            ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                                 static_cast<int32_t>(utf8.size()), &err);
        // On overflow, ICU reports the length it needs, so one retry with that size suffices. A
        // second overflow or any other failure leaves the loop and returns the input unchanged.
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<std::size_t>(n));
            continue;
        }
        if (U_FAILURE(err)) break;
        out.resize(static_cast<std::size_t>(n));
        return;
    }
    out.assign(utf8);
}

std::string to_lower(std::string_view utf8) {
    std::string out;
    to_lower_into(utf8, out);
    return out;
}

// Decoding only runs forward, so the end is found by scanning and noting the end of the last
// non-space code point. For " ab" followed by U+00A0, the result is "ab".
std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t len = 0;
        if (!is_space(code_point_at(s, begin, len))) break;
        begin += len;
    }
    std::size_t end = begin;
    for (std::size_t i = begin; i < s.size();) {
        std::size_t len = 0;
        const bool space = is_space(code_point_at(s, i, len));
        i += len;
        if (!space) end = i;
    }
    return s.substr(begin, end - begin);
}

// The pieces are views into s. Runs of white space count as one break, and empty or all-space
// input gives no pieces.
std::vector<std::string_view> split_whitespace(std::string_view s) {
    std::vector<std::string_view> pieces;
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 0;
        const bool space = is_space(code_point_at(s, i, len));
        if (space && start != std::string_view::npos) {
            pieces.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = i;
        }
        i += len;
    }
    if (start != std::string_view::npos) pieces.push_back(s.substr(start));
    return pieces;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits must exist, so a "%4" at the very end is copied as is. The same happens when
        // hex_value gives a negative value for either character, and decoding runs only once.
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hex_value(s[i + 1]);
            const int lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

std::string_view trim_ascii(std::string_view s, std::string_view chars) {
    const auto begin = s.find_first_not_of(chars);
    // When every byte is in chars, the result is empty. The set is matched byte by byte, not by
    // code point.
    if (begin == std::string_view::npos) return {};
    return s.substr(begin, s.find_last_not_of(chars) - begin + 1);
}

std::string os_error(int err) {
    char buf[256];
    // This is the GNU form, which returns the message pointer, and that pointer need not point
    // into buf. Error 2, for instance, ends in " (os error 2)".
    const char* msg = strerror_r(err, buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // The longest secret starting at each position wins, so with secrets "ab" and "abc",
        // "xabcx" becomes "x[redacted]x" with no "c" left behind. An empty secret never matches,
        // because its size never exceeds 0.
        std::size_t longest = 0;
        for (const auto& s : secrets) {
            if (s.size() > longest && text.substr(i).starts_with(s)) longest = s.size();
        }
        if (longest > 0) {
            out += "[redacted]";
            i += longest;
        } else {
            out += text[i++];
        }
    }
    return out;
}

}  // namespace brisko::text
