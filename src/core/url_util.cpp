/*
 * Works out a URL's origin, scheme and path the way the WHATWG URL Standard reads them, without
 * building a full URL object. The text is cleaned first and then split at its scheme. For special
 * schemes, parse walks the authority, host and port, turning the host into ASCII by IDNA, or into
 * dotted IPv4 form when it ends in a number. File URLs, other schemes and blobs that do not wrap
 * http(s) get an empty host, which stands for an opaque origin. The public functions call parse or
 * split_scheme and differ only in what they serialize.
 */
#include "core/url_util.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "base/text.h"

namespace brisko {

namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The input as the standard reads it: C0 controls and spaces cut at both ends, tabs and line
// breaks removed everywhere.
std::string clean(std::string_view url) {
    std::size_t b = 0, e = url.size();
    while (b < e && static_cast<unsigned char>(url[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(url[e - 1]) <= 0x20) --e;
    std::string out;
    for (char c : url.substr(b, e - b)) {
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    }
    return out;
}

struct Special {
    std::string_view scheme;
    int default_port;  // -1: none (file)
};
// Linear lookup over the special schemes. A default_port of -1 never equals a parsed port, because
// parsed ports are never negative.
constexpr std::array<Special, 6> kSpecial = {
    {{"ftp", 21}, {"file", -1}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

const Special* special(std::string_view scheme) {
    for (const auto& s : kSpecial) {
        if (s.scheme == scheme) return &s;
    }
    return nullptr;
}

// Splits "scheme:rest"; none when there is no valid scheme.
std::optional<std::pair<std::string, std::string>> split_scheme(const std::string& url) {
    // A scheme must start with a letter and end at the first ':'. "HTTP:x" gives ("http", "x"),
    // while "1a:b" or text without a colon gives none.
    if (url.empty() || !ascii_alpha(url[0])) return std::nullopt;
    std::size_t i = 1;
    while (i < url.size() && (ascii_alpha(url[i]) || ascii_digit(url[i]) || url[i] == '+' ||
                              url[i] == '-' || url[i] == '.')) {
        ++i;
    }
    if (i >= url.size() || url[i] != ':') return std::nullopt;
    std::string scheme;
    for (char c : url.substr(0, i)) scheme += ascii_lower(c);
    return std::make_pair(scheme, url.substr(i + 1));
}

// One IPv4 part: decimal, 0x hex or 0-led octal; none when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int base = 10;
    // Ports from the base: "0x1F" is hex, "017" is octal, "17" is decimal. A lone "0" stays
    // decimal because the octal branch needs two characters.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    // A bare prefix such as "0x" reads as zero.
    if (part.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : part) {
        int d;
        if (ascii_digit(c)) {
            d = c - '0';
        } else if (base == 16 && ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f') {
            d = ascii_lower(c) - 'a' + 10;
        } else {
            return std::nullopt;
        }
        // A digit beyond the base rejects the part: "08" fails, because 8 is not an octal digit.
        if (d >= base) return std::nullopt;
        v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        // Stops as soon as the value passes 32 bits. The returned 2^33 is larger than any limit
        // ipv4_host allows for any position, so the host is rejected, and the loop cannot overflow
        // on long inputs.
        if (v > 0xFFFFFFFFull) return std::uint64_t{1} << 33;  // too big either way
    }
    return v;
}

// A host that ends in a number is an IPv4 address and must parse as one; the result is its dotted
// form. None: not an IPv4 host. An empty string: an invalid one.
std::optional<std::string> ipv4_host(const std::string& host) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        auto dot = host.find('.', start);
        parts.push_back(
            host.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    const std::string& last = parts.back();
    // The last part decides whether the host is meant as IPv4 at all. "08" counts as numeric
    // because it is all digits, then fails in ipv4_number, so the host is invalid rather than a
    // name.
    const bool numeric_last =
        !last.empty() &&
        (std::all_of(last.begin(), last.end(), ascii_digit) || ipv4_number(last).has_value());
    if (!numeric_last) return std::nullopt;
    if (parts.size() > 4) return std::string();
    std::vector<std::uint64_t> nums;
    for (const auto& p : parts) {
        auto n = ipv4_number(p);
        if (!n) return std::string();
        nums.push_back(*n);
    }
    // Every part but the last is one byte.
    for (std::size_t i = 0; i + 1 < nums.size(); ++i) {
        if (nums[i] > 255) return std::string();
    }
    const std::size_t rest = 5 - nums.size();
    if (nums.back() >= (std::uint64_t{1} << (8 * rest))) return std::string();
    std::uint64_t v = nums.back();
    for (std::size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
    return std::to_string((v >> 24) & 255) + "." + std::to_string((v >> 16) & 255) + "." +
           std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

// The host of a special URL in its ASCII form: percent-decoded, IDNA-mapped (which also
// lower-cases), free of forbidden code points; none when it is not a valid host.
std::optional<std::string> parse_host(std::string_view raw) {
    if (raw.empty()) return std::nullopt;
    if (raw.front() == '[') {
        // "[::]" is the shortest bracketed host accepted. Inside the brackets only hex digits, ':'
        // and '.' pass, and they are kept as written apart from being lower-cased.
        if (raw.back() != ']' || raw.size() < 4) return std::nullopt;
        std::string out = "[";
        for (char c : raw.substr(1, raw.size() - 2)) {
            if (!(ascii_digit(c) || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f') || c == ':' ||
                  c == '.')) {
                return std::nullopt;
            }
            out += ascii_lower(c);
        }
        return out + "]";
    }
    const std::string decoded = text::percent_decode(raw);
    std::string ascii;
    // Pure ASCII skips IDNA and is just lower-cased. Any byte at or above 0x80 goes through UTS
    // #46 mapping with bidi checks.
    if (std::all_of(decoded.begin(), decoded.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        for (char c : decoded) ascii += ascii_lower(c);
    } else {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
        if (U_FAILURE(status)) return std::nullopt;
        // An output buffer sized from the input; a failing status or a non-positive length rejects
        // the host.
        std::string buffer(decoded.size() * 4 + 64, '\0');
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t n = uidna_nameToASCII_UTF8(
            idna, decoded.data(), static_cast<int32_t>(decoded.size()), buffer.data(),
            static_cast<int32_t>(buffer.size()), &info, &status);
        uidna_close(idna);
        // Any IDNA error bit rejects the host, not only a failing status.
        if (U_FAILURE(status) || info.errors != 0 || n <= 0) return std::nullopt;
        ascii = buffer.substr(0, static_cast<std::size_t>(n));
    }
    // The explicit length keeps the leading NUL in the set; a view built from the plain literal
    // would stop at it.
    constexpr std::string_view forbidden = std::string_view("\0\t\n\r #/:<>?@[\\]^|%", 19);
    for (char c : ascii) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f ||
            forbidden.find(c) != std::string_view::npos) {
            return std::nullopt;
        }
    }
    if (ascii.empty()) return std::nullopt;
    // The IPv4 test runs after mapping, so full-width digits that IDNA maps to ASCII are read as
    // numbers too.
    if (auto v4 = ipv4_host(ascii)) {
        if (v4->empty()) return std::nullopt;
        return v4;
    }
    return ascii;
}

struct Parsed {
    std::string scheme;
    std::string host;  // empty for an opaque origin
    int port = -1;     // -1: the default or none
    std::string path;
};

std::optional<Parsed> parse(std::string_view text) {
    const std::string url = clean(text);
    auto split = split_scheme(url);
    if (!split) return std::nullopt;
    auto& [scheme, rest] = *split;
    Parsed out;
    out.scheme = scheme;
    // Recursion peels nested blobs. Any inner URL that is not http(s) leaves the host empty, and
    // so gives an opaque origin.
    if (scheme == "blob") {
        // A blob URL's origin is that of the URL inside it, when that is http(s).
        auto inner = parse(rest);
        if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner;
        return out;
    }
    const Special* sp = special(scheme);
    if (sp == nullptr || scheme == "file") return out;  // an opaque origin
    // Special schemes take any run of slashes and backslashes before the authority.
    std::size_t i = 0;
    while (i < rest.size() && (rest[i] == '/' || rest[i] == '\\')) ++i;
    std::size_t end = rest.find_first_of("/\\?#", i);
    std::string authority = rest.substr(i, end == std::string::npos ? std::string::npos : end - i);
    std::string tail = end == std::string::npos ? std::string() : rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    std::string host = authority;
    std::string port;
    const std::size_t bracket = authority.rfind(']');
    const std::size_t colon = authority.rfind(':');
    // A colon counts as a port separator only after the last ']', so "[::1]" keeps its colons and
    // "[::1]:8080" splits at the port.
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    auto h = parse_host(host);
    if (!h) return std::nullopt;
    out.host = *h;
    if (!port.empty()) {
        if (!std::all_of(port.begin(), port.end(), ascii_digit)) return std::nullopt;
        // Leading zeros go before the length check: "0080" becomes "80", and "0000" becomes "0".
        // More than five digits then fails before stoi could overflow.
        const auto digits = port.find_first_not_of('0');
        const std::string trimmed = digits == std::string::npos ? "0" : port.substr(digits);
        if (trimmed.size() > 5) return std::nullopt;
        const int value = std::stoi(trimmed);
        if (value > 65535) return std::nullopt;
        if (value != sp->default_port) out.port = value;
    }
    std::string path = tail.substr(0, tail.find_first_of("?#"));
    std::replace(path.begin(), path.end(), '\\', '/');
    out.path = path.empty() ? "/" : path;
    return out;
}

}  // namespace

std::optional<std::string> parsed_origin(std::string_view url) {
    auto p = parse(url);
    if (!p) return std::nullopt;
    // Opaque origins serialize as the literal "null".
    if (p->host.empty()) return std::string("null");
    std::string out = p->scheme + "://" + p->host;
    if (p->port >= 0) {
        out += ':';  // appended apart: -Wrestrict (g++ 12 rule, README)
        out += std::to_string(p->port);
    }
    return out;
}

std::string url_origin(std::string_view url) {
    // Text that does not parse comes back unchanged.
    return parsed_origin(url).value_or(std::string(url));
}

std::optional<std::string> url_scheme(std::string_view url) {
    auto split = split_scheme(clean(url));
    if (!split) return std::nullopt;
    return split->first;
}

std::optional<std::string> url_path(std::string_view url) {
    auto p = parse(url);
    // Opaque origins have no host, so their path is reported as none, just like a parse failure.
    if (!p || p->host.empty()) return std::nullopt;
    return p->path;
}

}  // namespace brisko
