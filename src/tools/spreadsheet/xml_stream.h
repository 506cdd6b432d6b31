// A streaming XML reader over one zip member: the member is unpacked and parsed a window at a
// time, so a part costs a window of memory however large it is, and its elements are counted
// against a limit, so a flood of tiny elements ends early. UTF-8 documents without a DOCTYPE (all
// that office suites write) go through a small tokenizer of our own, several times faster than
// expat on these element-dense parts; anything else, and the wording of every syntax error, is
// expat's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/spreadsheet/zip_reader.h"

namespace brisko::tools::spreadsheet::xml {

// The attributes of one start tag: names as written, values decoded.
class Attributes {
  public:
    using Pair = std::pair<std::string_view, std::string_view>;
    explicit Attributes(std::span<const Pair> pairs) : pairs_(pairs) {}
    // By the exact name ("r", "t").
    std::optional<std::string_view> exact(std::string_view name) const;
    // By the name without its namespace prefix ("r:id" for "id"); the first match.
    std::optional<std::string_view> local(std::string_view name) const;
    // Whether any attribute of this name, whatever its prefix, has this value.
    bool any_local(std::string_view name, std::string_view value) const;

  private:
    std::span<const Pair> pairs_;
};

class Stream;

// What a reader does with the parts of a document. Names come without their prefix.
class Handler {
  public:
    virtual ~Handler() = default;
    virtual void start(Stream& stream, std::string_view name, const Attributes& attributes) = 0;
    virtual void end(Stream& stream, std::string_view name) = 0;
    // A run of character data inside an element that asked for text (see Stream::collect_text),
    // after the rule of the reader this replaced: a run of white space only counts when it is
    // its element's only content.
    virtual void text(Stream&, std::string_view) {}
};

// Bounds of one part.
inline constexpr std::uint64_t default_max_elements = 8'000'000;
inline constexpr int max_depth = 256;

class Stream {
  public:
    // Elements past `max_elements` end the parse with the limit error.
    static std::expected<std::unique_ptr<Stream>, std::string> open(ZipReader& zip,
                                                                    std::string_view part,
                                                                    Handler& handler,
                                                                    std::uint64_t max_elements);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    enum class Status { Finished, Suspended };
    // Parses until the end of the part, or until a handler calls suspend().
    std::expected<Status, std::string> run();

    // From a handler: run() returns Suspended after this event; a later run() goes on.
    void suspend();
    // From a handler: the parse ends with this error.
    void fail(std::string error);
    // From a start handler: the text of this element and its descendants goes to text(), up to
    // `max_bytes` per run (the rest of a longer run is dropped).
    void collect_text(std::size_t max_bytes);
    // The depth of the element being started or ended (the root is 1).
    int depth() const { return depth_; }
    const std::string& part() const { return part_; }

  private:
    enum class Step { Next, More, Bad, Expat };

    Stream(ZipReader& zip, ZipEntry entry, Handler& handler, std::uint64_t max_elements);
    std::expected<void, std::string> use_expat(Handler& handler);
    std::expected<Status, std::string> run_expat();
    std::expected<Status, std::string> run_own();
    std::expected<Status, std::string> syntax_error();
    std::expected<bool, std::string> refill();
    bool sniff();
    Step step();
    Step token();
    Step text();
    Step markup();
    Step start_tag();
    Step end_tag();
    Step skip_until(std::string_view close, std::size_t from);
    Step cdata();
    // Names without their prefix.
    void start_element(std::string_view name, const Attributes& attributes);
    void end_element(std::string_view name);
    void chars(std::string_view bytes);
    void cdata_start();
    static void on_start(void* self, const char* name, const char** attributes);
    static void on_end(void* self, const char* name);
    static void on_chars(void* self, const char* s, int len);
    static void on_cdata(void* self);
    static void on_entity_decl(void* self, const char*, int, const char*, int, const char*,
                               const char*, const char*, const char*);
    void flush_text(bool at_end);
    void stop_with(std::string error);
    std::string parse_error() const;

    ZipReader& zip_;
    std::optional<ZipEntry> entry_;
    Handler* handler_;
    std::string part_;
    void* parser_ = nullptr;  // XML_Parser, when expat reads this part
    std::vector<Attributes::Pair> expat_pairs_;
    std::uint64_t max_elements_;
    std::uint64_t elements_ = 0;
    int depth_ = 0;
    bool fed_last_ = false;
    bool suspended_ = false;
    bool finished_ = false;
    std::string error_;

    // Our own tokenizer: the unparsed bytes are buf_[pos_, end_).
    std::string buf_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
    bool sniffed_ = false;
    bool suspend_asked_ = false;
    bool root_seen_ = false;
    struct Open {
        std::uint32_t start;  // where its name begins in open_names_
        std::uint32_t local;  // where the name goes on past its prefix, from start
    };
    std::string open_names_;  // the names of the open elements, end to end
    std::vector<Open> open_;
    std::vector<Attributes::Pair> pairs_;
    std::string decoded_;  // attribute values that held references or white space to normalise

    // Text collection: while depth_ >= collect_depth_.
    int collect_depth_ = 0;
    std::size_t collect_max_ = 0;
    std::string run_;
    bool run_any_ = false;              // a run has started (possibly cut to nothing)
    bool run_blank_ = true;             // only white space so far
    bool run_cdata_ = false;            // holds a CDATA section, which is never dropped as blank
    bool element_has_content_ = false;  // the innermost collected element has content already
};

// An attribute as an unsigned number, read leniently as the DOM reader before this one did:
// leading white space, a sign (a negative number is 0), "0x" for hex, the digits up to the first
// other character, the largest value on overflow; `fallback` when absent.
std::uint64_t as_unsigned(std::optional<std::string_view> value, std::uint64_t fallback);

}  // namespace brisko::tools::spreadsheet::xml
