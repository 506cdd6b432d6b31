/*
 * Converts UUIDs to and from text and draws random version-4 UUIDs from OpenSSL. Also maps the
 * status and grant-kind enums to their names, and parses grant-kind names back.
 */
#include "core/types.h"

#include <openssl/rand.h>

#include "base/text.h"

namespace brisko {

using text::hex_value;

std::string Uuid::to_string() const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10, giving digit groups of 8-4-4-4-12: 32 digits
        // plus 4 hyphens make 36 characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0xf];
    }
    return out;
}

std::optional<Uuid> Uuid::random() {
    Uuid id;
    // RAND_bytes returns 1 only on success; any other result yields no UUID.
    if (RAND_bytes(id.bytes.data(), static_cast<int>(id.bytes.size())) != 1) return std::nullopt;
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);  // version 4
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return id;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    std::string_view body = text;
    // 45 is the 9 characters of "urn:uuid:" plus 36, and 38 is two braces plus 36, so either
    // wrapper can only hold the hyphenated form.
    if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") {
        body = text.substr(9);
    } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        body = text.substr(1, 36);
    }
    bool hyphenated = body.size() == 36;
    if (!hyphenated && body.size() != 32) return std::nullopt;
    if (body.size() != text.size() && !hyphenated) return std::nullopt;
    Uuid u;
    std::size_t bi = 0;
    for (std::size_t i = 0; i < body.size();) {
        // Indexes 8, 13, 18 and 23 are the hyphen positions in the 36-character form; a hex digit
        // there, or a hyphen anywhere else, fails.
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (body[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int hi = hex_value(body[i]);
        int lo = i + 1 < body.size() ? hex_value(body[i + 1]) : -1;
        if (hi < 0 || lo < 0) return std::nullopt;
        // Each pair of digits forms one byte, high digit first: "4f" gives 4*16+15 = 79.
        u.bytes[bi++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    if (bi != 16) return std::nullopt;
    return u;
}

std::string_view status_name(Status s) {
    switch (s) {
        case Status::signed_out:
            return "signed_out";
        case Status::signing_in:
            return "signing_in";
        case Status::connecting:
            return "connecting";
        case Status::connected:
            return "connected";
        case Status::offline:
            return "offline";
        case Status::revoked:
            return "revoked";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer.
    return "signed_out";
}

std::string_view grant_kind_name(GrantKind k) {
    switch (k) {
        case GrantKind::read:
            return "read";
        case GrantKind::write:
            return "write";
        case GrantKind::shell:
            return "shell";
    }
    return "read";
}

std::string_view grant_kind_label(GrantKind k) {
    switch (k) {
        case GrantKind::read:
            return "read";
        case GrantKind::write:
            return "save files";
        case GrantKind::shell:
            return "run commands";
    }
    return "read";
}

std::optional<GrantKind> parse_grant_kind(std::string_view name) {
    // Names must match exactly, case included, the ones grant_kind_name gives, so those names
    // parse back to the same kind; "Read" gives nullopt.
    if (name == "read") return GrantKind::read;
    if (name == "write") return GrantKind::write;
    if (name == "shell") return GrantKind::shell;
    return std::nullopt;
}

}  // namespace brisko
