#include "config/prefs.h"

#include "core/types.h"
#include "base/json.h"
#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace brisko {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kFile = "prefs.json";
constexpr const char* kTmp = "prefs.json.tmp";
constexpr const char* kCorrupt = "prefs.json.corrupt";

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

bool read_uuid(const json& v, std::optional<Uuid>& out) {
    if (v.is_null()) {
        out.reset();
        return true;
    }
    if (!v.is_string()) return false;
    out = Uuid::parse(v.get_ref<const std::string&>());
    return out.has_value();
}

bool read_strings(const json& v, std::vector<std::string>& out) {
    if (!v.is_array()) return false;
    out.clear();
    for (const auto& item : v) {
        if (!item.is_string()) return false;
        out.push_back(item.get<std::string>());
    }
    return true;
}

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

Prefs load_prefs(const fs::path& data_dir) {
    const fs::path file = data_dir / kFile;
    std::ifstream in(file, std::ios::binary);
    if (!in) return Prefs{};
    std::stringstream buf;
    buf << in.rdbuf();
    if (!in.good() && !in.eof()) return Prefs{};
    if (auto p = parse_prefs(buf.str())) return *p;
    // The file is there but does not load: keep it rather than let the defaults overwrite it.
    std::error_code ec;
    fs::rename(file, data_dir / kCorrupt, ec);
    if (!ec) {
        log::warn("brisko_desktop_lib::config",
                  "prefs.json could not be read; kept it as prefs.json.corrupt and started "
                  "with default settings");
    }
    return Prefs{};
}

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
    return doc.dump(2, ' ', false, oj::error_handler_t::replace);
}

void ensure_private_dir(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return;
    fs::create_directories(dir.parent_path(), ec);
    ::mkdir(dir.c_str(), 0700);
}

void save_prefs(const Prefs& prefs, const fs::path& data_dir) {
    ensure_private_dir(data_dir);
    const std::string text = render_prefs(prefs);
    const fs::path tmp = data_dir / kTmp;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ::fchmod(fd, 0600);
    std::size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) return;  // prefs.json stays as it was
    std::error_code ec;
    fs::rename(tmp, data_dir / kFile, ec);
}

namespace {
std::vector<std::string_view> path_components(std::string_view p) {
    std::vector<std::string_view> out;
    const bool absolute = !p.empty() && p.front() == '/';
    if (absolute) out.push_back("/");
    std::size_t i = 0;
    while (i < p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        auto part = p.substr(i, j - i);
        // Empty parts go; "." goes too, except at the very start of a relative path.
        if (!part.empty() && (part != "." || i == 0)) out.push_back(part);
        i = j + 1;
    }
    return out;
}
}  // namespace

bool same_path(std::string_view a, std::string_view b) {
    if (a == b) return true;
    return path_components(a) == path_components(b);
}


}  // namespace brisko
