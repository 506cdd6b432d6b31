// An agent's text (its name, a summary, a command, a path) as every page shows it: each character
// that would draw as nothing, or as something it is not, as a visible escape, and the whole set
// apart from the page's own words so it can't reorder them. The program's tray does the same
// (base/agent_text.h); the two are checked against one table of cases.
import { escapeHtml } from "./runtime.js";

// The visible mark of a line break, and of a tab.
export const LINE_BREAK_MARK = "⏎";
export const TAB_MARK = "⇥";

// Combining marks drawn on one character; the ones beyond show as escapes, so a pile of marks
// can't hide among the lines around it or pass for one mark. A mark the character already carries
// (as a mark before it, or in its own decomposed form: é holds an acute) is escaped too, since the
// two draw as one.
export const MARKS_DRAWN = 4;

// Characters that show as nothing, or as something they are not, beyond the classes below:
// controls, zero-width and joining characters, fillers, variation selectors and every space but
// the plain one.
const HIDDEN_RANGES = [
  [0x00, 0x08],
  [0x0a, 0x1f],
  [0x7f, 0xa0],
  [0x34f, 0x34f],
  [0x115f, 0x1160],
  [0x1680, 0x1680],
  [0x17b4, 0x17b5],
  [0x180b, 0x180f],
  [0x2000, 0x200a],
  [0x202f, 0x202f],
  [0x205f, 0x205f],
  [0x2800, 0x2800],
  [0x3000, 0x3000],
  [0x3164, 0x3164],
  [0xfe00, 0xfe0f],
  [0xffa0, 0xffa0],
  [0xe0100, 0xe01ef],
];
// Format characters (the marks that reorder text among them), line and paragraph separators,
// default-ignorable code points (which fonts draw as nothing), unassigned and private-use code
// points (which a newer font, or any font, may draw as anything) and lone surrogates.
const HIDDEN_CLASS = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\p{DI}\p{Cn}\p{Co}\p{Cs}]/u;
const COMBINING = /\p{M}/u;

function hidden(c) {
  const n = c.codePointAt(0);
  return HIDDEN_RANGES.some(([first, last]) => n >= first && n <= last) || HIDDEN_CLASS.test(c);
}

// The escape a hidden character shows as, such as ⟨U+202E⟩.
export function escapeCodePoint(c) {
  return `⟨U+${c.codePointAt(0).toString(16).toUpperCase().padStart(4, "0")}⟩`;
}

// The code points a character stands for in its decomposed form: é as e and an acute.
const decomposed = (c) => [...c.normalize("NFD")];

// The text in pieces: [plain characters, null] drawn as they are, or [mark or escape, layout]
// where layout is the line break or tab the mark stands for ("" for an escape).
function pieces(text) {
  const out = [];
  let plain = "";
  // Marks drawn on the last character; -1 when there is no character for a mark to sit on (the
  // start, or an escape).
  let marks = -1;
  // What the last character carries, decomposed: it and the marks drawn on it.
  let carried = new Set();
  const mark = (shown, layout = "") => {
    if (plain !== "") out.push([plain, null]);
    plain = "";
    out.push([shown, layout]);
    marks = -1;
  };
  for (const c of String(text ?? "")) {
    if (c === "\n") mark(LINE_BREAK_MARK, "\n");
    else if (c === "\t") mark(TAB_MARK, "\t");
    else if (c >= " " && c <= "~") {
      plain += c;
      marks = 0;
      carried = new Set();
    } else if (hidden(c)) mark(escapeCodePoint(c));
    else if (COMBINING.test(c)) {
      const parts = decomposed(c);
      if (marks >= 0 && marks < MARKS_DRAWN && !parts.some((p) => carried.has(p))) {
        plain += c;
        marks += 1;
        for (const p of parts) carried.add(p);
      } else mark(escapeCodePoint(c));
    } else {
      plain += c;
      marks = 0;
      carried = new Set(decomposed(c));
    }
  }
  if (plain !== "") out.push([plain, null]);
  return out;
}

// An agent's text as plain text the person reads exactly, on one line: every hidden character as
// its escape, a line break and a tab as their marks. With `lines` (the target box of a prompt,
// which shows a command as it runs) the break or tab follows its mark.
export function visibleText(text, { lines = false } = {}) {
  return pieces(text)
    .map(([shown, layout]) => (layout === null ? shown : shown + (lines ? layout : "")))
    .join("");
}

// The same as markup: escaped, the escapes and marks set apart (class `ctl`) so they don't read as
// the text's own characters.
export function visibleHtml(text, { lines = false } = {}) {
  return pieces(text)
    .map(([shown, layout]) =>
      layout === null ? escapeHtml(shown) : `<span class="ctl">${shown}</span>${lines ? layout : ""}`,
    )
    .join("");
}

// An agent's text in the page's own words: shown exactly, and isolated so it can't reorder them.
export function agentHtml(text) {
  return `<bdi>${visibleHtml(text)}</bdi>`;
}

// The same for plain text (a tooltip, a label for assistive technology): isolated with the first
// strong isolate and its closing mark, which the page's text can't hold otherwise (its own would
// show as escapes).
export function agentPlain(text) {
  return `\u2068${visibleText(text)}\u2069`;
}

// A sentence of the page's words with an agent's texts in it, given in turns: the page's words,
// an agent's text, the page's words, and so on. Null when `text` (the sentence as the program
// wrote it) isn't exactly these turns, so a caller can show it whole instead.
export function sentenceHtml(text, turns) {
  if (turns.map((t) => String(t ?? "")).join("") !== String(text ?? "")) return null;
  return turns.map((t, i) => (i % 2 === 0 ? escapeHtml(String(t ?? "")) : agentHtml(t))).join("");
}
