#include "tools/spreadsheet/xml_stream.h"

#include <expat.h>

#include "base/fill.h"

namespace brisko::tools::spreadsheet::xml {
namespace {

// Unpacked bytes handed to the parser at a time.
constexpr int chunk_bytes = 256 * 1024;

XML_Parser xp(void* p) { return static_cast<XML_Parser>(p); }

std::string_view without_prefix(std::string_view name) {
    const std::size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::optional<std::string_view> Attributes::exact(std::string_view name) const {
    for (const char** a = pairs_; a[0] != nullptr; a += 2) {
        if (name == a[0]) return std::string_view(a[1]);
    }
    return std::nullopt;
}

std::optional<std::string_view> Attributes::local(std::string_view name) const {
    for (const char** a = pairs_; a[0] != nullptr; a += 2) {
        if (without_prefix(a[0]) == name) return std::string_view(a[1]);
    }
    return std::nullopt;
}

bool Attributes::any_local(std::string_view name, std::string_view value) const {
    for (const char** a = pairs_; a[0] != nullptr; a += 2) {
        if (without_prefix(a[0]) == name && value == a[1]) return true;
    }
    return false;
}

std::expected<std::unique_ptr<Stream>, std::string> Stream::open(ZipReader& zip,
                                                                 std::string_view part,
                                                                 Handler& handler,
                                                                 std::uint64_t max_elements) {
    auto entry = zip.open_entry(part);
    if (!entry) return std::unexpected(entry.error());
    std::unique_ptr<Stream> stream(new Stream(std::move(*entry), handler, max_elements));
    if (stream->parser_ == nullptr)
        return std::unexpected("not enough memory to read the workbook");
    return stream;
}

Stream::Stream(ZipEntry entry, Handler& handler, std::uint64_t max_elements)
    : entry_(std::move(entry)),
      handler_(handler),
      part_(entry_.name()),
      max_elements_(max_elements) {
    XML_Parser p = XML_ParserCreate(nullptr);
    if (p == nullptr) return;
    parser_ = p;
    XML_SetUserData(p, this);
    XML_SetElementHandler(p, on_start, on_end);
    // The formats declare no entities; a document that does is refused rather than expanded.
    XML_SetEntityDeclHandler(p, on_entity_decl);
}

Stream::~Stream() {
    if (parser_) XML_ParserFree(xp(parser_));
}

std::expected<Stream::Status, std::string> Stream::run() {
    XML_Parser p = xp(parser_);
    const auto outcome = [&](XML_Status status) -> std::expected<Status, std::string> {
        if (status == XML_STATUS_ERROR) {
            return std::unexpected(error_.empty() ? parse_error() : error_);
        }
        if (status == XML_STATUS_SUSPENDED) {
            suspended_ = true;
            return Status::Suspended;
        }
        if (fed_last_) finished_ = true;
        return Status::Finished;
    };
    if (!error_.empty()) return std::unexpected(error_);
    if (finished_) return Status::Finished;
    if (suspended_) {
        suspended_ = false;
        auto resumed = outcome(XML_ResumeParser(p));
        if (!resumed || suspended_ || finished_) return resumed;
    }
    while (true) {
        void* buffer = XML_GetBuffer(p, chunk_bytes);
        if (buffer == nullptr) return std::unexpected("not enough memory to read the workbook");
        const auto got = entry_.read(static_cast<char*>(buffer), chunk_bytes);
        if (!got) return std::unexpected(got.error());
        fed_last_ = *got == 0;
        auto step = outcome(XML_ParseBuffer(p, static_cast<int>(*got), fed_last_));
        if (!step || suspended_ || finished_) return step;
    }
}

void Stream::suspend() { XML_StopParser(xp(parser_), XML_TRUE); }

void Stream::fail(std::string error) { stop_with(std::move(error)); }

void Stream::stop_with(std::string error) {
    if (!error_.empty()) return;
    error_ = std::move(error);
    XML_StopParser(xp(parser_), XML_FALSE);
}

std::string Stream::parse_error() const {
    XML_Parser p = xp(parser_);
    return fill("{} is not valid XML ({} at line {})", part_, XML_ErrorString(XML_GetErrorCode(p)),
                XML_GetCurrentLineNumber(p));
}

void Stream::collect_text(std::size_t max_bytes) {
    if (collect_depth_ != 0) return;
    collect_depth_ = depth_;
    collect_max_ = max_bytes;
    element_has_content_ = false;
    XML_SetCharacterDataHandler(xp(parser_), on_chars);
    XML_SetStartCdataSectionHandler(xp(parser_), on_cdata);
}

// The text rule of the DOM reader this one replaced, so texts read as before: a run of white
// space only is kept when it is all its element holds; any other run, and CDATA, is kept.
void Stream::flush_text(bool at_end) {
    if (!run_any_) return;
    const bool keep = run_cdata_ || !run_blank_ || (at_end && !element_has_content_);
    if (keep) {
        handler_.text(*this, run_);
        element_has_content_ = true;
    }
    run_.clear();
    run_any_ = false;
    run_blank_ = true;
    run_cdata_ = false;
}

void Stream::on_start(void* self, const char* name, const char** attributes) {
    auto& s = *static_cast<Stream*>(self);
    if (!s.error_.empty()) return;
    if (s.collect_depth_ != 0) {
        s.flush_text(false);
        s.element_has_content_ = true;
    }
    if (++s.elements_ > s.max_elements_) {
        return s.stop_with(fill("the workbook is too big to read: {} has more than {} elements",
                                s.part_, s.max_elements_));
    }
    if (++s.depth_ > max_depth) {
        return s.stop_with(
            fill("the workbook is too big to read: {} nests elements more than {} deep", s.part_,
                 max_depth));
    }
    s.handler_.start(s, without_prefix(name), Attributes(attributes));
    // A child's content is its own: the rule above looks at the innermost element only, which
    // is all the readers collect text from across children (where blank runs never count).
    if (s.collect_depth_ != 0) s.element_has_content_ = false;
}

void Stream::on_end(void* self, const char* name) {
    auto& s = *static_cast<Stream*>(self);
    if (!s.error_.empty()) return;
    if (s.collect_depth_ != 0) s.flush_text(true);
    s.handler_.end(s, without_prefix(name));
    if (s.collect_depth_ != 0) {
        // After a child ends its parent holds content (that child).
        s.element_has_content_ = true;
        if (s.depth_ == s.collect_depth_) {
            s.collect_depth_ = 0;
            XML_SetCharacterDataHandler(xp(s.parser_), nullptr);
            XML_SetStartCdataSectionHandler(xp(s.parser_), nullptr);
        }
    }
    --s.depth_;
}

void Stream::on_chars(void* self, const char* text, int len) {
    auto& s = *static_cast<Stream*>(self);
    if (!s.error_.empty() || s.collect_depth_ == 0) return;
    s.run_any_ = true;
    const std::string_view piece(text, static_cast<std::size_t>(len));
    if (s.run_blank_) {
        for (char c : piece) {
            if (!blank(c)) {
                s.run_blank_ = false;
                break;
            }
        }
    }
    if (s.run_.size() < s.collect_max_) {
        s.run_.append(piece.substr(0, s.collect_max_ - s.run_.size()));
    }
}

void Stream::on_cdata(void* self) {
    auto& s = *static_cast<Stream*>(self);
    s.run_any_ = true;
    s.run_cdata_ = true;
}

void Stream::on_entity_decl(void* self, const char*, int, const char*, int, const char*,
                            const char*, const char*, const char*) {
    auto& s = *static_cast<Stream*>(self);
    s.stop_with(fill("{} declares entities of its own; refusing it", s.part_));
}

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
        if (result > (UINT64_MAX - static_cast<std::uint64_t>(digit)) / base) overflow = true;
        result = result * base + static_cast<std::uint64_t>(digit);
    }
    if (negative) return 0;
    return overflow ? UINT64_MAX : result;
}

}  // namespace brisko::tools::spreadsheet::xml
