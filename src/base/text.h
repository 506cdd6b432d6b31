// Text helpers: Unicode lower-casing and white space (ICU), ASCII white space for formats that
// name their own, percent-decoding, and the operating system's error texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brisko::text {

// Lower-cases ASCII letters only, 8 bytes at a time; other bytes are copied unchanged.
void ascii_lower_into(std::string_view bytes, std::string& out);

// Full Unicode lower-casing (locale independent). Input must be valid UTF-8.
std::string to_lower(std::string_view utf8);
// Same, into a reused buffer.
void to_lower_into(std::string_view utf8, std::string& out);

// Unicode white space (the White_Space property) trimmed from both ends.
std::string_view trim(std::string_view utf8);
// Pieces between runs of Unicode white space.
std::vector<std::string_view> split_whitespace(std::string_view utf8);

// Space, tab, line feed, vertical tab, form feed and carriage return.
inline constexpr std::string_view ascii_space = " \t\n\v\f\r";
// The characters of `chars` trimmed from both ends, ASCII white space unless given: for formats
// that say which white space they allow.
std::string_view trim_ascii(std::string_view s, std::string_view chars = ascii_space);

// The value of one hexadecimal digit (either case); -1 for any other character.
constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Each "%" and two hexadecimal digits (either case) turned into its byte; any other "%" is kept
// as it stands. The result is bytes, not checked as UTF-8.
std::string percent_decode(std::string_view s);

// Every occurrence of each non-empty secret replaced with "[redacted]", in one pass from the
// left; where two secrets start at the same place the longer wins, so no piece of either is
// left behind. For provider answers that may echo what was sent before they reach an error
// text or a log line.
std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets);

// "No such file or directory (os error 2)".
std::string os_error(int err);
// The error text of a file-system call given a path holding a NUL byte.
inline constexpr std::string_view nul_in_path = "file name contained an unexpected NUL byte";

}  // namespace brisko::text
