// JSON helpers shared by messages, request bodies and files.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisko {

// Parses one JSON value that must fill the whole text (whitespace aside). Unlike the default
// parser it refuses an object that holds the same key twice. nullopt on any fault.
std::optional<nlohmann::json> parse_json_strict(std::string_view text);

// Compact text with keys in byte order; invalid UTF-8 is replaced.
std::string dump_compact(const nlohmann::json& value);

nlohmann::json json_string_array(const std::vector<std::string>& items);
void push_json_string(std::vector<nlohmann::json>& list, std::string_view text);
nlohmann::json json_bytes_value(std::string_view text);
nlohmann::json json_str_value(std::string_view text);
nlohmann::json json_string_value(std::string text);

// A signed 64-bit integer held by a JSON number without fraction or exponent.
std::optional<std::int64_t> json_i64(const nlohmann::json& v);

// Member access for outside JSON, where any value may be missing or of another type. A member
// of something that is not an object is missing; the pointer forms take a missing parent, so
// lookups chain.
const nlohmann::json* json_member(const nlohmann::json& object, std::string_view key);
const nlohmann::json* json_member(const nlohmann::json* object, std::string_view key);
// The member's value when it has that type; nullopt when missing or of another type.
std::optional<std::string> string_member(const nlohmann::json* object, std::string_view key);
std::optional<bool> bool_member(const nlohmann::json* object, std::string_view key);
std::optional<std::int64_t> i64_member(const nlohmann::json* object, std::string_view key);
inline std::optional<std::string> string_member(const nlohmann::json& object,
                                                std::string_view key) {
    return string_member(&object, key);
}
inline std::optional<bool> bool_member(const nlohmann::json& object, std::string_view key) {
    return bool_member(&object, key);
}
inline std::optional<std::int64_t> i64_member(const nlohmann::json& object, std::string_view key) {
    return i64_member(&object, key);
}

}  // namespace brisko
