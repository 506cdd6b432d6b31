/*
 * Reads JSON text from outside through the library's SAX interface, with a builder that wraps the
 * library's own DOM builder so that each value first passes a depth check and each object key
 * passes a duplicate check. read_json checks the byte limit before any parsing. After parsing, it
 * reports a builder fault ahead of the parser's own failure, then erases the members whose key
 * came twice when that mode was asked for. The accessors below answer null or nullopt for a
 * missing or mistyped member, so callers can chain lookups into untrusted values.
 */
#include "base/json.h"

#include <limits>
#include <set>

namespace brisko {
namespace {

// SAX handler that builds the value like the default DOM parser, stops at the depth limit and,
// when asked, at a key given twice, or notes where such a key's member is to be left out. The
// parser keeps its own stack, so reading recurses nowhere.
class BoundedBuilder : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
    using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;

  public:
    // keys_wanted_ is set in either duplicate mode, because both need each object's key set.
    // paths_wanted_ is set only when leaving members out, since refusing stops at the first repeat
    // and needs no path. Passing false to the base makes it mark itself errored on a parse error
    // rather than throw, and read_json reads that mark through is_errored.
    BoundedBuilder(nlohmann::json& root, const JsonLimits& limits)
        : Base(root, false),
          limits_(limits),
          keys_wanted_(limits.refuse_duplicate_keys || limits.leave_out_duplicate_keys),
          paths_wanted_(!limits.refuse_duplicate_keys && limits.leave_out_duplicate_keys) {}

    // Every value callback runs element() first, so an enclosing array counts the value as its
    // next element. element() always returns true, so only the base decides the result.
    bool null() { return element() && Base::null(); }
    bool boolean(bool v) { return element() && Base::boolean(v); }
    bool number_integer(number_integer_t v) { return element() && Base::number_integer(v); }
    bool number_unsigned(number_unsigned_t v) { return element() && Base::number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& s) {
        return element() && Base::number_float(v, s);
    }
    bool string(string_t& v) { return element() && Base::string(v); }
    bool binary(binary_t& v) { return element() && Base::binary(v); }

    // The depth check runs before the base builds anything. When deeper() refuses, parsing stops
    // and the matching end_object is never called. Objects get a frame whenever keys are wanted,
    // while arrays get one only when paths are wanted, because only path_to needs array indexes.
    bool start_object(std::size_t n) {
        if (!element() || !deeper()) return false;
        if (keys_wanted_) frames_.emplace_back();
        return Base::start_object(n);
    }
    // The depth count and the frame stack both shrink under the same conditions under which
    // start_object grew them, so they stay paired with the nesting.
    bool end_object() {
        --depth_;
        if (keys_wanted_) frames_.pop_back();
        return Base::end_object();
    }
    bool start_array(std::size_t n) {
        if (!element() || !deeper()) return false;
        if (paths_wanted_) frames_.push_back(Frame{.array = true});
        return Base::start_array(n);
    }
    bool end_array() {
        --depth_;
        if (paths_wanted_) frames_.pop_back();
        return Base::end_array();
    }
    // set::insert reports a repeat through .second. For {"a":{"b":1,"b":2}}, the second "b" finds
    // "b" already in the inner frame, and path_to gives /a/b. top.key is updated even on a repeat,
    // so members nested under it get the right path.
    bool key(string_t& k) {
        if (keys_wanted_) {
            Frame& top = frames_.back();
            if (!top.keys.insert(k).second) {
                if (limits_.refuse_duplicate_keys) {
                    fault_ = JsonFault::duplicate_key;
                    return false;
                }
                repeated_.push_back(path_to(k));
            }
            top.key = k;
        }
        return Base::key(k);
    }
    std::optional<JsonFault> fault() const { return fault_; }
    // Members to leave out, each as the path to it from the root.
    const std::vector<nlohmann::json::json_pointer>& repeated() const { return repeated_; }

  private:
    // An object, or (only when paths are wanted) an array with the index of its latest element.
    struct Frame {
        bool array = false;
        // Counts the elements begun so far, so the latest has index next - 1. In
        // ["x",{"k":1,"k":2}], "x" raises next to 1 and start_object raises it to 2 before pushing
        // its own frame, so the repeat is found at /1/k.
        std::size_t next = 0;
        std::set<std::string> keys{};
        std::string key{};  // the member being read
    };

