// JSON helpers shared by messages, request bodies and files.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisko {

// Nesting allowed in JSON from outside (service answers, speech-to-text messages, device frames,
// sign-in answers, files). Copying, printing, comparing and freeing a JSON value recurse once
// per level, so a value any deeper is refused before it is built.
inline constexpr std::size_t kMaxJsonDepth = 256;
// Largest JSON text read where the caller names no smaller limit.
inline constexpr std::size_t kMaxJsonBytes = 16 * 1024 * 1024;

struct JsonLimits {
    std::size_t max_bytes = kMaxJsonBytes;
    std::size_t max_depth = kMaxJsonDepth;  // an empty array or object is one level
    // An object naming a key twice: refused whole, or read with the last value (the default
    // parser's way, kept where a peer relies on it).
    bool refuse_duplicate_keys = true;
    // With refuse_duplicate_keys off: a member whose key came twice is left out of its object
    // instead of keeping its last value, so it alone counts as missing.
    bool leave_out_duplicate_keys = false;
};

enum class JsonFault { too_large, too_deep, duplicate_key, invalid };

// The one road for JSON text from outside: one value that fills the whole text (whitespace
// aside), read within the limits. The size is checked before reading and the depth while
// reading, so a value past either limit is never built.
std::expected<nlohmann::json, JsonFault> read_json(std::string_view text,
                                                   const JsonLimits& limits = {});
std::string json_fault_text(JsonFault fault);

// read_json with the default limits, refusing a key given twice. nullopt on any fault.
std::optional<nlohmann::json> parse_json_strict(std::string_view text);

// Compact text with keys in byte order; invalid UTF-8 is replaced.
std::string dump_compact(const nlohmann::json& value);

nlohmann::json json_string_array(const std::vector<std::string>& items);
nlohmann::json json_str_value(std::string_view text);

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
