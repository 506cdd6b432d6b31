/*
 * Streams one XML part of a zip archive to a Handler as start, end and text events. A Stream first
 * sniffs the head of the part: UTF-8 or ASCII with no DOCTYPE goes through its own tokenizer
 * (run_own, step, token and the scanners over buf_), and anything else goes through expat
 * (use_expat, run_expat), whose static callbacks lead into the same start_element, end_element and
 * chars. Both paths share the element and depth limits and the text state that collect_text arms
 * and flush_text delivers. A handler may call suspend or fail during an event, so run returns
 * Suspended and can be called again. When its own tokenizer meets a syntax error, the part is
 * parsed again by expat so the message is expat's.
 */
#include "tools/spreadsheet/xml_stream.h"

#include <expat.h>

#include <array>
#include <cstring>

#include "base/fill.h"

namespace brisko::tools::spreadsheet::xml {
namespace {

// Unpacked bytes handed to the parser at a time.
constexpr std::size_t chunk_bytes = 256 * 1024;
// The longest single tag, comment, processing instruction or CDATA section our tokenizer holds
// (text between tags streams through whatever its length). Honest parts stay far below it.
constexpr std::size_t max_token_bytes = 16u << 20;

// parser_ is kept as an untyped pointer; this casts it back to expat's handle for each API call.
XML_Parser xp(void* p) { return static_cast<XML_Parser>(p); }

// Keeps what follows the last colon: "x:sheet" gives "sheet", "a:b:c" gives "c", and a name with
// no colon comes back whole.
std::string_view without_prefix(std::string_view name) {
    const std::size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Bytes 0x80 to 0xFF become 128 to 255 instead of negative values, so they can index the 256-entry
// tables and compare against 0x80.
unsigned char u8(char c) { return static_cast<unsigned char>(c); }

// A byte class as a table: the scans below test one byte per lookup.
constexpr std::array<bool, 256> table(bool (*stops)(int)) {
    std::array<bool, 256> t{};
    // Each of the 256 byte values is tested once, at compile time for the constexpr tables below.
    for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = stops(c);
    return t;
}
constexpr auto blanks =
    table([](int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
bool blank(char c) { return blanks[u8(c)]; }

// C0 controls other than tab, line feed and carriage return; XML 1.0 allows none of them, so every
// scanner answers Bad when it meets one.
constexpr bool control(int c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }
// Bytes that end a plain stretch of character data, of an attribute value, of a name.
constexpr auto text_stops = table(
    [](int c) { return c == '<' || c == '&' || c == '\r' || c == ']' || control(c) || c >= 0x80; });
// Both quote kinds stop the scan so the closing quote can be told apart from the other kind, and
// tab, line feed and carriage return stop it because they are turned into spaces.
constexpr auto value_stops = table([](int c) {
    return c == '<' || c == '&' || c == '"' || c == '\'' || c == '\t' || c == '\n' || c == '\r' ||
           control(c) || c >= 0x80;
});
// ':' stops a name so start_tag can note where the local part begins. Bytes of 0x80 and up stop it
// so they are checked as UTF-8. Digits, '-' and '.' do not stop it; name_at rejects them only as a
// first character.
constexpr auto name_stops = table([](int c) {
    return c <= 0x20 || c == ':' || c == '<' || c == '>' || c == '/' || c == '=' || c == '"' ||
           c == '\'' || c == '&' || c == '!' || c == '?' || c == '(' || c == ')' || c == '[' ||
           c == ']' || c == ';' || c == ',' || c == '#' || c == '$' || c == '%' || c == '*' ||
           c == '+' || c == '@' || c == '^' || c == '`' || c == '{' || c == '|' || c == '}' ||
           c == '~' || c == '\\' || c >= 0x7F;
});

// The length of the UTF-8 character at p that expat accepts too (no overlong forms, surrogates,
// U+FFFE or U+FFFF, nothing past U+10FFFF); 0 when the bytes end inside it; -1 when invalid.
int utf8_char(const char* p, std::size_t avail) {
    const unsigned c = u8(p[0]);
    int n = 0;
    char32_t cp = 0;
    // Lead bytes below 0xC2 are ASCII, stray continuation bytes, or 0xC0 and 0xC1, which can only
    // start overlong two-byte forms.
    if (c < 0xC2) return -1;
    if (c < 0xE0) {
        n = 2;
        cp = c & 0x1F;
    } else if (c < 0xF0) {
        n = 3;
        cp = c & 0x0F;
    } else if (c < 0xF5) {
        n = 4;
        cp = c & 0x07;
    } else {
        return -1;
    }
    // Example: E2 82 AC gives n = 3 and cp = 0x2, then (0x2 << 6) | 0x02 = 0x82, then (0x82 << 6)
    // | 0x2C = 0x20AC.
    for (int i = 1; i < n; ++i) {
        // Continuation bytes before the cut are checked first, so 0 means the bytes present so far
        // could still begin a valid character.
        if (static_cast<std::size_t>(i) >= avail) return 0;
        if ((u8(p[i]) & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (u8(p[i]) & 0x3F);
    }
    // Overlong three- and four-byte forms fail here. A 0xF4 lead can still go past the range: F4
    // 90 80 80 decodes to 0x110000 and is refused.
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF) return -1;
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return -1;
    return n;
}

// Callers pass code points no greater than 0x10FFFF, so four output bytes always suffice. Example:
// 0xE9 gives 0xC0 | 3 = C3 and 0x80 | 0x29 = A9.
std::size_t encode_utf8(char32_t cp, char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// A reference at p ("&amp;", "&#65;", "&#x41;"): its bytes into `out` and its length; 0 when the
// bytes end inside it; -1 when it is not one of the predefined or character references (a part
// without a DOCTYPE declares no others).
int reference(const char* p, std::size_t avail, char* out, std::size_t& out_len) {
    constexpr std::size_t longest = 12;  // "&#x0010FFFF;"
    // Scans at most 13 bytes for ';'. If there is none and fewer than 13 bytes remain, the
    // reference may still end after the next read, so the result is 0. Otherwise it is longer than
    // any accepted reference, so the result is -1.
    const std::size_t look = std::min(avail, longest + 1);
    const void* semi = std::memchr(p, ';', look);
    if (semi == nullptr) return avail <= longest ? 0 : -1;
    // The name leaves out the leading '&' and the closing ';'.
    const std::string_view name(p + 1, static_cast<const char*>(semi) - p - 1);
    // The bytes consumed, '&' and ';' included: "&amp;" gives 3 + 2 = 5.
    const int length = static_cast<int>(name.size() + 2);
    static constexpr std::pair<std::string_view, char> named[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& [n, c] : named) {
        if (name == n) {
            out[0] = c;
            out_len = 1;
            return length;
        }
    }
    if (name.size() < 2 || name[0] != '#') return -1;
    // Only a lowercase 'x' marks hex: in "&#X41;" the 'X' fails as a decimal digit, so the result
    // is -1.
    const bool hex = name[1] == 'x';
    std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return -1;
    char32_t cp = 0;
    for (char d : digits) {
        int v = -1;
        if (d >= '0' && d <= '9') v = d - '0';
        // OR-ing 0x20 folds 'A' to 'F' onto 'a' to 'f'.
        if (hex && (d | 0x20) >= 'a' && (d | 0x20) <= 'f') v = (d | 0x20) - 'a' + 10;
        if (v < 0) return -1;
        cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(v);
        // Checking after every digit keeps cp small enough: it never exceeds 0x10FFFF * 16 + 15,
        // which fits in char32_t.
        if (cp > 0x10FFFF) return -1;
    }
    // The XML Char ranges. Surrogates, U+FFFE, U+FFFF and the controls barred from text all fail,
    // so "&#0;" is refused.
    const bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                         (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
    if (!allowed) return -1;
    out_len = encode_utf8(cp, out);
    return length;
}

// For the part whose syntax error is being put in expat's words.
class NoHandler final : public Handler {
  public:
    // Ignores every event, so expat's second pass over a part yields only its error.
    void start(Stream&, std::string_view, const Attributes&) override {}
    void end(Stream&, std::string_view) override {}
};

}  // namespace

// Compares whole names, prefix included, and returns the first match in document order.
std::optional<std::string_view> Attributes::exact(std::string_view name) const {
    for (const auto& [n, v] : pairs_) {
        if (n == name) return v;
    }
    return std::nullopt;
}

// Matches on the part after the last colon, so "r:id" and "id" both answer "id"; the first match
// in document order wins.
std::optional<std::string_view> Attributes::local(std::string_view name) const {
    for (const auto& [n, v] : pairs_) {
        if (without_prefix(n) == name) return v;
    }
    return std::nullopt;
}

// Looks at every attribute with that local name, not just the first, and is true when any of them
// has the value.
bool Attributes::any_local(std::string_view name, std::string_view value) const {
    for (const auto& [n, v] : pairs_) {
        if (without_prefix(n) == name && v == value) return true;
    }
    return false;
}

// The entry is opened at once, so a missing part fails here. No parsing happens until run is
// called.
std::expected<std::unique_ptr<Stream>, std::string> Stream::open(ZipReader& zip,
                                                                 std::string_view part,
                                                                 Handler& handler,
                                                                 std::uint64_t max_elements) {
    auto entry = zip.open_entry(part);
    if (!entry) return std::unexpected(entry.error());
    std::unique_ptr<Stream> stream(new Stream(zip, std::move(*entry), handler, max_elements));
    return stream;
}

Stream::Stream(ZipReader& zip, ZipEntry entry, Handler& handler, std::uint64_t max_elements)
    : zip_(zip),
      entry_(std::move(entry)),
      handler_(&handler),
      part_(entry_->name()),
      max_elements_(max_elements) {}

Stream::~Stream() {
    // parser_ is set only once use_expat has run.
    if (parser_) XML_ParserFree(xp(parser_));
}

// Starts the part over with expat. Only called before any event reached `handler`'s reader, or
// when the reader's work is being thrown away for an error.
std::expected<void, std::string> Stream::use_expat(Handler& handler) {
    // The part is opened again because the tokenizer or an earlier pass has already used up bytes
    // of the old entry.
    auto entry = zip_.open_entry(part_);
    if (!entry) return std::unexpected(entry.error());
    entry_.reset();
    entry_.emplace(std::move(*entry));
    handler_ = &handler;
    // Counters and text state start again from zero, so the limits and text rules apply to the new
    // pass alone.
    elements_ = 0;
    depth_ = 0;
    collect_depth_ = 0;
    run_.clear();
    run_any_ = false;
    run_blank_ = true;
    run_cdata_ = false;
    // A fresh string gives back the tokenizer's buffer, which may have grown toward
    // max_token_bytes.
    buf_ = std::string();
    pos_ = end_ = 0;
    // A null encoding lets expat work the encoding out from a byte order mark or from the
    // declaration.
    XML_Parser p = XML_ParserCreate(nullptr);
    if (p == nullptr) return std::unexpected("not enough memory to read the workbook");
    parser_ = p;
    XML_SetUserData(p, this);
    XML_SetElementHandler(p, on_start, on_end);
    // The formats declare no entities; a document that does is refused rather than expanded.
    XML_SetEntityDeclHandler(p, on_entity_decl);
    return {};
}

std::expected<Stream::Status, std::string> Stream::run() {
    // A stored error is reported on every later call, before anything else is tried.
    if (!error_.empty()) return std::unexpected(error_);
    if (finished_) return Status::Finished;
    // sniffed_ makes sure the head is sniffed only once, even though the tokenizer path comes back
    // here after each suspension.
    if (parser_ == nullptr && !sniffed_) {
        sniffed_ = true;
        if (!sniff()) {
            if (auto ok = use_expat(*handler_); !ok) return std::unexpected(ok.error());
        }
    }
    return parser_ ? run_expat() : run_own();
}

std::expected<Stream::Status, std::string> Stream::run_expat() {
    XML_Parser p = xp(parser_);
    const auto outcome = [&](XML_Status status) -> std::expected<Status, std::string> {
        if (status == XML_STATUS_ERROR) {
            // An error set through fail or stop_with takes precedence over expat's own message,
            // which would only say parsing was aborted.
            return std::unexpected(error_.empty() ? parse_error() : error_);
        }
        if (status == XML_STATUS_SUSPENDED) {
            suspended_ = true;
            return Status::Suspended;
        }
        // For a chunk that is not the last one, Finished is returned with finished_ still false,
        // and the loop below reads on.
        if (fed_last_) finished_ = true;
        return Status::Finished;
    };
    // Resuming first finishes the bytes expat already holds; only when that completes without a
    // new suspension does reading go on.
    if (suspended_) {
        suspended_ = false;
        auto resumed = outcome(XML_ResumeParser(p));
        if (!resumed || suspended_ || finished_) return resumed;
    }
    while (true) {
        // Reading straight into expat's own buffer saves a copy.
        void* buffer = XML_GetBuffer(p, static_cast<int>(chunk_bytes));
        if (buffer == nullptr) return std::unexpected("not enough memory to read the workbook");
        const auto got = entry_->read(static_cast<char*>(buffer), chunk_bytes);
        if (!got) return std::unexpected(got.error());
        // A read of zero bytes marks the end, and that final call lets expat check that the
        // document is complete.
        fed_last_ = *got == 0;
        auto step = outcome(XML_ParseBuffer(p, static_cast<int>(*got), fed_last_));
        if (!step || suspended_ || finished_) return step;
    }
}

// Reads more of the member behind the unparsed bytes; false at its end.
std::expected<bool, std::string> Stream::refill() {
    if (eof_) return false;
    // Compaction moves the unparsed tail to the front, so bytes already consumed never make buf_
    // grow.
    if (pos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    // After compaction end_ holds only the unfinished token, so this caps any single token at 16
    // MiB.
    if (end_ >= max_token_bytes) {
        return std::unexpected(
            fill("the workbook is too big to read: {} has a tag longer than {} bytes", part_,
                 max_token_bytes));
    }
    // A token longer than one read is scanned again from its start after each read: reading as
    // much again as it holds so far keeps that linear.
    const std::size_t want = std::max(chunk_bytes, end_);
    // Example: a tag 1 MiB long so far gives want = 1 MiB, so buf_ grows to at least 2 MiB. The
    // buffer only ever grows, and its first size is two chunks.
    if (buf_.size() < end_ + want) buf_.resize(std::max(end_ + want, 2 * chunk_bytes));
    const auto got = entry_->read(buf_.data() + end_, want);
    if (!got) return std::unexpected(got.error());
    end_ += *got;
    // Only a read of zero bytes counts as the end of the entry.
    eof_ = *got == 0;
    return !eof_;
}

// Whether our tokenizer reads this part: UTF-8 (or ASCII) without a DOCTYPE. Anything else, or
// an XML declaration it doesn't follow, goes to expat, which knows the encodings and refuses
// entity declarations with our own message.
bool Stream::sniff() {
    // Up to 4096 bytes are buffered first. A declaration whose "?>" lies beyond them is not found,
    // and the part goes to expat.
    while (end_ < 4096 && !eof_) {
        const auto more = refill();
        // A read error shows again on the next read.
        if (!more || !*more) break;
    }
    std::string_view head(buf_.data(), end_);
    // A UTF-8 byte order mark is skipped by moving pos_ past it.
    if (head.starts_with("\xEF\xBB\xBF")) {
        pos_ = 3;
        head.remove_prefix(3);
    }
    // A NUL in the first two bytes, or a first byte of 0xFE or 0xFF, points to UTF-16 or UTF-32,
    // which only expat reads.
    if (!head.empty() &&
        (head[0] == '\0' || u8(head[0]) >= 0xFE || (head.size() > 1 && head[1] == '\0')))
        return false;
    if (head.starts_with("<?xml")) {
        // A declaration, or a processing instruction whose name expat judges.
        if (head.size() < 6 || !blank(head[5])) return false;
        const std::size_t close = head.find("?>");
        if (close == std::string_view::npos) return false;
        const std::string_view decl = head.substr(0, close);
        // The name is lower-cased by OR-ing 0x20, so encoding="UTF-8" and 'US-ASCII' are both
        // accepted.
        if (const std::size_t at = decl.find("encoding"); at != std::string_view::npos) {
            std::string_view rest = decl.substr(at + 8);
            while (!rest.empty() && (blank(rest[0]) || rest[0] == '=')) rest.remove_prefix(1);
            if (rest.empty() || (rest[0] != '"' && rest[0] != '\'')) return false;
            const std::size_t q = rest.find(rest[0], 1);
            if (q == std::string_view::npos) return false;
            std::string name(rest.substr(1, q - 1));
            for (char& c : name) c = static_cast<char>(c | 0x20);
            if (name != "utf-8" && name != "us-ascii") return false;
        }
        // The declaration itself must be plain ASCII with no controls.
        for (char c : decl) {
            if (control(u8(c)) || u8(c) >= 0x80) return false;
        }
        // pos_ may already be 3 from the byte order mark, hence the addition.
        pos_ += close + 2;
    }
    // Without a declaration the part is read as UTF-8.
    return true;
}

std::expected<Stream::Status, std::string> Stream::run_own() {
    while (true) {
        const Step s = step();
        // A handler's fail during the tokens just read ends the run with its message.
        if (!error_.empty()) return std::unexpected(error_);
        if (s == Step::Bad) return syntax_error();
        if (s == Step::Expat) {
            // A DOCTYPE comes before the root element: the reader has seen nothing yet.
            if (auto ok = use_expat(*handler_); !ok) return std::unexpected(ok.error());
            return run_expat();
        }
        // Checked before More, so the run stops right after the event that asked for it. pos_
        // keeps the place, and the next run continues with step.
        if (suspend_asked_) {
            suspend_asked_ = false;
            return Status::Suspended;
        }
        if (s == Step::More) {
            if (eof_) {
                // At the end of input, leftover bytes, open elements or a missing root element are
                // all errors.
                if (pos_ != end_ || depth_ != 0 || !root_seen_) return syntax_error();
                finished_ = true;
                return Status::Finished;
            }
            // A false result sets eof_, and the loop goes round again so the scanners can judge a
            // cut-off token with eof_ set.
            const auto more = refill();
            if (!more) return std::unexpected(more.error());
        }
    }
}

// The reader's events so far are thrown away with the error; expat reads the part again so the
// error says what expat would have said.
std::expected<Stream::Status, std::string> Stream::syntax_error() {
    // One instance serves every stream; it has no state.
    static NoHandler none;
    if (auto ok = use_expat(none); !ok) return std::unexpected(ok.error());
    auto again = run_expat();
    // expat's error is returned. The generic message below is used only when expat's pass ends
    // without one.
    if (!again) return again;
    return std::unexpected(fill("{} is not valid XML", part_));
}

Stream::Step Stream::step() {
    Step s = Step::Next;
    // Tokens in a row until the buffer runs short, or a handler fails or suspends.
    while (s == Step::Next && error_.empty() && !suspend_asked_) s = token();
    return s;
}

// One token, or as much of a text as the buffer holds.
Stream::Step Stream::token() {
    if (pos_ == end_) return Step::More;
    if (buf_[pos_] != '<') return text();
    // A lone '<' at the end of the buffer can't be sorted out until more bytes arrive.
    if (end_ - pos_ < 2) return eof_ ? Step::Bad : Step::More;
    switch (buf_[pos_ + 1]) {
        case '/':
            return end_tag();
        case '?':
            return skip_until("?>", 2);
        case '!':
            return markup();
        default:
            return start_tag();
    }
}

void Stream::chars(std::string_view bytes) {
    // Text outside an element being collected is dropped.
    if (collect_depth_ == 0) return;
    run_any_ = true;
    if (run_blank_) {
        for (char c : bytes) {
            if (!blank(c)) {
                run_blank_ = false;
                break;
            }
        }
    }
    // run_ stops growing at collect_max_, but run_any_ and run_blank_ still follow every byte.
    // Example: with a limit of 5, "abc" then "defg" keeps "abcde".
    if (run_.size() < collect_max_) run_.append(bytes.substr(0, collect_max_ - run_.size()));
}

void Stream::cdata_start() {
    if (collect_depth_ == 0) return;
    // A CDATA section marks the run as kept even when it is empty or blank: "<![CDATA[]]>" still
    // yields an empty text.
    run_any_ = true;
    run_cdata_ = true;
}

Stream::Step Stream::text() {
    const char* const b = buf_.data();
    const char* const e = b + end_;
    const char* p = b + pos_;
    if (depth_ == 0) {
        // Outside the root element only white space may stand.
        while (p < e && blank(*p)) ++p;
        pos_ = static_cast<std::size_t>(p - b);
        if (p == e) return Step::More;
        return *p == '<' ? Step::Next : Step::Bad;
    }
    while (p < e) {
        const char* seg = p;
        while (true) {
            while (p < e && !text_stops[u8(*p)]) ++p;
            if (p == e || u8(*p) < 0x80) break;
            const int n = utf8_char(p, static_cast<std::size_t>(e - p));
            // A bad or cut-off character ends the stretch and is judged in the default case below.
            if (n <= 0) break;
            p += n;
        }
        // Text reaches chars in pieces, as the buffer allows; chars joins them into one run.
        if (p > seg) chars(std::string_view(seg, static_cast<std::size_t>(p - seg)));
        pos_ = static_cast<std::size_t>(p - b);
        if (p == e) return Step::More;
        const std::size_t avail = static_cast<std::size_t>(e - p);
        switch (*p) {
            case '<':
                return Step::Next;
            case '&': {
                char out[4];
                std::size_t len = 0;
                const int n = reference(p, avail, out, len);
                // A reference cut off by the end of the buffer waits for more bytes, unless there
                // are none.
                if (n == 0) return eof_ ? Step::Bad : Step::More;
                if (n < 0) return Step::Bad;
                chars(std::string_view(out, len));
                p += n;
                break;
            }
            case '\r':
                // The next byte is needed to tell CRLF from a lone CR; both read as one "\n".
                if (avail < 2 && !eof_) return Step::More;
                chars("\n");
                p += avail > 1 && p[1] == '\n' ? 2 : 1;
                break;
            case ']':
                // "]]>" is not allowed in text, and three bytes are needed to rule it out.
                if (avail < 3 && !eof_) return Step::More;
                if (avail >= 3 && p[1] == ']' && p[2] == '>') return Step::Bad;
                chars("]");
                ++p;
                break;
            default:
                // A control character, or a UTF-8 character that is bad or cut short.
                if (u8(*p) >= 0x80 && utf8_char(p, avail) == 0 && !eof_) return Step::More;
                return Step::Bad;
        }
        // pos_ moves past each special case as soon as it is handled, so a More return resumes
        // after it.
        pos_ = static_cast<std::size_t>(p - b);
    }
    return Step::More;
}

// "<!": a comment, a CDATA section, or a DOCTYPE.
Stream::Step Stream::markup() {
    const std::string_view rest(buf_.data() + pos_, end_ - pos_);
    constexpr std::string_view comment = "<!--", section = "<![CDATA[", doctype = "<!DOCTYPE";
    // Nine bytes are needed to tell the three openers apart.
    if (rest.size() < section.size() && !eof_) return Step::More;
    if (rest.starts_with(comment)) return skip_until("--", comment.size());
    // A CDATA section outside the root element is an error.
    if (rest.starts_with(section) && depth_ > 0) return cdata();
    // A DOCTYPE is allowed only before the root element, and it is left to expat.
    if (rest.starts_with(doctype) && !root_seen_) return Step::Expat;
    return Step::Bad;
}

// A comment or processing instruction, which readers never see.
Stream::Step Stream::skip_until(std::string_view close, std::size_t from) {
    const std::string_view rest(buf_.data() + pos_, end_ - pos_);
    // The search starts after the opener, so in "<!-->" the opener's own dashes can't close the
    // comment.
    const std::size_t at = rest.find(close, from);
    if (at == std::string_view::npos) return eof_ ? Step::Bad : Step::More;
    std::size_t after = at + close.size();
    // "--" anywhere in a comment must be followed by '>': "<!-- a -- b -->" is an error.
    if (close == "--") {
        // "--" only closes a comment, as "-->".
        if (after == rest.size()) return eof_ ? Step::Bad : Step::More;
        if (rest[after] != '>') return Step::Bad;
        ++after;
    } else {
        // A processing instruction starts with its target, a name other than "xml".
        std::size_t end = from;
        // The target runs up to the first name-stopping byte, but colons and non-ASCII bytes stay
        // part of it.
        while (end < at &&
               (!name_stops[u8(rest[end])] || rest[end] == ':' || u8(rest[end]) >= 0x80))
            ++end;
        const std::string_view target = rest.substr(from, end - from);
        // The target must not start with a digit, '-' or '.', and must be followed by white space
        // or end right at "?>".
        if (target.empty() || (target[0] >= '0' && target[0] <= '9') || target[0] == '-' ||
            target[0] == '.' || (end < at && !blank(rest[end])))
            return Step::Bad;
        // "xml" in any case is reserved, so a second declaration further into the document is an
        // error.
        if (target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' &&
            (target[2] | 0x20) == 'l')
            return Step::Bad;
    }
    // The body may hold no controls and only valid UTF-8.
    for (std::size_t i = from; i < at;) {
        const char c = rest[i];
        if (control(u8(c))) return Step::Bad;
        if (u8(c) < 0x80) {
            ++i;
            continue;
        }
        const int n = utf8_char(rest.data() + i, at - i);
        if (n <= 0) return Step::Bad;
        i += static_cast<std::size_t>(n);
    }
    pos_ += after;
    return Step::Next;
}

Stream::Step Stream::cdata() {
    const std::string_view rest(buf_.data() + pos_, end_ - pos_);
    constexpr std::size_t open = 9;  // "<![CDATA["
    // The search starts after the nine-byte opener, so "]]>" must come after it.
    const std::size_t at = rest.find("]]>", open);
    if (at == std::string_view::npos) return eof_ ? Step::Bad : Step::More;
    const std::string_view body = rest.substr(open, at - open);
    // The whole body is checked before anything reaches chars, so a bad section delivers no text.
    for (std::size_t i = 0; i < body.size();) {
        const char c = body[i];
        if (control(u8(c))) return Step::Bad;
        if (u8(c) < 0x80) {
            ++i;
            continue;
        }
        const int n = utf8_char(body.data() + i, body.size() - i);
        if (n <= 0) return Step::Bad;
        i += static_cast<std::size_t>(n);
    }
    cdata_start();
    // Line ends read as "\n", as everywhere in a document.
    std::size_t from = 0;
    // Example: "a\r\nb\rc" is delivered as "a", "\n", "b", "\n", "c".
    for (std::size_t cr = body.find('\r'); cr != std::string_view::npos;
         cr = body.find('\r', from)) {
        chars(body.substr(from, cr - from));
        chars("\n");
        from = cr + 1 < body.size() && body[cr + 1] == '\n' ? cr + 2 : cr + 1;
    }
    chars(body.substr(from));
    // Moves past the body and the three bytes of "]]>".
    pos_ += at + 3;
    return Step::Next;
}

Stream::Step Stream::start_tag() {
    const char* const b = buf_.data();
    const char* const e = b + end_;
    const char* p = b + pos_ + 1;
    // A name up to q; `local` where it goes on past its last colon.
    const char* local = nullptr;
    const auto name_at = [&](const char*& q) -> Step {
        const char* n0 = q;
        local = q;
        while (true) {
            while (q < e && !name_stops[u8(*q)]) ++q;
            // A name that reaches the end of the buffer may go on in the next read.
            if (q == e) return Step::More;
            if (*q == ':') {
                local = ++q;
                continue;
            }
            if (u8(*q) < 0x80) break;
            const int n = utf8_char(q, static_cast<std::size_t>(e - q));
            if (n == 0) return Step::More;
            if (n < 0) return Step::Bad;
            q += n;
        }
        // A name may not be empty or start with a digit, '-' or '.'.
        if (q == n0 || (*n0 >= '0' && *n0 <= '9') || *n0 == '-' || *n0 == '.') return Step::Bad;
        return Step::Next;
    };
    const auto more = [&] { return eof_ ? Step::Bad : Step::More; };

    // Once the root element has closed, a second element is an error.
    if (depth_ == 0 && root_seen_) return Step::Bad;
    const char* n0 = p;
    if (const Step s = name_at(p); s != Step::Next) return s == Step::More ? more() : s;
    const std::string_view name(n0, static_cast<std::size_t>(p - n0));
    // Offset of the local name: "x:row" gives 2, so name.substr(2) is "row".
    const auto local_at = static_cast<std::uint32_t>(local - n0);
    pairs_.clear();
    decoded_.clear();
    // Values decode to no more bytes than they take, so the views into decoded_ stay put.
    if (decoded_.capacity() < static_cast<std::size_t>(e - p))
        decoded_.reserve(static_cast<std::size_t>(e - p));
    bool closed = false;
    while (true) {
        const char* ws = p;
        while (p < e && blank(*p)) ++p;
        if (p == e) return more();
        if (*p == '>') {
            ++p;
            break;
        }
        if (*p == '/') {
            if (p + 1 == e) return more();
            if (p[1] != '>') return Step::Bad;
            p += 2;
            closed = true;
            break;
        }
        // An attribute must follow white space: in <a b="1"c="2"> the second attribute is an
        // error.
        if (p == ws) return Step::Bad;
        const char* a0 = p;
        if (const Step s = name_at(p); s != Step::Next) return s == Step::More ? more() : s;
        const std::string_view attr(a0, static_cast<std::size_t>(p - a0));
        while (p < e && blank(*p)) ++p;
        if (p == e) return more();
        if (*p++ != '=') return Step::Bad;
        while (p < e && blank(*p)) ++p;
        if (p == e) return more();
        const char quote = *p++;
        if (quote != '"' && quote != '\'') return Step::Bad;
        // First find the end and check the value; decode only a value that needs it.
        const char* v0 = p;
        bool plain = true;
        while (true) {
            while (p < e && !value_stops[u8(*p)]) ++p;
            if (p == e) return more();
            const char c = *p;
            if (c == quote) break;
            // The other quote kind is an ordinary character inside the value.
            if (c == '"' || c == '\'') {
                ++p;
            } else if (c == '&') {
                char out[4];
                std::size_t len = 0;
                const int n = reference(p, static_cast<std::size_t>(e - p), out, len);
                if (n == 0) return more();
                if (n < 0) return Step::Bad;
                plain = false;
                p += n;
            } else if (c == '\t' || c == '\n' || c == '\r') {
                plain = false;
                ++p;
            } else if (u8(c) >= 0x80) {
                const int n = utf8_char(p, static_cast<std::size_t>(e - p));
                if (n == 0) return more();
                if (n < 0) return Step::Bad;
                p += n;
            } else {
                return Step::Bad;  // '<' or a control character
            }
        }
        const std::string_view raw(v0, static_cast<std::size_t>(p - v0));
        // Skips the closing quote.
        ++p;
        std::string_view value = raw;
        if (!plain) {
            // References decoded; each line end, tab or line feed reads as one space.
            const std::size_t start = decoded_.size();
            for (std::size_t i = 0; i < raw.size();) {
                const char c = raw[i];
                if (c == '&') {
                    char out[4];
                    std::size_t len = 0;
                    // Every reference here was already accepted by the scan above, so the length
                    // added is positive.
                    i += static_cast<std::size_t>(
                        reference(raw.data() + i, raw.size() - i, out, len));
                    decoded_.append(out, len);
                } else if (c == '\r') {
                    decoded_ += ' ';
                    // CRLF becomes a single space, as does a lone CR.
                    i += i + 1 < raw.size() && raw[i + 1] == '\n' ? 2 : 1;
                } else {
                    decoded_ += c == '\t' || c == '\n' ? ' ' : c;
                    ++i;
                }
            }
            value = std::string_view(decoded_).substr(start);
        }
        // A repeated attribute name is an error; names are compared as written, prefix included.
        for (const auto& [n, v] : pairs_) {
            if (n == attr) return Step::Bad;
        }
        pairs_.emplace_back(attr, value);
    }
    // pos_ moves only after the whole tag is scanned. On More nothing is consumed, and the tag is
    // scanned again from '<' after the refill.
    pos_ = static_cast<std::size_t>(p - b);
    root_seen_ = true;
    // The views in pairs_ point into buf_ and decoded_, which the next tag overwrites.
    start_element(name.substr(local_at), Attributes(pairs_));
    if (closed) {
        end_element(name.substr(local_at));
    } else {
        // The full name is kept in open_names_ so the end tag can be matched with its prefix; the
        // entry holds the name's offset there and its local offset.
        open_.push_back({static_cast<std::uint32_t>(open_names_.size()), local_at});
        open_names_.append(name);
    }
    return Step::Next;
}

Stream::Step Stream::end_tag() {
    // An end tag with no open element is an error.
    if (open_.empty()) return Step::Bad;
    const Open top = open_.back();
    const std::string_view name = std::string_view(open_names_).substr(top.start);
    const std::string_view rest(buf_.data() + pos_, end_ - pos_);
    // "</" name, white space, ">".
    std::size_t at = 2 + name.size();
    // At least one byte past the name is needed, because "</x:row" could go on as "</x:rows".
    if (rest.size() <= at) return eof_ ? Step::Bad : Step::More;
    // Example: with "x:row" open, "</x:row >" gives at = 7, skips the blank and finds '>' at 8, so
    // pos_ moves by 9. "</x:rowx>" fails at the same check.
    if (rest.substr(2, name.size()) != name) return Step::Bad;
    while (at < rest.size() && blank(rest[at])) ++at;
    if (at == rest.size()) return eof_ ? Step::Bad : Step::More;
    if (rest[at] != '>') return Step::Bad;
    pos_ += at + 1;
    // The handler is called before the pop, while the name's view into open_names_ is still valid.
    end_element(name.substr(top.local));
    open_.pop_back();
    open_names_.resize(top.start);
    return Step::Next;
}

void Stream::suspend() {
    if (parser_) {
        // expat is asked for a suspension it can resume; the tokenizer's flag is checked by step
        // and run_own.
        XML_StopParser(xp(parser_), XML_TRUE);
    } else {
        suspend_asked_ = true;
    }
}

void Stream::fail(std::string error) { stop_with(std::move(error)); }

void Stream::stop_with(std::string error) {
    // Only the first error is kept; later ones are ignored.
    if (!error_.empty()) return;
    error_ = std::move(error);
    // A stop that can't be resumed makes the current expat call return an error, which run_expat
    // reports as error_.
    if (parser_) XML_StopParser(xp(parser_), XML_FALSE);
}

std::string Stream::parse_error() const {
    XML_Parser p = xp(parser_);
    return fill("{} is not valid XML ({} at line {})", part_, XML_ErrorString(XML_GetErrorCode(p)),
                XML_GetCurrentLineNumber(p));
}

void Stream::collect_text(std::size_t max_bytes) {
    // Collection covers the element at depth_ when called, so a handler arms it from start. Calls
    // made while collecting are ignored.
    if (collect_depth_ != 0) return;
    collect_depth_ = depth_;
    collect_max_ = max_bytes;
    element_has_content_ = false;
    if (parser_) {
        // expat's text callbacks are set only while collecting, so no other text reaches this
        // object.
        XML_SetCharacterDataHandler(xp(parser_), on_chars);
        XML_SetStartCdataSectionHandler(xp(parser_), on_cdata);
    }
}

// The text rule of the DOM reader this one replaced, so texts read as before: a run of white
// space only is kept when it is all its element holds; any other run, and CDATA, is kept.
void Stream::flush_text(bool at_end) {
    if (!run_any_) return;
    // Example: "<t>  </t>" keeps its blank run, because it ends t and t has no other content. In
    // "<t> <b/> </t>" both blank runs are dropped.
    const bool keep = run_cdata_ || !run_blank_ || (at_end && !element_has_content_);
    if (keep) {
        handler_->text(*this, run_);
        element_has_content_ = true;
    }
    run_.clear();
    run_any_ = false;
    run_blank_ = true;
    run_cdata_ = false;
}

void Stream::start_element(std::string_view name, const Attributes& attributes) {
    // Once an error is set, no more events reach the handler.
    if (!error_.empty()) return;
    if (collect_depth_ != 0) {
        flush_text(false);
        element_has_content_ = true;
    }
    // Every element counts, self-closing ones too, across the whole part.
    if (++elements_ > max_elements_) {
        return stop_with(fill("the workbook is too big to read: {} has more than {} elements",
                              part_, max_elements_));
    }
    if (++depth_ > max_depth) {
        return stop_with(
            fill("the workbook is too big to read: {} nests elements more than {} deep", part_,
                 max_depth));
    }
    // The handler may call collect_text here, which records this element's new depth.
    handler_->start(*this, name, attributes);
    // A child's content is its own: the rule above looks at the innermost element only, which
    // is all the readers collect text from across children (where blank runs never count).
    if (collect_depth_ != 0) element_has_content_ = false;
}

void Stream::end_element(std::string_view name) {
    if (!error_.empty()) return;
    if (collect_depth_ != 0) flush_text(true);
    handler_->end(*this, name);
    if (collect_depth_ != 0) {
        // After a child ends its parent holds content (that child).
        element_has_content_ = true;
        // Leaving the element that started collection ends it.
        if (depth_ == collect_depth_) {
            collect_depth_ = 0;
            if (parser_) {
                XML_SetCharacterDataHandler(xp(parser_), nullptr);
                XML_SetStartCdataSectionHandler(xp(parser_), nullptr);
            }
        }
    }
    // depth_ drops last, so the handler and the test above see the element's own depth.
    --depth_;
}

void Stream::on_start(void* self, const char* name, const char** attributes) {
    // expat passes attributes as alternating names and values ending with a null. expat_pairs_
    // keeps views of them, valid only during this callback.
    auto& s = *static_cast<Stream*>(self);
    s.expat_pairs_.clear();
    for (const char** a = attributes; a[0] != nullptr; a += 2)
        s.expat_pairs_.emplace_back(a[0], a[1]);
    // Element names lose their prefix here, as in the tokenizer; attribute names keep theirs.
    s.start_element(without_prefix(name), Attributes(s.expat_pairs_));
}

void Stream::on_end(void* self, const char* name) {
    static_cast<Stream*>(self)->end_element(without_prefix(name));
}

void Stream::on_chars(void* self, const char* text, int len) {
    auto& s = *static_cast<Stream*>(self);
    if (!s.error_.empty()) return;
    // expat may split one text into many calls; chars joins them into one run.
    s.chars(std::string_view(text, static_cast<std::size_t>(len)));
}

void Stream::on_cdata(void* self) { static_cast<Stream*>(self)->cdata_start(); }

void Stream::on_entity_decl(void* self, const char*, int, const char*, int, const char*,
                            const char*, const char*, const char*) {
    auto& s = *static_cast<Stream*>(self);
    // Any entity declaration stops the parse with this message.
    s.stop_with(fill("{} declares entities of its own; refusing it", s.part_));
}
// Skips leading white space, reads an optional sign and "0x", then digits up to the first other
// byte. Examples: " 42abc" gives 42, "0x1F" gives 31, "-5" gives 0, and an empty value gives 0,
// not the fallback.
std::uint64_t as_unsigned(std::optional<std::string_view> value, std::uint64_t fallback) {
    if (!value) return fallback;
    std::string_view s = *value;
    std::size_t i = 0;
    while (i < s.size() && blank(s[i])) ++i;
    const bool negative = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    const bool hex = i + 1 < s.size() && s[i] == '0' && (s[i + 1] | 0x20) == 'x';
    if (hex) i += 2;
    std::uint64_t result = 0;
    bool overflow = false;
    for (; i < s.size(); ++i) {
        int digit;
        if (s[i] >= '0' && s[i] <= '9') {
            digit = s[i] - '0';
        } else if (hex && (s[i] | 0x20) >= 'a' && (s[i] | 0x20) <= 'f') {
            digit = (s[i] | 0x20) - 'a' + 10;
        } else {
            break;
        }
        const std::uint64_t base = hex ? 16 : 10;
        // Tests whether result * base + digit would pass UINT64_MAX before computing it; on
        // overflow the result is UINT64_MAX.
        if (result > (UINT64_MAX - static_cast<std::uint64_t>(digit)) / base) overflow = true;
        result = result * base + static_cast<std::uint64_t>(digit);
    }
    // Any value with a minus sign gives 0, even "-0x10".
    if (negative) return 0;
    return overflow ? UINT64_MAX : result;
}

}  // namespace brisko::tools::spreadsheet::xml