    // A value begins: in an array it is the next element.
    bool element() {
        if (paths_wanted_ && !frames_.empty() && frames_.back().array) ++frames_.back().next;
        return true;
    }
    // Skips the last frame, the object holding the repeated key, and appends the key itself
    // instead.
    nlohmann::json::json_pointer path_to(const std::string& key) const {
        nlohmann::json::json_pointer path;
        for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
            const Frame& f = frames_[i];
            path.push_back(f.array ? std::to_string(f.next - 1) : f.key);
        }
        path.push_back(key);
        return path;
    }
    bool deeper() {
        // With max_depth 1, "[]" reaches depth 1 and is read, while "[[]]" reaches 2 at the inner
        // array and stops as too_deep.
        if (++depth_ <= limits_.max_depth) return true;
        fault_ = JsonFault::too_deep;
        return false;
    }

    const JsonLimits& limits_;
    const bool keys_wanted_;
    const bool paths_wanted_;
    std::size_t depth_ = 0;
    std::vector<Frame> frames_;
    std::vector<nlohmann::json::json_pointer> repeated_;
    std::optional<JsonFault> fault_;
};

}  // namespace

std::expected<nlohmann::json, JsonFault> read_json(std::string_view text,
                                                   const JsonLimits& limits) {
    if (text.size() > limits.max_bytes) return std::unexpected(JsonFault::too_large);
    nlohmann::json root;
    BoundedBuilder builder(root, limits);
    bool ok = false;
    try {
        // The final true makes the parse strict, so anything after the one value fails it. Any
        // library exception is treated as invalid text.
        ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true);
    } catch (const nlohmann::json::exception&) {
        ok = false;
    }
    // A builder fault also makes sax_parse return false, so it is checked first to report the
    // specific reason rather than invalid.
    if (auto fault = builder.fault()) return std::unexpected(*fault);
    if (!ok || builder.is_errored()) return std::unexpected(JsonFault::invalid);
    for (const auto& path : builder.repeated()) {
        // Gone already when a member around it was itself left out.
        if (!root.contains(path)) continue;
        // The paths come in reading order. In {"a":{"x":1,"x":2},"a":3}, /a/x is recorded first,
        // but "a" ends up as 3, so contains skips /a/x before /a is erased from the root.
        root[path.parent_pointer()].erase(path.back());
    }
    return root;
}

// invalid breaks out to the last return, which also covers a value outside the enum.
std::string json_fault_text(JsonFault fault) {
    switch (fault) {
        case JsonFault::too_large:
            return "the JSON text is too large";
        case JsonFault::too_deep:
            return "the JSON value is nested too deeply";
        case JsonFault::duplicate_key:
            return "the JSON object names a key twice";
        case JsonFault::invalid:
            break;
    }
    return "the text is not valid JSON";
}

std::optional<nlohmann::json> parse_json_strict(std::string_view text) {
    auto value = read_json(text);
    if (!value) return std::nullopt;
    return std::move(*value);
}

// The -1 indent gives compact text. The replace handler substitutes bad UTF-8 instead of throwing.
std::string dump_compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json json_string_array(const std::vector<std::string>& items) {
    auto arr = nlohmann::json::array();
    for (const auto& s : items) arr.push_back(json_str_value(s));
    return arr;
}

nlohmann::json json_str_value(std::string_view text) { return nlohmann::json(std::string(text)); }

std::optional<std::int64_t> json_i64(const nlohmann::json& v) {
    // The library counts unsigned numbers as integers too, so the first test takes signed ones
    // only. An unsigned value such as 9223372036854775808 lies past the int64 maximum and gives
    // nullopt, as does any float.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
}

const nlohmann::json* json_member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    // find returns end() for a missing key, which becomes null rather than an inserted member.
    return it == object.end() ? nullptr : &*it;
}

const nlohmann::json* json_member(const nlohmann::json* object, std::string_view key) {
    return object ? json_member(*object, key) : nullptr;
}

std::optional<std::string> string_member(const nlohmann::json* object, std::string_view key) {
    const nlohmann::json* v = json_member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<bool> bool_member(const nlohmann::json* object, std::string_view key) {
    const nlohmann::json* v = json_member(object, key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::optional<std::int64_t> i64_member(const nlohmann::json* object, std::string_view key) {
    const nlohmann::json* v = json_member(object, key);
    // A non-integer or out-of-range member gives nullopt through json_i64.
    return v ? json_i64(*v) : std::nullopt;
}

}  // namespace brisko
