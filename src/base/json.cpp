#include "base/json.h"

#include <limits>
#include <set>

namespace brisko {
namespace {

// SAX handler that builds the value like the default DOM parser but fails on duplicate keys.
class StrictBuilder : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
    using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;

  public:
    explicit StrictBuilder(nlohmann::json& root) : Base(root, false) {}

    bool start_object(std::size_t n) {
        keys_.emplace_back();
        return Base::start_object(n);
    }
    bool end_object() {
        keys_.pop_back();
        return Base::end_object();
    }
    bool key(string_t& k) {
        if (!keys_.back().insert(k).second) return false;
        return Base::key(k);
    }

  private:
    std::vector<std::set<std::string>> keys_;
};

}  // namespace

std::optional<nlohmann::json> parse_json_strict(std::string_view text) {
    nlohmann::json root;
    StrictBuilder builder(root);
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    if (!ok || builder.is_errored()) return std::nullopt;
    return root;
}

std::string dump_compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json json_string_array(const std::vector<std::string>& items) {
    auto arr = nlohmann::json::array();
    for (const auto& s : items) arr.push_back(json_str_value(s));
    return arr;
}

void push_json_string(std::vector<nlohmann::json>& list, std::string_view text) {
    list.push_back(json_str_value(text));
}

nlohmann::json json_bytes_value(std::string_view text) { return json_str_value(text); }
nlohmann::json json_str_value(std::string_view text) { return nlohmann::json(std::string(text)); }
nlohmann::json json_string_value(std::string text) { return nlohmann::json(std::move(text)); }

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
