// The text of prefs.json, read and written apart from the file itself, so the parser builds
// (and is fuzzed) without the rest of the app.
#include "config/prefs.h"

#include "base/json.h"
#include "core/types.h"

namespace brisko {
using nlohmann::json;

namespace {

// True for the empty string too, so an empty or blank prefs.json loads as defaults instead of
// counting as damaged; only the four characters JSON itself treats as whitespace are accepted.
bool only_json_whitespace(std::string_view s) {
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    return true;
}

bool read_string(const json& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
}

bool read_bool(const json& v, bool& out) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
}

// A JSON null is a valid "not set" and clears the field, which is what render_prefs writes for an
// absent id; a string that Uuid::parse rejects fails the whole file, as does any other type.
bool read_uuid(const json& v, std::optional<Uuid>& out) {
    if (v.is_null()) {
        out.reset();
        return true;
    }
    if (!v.is_string()) return false;
    out = Uuid::parse(v.get_ref<const std::string&>());
    return out.has_value();
}

// Clears the list before filling it, so the stored value replaces the defaults instead of adding
// to them; one non-string element rejects the whole array.
bool read_strings(const json& v, std::vector<std::string>& out) {
    if (!v.is_array()) return false;
    out.clear();
    for (const auto& item : v) {
        if (!item.is_string()) return false;
        out.push_back(item.get<std::string>());
    }
    return true;
}

// Keys may come in any order and unknown keys are skipped; agent_name and avatar_seed may be
// absent and keep Grant's defaults, but a missing agent_id, folder, kind or granted_at rejects the
// grant, and with it the file.
bool read_grant(const json& v, Grant& g) {
    if (!v.is_object()) return false;
    bool has_agent = false, has_folder = false, has_kind = false, has_at = false;
    for (auto it = v.begin(); it != v.end(); ++it) {
        const auto& k = it.key();
        const auto& val = it.value();
        if (k == "agent_id") {
            if (!read_string(val, g.agent_id)) return false;
            has_agent = true;
        } else if (k == "agent_name") {
            if (!read_string(val, g.agent_name)) return false;
        } else if (k == "avatar_seed") {
            if (!read_string(val, g.avatar_seed)) return false;
        } else if (k == "folder") {
            if (!read_string(val, g.folder)) return false;
            has_folder = true;
        } else if (k == "kind") {
            if (!val.is_string()) return false;
            auto kind = parse_grant_kind(val.get_ref<const std::string&>());
            if (!kind) return false;
            g.kind = *kind;
            has_kind = true;
        } else if (k == "granted_at") {
            auto at = json_i64(val);
            if (!at) return false;
            g.granted_at = *at;
            has_at = true;
        }
    }
    return has_agent && has_folder && has_kind && has_at;
}

}  // namespace

// Any value of the wrong type, or one bad grant, makes the whole file count as absent, so
// load_prefs sets it aside instead of loading part of it; keys not handled here are ignored, and
// keys not present keep the defaults of Prefs.
std::optional<Prefs> parse_prefs(std::string_view text) {
    Prefs p;
    if (only_json_whitespace(text)) return p;
    auto doc = parse_json_strict(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    for (auto it = doc->begin(); it != doc->end(); ++it) {
        const auto& k = it.key();
        const auto& v = it.value();
        bool ok = true;
        if (k == "device_id") {
            ok = read_uuid(v, p.device_id);
        } else if (k == "device_person") {
            ok = read_uuid(v, p.device_person);
        } else if (k == "folders") {
            ok = read_strings(v, p.folders);
        } else if (k == "allow_shell") {
            ok = read_bool(v, p.allow_shell);
        } else if (k == "grants") {
            ok = v.is_array();
            for (std::size_t i = 0; ok && i < v.size(); ++i) {
                Grant g;
                ok = read_grant(v[i], g);
                if (ok) p.grants.push_back(std::move(g));
            }
        } else if (k == "grants_schema") {
            auto n = json_i64(v);
            // Bounds the number to what std::uint32_t holds (4294967295 is its maximum), so the
            // cast below cannot truncate; a negative or larger value fails the file.
            ok = n && *n >= 0 && *n <= 4294967295LL;
            if (ok) p.grants_schema = static_cast<std::uint32_t>(*n);
        } else if (k == "meeting_explainer_seen") {
            ok = read_bool(v, p.meeting_explainer_seen);
        } else if (k == "always_agents") {
            ok = read_strings(v, p.always_agents);
        }
        if (!ok) return std::nullopt;
    }
    return p;
}

// ordered_json keeps keys in the order they are set here, so a given record renders to the same
// text each time.
std::string render_prefs(const Prefs& p) {
    using oj = nlohmann::ordered_json;
    oj doc = oj::object();
    doc["device_id"] = p.device_id ? oj(p.device_id->to_string()) : oj(nullptr);
    doc["device_person"] = p.device_person ? oj(p.device_person->to_string()) : oj(nullptr);
    doc["folders"] = oj::array();
    for (const auto& f : p.folders) doc["folders"].push_back(f);
    doc["allow_shell"] = p.allow_shell;
    doc["grants"] = oj::array();
    for (const auto& g : p.grants) {
        oj e = oj::object();
        e["agent_id"] = g.agent_id;
        e["agent_name"] = g.agent_name;
        e["avatar_seed"] = g.avatar_seed;
        e["folder"] = g.folder;
        e["kind"] = std::string(grant_kind_name(g.kind));
        e["granted_at"] = g.granted_at;
        doc["grants"].push_back(std::move(e));
    }
    doc["grants_schema"] = p.grants_schema;
    doc["meeting_explainer_seen"] = p.meeting_explainer_seen;
    // Two-space indent, non-ASCII written as UTF-8 rather than escaped, and invalid UTF-8 in a
    // string replaced with U+FFFD instead of throwing, so a folder name with bad bytes cannot make
    // rendering fail.
    return doc.dump(2, ' ', false, oj::error_handler_t::replace);
}

}  // namespace brisko
