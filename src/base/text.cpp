#include "base/text.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace brisko::text {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at p, or 0 with `bad` set to the length of the maximal
// invalid subpart (at least 1), following the Unicode recommendation for U+FFFD substitution.
std::size_t utf8_step(const unsigned char* p, std::size_t n, std::size_t& bad, char32_t* cp) {
    const unsigned char b0 = p[0];
    if (b0 < 0x80) {
        if (cp) *cp = b0;
        return 1;
    }
    std::size_t need = 0;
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
    for (std::size_t i = 1; i <= need; ++i) {
        if (i >= n || p[i] < lo || p[i] > hi) {
            bad = i;
            return 0;
        }
        value = (value << 6) | (p[i] & 0x3F);
        lo = 0x80;
        hi = 0xBF;
    }
    if (cp) *cp = value;
    return need + 1;
}

std::size_t ascii_prefix(std::string_view s) {
    const char* p = s.data();
    const std::size_t n = s.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w & 0x8080808080808080ULL) break;
    }
    while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
    return i;
}

char32_t code_point_at(std::string_view s, std::size_t i, std::size_t& len) {
    std::size_t bad = 0;
    char32_t cp = 0;
    len = utf8_step(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i, bad, &cp);
    if (len == 0) {
        len = bad;
        return 0xFFFD;  // never white space
    }
    return cp;
}

bool is_space(char32_t cp) {
    if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
    return u_isUWhiteSpace(static_cast<UChar32>(cp));
}

struct CaseMapDeleter {
    void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

UCaseMap* case_map() {
    thread_local std::unique_ptr<UCaseMap, CaseMapDeleter> map = [] {
        UErrorCode err = U_ZERO_ERROR;
        return std::unique_ptr<UCaseMap, CaseMapDeleter>(ucasemap_open("", 0, &err));
    }();
    return map.get();
}

}  // namespace

bool is_ascii(std::string_view bytes) { return ascii_prefix(bytes) == bytes.size(); }

bool valid_utf8(std::string_view bytes) {
    std::size_t i = ascii_prefix(bytes);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    while (i < bytes.size()) {
        if (p[i] < 0x80) {
            i += ascii_prefix(bytes.substr(i));
            continue;
        }
        std::size_t bad = 0;
        const std::size_t len = utf8_step(p + i, bytes.size() - i, bad, nullptr);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes, std::size_t* replaced) {
    if (replaced) *replaced = 0;
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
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
            i += bad;
        }
    }
    return out;
}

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
        const std::uint64_t at_least_a = low7 + ones * (0x80 - 'A');
        const std::uint64_t above_z = low7 + ones * (0x80 - 'Z' - 1);
        const std::uint64_t upper = at_least_a & ~above_z & ~w & highs;
        w |= upper >> 2;
        std::memcpy(dst + i, &w, 8);
    }
    for (; i < n; ++i) {
        const auto c = static_cast<unsigned char>(src[i]);
        dst[i] = static_cast<char>(static_cast<unsigned>(c - 'A') < 26u ? c | 0x20 : c);
    }
}

void to_lower_into(std::string_view utf8, std::string& out) {
    if (is_ascii(utf8)) {
        ascii_lower_into(utf8, out);
        return;
    }
    UCaseMap* map = case_map();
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

std::string os_error(int err) {
    char buf[256];
    const char* msg = strerror_r(err, buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

}  // namespace brisko::text
