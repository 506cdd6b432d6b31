/*
 * Builds the outgoing device messages and sorts the incoming ones. Outgoing bodies are
 * nlohmann::json objects, whose keys sort by byte, written by dump_compact. parse_incoming reads
 * each frame under size and depth limits and sorts it by its string type. A frame nested too deep
 * falls back to scan_top_level, a hand scan of the top-level members, so that a request or cancel
 * is still handled. The other functions map close codes to outcomes, turn the API URL into the
 * socket URL, and read the identity and OS text, with defaults for anything missing.
 */
#include "bridge/protocol.h"

#include <fstream>
#include <sstream>

#include "base/json.h"

namespace brisko {

using nlohmann::json;

std::string device_socket_url(std::string_view api_url) {
    // Built by appending: -Wrestrict (g++ 12 rule, README).
    std::string url;
    if (api_url.starts_with("https://")) {
        url = "wss://";
        url += api_url.substr(8);
    } else if (api_url.starts_with("http://")) {
        url = "ws://";
        url += api_url.substr(7);
    } else {
        url = api_url;
    }
    url += kDeviceSocketPath;
    return url;
}

BridgeOutcome close_outcome(std::optional<std::uint16_t> code, bool after_ready) {
    // A missing code reads as 0, which no case matches, so a close without a code counts as a
    // drop, like any unknown code.
    switch (code.value_or(0)) {
        case 4401:
            return BridgeOutcome::token_rejected;
        case 4403:
            return BridgeOutcome::device_revoked;
        case 4404:
            return BridgeOutcome::unknown_device;
        default:
            return after_ready ? BridgeOutcome::dropped_after_ready
                               : BridgeOutcome::dropped_before_ready;
    }
}

std::string hello_message(std::string_view access_token, const Prefs& prefs, const Uuid& device_id,
                          std::string_view os_version) {
    json m = json::object();
    m["type"] = "hello";
    m["access_token"] = json_str_value(access_token);
    m["allow_shell"] = prefs.allow_shell;
    m["app_version"] = json_str_value(kAppVersion);
    m["device_id"] = device_id.to_string();
    m["granted_folders"] = json_string_array(prefs.folders);
    m["os_version"] = json_str_value(os_version);
    return dump_compact(m);
}

std::string auth_message(std::string_view access_token) {
    json m = json::object();
    m["type"] = "auth";
    m["access_token"] = json_str_value(access_token);
    return dump_compact(m);
}

std::string folders_message(const Prefs& prefs) {
    json m = json::object();
    m["type"] = "folders";
    m["granted_folders"] = json_string_array(prefs.folders);
    m["allow_shell"] = prefs.allow_shell;
    return dump_compact(m);
}

std::string device_record(std::string_view computer_name, std::string_view os_version) {
    json m = json::object();
    m["app_version"] = json_str_value(kAppVersion);
    m["kind"] = "desktop";
    m["name"] = json_str_value(computer_name);
    m["os_version"] = json_str_value(os_version);
    m["platform"] = json_str_value(kPlatform);
    return dump_compact(m);
}

std::optional<Uuid> json_uuid(const json* value) {
    // A null pointer or a non-string gives nullopt without parsing; otherwise the result is
    // whatever Uuid::parse returns.
    if (!value || !value->is_string()) return std::nullopt;
    return Uuid::parse(value->get_ref<const std::string&>());
}

namespace {

// The end of the JSON string that opens at `at`, just past its closing quote; npos when it is
// not closed.
std::size_t string_end(std::string_view text, std::size_t at) {
    // Starts past the opening quote, and a backslash skips the byte after it. For "a\"b" the quote
    // at index 3 is skipped and the one at 5 ends the string, returning 6.
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

std::size_t skip_space(std::string_view text, std::size_t at) {
    while (at < text.size() &&
           (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
        ++at;
    }
    return at;
}

// The string members `type` and `request_id` of a top-level object too deep to parse, found in
// one pass that builds none of the nested values: the service still needs an answer to such a
// request. Each key and string value is short and flat, so parsing it alone is cheap. A key
// given twice keeps its last value, as in a full parse; text that is not one whole object finds
// none.
struct TopLevelIds {
    std::optional<std::string> type;
    std::optional<std::string> request_id;
};

TopLevelIds scan_top_level(std::string_view text) {
    TopLevelIds out;
    std::size_t at = skip_space(text, 0);
    // Any malformed step returns empty ids, so too_deep_message ignores the frame.
    if (at >= text.size() || text[at] != '{') return {};
    ++at;
    while (true) {
        at = skip_space(text, at);
        if (at >= text.size() || text[at] != '"') return {};
        const std::size_t key_end = string_end(text, at);
        if (key_end == std::string_view::npos) return {};
        // The key is decoded so that an escaped spelling still matches; a key that fails to read
        // becomes null and matches neither name.
        const json key = read_json(text.substr(at, key_end - at)).value_or(nullptr);
        at = skip_space(text, key_end);
        if (at >= text.size() || text[at] != ':') return {};
        at = skip_space(text, at + 1);
        if (at >= text.size()) return {};
        const std::size_t value_start = at;
        if (text[at] == '"') {
            at = string_end(text, at);
            if (at == std::string_view::npos) return {};
            // Only the two wanted values are decoded; every other string value is just skipped
            // over.
            if (key.is_string() && (key == "type" || key == "request_id")) {
                json value =
                    read_json(text.substr(value_start, at - value_start)).value_or(nullptr);
                // A wanted value that fails to decode drops both ids, not just this one.
                if (!value.is_string()) return {};
                (key == "type" ? out.type : out.request_id) = value.get<std::string>();
            }
        } else {
            // A number, literal, array or object: skipped by counting brackets outside strings.
            if (key == "type" || key == "request_id") {
                (key == "type" ? out.type : out.request_id).reset();
            }
            // Ends the value at a comma or closing bracket found at depth 0. Strings are jumped
            // over whole, so brackets inside them don't count. In [1,{"a":2}] the inner comma sits
            // at depth 1 and is passed over.
            int depth = 0;
            while (at < text.size()) {
                const char c = text[at];
                if (c == '"') {
                    at = string_end(text, at);
                    if (at == std::string_view::npos) return {};
                    continue;
                }
                if (c == '[' || c == '{') {
                    ++depth;
                } else if (c == ']' || c == '}') {
                    // At depth 0 this is the object's own closing brace, or a stray bracket that
                    // the checks after the value reject.
                    if (depth == 0) break;
                    --depth;
                } else if (c == ',' && depth == 0) {
                    break;
                }
                ++at;
            }
        }
        at = skip_space(text, at);
        if (at >= text.size()) return {};
        if (text[at] == '}') break;
        if (text[at] != ',') return {};
        ++at;
    }
    // at is the closing brace; only white space may follow, so text such as an object followed by
    // x gives no ids.
    if (skip_space(text, at + 1) != text.size()) return {};
    return out;
}

// A request or cancel too deep to parse, answered from its top-level ids alone; any other too
// deep frame stays ignored.
IncomingMessage too_deep_message(std::string_view text) {
    IncomingMessage out;
    TopLevelIds ids = scan_top_level(text);
    // Both ids must be present; a frame with only one of them is ignored.
    if (!ids.type || !ids.request_id) return out;
    if (*ids.type == "request") {
        out.kind = IncomingMessage::Kind::request;
        // The body carries only these three members, so the request handler sees the marker and
        // answers with an error instead of doing the work.
        out.body = json{{"type", "request"},
                        {"request_id", std::move(*ids.request_id)},
                        {std::string(kTooDeepMember), true}};
    } else if (*ids.type == "cancel") {
        out.kind = IncomingMessage::Kind::cancel;
        out.request_id = std::move(*ids.request_id);
        out.body = json{{"type", "cancel"}, {"request_id", out.request_id}};
    }
    return out;
}

}  // namespace

IncomingMessage parse_incoming(std::string_view text) {
    IncomingMessage out;
    // Any JSON is read; a key given twice keeps its last value rather than losing the message,
    // which would leave the service waiting for an answer that never comes.
    auto read = read_json(text, {.max_bytes = kMaxDeviceMessage,
                                 .max_depth = kMaxDeviceNesting,
                                 .refuse_duplicate_keys = false});
    if (!read) {
        // Only a frame that is too deep falls back to the scan; one that is too large or malformed
        // is ignored.
        if (read.error() == JsonFault::too_deep) return too_deep_message(text);
        return out;
    }
    json& parsed = *read;
    const auto type = string_member(parsed, "type");
    if (!type) return out;
    const std::string& name = *type;
    if (name == "ready") {
        out.kind = IncomingMessage::Kind::ready;
    } else if (name == "request") {
        out.kind = IncomingMessage::Kind::request;
    } else if (name == "cancel") {
        // Only cancel needs request_id at this stage; a request goes on with whatever body it has.
        auto id = string_member(parsed, "request_id");
        if (!id) return out;
        out.kind = IncomingMessage::Kind::cancel;
        out.request_id = std::move(*id);
    } else if (name == "revoked") {
        out.kind = IncomingMessage::Kind::revoked;
    } else if (name == "chatgpt.authorize" || name == "chatgpt.done") {
        out.kind = IncomingMessage::Kind::chatgpt;
    } else {
        return out;
    }
    // The whole parsed message moves into the body, with no copy made.
    out.body = std::move(parsed);
    return out;
}

Identity identity_from_ready(const json& ready) {
    const json* person = json_member(&ready, "person");
    const json* organisation = json_member(&ready, "organisation");
    const json* device = json_member(&ready, "device");
    Identity id;
    id.person_id = json_uuid(json_member(person, "id"));
    id.name = string_member(person, "name").value_or("");
    id.email = string_member(person, "email").value_or("");
    id.organisation = string_member(organisation, "name").value_or("");
    // A missing organisation or flag leaves the laptop enabled; the other members fall back to
    // empty strings or no id.
    id.laptop_enabled = bool_member(organisation, "laptop_enabled").value_or(true);
    id.device_name = string_member(device, "name").value_or("");
    return id;
}

// The first line starting with PRETTY_NAME= wins. A trailing carriage return is cut first, then
// every leading and trailing double quote, so PRETTY_NAME="My OS 1" gives My OS 1.
std::string os_version_from_release(std::optional<std::string_view> os_release) {
    constexpr std::string_view kKey = "PRETTY_NAME=";
    if (os_release) {
        std::string_view rest = *os_release;
        while (!rest.empty()) {
            auto end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            // When the last line has no newline, rest becomes empty, so the loop ends after that
            // line.
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (!line.starts_with(kKey)) continue;
            line.remove_prefix(kKey.size());
            while (line.starts_with('"')) line.remove_prefix(1);
            while (line.ends_with('"')) line.remove_suffix(1);
            return std::string(line);
        }
    }
    return std::string(kPlatform);
}

std::string os_version_text() {
    std::ifstream in("/etc/os-release", std::ios::binary);
    if (!in) return os_version_from_release(std::nullopt);
    std::ostringstream text;
    text << in.rdbuf();
    // A file that is missing or fails mid-read falls back to kPlatform, the same as having no
    // PRETTY_NAME line.
    if (in.bad()) return os_version_from_release(std::nullopt);
    return os_version_from_release(text.str());
}

}  // namespace brisko
