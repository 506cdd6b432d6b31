#include "base/json.h"

#include <limits>
#include <set>

namespace brisko {
namespace {

// SAX handler that builds the value like the default DOM parser, stops at the depth limit and,
// when asked, at a key given twice. The parser keeps its own stack, so reading recurses nowhere.
class BoundedBuilder : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
    using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;

  public:
    BoundedBuilder(nlohmann::json& root, const JsonLimits& limits)
        : Base(root, false), limits_(limits) {}

    bool start_object(std::size_t n) {
        if (!deeper()) return false;
        if (limits_.refuse_duplicate_keys) keys_.emplace_back();
        return Base::start_object(n);
    }
    bool end_object() {
        --depth_;
        if (limits_.refuse_duplicate_keys) keys_.pop_back();
        return Base::end_object();
    }
    bool start_array(std::size_t n) { return deeper() && Base::start_array(n); }
    bool end_array() {
        --depth_;
        return Base::end_array();
    }
    bool key(string_t& k) {
        if (limits_.refuse_duplicate_keys && !keys_.back().insert(k).second) {
            fault_ = JsonFault::duplicate_key;
            return false;
        }
        return Base::key(k);
    }
    std::optional<JsonFault> fault() const { return fault_; }

  private:
    bool deeper() {
        if (++depth_ <= limits_.max_depth) return true;
        fault_ = JsonFault::too_deep;
        return false;
    }

    const JsonLimits& limits_;
    std::size_t depth_ = 0;
    std::vector<std::set<std::string>> keys_;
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
        ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true);
    } catch (const nlohmann::json::exception&) {
        ok = false;
    }
    if (auto fault = builder.fault()) return std::unexpected(*fault);
    if (!ok || builder.is_errored()) return std::unexpected(JsonFault::invalid);
    return root;
}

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
    return v ? json_i64(*v) : std::nullopt;
}

}  // namespace brisko
