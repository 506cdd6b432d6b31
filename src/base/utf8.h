// UTF-8 checks, decoding and encoding shared by every reader of outside text (environment, files,
// command output, spreadsheets, answers from the network).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace brisko {

// Length of the well-formed UTF-8 sequence at the start of s; 0 when s is empty or does not
// start with one (stray continuation byte, overlong form, surrogate, past U+10FFFF, cut short).
std::size_t utf8_sequence_length(std::string_view s);

// The code point at the start of a non-empty s and the bytes it takes. A bad start decodes as
// U+FFFD taking the maximal invalid subpart (at least one byte), as Unicode recommends.
char32_t decode_utf8(std::string_view s, std::size_t& length);

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no surrogates, at most
// U+10FFFF.
bool valid_utf8(std::string_view s);
bool is_ascii(std::string_view s);

// The text with every maximal invalid subpart replaced by U+FFFD; `replaced` counts them.
std::string lossy_utf8(std::string_view bytes, std::size_t* replaced = nullptr);

// The first n characters (code points) of valid UTF-8 text.
std::string_view utf8_prefix(std::string_view text, std::size_t n);
// The same, as a copy, and whether anything was cut.
std::pair<std::string, bool> cut_chars(std::string_view text, std::size_t n);

// Appends the UTF-8 form of a code point; surrogates and values past U+10FFFF become U+FFFD.
void append_utf8(std::string& out, char32_t cp);

}  // namespace brisko
