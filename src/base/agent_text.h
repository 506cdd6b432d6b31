// An agent's text (its name, a summary, a path) as the program shows it outside the pages, in the
// tray: each character that would draw as nothing, or as something it is not, as a visible
// escape. The pages do the same (pages/assets/agent-text.js); both are checked against one table
// of cases.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brisko {

// The visible marks of a line break and a tab.
inline constexpr std::string_view kLineBreakMark = "\u23CE";
inline constexpr std::string_view kTabMark = "\u21E5";
// Combining marks drawn on one character; the ones beyond show as escapes, and so does a mark
// the character already carries (before it, or in its decomposed form), since the two draw as one.
inline constexpr std::size_t kMarksDrawn = 4;

// The text on one line, to be read exactly: every hidden character as its escape (⟨U+202E⟩), a
// line break and a tab as their marks, combining marks beyond a few, repeated on one character,
// or with nothing to sit on, as escapes. Bytes that are not UTF-8 show as the escape of U+FFFD.
std::string visible_text(std::string_view utf8);

// The same, isolated (first strong isolate ... pop directional isolate) so it can't reorder the
// words around it: for a label that can't isolate with markup.
std::string isolated_text(std::string_view utf8);

}  // namespace brisko
