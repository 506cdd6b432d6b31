#include "core/app_state.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/paths.h"
#include "base/spawn.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/core.h"

namespace brisko {
namespace fs = std::filesystem;
using oj = nlohmann::ordered_json;

namespace {

// The path's last component, or nothing for the root and paths ending in "..".
std::optional<std::string> last_component(std::string_view path) {
    auto parts = path_components(path);
    if (parts.empty() || parts.back() == ".." || parts.back() == ".") return std::nullopt;
    return std::string(parts.back());
}

oj identity_json(const Identity& id) {
    oj o = oj::object();
    o["person_id"] = id.person_id ? oj(id.person_id->to_string()) : oj(nullptr);
    o["name"] = id.name;
    o["email"] = id.email;
    o["organisation"] = id.organisation;
    o["laptop_enabled"] = id.laptop_enabled;
    o["device_name"] = id.device_name;
    return o;
}

}  // namespace

std::string folder_label(std::string_view folder) {
    if (folder == "*") return "your granted folders";
    const auto home = home_dir();
    if (!home) return std::string(folder);
    // Grants name the home folder by its real path; the folder list shows it as the environment
    // gives it (below).
    return home_display(folder, real_path(*home).value_or(*home), HomeItself::tilde);
}

std::string grant_id(std::string_view scope, std::string_view agent_id, std::string_view task,
                     std::string_view folder, GrantKind kind) {
    std::string id;
    id.append(scope).append("|").append(agent_id).append("|").append(task).append("|");
    id.append(folder).append("|").append(grant_kind_label(kind));
    return id;
}

std::vector<Grant> clone_grants(const std::vector<Grant>& grants) { return grants; }

std::string rfc3339_utc(std::int64_t unix_nanos) {
    std::int64_t secs = unix_nanos / 1'000'000'000;
    std::int64_t nanos = unix_nanos % 1'000'000'000;
    if (nanos < 0) {
        nanos += 1'000'000'000;
        secs -= 1;
    }
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out = buf;
    if (nanos != 0) {
        char frac[16];
        if (nanos % 1'000'000 == 0) {
            std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(nanos / 1'000'000));
        } else if (nanos % 1'000 == 0) {
            std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(nanos / 1'000));
        } else {
            std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
        }
        out += frac;
    }
    out += 'Z';
    return out;
}

AppState build_app_state(Core& core) {
    AppState st;
    Prefs prefs = core.prefs.get();
    st.status = current_status(core);
    st.status_text = status_line_text(core);
    st.signed_in = has_session(core);

    auto identity = core.identity.lock();
    st.identity = *identity;
    st.device_id = prefs.device_id;
    const auto home = home_dir();
    for (const auto& path : prefs.folders) {
        FolderEntry e;
        e.path = path;
        e.display = home ? home_display(path, *home, HomeItself::tilde_slash) : path;
        e.name = last_component(path).value_or(path);
        std::error_code ec;
        e.missing = !fs::is_directory(path, ec);
        st.folders.push_back(std::move(e));
    }
    st.allow_shell = prefs.allow_shell;

    auto autostart = core.autostart.lock();
    st.autostart = *autostart;
    const std::int64_t now = core.clock->now_secs();
    for (const auto& g : prefs.grants) {
        st.grants.push_back(GrantEntry{grant_id("always", g.agent_id, "", g.folder, g.kind),
                                       "always", g.agent_name, g.avatar_seed,
                                       folder_label(g.folder), std::string(grant_kind_name(g.kind)),
                                       std::nullopt});
    }
    {
        auto tasks = core.task_grants.lock();
        for (const auto& g : *tasks) {
            if (g.expires_at <= now) continue;
            std::int64_t left = g.expires_at - now;
            st.grants.push_back(GrantEntry{grant_id("task", g.agent_id, g.task, g.folder, g.kind),
                                           "task", g.agent_name, g.avatar_seed,
                                           folder_label(g.folder),
                                           std::string(grant_kind_name(g.kind)), (left + 59) / 60});
        }
    }
    auto activity = core.activity.lock();
    st.activity.assign(activity->begin(), activity->end());
    st.busy = core.busy.load(std::memory_order_acquire) > 0;
    auto error = core.sign_in_error.lock();
    st.sign_in_error = *error;
    st.sign_in_link = core.sign_in_link.get();
    st.server = core.config.api_url;
    return st;
}

std::string app_state_json(const AppState& st) {
    oj o = oj::object();
    o["status"] = std::string(status_name(st.status));
    o["status_text"] = st.status_text;
    o["signed_in"] = st.signed_in;
    o["identity"] = st.identity ? identity_json(*st.identity) : oj(nullptr);
    o["device_id"] = st.device_id ? oj(st.device_id->to_string()) : oj(nullptr);
    o["folders"] = oj::array();
    for (const auto& f : st.folders) {
        oj e = oj::object();
        e["path"] = f.path;
        e["display"] = f.display;
        e["name"] = f.name;
        e["missing"] = f.missing;
        o["folders"].push_back(std::move(e));
    }
    o["allow_shell"] = st.allow_shell;
    o["autostart"] = st.autostart;
    o["grants"] = oj::array();
    for (const auto& g : st.grants) {
        oj e = oj::object();
        e["id"] = g.id;
        e["scope"] = g.scope;
        e["agent_name"] = g.agent_name;
        e["avatar_seed"] = g.avatar_seed;
        e["folder"] = g.folder;
        e["kind"] = g.kind;
        e["minutes_left"] = g.minutes_left ? oj(*g.minutes_left) : oj(nullptr);
        o["grants"].push_back(std::move(e));
    }
    o["activity"] = oj::array();
    for (const auto& a : st.activity) {
        oj e = oj::object();
        e["agent_name"] = a.agent_name;
        e["avatar_seed"] = a.avatar_seed;
        e["text"] = a.text;
        e["outcome"] = a.outcome;
        e["at"] = rfc3339_utc(a.at_unix_nanos);
        o["activity"].push_back(std::move(e));
    }
    o["busy"] = st.busy;
    o["app_version"] = std::string(kAppVersion);
    o["server"] = st.server;
    o["platform"] = std::string(kPlatform);
    o["sign_in_error"] = st.sign_in_error ? oj(*st.sign_in_error) : oj(nullptr);
    o["sign_in_link"] = st.sign_in_link ? oj(*st.sign_in_link) : oj(nullptr);
    return o.dump(-1, ' ', false, oj::error_handler_t::replace);
}

void emit_state(Core& core) {
    if (core.shell) core.shell->refresh_tray();
    auto json = app_state_json(build_app_state(core));
    if (core.shell) core.shell->emit("state-changed", std::move(json));
}

std::string computer_name_from(const NameSources& s) {
    if (s.system_name && !s.system_name->empty()) return *s.system_name;
    std::optional<std::string> pick;
    if (s.computername) {
        pick = s.computername;
    } else if (s.etc_hostname) {
        pick = s.etc_hostname;
    } else if (s.hostname_cmd) {
        pick = s.hostname_cmd;
    }
    if (!pick || pick->empty()) return "My laptop";
    return *pick;
}

std::string computer_name() {
    NameSources s;
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) {
        std::string h(text::trim_ascii(host));
        if (!h.empty() && valid_utf8(h)) s.system_name = h;
    }
    if (!s.system_name) {
        if (const char* c = std::getenv("COMPUTERNAME"); c && valid_utf8(c)) s.computername = c;
        std::ifstream in("/etc/hostname", std::ios::binary);
        if (in) {
            std::stringstream b;
            b << in.rdbuf();
            if (valid_utf8(b.str())) s.etc_hostname = std::string(text::trim_ascii(b.str()));
        }
        if (!s.computername && !s.etc_hostname) s.hostname_cmd = command_stdout("hostname", {});
    }
    return computer_name_from(s);
}

std::optional<std::string> command_stdout(const std::string& program,
                                          const std::vector<std::string>& args) {
    SpawnOptions options;
    options.argv.push_back(program);
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.search_path = true;
    auto child = spawn_process(options);
    if (!child) return std::nullopt;
    const pid_t pid = child->pid;
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(child->out.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    child->out.reset();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    std::string trimmed(text::trim_ascii(lossy_utf8(text)));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

}  // namespace brisko
