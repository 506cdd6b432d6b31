/*
 * Checks, decodes, repairs and encodes UTF-8. Every reader goes through utf8_step, which checks
 * one sequence against the allowed range of each continuation byte and reports either its length
 * or the length of the maximal invalid subpart. ascii_prefix first skips runs of plain ASCII eight
 * bytes at a time, so the step runs only from a byte at or above 0x80. valid_utf8 and lossy_utf8
 * alternate these two helpers, while utf8_prefix counts characters by their lead bytes alone and
 * so relies on valid input.
 */
#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace brisko {
namespace {

// The UTF-8 bytes of U+FFFD, appended once for each maximal invalid subpart.
constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at p, or 0 with `bad` set to the length of the maximal
// invalid subpart (at least 1).
std::size_t utf8_step(const unsigned char* p, std::size_t n, std::size_t& bad, char32_t* cp) {
    // p[0] is read before n is checked, so every caller passes at least one byte:
    // utf8_sequence_length checks for empty input, the loops call it only while bytes remain, and
    // decode_utf8 relies on its non-empty precondition.
    const unsigned char b0 = p[0];
    if (b0 < 0x80) {
        if (cp) *cp = b0;
        return 1;
    }
    std::size_t need = 0;
    // The allowed range of the next continuation byte. The E0, ED, F0 and F4 leads narrow it for
    // the first continuation only, which shuts out overlong forms, surrogates and values past
    // U+10FFFF; the loop then widens it back to 80..BF.
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t value = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        value = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        value = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    // A missing or out-of-range continuation at index i makes bad equal i, covering the lead and
    // the good continuations before it. For E0 A0 41, i is 2, so E0 A0 is one invalid subpart and
    // 41 is read next.
    for (std::size_t i = 1; i <= need; ++i) {
        if (i >= n || p[i] < lo || p[i] > hi) {
            bad = i;
            return 0;
        }
        // Six payload bits per continuation byte: C3 A9 gives 3, then (3 << 6) | 0x29, which is
        // 0xE9.
        value = (value << 6) | (p[i] & 0x3F);
        lo = 0x80;
        hi = 0xBF;
    }
    if (cp) *cp = value;
    return need + 1;
}

const unsigned char* bytes_of(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Length of the leading ASCII run, 8 bytes at a time: most text is ASCII.
std::size_t ascii_prefix(std::string_view s) {
    const char* p = s.data();
    const std::size_t n = s.size();
    std::size_t i = 0;
    // Any byte with its high bit set stops the word loop. The byte loop below then finds that byte
    // and also covers a tail shorter than eight. memcpy avoids unaligned loads.
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w & 0x8080808080808080ULL) break;
    }
    while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
    return i;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s) {
    if (s.empty()) return 0;
    std::size_t bad = 0;
    return utf8_step(bytes_of(s), s.size(), bad, nullptr);
}

char32_t decode_utf8(std::string_view s, std::size_t& length) {
    std::size_t bad = 0;
    char32_t cp = 0;
    length = utf8_step(bytes_of(s), s.size(), bad, &cp);
    if (length == 0) {
        length = bad;
        return 0xFFFD;
    }
    return cp;
}

bool is_ascii(std::string_view s) { return ascii_prefix(s) == s.size(); }

bool valid_utf8(std::string_view s) {
    std::size_t i = ascii_prefix(s);
    const auto* p = bytes_of(s);
    while (i < s.size()) {
        if (p[i] < 0x80) {
            // Skips the whole ASCII run at once rather than stepping one byte at a time.
            i += ascii_prefix(s.substr(i));
            continue;
        }
        std::size_t bad = 0;
        const std::size_t len = utf8_step(p + i, s.size() - i, bad, nullptr);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes, std::size_t* replaced) {
    if (replaced) *replaced = 0;
    std::string out;
    out.reserve(bytes.size());
    const auto* p = bytes_of(bytes);
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t run = ascii_prefix(bytes.substr(i));
        if (run) {
            out.append(bytes.substr(i, run));
            i += run;
            continue;
        }
        std::size_t bad = 0;
        const std::size_t len = utf8_step(p + i, bytes.size() - i, bad, nullptr);
        if (len) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out.append(replacement);
            if (replaced) ++*replaced;
            // Skipping the whole subpart gives one U+FFFD per subpart: F0 9F 41 becomes U+FFFD
            // followed by A.
            i += bad;
        }
    }
    return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t n) {
    std::size_t count = 0;
    // The first n characters end where the lead of character n+1 starts. With n of 2 and "aé"
    // followed by "b" (61 C3 A9 62), the lead at index 3 is met while count is 2, so the result is
    // the first three bytes. Text of n characters or fewer comes back whole.
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Each character starts at a byte that is not a continuation byte.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == n) return text.substr(0, i);
            ++count;
        }
    }
    return text;
}

std::pair<std::string, bool> cut_chars(std::string_view text, std::size_t n) {
    const std::string_view head = utf8_prefix(text, n);
    // The flag is true exactly when the prefix is shorter than the text, that is, when at least
    // one character was dropped.
    return {std::string(head), head.size() < text.size()};
}

void append_utf8(std::string& out, char32_t cp) {
    // 0xE9 takes the two-byte branch and becomes C3 A9. A surrogate becomes U+FFFD, which takes
    // the three-byte branch.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace brisko
