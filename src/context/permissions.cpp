#include "context/permissions.h"

#include <algorithm>
#include <boost/url/parse.hpp>

#include "base/text.h"
#include "core/log.h"
#include "core/windows.h"

namespace brisko {
namespace {

constexpr const char* kContextLog = "brisko_desktop_lib::context";

bool local_pages_may_call(CommandCallers callers) { return callers != CommandCallers::agent_home; }
bool agent_home_may_call(CommandCallers callers) { return callers != CommandCallers::local_pages; }

std::string hyphens(std::string_view command) {
    std::string out(command);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

bool entry_fits(bool local_page, const std::optional<Origin>& page, bool entry_local,
                const std::optional<Origin>& entry_remote) {
    if (entry_local) return local_page;
    return entry_remote && page && *entry_remote == *page;
}

}  // namespace

std::string Origin::text() const {
    std::string out = scheme + "://" + host;
    const bool default_port =
        (scheme == "http" && port == 80) || (scheme == "https" && port == 443) || port == 0;
    if (!default_port) {
        out += ':';  // appended apart: -Wrestrict (g++ 12 rule, README)
        out += std::to_string(port);
    }
    return out;
}

std::optional<Origin> parse_origin(std::string_view url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
    Origin o;
    o.scheme = text::to_lower(parsed->scheme());
    o.host = text::to_lower(parsed->encoded_host());
    if (parsed->has_port()) {
        // Read here: the parser's number wraps a port above 65535.
        const std::string_view text = parsed->port();
        unsigned long port = 0;
        for (char c : text) {
            port = port * 10 + static_cast<unsigned long>(c - '0');
            if (port > 65535) return std::nullopt;
        }
        o.port = static_cast<std::uint16_t>(port);
    }
    if (o.port == 0) {
        if (o.scheme == "http") o.port = 80;
        if (o.scheme == "https") o.port = 443;
    }
    return o;
}

std::string allow_permission(std::string_view command) { return "allow-" + hyphens(command); }
std::string deny_permission(std::string_view command) { return "deny-" + hyphens(command); }

std::vector<Permission> permission_set(std::span<const CommandAccess> commands) {
    std::vector<Permission> out;
    for (const CommandAccess& c : commands) {
        out.push_back({allow_permission(c.name), std::string(c.name), ""});
        out.push_back({deny_permission(c.name), "", std::string(c.name)});
    }
    for (std::string_view c : kWindowCommandNames)
        out.push_back({allow_permission(c), std::string(c), ""});
    return out;
}

bool window_pattern_matches(std::string_view pattern, std::string_view label) {
    // Glob with "*" only: the text before the first "*" must start the label, and so on.
    const auto star = pattern.find('*');
    if (star == std::string_view::npos) return pattern == label;
    if (label.substr(0, star) != pattern.substr(0, star)) return false;
    std::string_view rest_pattern = pattern.substr(star + 1);
    std::string_view rest_label = label.substr(star);
    for (std::size_t i = 0; i <= rest_label.size(); ++i) {
        if (window_pattern_matches(rest_pattern, rest_label.substr(i))) return true;
    }
    return false;
}

Capability local_pages_capability(std::span<const CommandAccess> commands) {
    Capability c;
    c.identifier = "local-pages";
    c.local = true;
    c.windows = {kSettingsWindow,  std::string(kPromptWindowPrefix) + "*",
                 kOfferWindow,     kHudWindow,
                 kExplainerWindow, kNoticeWindow};
    // Of the window framework's own commands, local pages only listen to events and resize and
    // drag their own window.
    for (std::string_view own : kWindowCommandNames) c.permissions.push_back(allow_permission(own));
    for (const CommandAccess& command : commands) {
        if (local_pages_may_call(command.callers))
            c.permissions.push_back(allow_permission(command.name));
    }
    return c;
}

std::optional<Capability> agent_home_capability(std::string_view app_url,
                                                std::span<const CommandAccess> commands) {
    auto origin = parse_origin(app_url);
    if (!origin || (origin->scheme != "http" && origin->scheme != "https")) return std::nullopt;
    Capability c;
    c.identifier = "agent-home";
    // Remote only: main never shows a local page, so a local grant there would only widen it.
    c.local = false;
    c.remote = {*origin};
    c.windows = {kMainWindow};
    for (const CommandAccess& command : commands) {
        if (agent_home_may_call(command.callers))
            c.permissions.push_back(allow_permission(command.name));
    }
    return c;
}

Acl::Acl(std::span<const CommandAccess> commands) : permissions_(permission_set(commands)) {
    for (const CommandAccess& c : commands) commands_.push_back({std::string(c.name), c.callers});
    // The local pages' capability comes from the same commands; a fault in it is a fault of the
    // build.
    if (auto added = add(local_pages_capability(commands)); !added) {
        log::error(kContextLog, "the local pages' permissions are broken",
                   {{"error", added.error()}});
    }
}

std::expected<void, std::string> Acl::add(const Capability& capability) {
    Table allowed, denied;
    for (const std::string& id : capability.permissions) {
        auto it = std::find_if(permissions_.begin(), permissions_.end(),
                               [&](const Permission& p) { return p.id == id; });
        if (it == permissions_.end()) {
            return std::unexpected("the capability " + capability.identifier +
                                   " names the unknown permission " + id);
        }
        Table& table = it->allow.empty() ? denied : allowed;
        const std::string& command = it->allow.empty() ? it->deny : it->allow;
        if (capability.local) table[command].push_back({true, std::nullopt, capability.windows});
        for (const Origin& o : capability.remote) {
            table[command].push_back({false, o, capability.windows});
        }
    }
    std::lock_guard lock(mutex_);
    for (auto& [command, entries] : allowed) {
        auto& into = allowed_[command];
        into.insert(into.end(), entries.begin(), entries.end());
    }
    for (auto& [command, entries] : denied) {
        auto& into = denied_[command];
        into.insert(into.end(), entries.begin(), entries.end());
    }
    return {};
}

bool Acl::add_agent_home(std::string_view app_url) {
    std::vector<CommandAccess> commands;
    for (const Command& c : commands_) commands.push_back({c.name, c.callers});
    auto capability = agent_home_capability(app_url, commands);
    if (!capability) {
        log::warn(kContextLog, "the web app address has no origin; Agent Home gets no desktop API",
                  {{"app_url", std::string(app_url)}});
        return false;
    }
    return add(*capability).has_value();
}

std::expected<void, std::string> Acl::check(std::string_view label, std::string_view page_url,
                                            std::string_view frame_origin,
                                            std::string_view command) const {
    auto refused = [&] {
        return std::unexpected("Command " + std::string(command) + " not allowed by ACL");
    };
    const auto page = parse_origin(page_url);
    // Only the top frame speaks for its page; a frame of another origin speaks for nobody.
    if (!page || parse_origin(frame_origin) != page) return refused();
    const auto local = parse_origin(kLocalOrigin);
    const bool local_page = page == local;

    auto matches = [&](const Table& table) {
        auto it = table.find(command);
        if (it == table.end()) return false;
        return std::any_of(it->second.begin(), it->second.end(), [&](const Entry& e) {
            const bool window = std::any_of(
                e.windows.begin(), e.windows.end(),
                [&](const std::string& pattern) { return window_pattern_matches(pattern, label); });
            return window && entry_fits(local_page, page, e.local, e.remote);
        });
    };
    std::lock_guard lock(mutex_);
    if (matches(denied_) || !matches(allowed_)) return refused();
    return {};
}

}  // namespace brisko
